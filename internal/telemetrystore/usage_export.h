// The export of local usage events for fleet reporting: the next batch after
// an export cursor, in export order (creation second, then id), each event
// with its tool calls, and the number of events still waiting. The end-user
// label, the Smart Route guard and the route target never leave the instance.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/central_analytics_records.h"
#include "internal/domain/telemetry_records.h"
#include "internal/errs/errs.h"
#include "internal/telemetrystore/store_layer.h"

namespace halyx::telemetrystore {

// The most events one export batch holds.
inline constexpr int64_t maxUsageExportBatch = 500;

// Events after the cursor and before the second of the bound (zero: no
// bound); a limit outside 1 to 500 reads 500.
errs::Result<std::vector<domain::UsageEvent>> ListUsageEventsForExport(const SQLiteStore& s, const ctx::Context& c,
                                                                       const domain::CentralAnalyticsCursor& after,
                                                                       timex::Time before, int64_t limit);
// How many events follow the cursor.
errs::Result<int64_t> CountUsageEventsAfter(const SQLiteStore& s, const ctx::Context& c,
                                            const domain::CentralAnalyticsCursor& after);

}  // namespace halyx::telemetrystore
