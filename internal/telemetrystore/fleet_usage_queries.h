// Reads over the fleet usage table for the collector's fleet overview. Unlike
// the local usage reads, providers are reported by kind, models by the model
// asked for (or the resolved one behind a virtual id), requests forwarded to
// another runtime service count only as proxied, and every read can be
// narrowed to instances and client tokens.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/central_analytics_records.h"
#include "internal/domain/telemetry_records.h"
#include "internal/domain/usage.h"
#include "internal/errs/errs.h"
#include "internal/telemetrystore/store_layer.h"

namespace halyx::telemetrystore {

// Upper bounds of the fleet latency buckets in milliseconds; 0 is unbounded.
inline constexpr int64_t fleetLatencyBounds[] = {250, 1000, 5000, 15000, 60000, 0};

// The model of a fleet event: the requested model unless it is empty or a
// virtual id (starting with "@"), else the resolved one.
inline constexpr std::string_view fleetEffectiveModelSQL =
    "CASE WHEN requested_model <> '' AND substr(requested_model, 1, 1) <> '@' THEN requested_model "
    "ELSE resolved_model_id END";

errs::Result<domain::UsageSummary> FleetUsageSummary(const SQLiteStore& s, const ctx::Context& c,
                                                     const domain::FleetUsageFilter& filter);

struct FleetUsageLocalitySplit {
  domain::UsageSummary Local;
  domain::UsageSummary Online;
  // Requests forwarded to another runtime service instance.
  int64_t ProxiedRequests = 0;
};
// Both sides whatever locality the filter asks for.
errs::Result<FleetUsageLocalitySplit> FleetUsageLocality(const SQLiteStore& s, const ctx::Context& c,
                                                         const domain::FleetUsageFilter& filter);

struct FleetUsageSourceSplit {
  // Served by a cluster formation.
  domain::UsageSummary Cluster;
  // Sent through a Smart Route.
  domain::UsageSummary SmartRoute;
};
errs::Result<FleetUsageSourceSplit> FleetUsageBySource(const SQLiteStore& s, const ctx::Context& c,
                                                       const domain::FleetUsageFilter& filter);
// One bucket per day with events, ascending, each with its instances by id.
errs::Result<std::vector<domain::CentralAnalyticsDailyBucket>> FleetUsageDaily(const SQLiteStore& s,
                                                                               const ctx::Context& c,
                                                                               const domain::FleetUsageFilter& filter);
// Group by "provider", "model" or "providerModel"; any other grouping fails
// with "invalid usage event: unsupported group-by %q".
errs::Result<std::vector<domain::UsageBreakdownRow>> FleetUsageBreakdown(const SQLiteStore& s, const ctx::Context& c,
                                                                         const domain::FleetUsageFilter& filter,
                                                                         std::string_view groupBy);
errs::Result<std::map<std::string, domain::CentralAnalyticsInstance>> FleetUsageInstanceSummaries(
    const SQLiteStore& s, const ctx::Context& c, const domain::FleetUsageFilter& filter);
// When the newest fleet event was filed; none without events.
errs::Result<std::optional<timex::Time>> LatestFleetUsageReceivedAt(const SQLiteStore& s, const ctx::Context& c);
errs::Result<std::vector<domain::FleetUsageDailyRow>> FleetUsageDailyRows(const SQLiteStore& s, const ctx::Context& c,
                                                                          const domain::FleetUsageFilter& filter);
errs::Result<std::vector<domain::FleetRouteUsageRow>> FleetUsageRouteRows(const SQLiteStore& s, const ctx::Context& c,
                                                                          const domain::FleetUsageFilter& filter);
errs::Result<std::vector<domain::UsageTaskRow>> FleetUsageTasks(const SQLiteStore& s, const ctx::Context& c,
                                                                const domain::FleetUsageFilter& filter);
// Successful events per instance with the six latency buckets.
errs::Result<std::vector<domain::CentralAnalyticsPerformance>> FleetUsagePerformance(
    const SQLiteStore& s, const ctx::Context& c, const domain::FleetUsageFilter& filter);

// ---- clause builders

// The instance and token scope: "1 = 1" and the conditions that apply,
// joined with " AND ".
std::pair<std::string, sqlite::Args> fleetInstanceScopeSQL(const domain::FleetUsageFilter& filter);
// The whole fleet clause (always starting with " WHERE "): the usage filter's
// conditions, proxied requests left out, and the scope.
std::pair<std::string, sqlite::Args> fleetUsageSQLitePredicates(const domain::FleetUsageFilter& filter);
errs::Result<int64_t> fleetProxiedRequests(const SQLiteStore& s, const ctx::Context& c,
                                           domain::FleetUsageFilter filter);

}  // namespace halyx::telemetrystore
