// The usage event store: every gateway request's usage event with its tool
// calls, validated and normalised before it is written, written in batches
// under the store's telemetry write slot, and pruned in chunks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/domain.h"
#include "internal/domain/telemetry_records.h"
#include "internal/errs/errs.h"
#include "internal/telemetrystore/store_layer.h"

namespace halyx::telemetrystore {

// Every refused usage event wraps this error.
inline const errs::Error& ErrUsageEventInvalid = errs::sentinel("invalid usage event");

inline constexpr size_t maxUsageToolCallsPerEvent = 32;
inline constexpr size_t maxUsageToolNameLength = 128;
inline constexpr size_t maxUsageTaskTaggerLength = 128;

// The checks every written usage event passes (local and fleet tables).
errs::Status ValidateUsageEventForWrite(const domain::UsageEvent& event);
// The task-tag part of the checks.
errs::Status ValidateUsageTaskTag(const domain::UsageEvent& event);
// A copy of the event as it is stored: local usage day, acceleration fields,
// merged tool calls, end user, queue outcome, task tag and cost cleaned up.
domain::UsageEvent normalizeUsageEventForWrite(domain::UsageEvent event);
// Names trimmed, empty, overlong and non-positive entries dropped, repeated
// names merged, sorted by name, at most 32 kept.
std::vector<domain::UsageToolCall> normalizeUsageToolCalls(const std::vector<domain::UsageToolCall>& calls);

// Writes one event; the same as a batch of one.
errs::Status PutUsageEvent(SQLiteStore& s, const ctx::Context& c, const domain::UsageEvent& event);
// Validates every event first, then writes all of them in one transaction:
// all or nothing. An empty list does nothing.
errs::Status PutUsageEvents(SQLiteStore& s, const ctx::Context& c, std::span<const domain::UsageEvent> events);
// Deletes the events created before the cut-off in chunks of 5000, each its
// own transaction; returns the events deleted. A failure carries the count of
// the chunks already committed (partial_count).
errs::Result<int64_t> PruneUsageEvents(SQLiteStore& s, const ctx::Context& c, timex::Time before);

}  // namespace halyx::telemetrystore
