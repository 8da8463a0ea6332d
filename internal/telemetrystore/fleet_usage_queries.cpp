#include "internal/telemetrystore/fleet_usage_queries.h"

#include "internal/telemetrystore/central_analytics.h"
#include "internal/telemetrystore/usage_events.h"
#include "internal/telemetrystore/usage_queries.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::telemetrystore {

namespace {

// The eight totals, in the order of UsageSummary.
constexpr std::string_view kFleetTotals =
    "COUNT(*), COALESCE(SUM(CASE WHEN success = 0 THEN 1 ELSE 0 END), 0), COALESCE(SUM(input_tokens), 0), "
    "COALESCE(SUM(output_tokens), 0), COALESCE(SUM(total_tokens), 0), COALESCE(SUM(tool_call_count), 0), "
    "COALESCE(SUM(cache_read_input_tokens), 0), COALESCE(SUM(cache_write_input_tokens), 0)";

// The five token sums of the task, day and route rows.
constexpr std::string_view kFleetTokenSums =
    "COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), COALESCE(SUM(total_tokens), 0), "
    "COALESCE(SUM(cache_read_input_tokens), 0), COALESCE(SUM(cache_write_input_tokens), 0)";

std::string fleetLocalCondition() { return fmt::format("provider_kind IN {}", usageLocalProviderKindsSQL); }

// The eight totals restricted to events matching the condition.
std::string fleetConditionalTotals(std::string_view cond) {
  return fmt::format(
      "COALESCE(SUM(CASE WHEN {0} THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN {0} AND success = 0 THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN {0} THEN input_tokens ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN {0} THEN output_tokens ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN {0} THEN total_tokens ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN {0} THEN tool_call_count ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN {0} THEN cache_read_input_tokens ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN {0} THEN cache_write_input_tokens ELSE 0 END), 0)",
      cond);
}

errs::Status fleetScanTokenSums(sqlite::Row& row, int i, domain::UsageTaskRow& r) {
  for (int64_t* field : {&r.Requests, &r.InputTokens, &r.OutputTokens, &r.TotalTokens, &r.CacheReadInputTokens,
                         &r.CacheWriteInputTokens}) {
    if (auto st = row.scan_one(i++, *field); !st) return st;
  }
  return {};
}

// The fleet clause with the given condition on the provider kind.
std::pair<std::string, sqlite::Args> fleetClause(const domain::FleetUsageFilter& filter, std::string_view kind) {
  domain::UsageEventFilter usage = filter;
  // The fleet tables keep neither the end user nor the route target: a filter
  // on either matches no fleet event.
  const bool unmatched = !usage.EndUser.empty() || !usage.RouteTargetID.empty();
  usage.EndUser.clear();
  usage.RouteTargetID.clear();
  auto [clause, args] = usageSQLitePredicates(usage);
  auto [scope, scopeArgs] = fleetInstanceScopeSQL(filter);
  clause = usageAppendCondition(std::move(clause), kind);
  clause = usageAppendCondition(std::move(clause), scope);
  if (unmatched) clause = usageAppendCondition(std::move(clause), "1 = 0");
  args.insert(args.end(), scopeArgs.begin(), scopeArgs.end());
  return {std::move(clause), std::move(args)};
}

constexpr std::string_view kFleetNotProxied = "provider_kind <> 'halyx'";

struct FleetGrouping {
  std::string selected;
  std::string grouped;
};

const FleetGrouping* fleetGrouping(std::string_view groupBy) {
  static const FleetGrouping provider{"provider_kind, '', ''", "provider_kind"};
  static const FleetGrouping model{fmt::format("'', {}, ''", fleetEffectiveModelSQL), std::string(fleetEffectiveModelSQL)};
  static const FleetGrouping providerModel{fmt::format("provider_kind, {}, ''", fleetEffectiveModelSQL),
                                      fmt::format("provider_kind, {}", fleetEffectiveModelSQL)};
  if (groupBy == "provider") return &provider;
  if (groupBy == "model") return &model;
  if (groupBy == "providerModel") return &providerModel;
  return nullptr;
}

}  // namespace

std::pair<std::string, sqlite::Args> fleetInstanceScopeSQL(const domain::FleetUsageFilter& f) {
  std::string clause = "1 = 1";
  sqlite::Args args;
  auto in_list = [&](std::string_view column, const std::optional<std::vector<std::string>>& ids) {
    if (!ids) return;
    if (ids->empty()) {
      clause += " AND 1 = 0";
      return;
    }
    std::string marks;
    for (const auto& id : *ids) {
      marks += marks.empty() ? "?" : ",?";
      args.emplace_back(id);
    }
    clause += fmt::format(" AND {} IN ({})", column, marks);
  };
  if (!f.InstanceID.empty()) {
    clause += " AND instance_id = ?";
    args.emplace_back(f.InstanceID);
  }
  in_list("instance_id", f.InstanceIDs);
  in_list("token_id", f.TokenIDs);
  return {std::move(clause), std::move(args)};
}

std::pair<std::string, sqlite::Args> fleetUsageSQLitePredicates(const domain::FleetUsageFilter& filter) {
  return fleetClause(filter, kFleetNotProxied);
}

errs::Result<int64_t> fleetProxiedRequests(const SQLiteStore& s, const ctx::Context& c,
                                           domain::FleetUsageFilter filter) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  filter.Locality.clear();
  auto [clause, args] = fleetClause(filter, "provider_kind = 'halyx'");
  int64_t count = 0;
  auto found = (*db)->query_row(c, "SELECT COUNT(*) FROM fleet_usage_events" + clause, args,
                                [&](sqlite::Row& row) { return row.scan(count); });
  if (!found) return errs::fail(found.error());
  return count;
}

errs::Result<domain::UsageSummary> FleetUsageSummary(const SQLiteStore& s, const ctx::Context& c,
                                                     const domain::FleetUsageFilter& filter) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto [clause, args] = fleetUsageSQLitePredicates(filter);
  domain::UsageSummary out;
  auto found = (*db)->query_row(c, fmt::format("SELECT {} FROM fleet_usage_events{}", kFleetTotals, clause), args,
                                [&](sqlite::Row& row) { return usageScanTotals(row, 0, out); });
  if (!found) return errs::fail(found.error());
  return out;
}

errs::Result<FleetUsageLocalitySplit> FleetUsageLocality(const SQLiteStore& s, const ctx::Context& c,
                                                         const domain::FleetUsageFilter& filter) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto both = filter;
  both.Locality.clear();
  auto [clause, args] = fleetUsageSQLitePredicates(both);
  const std::string local = fleetLocalCondition();
  FleetUsageLocalitySplit out;
  auto found = (*db)->query_row(
      c,
      fmt::format("SELECT {}, {} FROM fleet_usage_events{}", fleetConditionalTotals(local),
                  fleetConditionalTotals("NOT (" + local + ")"), clause),
      args, [&](sqlite::Row& row) -> errs::Status {
        if (auto st = usageScanTotals(row, 0, out.Local); !st) return st;
        return usageScanTotals(row, 8, out.Online);
      });
  if (!found) return errs::fail(found.error());
  auto proxied = fleetProxiedRequests(s, c, both);
  if (!proxied) return errs::fail(proxied.error());
  out.ProxiedRequests = *proxied;
  return out;
}

errs::Result<FleetUsageSourceSplit> FleetUsageBySource(const SQLiteStore& s, const ctx::Context& c,
                                                       const domain::FleetUsageFilter& filter) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto [clause, args] = fleetUsageSQLitePredicates(filter);
  FleetUsageSourceSplit out;
  auto found = (*db)->query_row(
      c,
      fmt::format("SELECT {}, {} FROM fleet_usage_events{}", fleetConditionalTotals("provider_kind = 'cluster'"),
                  fleetConditionalTotals("route_pack_slug <> ''"), clause),
      args, [&](sqlite::Row& row) -> errs::Status {
        if (auto st = usageScanTotals(row, 0, out.Cluster); !st) return st;
        return usageScanTotals(row, 8, out.SmartRoute);
      });
  if (!found) return errs::fail(found.error());
  return out;
}

errs::Result<std::vector<domain::CentralAnalyticsDailyBucket>> FleetUsageDaily(const SQLiteStore& s,
                                                                               const ctx::Context& c,
                                                                               const domain::FleetUsageFilter& filter) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto [clause, args] = fleetUsageSQLitePredicates(filter);
  const std::string local = fleetLocalCondition();
  std::vector<domain::CentralAnalyticsDailyBucket> out;
  auto st = (*db)->query(
      c,
      fmt::format("SELECT day, instance_id, COUNT(*), COALESCE(SUM(CASE WHEN success = 0 THEN 1 ELSE 0 END), 0), "
                  "COALESCE(SUM(total_tokens), 0), COALESCE(SUM(CASE WHEN {0} THEN total_tokens ELSE 0 END), 0), "
                  "COALESCE(SUM(CASE WHEN {0} THEN 1 ELSE 0 END), 0) FROM fleet_usage_events{1} "
                  "GROUP BY day, instance_id ORDER BY day ASC, instance_id ASC",
                  local, clause),
      args, [&](sqlite::Row& row) -> errs::Status {
        std::string day, instance;
        int64_t count = 0, failed = 0, tokens = 0, localTokens = 0, localCount = 0;
        if (auto s1 = row.scan(day, instance, count, failed, tokens, localTokens, localCount); !s1) return s1;
        if (out.empty() || out.back().Day != day) {
          out.emplace_back();
          out.back().Day = day;
        }
        auto& b = out.back();
        b.Requests += count;
        b.LocalRequests += localCount;
        b.OnlineRequests += count - localCount;
        b.FailedRequests += failed;
        b.TotalTokens += tokens;
        b.LocalTokens += localTokens;
        b.OnlineTokens += tokens - localTokens;
        b.ActiveInstances += 1;
        b.Instances.push_back({instance, count, tokens});
        return {};
      });
  if (!st) return errs::fail(st.error());
  return out;
}

errs::Result<std::vector<domain::UsageBreakdownRow>> FleetUsageBreakdown(const SQLiteStore& s, const ctx::Context& c,
                                                                         const domain::FleetUsageFilter& filter,
                                                                         std::string_view groupBy) {
  const FleetGrouping* g = fleetGrouping(groupBy);
  if (!g)
    return errs::fail(
        errs::errorf("{}: unsupported group-by {}", ErrUsageEventInvalid, textfmt::quote(groupBy)));
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto [clause, args] = fleetUsageSQLitePredicates(filter);
  std::string sql = fmt::format(
      "SELECT {}, {} FROM fleet_usage_events{} GROUP BY {} ORDER BY SUM(total_tokens) DESC, COUNT(*) DESC, {}",
      g->selected, kFleetTotals, clause, g->grouped, g->grouped);
  if (filter.Limit > 0) {
    sql += " LIMIT ?";
    args.emplace_back(filter.Limit);
  }
  std::vector<domain::UsageBreakdownRow> out;
  auto st = (*db)->query(c, sql, args, [&](sqlite::Row& row) -> errs::Status {
    domain::UsageBreakdownRow r;
    if (auto s1 = row.scan(r.ProviderID, r.ModelID, r.TokenID); !s1) return s1;
    if (auto s2 = usageScanTotals(row, 3, r.Totals); !s2) return s2;
    out.push_back(std::move(r));
    return {};
  });
  if (!st) return errs::fail(st.error());
  return out;
}

errs::Result<std::map<std::string, domain::CentralAnalyticsInstance>> FleetUsageInstanceSummaries(
    const SQLiteStore& s, const ctx::Context& c, const domain::FleetUsageFilter& filter) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto [clause, args] = fleetUsageSQLitePredicates(filter);
  std::map<std::string, domain::CentralAnalyticsInstance> out;
  auto st = (*db)->query(
      c,
      fmt::format("SELECT instance_id, {}, COALESCE(SUM(CASE WHEN {} THEN total_tokens ELSE 0 END), 0) "
                  "FROM fleet_usage_events{} GROUP BY instance_id",
                  kFleetTotals, fleetLocalCondition(), clause),
      args, [&](sqlite::Row& row) -> errs::Status {
        domain::CentralAnalyticsInstance inst;
        if (auto s1 = row.scan_one(0, inst.ID); !s1) return s1;
        if (auto s2 = usageScanTotals(row, 1, inst.Summary); !s2) return s2;
        if (auto s3 = row.scan_one(9, inst.LocalTokens); !s3) return s3;
        inst.OnlineTokens = inst.Summary.TotalTokens - inst.LocalTokens;
        std::string key = inst.ID;
        out.insert_or_assign(std::move(key), std::move(inst));
        return {};
      });
  if (!st) return errs::fail(st.error());
  return out;
}

errs::Result<std::optional<timex::Time>> LatestFleetUsageReceivedAt(const SQLiteStore& s, const ctx::Context& c) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  std::string latest;
  auto found = (*db)->query_row(c, "SELECT COALESCE(MAX(received_at), '') FROM fleet_usage_events", sqlite::Args{},
                                [&](sqlite::Row& row) { return row.scan(latest); });
  if (!found) return errs::fail(found.error());
  return parseOptionalTimeText(latest);
}

errs::Result<std::vector<domain::FleetUsageDailyRow>> FleetUsageDailyRows(const SQLiteStore& s, const ctx::Context& c,
                                                                          const domain::FleetUsageFilter& filter) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto [clause, args] = fleetUsageSQLitePredicates(filter);
  const std::string keys = fmt::format("day, task_type, provider_kind, {}", fleetEffectiveModelSQL);
  std::vector<domain::FleetUsageDailyRow> out;
  auto st = (*db)->query(
      c,
      fmt::format("SELECT {0}, COUNT(*), {1}, COALESCE(SUM(CASE WHEN success = 0 THEN 1 ELSE 0 END), 0) "
                  "FROM fleet_usage_events{2} GROUP BY {0} ORDER BY {0}",
                  keys, kFleetTokenSums, clause),
      args, [&](sqlite::Row& row) -> errs::Status {
        domain::FleetUsageDailyRow r;
        if (auto s1 = row.scan(r.Day, r.Row.TaskType, r.Row.ProviderID, r.Row.ModelID); !s1) return s1;
        if (auto s2 = fleetScanTokenSums(row, 4, r.Row); !s2) return s2;
        if (auto s3 = row.scan_one(10, r.FailedRequests); !s3) return s3;
        out.push_back(std::move(r));
        return {};
      });
  if (!st) return errs::fail(st.error());
  return out;
}

errs::Result<std::vector<domain::FleetRouteUsageRow>> FleetUsageRouteRows(const SQLiteStore& s, const ctx::Context& c,
                                                                          const domain::FleetUsageFilter& filter) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto [clause, args] = fleetUsageSQLitePredicates(filter);
  const std::string keys = fmt::format("route_pack_slug, task_type, provider_kind, {}", fleetEffectiveModelSQL);
  std::vector<domain::FleetRouteUsageRow> out;
  auto st = (*db)->query(
      c,
      fmt::format("SELECT {0}, COUNT(*), {1} FROM fleet_usage_events{2} GROUP BY {0} ORDER BY {0}", keys,
                  kFleetTokenSums, clause),
      args, [&](sqlite::Row& row) -> errs::Status {
        domain::FleetRouteUsageRow r;
        if (auto s1 = row.scan(r.RoutePackSlug, r.Row.TaskType, r.Row.ProviderID, r.Row.ModelID); !s1) return s1;
        if (auto s2 = fleetScanTokenSums(row, 4, r.Row); !s2) return s2;
        out.push_back(std::move(r));
        return {};
      });
  if (!st) return errs::fail(st.error());
  return out;
}

errs::Result<std::vector<domain::UsageTaskRow>> FleetUsageTasks(const SQLiteStore& s, const ctx::Context& c,
                                                                const domain::FleetUsageFilter& filter) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto [clause, args] = fleetUsageSQLitePredicates(filter);
  const std::string keys = fmt::format("task_type, provider_kind, {}", fleetEffectiveModelSQL);
  std::string sql = fmt::format(
      "SELECT {0}, COUNT(*), {1}, "
      "COALESCE(SUM(CASE WHEN success <> 0 AND duration_ms > 0 THEN duration_ms ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN success <> 0 AND duration_ms > 0 THEN 1 ELSE 0 END), 0) "
      "FROM fleet_usage_events{2} GROUP BY {0} ORDER BY SUM(total_tokens) DESC, COUNT(*) DESC, {0}",
      keys, kFleetTokenSums, clause);
  if (filter.Limit > 0) {
    sql += " LIMIT ?";
    args.emplace_back(filter.Limit);
  }
  std::vector<domain::UsageTaskRow> out;
  auto st = (*db)->query(c, sql, args, [&](sqlite::Row& row) -> errs::Status {
    domain::UsageTaskRow r;
    if (auto s1 = row.scan(r.TaskType, r.ProviderID, r.ModelID); !s1) return s1;
    if (auto s2 = fleetScanTokenSums(row, 3, r); !s2) return s2;
    if (auto s3 = row.scan_one(9, r.DurationMS); !s3) return s3;
    if (auto s4 = row.scan_one(10, r.DurationRequests); !s4) return s4;
    out.push_back(std::move(r));
    return {};
  });
  if (!st) return errs::fail(st.error());
  return out;
}

errs::Result<std::vector<domain::CentralAnalyticsPerformance>> FleetUsagePerformance(
    const SQLiteStore& s, const ctx::Context& c, const domain::FleetUsageFilter& filter) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto [clause, args] = fleetUsageSQLitePredicates(filter);
  std::string buckets;
  int64_t previous = 0;
  for (int64_t bound : fleetLatencyBounds) {
    std::string cond = fmt::format("duration_ms > {}", previous);
    if (bound > 0) cond += fmt::format(" AND duration_ms <= {}", bound);
    buckets += fmt::format(", COALESCE(SUM(CASE WHEN {} THEN 1 ELSE 0 END), 0)", cond);
    previous = bound;
  }
  std::vector<domain::CentralAnalyticsPerformance> out;
  auto st = (*db)->query(
      c,
      fmt::format("SELECT instance_id, "
                  "COALESCE(SUM(CASE WHEN duration_ms > 0 THEN duration_ms ELSE 0 END), 0), "
                  "COALESCE(SUM(CASE WHEN duration_ms > 0 THEN 1 ELSE 0 END), 0), "
                  "COALESCE(SUM(CASE WHEN generation_duration_ms > 0 AND output_tokens > 0 "
                  "THEN generation_duration_ms ELSE 0 END), 0), "
                  "COALESCE(SUM(CASE WHEN generation_duration_ms > 0 AND output_tokens > 0 "
                  "THEN output_tokens ELSE 0 END), 0){} "
                  "FROM fleet_usage_events{} AND success = 1 GROUP BY instance_id ORDER BY instance_id ASC",
                  buckets, clause),
      args, [&](sqlite::Row& row) -> errs::Status {
        domain::CentralAnalyticsPerformance p;
        if (auto s1 = row.scan(p.InstanceID, p.DurationMS, p.MeasuredRequests, p.GenerationDurationMS,
                               p.GenerationOutputTokens);
            !s1)
          return s1;
        int i = 5;
        for (int64_t bound : fleetLatencyBounds) {
          domain::CentralAnalyticsLatencyBucket b;
          b.UpperBoundMS = bound;
          if (auto s2 = row.scan_one(i++, b.Requests); !s2) return s2;
          p.DurationBuckets.push_back(b);
        }
        out.push_back(std::move(p));
        return {};
      });
  if (!st) return errs::fail(st.error());
  return out;
}

}  // namespace halyx::telemetrystore
