// Gauge readings: each stored reading replaces its source's latest snapshot,
// replaces the source's compact history points of that UTC hour and, when it
// carries an activity batch, writes per-bucket activity points, all in one
// transaction. History and activity are listed, deleted and pruned here.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/gauge_records.h"
#include "internal/errs/errs.h"
#include "internal/telemetrystore/store_layer.h"

namespace halyx::telemetrystore {

// Stores the latest snapshot and the hour's history points; an activity batch
// is ignored.
errs::Status PutGaugeSnapshot(SQLiteStore& s, const ctx::Context& c, const domain::GaugeSnapshot& snapshot);
// As PutGaugeSnapshot, and writes the snapshot's activity batch.
errs::Status PutGaugeReading(SQLiteStore& s, const ctx::Context& c, const domain::GaugeSnapshot& snapshot);

// The newest Limit points matching the filter (all when Limit is 0 or less),
// oldest first.
errs::Result<std::vector<domain::GaugeHistoryPoint>> ListGaugeHistory(const SQLiteStore& s, const ctx::Context& c,
                                                                      const domain::GaugeHistoryFilter& filter);
// Activity points whose buckets overlap the filter's range, newest bucket first.
errs::Result<std::vector<domain::GaugeActivityPoint>> ListGaugeActivity(const SQLiteStore& s, const ctx::Context& c,
                                                                        const domain::GaugeActivityFilter& filter);
// Deletes the source's history points (every point when the id is empty).
errs::Result<int64_t> DeleteGaugeHistory(SQLiteStore& s, const ctx::Context& c, std::string_view sourceID);
// Deletes the source's activity points (every point when the id is empty).
errs::Result<int64_t> DeleteGaugeActivity(SQLiteStore& s, const ctx::Context& c, std::string_view sourceID);
// Deletes the history points observed before the cut-off.
errs::Result<int64_t> PruneGaugeHistory(SQLiteStore& s, const ctx::Context& c, timex::Time before);
// Deletes the activity points whose bucket ended before the cut-off.
errs::Result<int64_t> PruneGaugeActivity(SQLiteStore& s, const ctx::Context& c, timex::Time before);

// ---- steps

// The history points of a reading: one per limit window, then one cost point
// (empty window id) when the reading has a USD cost with an amount.
std::vector<domain::GaugeHistoryPoint> gaugeHistoryPoints(const domain::GaugeSnapshot& snapshot);
errs::Status putGaugeReading(SQLiteStore& s, const ctx::Context& c, const domain::GaugeSnapshot& snapshot,
                             bool includeActivity);

}  // namespace halyx::telemetrystore
