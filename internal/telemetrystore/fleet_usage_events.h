// The collector's fleet usage tables: the usage events that satellites report
// (and the collector's own, under "self"), filed once per instance and event
// id, with the history of a machine's earlier enrolments folded into its
// current one; and their retention prune.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/domain/telemetry_records.h"
#include "internal/errs/errs.h"
#include "internal/telemetrystore/store_layer.h"

namespace halyx::telemetrystore {

struct FleetUsageWriteCounts {
  int64_t Inserted = 0;
  // Events already filed for the instance; their tool calls are not written again.
  int64_t Duplicates = 0;

  friend bool operator==(const FleetUsageWriteCounts&, const FleetUsageWriteCounts&) = default;
};

// Validates and normalises every event like a local usage write, then files
// them under the instance's current enrolment in one transaction under the
// telemetry write slot: all or nothing.
errs::Result<FleetUsageWriteCounts> PutFleetUsageEvents(SQLiteStore& s, const ctx::Context& c,
                                                        std::string_view instanceID,
                                                        std::span<const domain::UsageEvent> events);
// Deletes the fleet events and daily counters of the days before the
// cut-off's local day, in one transaction; returns the events deleted.
errs::Result<int64_t> PruneFleetUsage(SQLiteStore& s, const ctx::Context& c, timex::Time before);

}  // namespace halyx::telemetrystore
