// Inference traces: one row per gateway request with its target choice and up
// to four attempts, validated before every write, written in batches under
// the telemetry write slot, read back by request id or as newest-first pages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/domain.h"
#include "internal/domain/telemetry_records.h"
#include "internal/errs/errs.h"
#include "internal/telemetrystore/store_layer.h"

namespace halyx::telemetrystore {

inline constexpr size_t maxTraceRuleNameBytes = 480;

// The write rules; the error is a plain text naming the first rule broken.
errs::Status validateInferenceTraceForWrite(const domain::InferenceTrace& trace);
// At most limit bytes and no control character (bytes that are not UTF-8 pass).
bool safeTraceText(std::string_view value, size_t limit);
// 1 to 64 of a-z, 0-9 and "_".
bool validInferenceReason(std::string_view value);
// 1 to 64 of A-Z, 0-9 and "_".
bool validInferenceFailureCode(std::string_view value);
bool validInferenceTraceHeaderName(std::string_view value);
bool validRouteAffinity(std::string_view value);

errs::Status PutInferenceTrace(SQLiteStore& s, const ctx::Context& c, const domain::InferenceTrace& trace);
// Validates every trace, then writes them with their attempts in one
// transaction: all or nothing.
errs::Status PutInferenceTraces(SQLiteStore& s, const ctx::Context& c, std::span<const domain::InferenceTrace> traces);
// The trace of a request with its attempts; none when there is no such trace.
errs::Result<std::optional<domain::InferenceTrace>> FindInferenceTrace(const SQLiteStore& s, const ctx::Context& c,
                                                                         std::string_view requestID);
// Traces matching the filter, newest first (creation time, then request id),
// each with its attempts.
errs::Result<std::vector<domain::InferenceTrace>> ListInferenceTraces(const SQLiteStore& s, const ctx::Context& c,
                                                                      const domain::InferenceTraceFilter& filter);
// Deletes the traces created before the cut-off (attempts go with them);
// returns how many traces went. A failure carries the count so far.
errs::Result<int64_t> PruneInferenceTraces(SQLiteStore& s, const ctx::Context& c, timex::Time before);

}  // namespace halyx::telemetrystore
