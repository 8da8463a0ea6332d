#include "internal/telemetrystore/usage_queries.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "internal/telemetrystore/usage_events.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::telemetrystore {

namespace {

// The eight totals every usage read selects, in the order of UsageSummary.
constexpr std::string_view kUsageTotals =
    "COUNT(*), COALESCE(SUM(CASE WHEN success = 0 THEN 1 ELSE 0 END), 0), COALESCE(SUM(input_tokens), 0), "
    "COALESCE(SUM(output_tokens), 0), COALESCE(SUM(total_tokens), 0), COALESCE(SUM(tool_call_count), 0), "
    "COALESCE(SUM(cache_read_input_tokens), 0), COALESCE(SUM(cache_write_input_tokens), 0)";

constexpr std::string_view kChatEndpoints[] = {"openai.chat_completions", "openai.responses", "anthropic.messages"};

struct Grouping {
  std::string_view selectColumns;
  std::string_view groupColumns;
};

const std::map<std::string, Grouping, std::less<>>& usageBreakdownGroupings() {
  static const std::map<std::string, Grouping, std::less<>> groupings = {
      {"provider", {"provider_id, '', '', ''", "provider_id"}},
      {"model", {"'', resolved_model_id, '', ''", "resolved_model_id"}},
      {"providerModel", {"provider_id, resolved_model_id, '', ''", "provider_id, resolved_model_id"}},
      {"token", {"'', '', token_id, ''", "token_id"}},
      {"endUser", {"'', '', '', end_user", "end_user"}},
  };
  return groupings;
}

void add_totals(domain::UsageSummary& into, const domain::UsageSummary& from) {
  into.Requests += from.Requests;
  into.FailedRequests += from.FailedRequests;
  into.InputTokens += from.InputTokens;
  into.OutputTokens += from.OutputTokens;
  into.TotalTokens += from.TotalTokens;
  into.ToolCalls += from.ToolCalls;
  into.CacheReadInputTokens += from.CacheReadInputTokens;
  into.CacheWriteInputTokens += from.CacheWriteInputTokens;
}

void set_cache_hit_rate(domain::UsageSummary& t) {
  t.CacheHitRate = domain::UsageCacheHitRate(t.CacheReadInputTokens, t.TotalTokens, t.OutputTokens);
}

std::string limit_clause(int64_t limit, sqlite::Args& args) {
  if (limit <= 0) return {};
  args.emplace_back(limit);
  return " LIMIT ?";
}

std::string offset_parameter(int64_t offsetSeconds) { return fmt::format("{:+d} seconds", offsetSeconds); }

errs::Result<std::vector<domain::UsageDailyBucket>> list_buckets(const SQLiteStore& s, const ctx::Context& c,
                                                                 std::string_view label, sqlite::Args args,
                                                                 const domain::UsageEventFilter& filter) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto [clause, params] = usageSQLitePredicates(filter);
  args.insert(args.end(), params.begin(), params.end());
  std::string sql = fmt::format("SELECT {} AS bucket, {} FROM usage_events{} GROUP BY bucket ORDER BY bucket ASC",
                                label, kUsageTotals, clause);
  std::vector<domain::UsageDailyBucket> out;
  auto st = (*db)->query(c, sql, args, [&](sqlite::Row& row) -> errs::Status {
    domain::UsageDailyBucket b;
    std::optional<std::string> day;
    if (auto s1 = row.scan_one(0, day); !s1) return s1;
    b.Day = day.value_or("");
    if (auto s2 = usageScanTotals(row, 1, b.Totals); !s2) return s2;
    out.push_back(std::move(b));
    return {};
  });
  if (!st) return errs::fail(st.error());
  return out;
}

std::optional<double> tokens_per_second(int64_t tokens, int64_t durationMS) {
  if (tokens <= 0 || durationMS <= 0) return std::nullopt;
  return static_cast<double>(tokens) / (static_cast<double>(durationMS) / 1000.0);
}

std::optional<double> acceptance_rate(int64_t accepted, int64_t proposed) {
  if (accepted < 0 || proposed <= 0) return std::nullopt;
  return std::min(1.0, static_cast<double>(accepted) / static_cast<double>(proposed));
}

bool accelerated(std::string_view mode) { return !mode.empty() && mode != "off"; }

// The output tokens a row's speed is measured on.
int64_t performance_output_tokens(const domain::UsageAccelerationRow& row) {
  if (row.PerformanceOutputTokens <= 0 && row.FailedRequests == 0) return row.OutputTokens;
  return row.PerformanceOutputTokens;
}

std::string baseline_key(std::string_view provider, std::string_view model) {
  std::string key(provider);
  key.push_back('\0');
  key.append(model);
  return key;
}

}  // namespace

std::string usageAppendCondition(std::string clause, std::string_view condition) {
  clause += clause.empty() ? " WHERE " : " AND ";
  clause += condition;
  return clause;
}

std::pair<std::string, sqlite::Args> usageSQLitePredicates(const domain::UsageEventFilter& f, std::string_view p) {
  std::vector<std::string> conditions;
  sqlite::Args args;
  auto equal = [&](std::string_view column, const std::string& value) {
    if (value.empty()) return;
    conditions.push_back(fmt::format("{}{} = ?", p, column));
    args.emplace_back(value);
  };
  if (!f.FromDay.empty()) {
    conditions.push_back(fmt::format("{}day >= ?", p));
    args.emplace_back(f.FromDay);
  }
  if (!f.ToDay.empty()) {
    conditions.push_back(fmt::format("{}day <= ?", p));
    args.emplace_back(f.ToDay);
  }
  if (!f.FromTime.is_zero()) {
    conditions.push_back(fmt::format("{}created_at >= ?", p));
    args.emplace_back(usageTimeBound(f.FromTime));
  }
  if (!f.ToTime.is_zero()) {
    conditions.push_back(fmt::format("{}created_at < ?", p));
    args.emplace_back(usageTimeBound(f.ToTime));
  }
  equal("provider_id", f.ProviderID);
  equal("resolved_model_id", f.ModelID);
  equal("preset_slug", f.PresetSlug);
  equal("route_pack_slug", f.RoutePackSlug);
  equal("route_target_id", f.RouteTargetID);
  equal("token_id", f.TokenID);
  equal("end_user", f.EndUser);
  if (f.TokenIDSet) {
    if (f.TokenIDSet->empty()) {
      conditions.emplace_back("1 = 0");
    } else {
      std::string marks;
      for (const auto& id : *f.TokenIDSet) {
        marks += marks.empty() ? "?" : ",?";
        args.emplace_back(id);
      }
      conditions.push_back(fmt::format("{}token_id IN ({})", p, marks));
    }
  }
  if (f.Locality == "local") conditions.push_back(fmt::format("{}provider_kind IN {}", p, usageLocalProviderKindsSQL));
  if (f.Locality == "online")
    conditions.push_back(fmt::format("{}provider_kind NOT IN {}", p, usageLocalProviderKindsSQL));
  if (f.UsageRecordedOnly) conditions.push_back(fmt::format("{}usage_recorded <> 0", p));

  std::string clause;
  for (const auto& cond : conditions) clause = usageAppendCondition(std::move(clause), cond);
  return {std::move(clause), std::move(args)};
}

std::string usageTimeBound(timex::Time t) {
  if (t.unix_nano() % 1'000'000'000 == 0) {
    std::string text = timex::format_rfc3339(t);
    if (!text.empty() && text.back() == 'Z') text.pop_back();
    return text;
  }
  return sqliteTime(t);
}

errs::Status usageScanTotals(sqlite::Row& row, int i, domain::UsageSummary& t) {
  for (int64_t* field : {&t.Requests, &t.FailedRequests, &t.InputTokens, &t.OutputTokens, &t.TotalTokens,
                         &t.ToolCalls, &t.CacheReadInputTokens, &t.CacheWriteInputTokens}) {
    if (auto st = row.scan_one(i++, *field); !st) return st;
  }
  set_cache_hit_rate(t);
  return {};
}

errs::Result<domain::UsageSummary> UsageSummary(const SQLiteStore& s, const ctx::Context& c,
                                                const domain::UsageEventFilter& filter) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto [clause, args] = usageSQLitePredicates(filter);
  domain::UsageSummary out;
  auto found = (*db)->query_row(c, fmt::format("SELECT {} FROM usage_events{}", kUsageTotals, clause), args,
                                [&](sqlite::Row& row) { return usageScanTotals(row, 0, out); });
  if (!found) return errs::fail(found.error());
  return out;
}

errs::Result<std::vector<domain::UsageDailyBucket>> ListUsageHourly(const SQLiteStore& s, const ctx::Context& c,
                                                                    const domain::UsageEventFilter& filter,
                                                                    int64_t offsetSeconds) {
  return list_buckets(s, c, "strftime('%Y-%m-%dT%H', datetime(created_at, ?))",
                      sqlite::Args{offset_parameter(offsetSeconds)}, filter);
}

errs::Result<std::vector<domain::UsageDailyBucket>> ListUsageDaily(const SQLiteStore& s, const ctx::Context& c,
                                                                   const domain::UsageEventFilter& filter) {
  return list_buckets(s, c, "day", {}, filter);
}

errs::Result<std::vector<domain::UsageBreakdownRow>> UsageBreakdown(const SQLiteStore& s, const ctx::Context& c,
                                                                    const domain::UsageEventFilter& filter,
                                                                    std::string_view groupBy) {
  const auto& groupings = usageBreakdownGroupings();
  auto it = groupings.find(groupBy);
  if (it == groupings.end())
    return errs::fail(errs::errorf("{}: unsupported group-by {}", ErrUsageEventInvalid, textfmt::quote(groupBy)));
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto [clause, args] = usageSQLitePredicates(filter);
  std::string sql = fmt::format(
      "SELECT {}, {}, COALESCE(SUM(cost_usd), 0), "
      "COALESCE(SUM(CASE WHEN cost_usd IS NULL AND queue_outcome = '' THEN 1 ELSE 0 END), 0) "
      "FROM usage_events{} GROUP BY {} ORDER BY SUM(total_tokens) DESC, COUNT(*) DESC, {}",
      it->second.selectColumns, kUsageTotals, clause, it->second.groupColumns, it->second.groupColumns);
  sql += limit_clause(filter.Limit, args);
  std::vector<domain::UsageBreakdownRow> out;
  auto st = (*db)->query(c, sql, args, [&](sqlite::Row& row) -> errs::Status {
    domain::UsageBreakdownRow r;
    if (auto s1 = row.scan(r.ProviderID, r.ModelID, r.TokenID, r.EndUser); !s1) return s1;
    if (auto s2 = usageScanTotals(row, 4, r.Totals); !s2) return s2;
    if (auto s3 = row.scan_one(12, r.CostUSD); !s3) return s3;
    if (auto s4 = row.scan_one(13, r.UnpricedRequests); !s4) return s4;
    out.push_back(std::move(r));
    return {};
  });
  if (!st) return errs::fail(st.error());
  return out;
}

errs::Result<std::vector<domain::UsageToolRow>> UsageTopTools(const SQLiteStore& s, const ctx::Context& c,
                                                              const domain::UsageEventFilter& filter) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  const bool event_level = !filter.ProviderID.empty() || !filter.ModelID.empty() || !filter.PresetSlug.empty() ||
                           !filter.TokenID.empty() || !filter.EndUser.empty() || filter.TokenIDSet.has_value();
  std::string sql;
  sqlite::Args args;
  if (event_level) {
    auto [clause, params] = usageSQLitePredicates(filter, "e.");
    args = std::move(params);
    sql = fmt::format(
        "SELECT t.tool_name, COALESCE(SUM(t.call_count), 0), COUNT(*) FROM usage_tool_calls t "
        "JOIN usage_events e ON e.id = t.event_id{} GROUP BY t.tool_name "
        "ORDER BY SUM(t.call_count) DESC, t.tool_name ASC",
        clause);
  } else {
    // Without an event-level condition the tool rows alone answer, through
    // their own day index.
    domain::UsageEventFilter days;
    days.FromDay = filter.FromDay;
    days.ToDay = filter.ToDay;
    auto [clause, params] = usageSQLitePredicates(days);
    args = std::move(params);
    sql = fmt::format(
        "SELECT tool_name, COALESCE(SUM(call_count), 0), COUNT(*) FROM usage_tool_calls{} GROUP BY tool_name "
        "ORDER BY SUM(call_count) DESC, tool_name ASC",
        clause);
  }
  sql += limit_clause(filter.Limit, args);
  std::vector<domain::UsageToolRow> out;
  auto st = (*db)->query(c, sql, args, [&](sqlite::Row& row) -> errs::Status {
    domain::UsageToolRow r;
    if (auto s1 = row.scan(r.ToolName, r.Calls, r.Requests); !s1) return s1;
    out.push_back(std::move(r));
    return {};
  });
  if (!st) return errs::fail(st.error());
  return out;
}

errs::Result<std::vector<domain::UsageRouteRow>> UsageRoutes(const SQLiteStore& s, const ctx::Context& c,
                                                             const domain::UsageEventFilter& filter) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto [clause, args] = usageSQLitePredicates(filter);
  clause = usageAppendCondition(std::move(clause), "route_pack_slug <> ''");
  constexpr std::string_view kColumns =
      "route_pack_slug, route_selected_route_id, resolved_model_id, provider_id, route_fallback, route_fallback_reason";
  std::string sql = fmt::format(
      "SELECT {0}, {1}, COALESCE(SUM(CASE WHEN success <> 0 AND duration_ms > 0 THEN duration_ms ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN success <> 0 AND duration_ms > 0 THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN route_fallback <> 0 THEN 1 ELSE 0 END), 0) "
      "FROM usage_events{2} GROUP BY {0} ORDER BY COUNT(*) DESC, SUM(total_tokens) DESC, "
      "route_pack_slug ASC, route_selected_route_id ASC, resolved_model_id ASC, provider_id ASC, route_fallback ASC, "
      "route_fallback_reason ASC",
      kColumns, kUsageTotals, clause);
  sql += limit_clause(filter.Limit, args);
  std::vector<domain::UsageRouteRow> out;
  auto st = (*db)->query(c, sql, args, [&](sqlite::Row& row) -> errs::Status {
    domain::UsageRouteRow r;
    if (auto s1 = row.scan(r.RoutePackSlug, r.RouteSelectedRouteID, r.ResolvedModelID, r.ProviderID, r.RouteFallback,
                           r.RouteFallbackReason);
        !s1)
      return s1;
    if (auto s2 = usageScanTotals(row, 6, r.Totals); !s2) return s2;
    if (auto s3 = row.scan_one(14, r.DurationMS); !s3) return s3;
    if (auto s4 = row.scan_one(15, r.DurationRequests); !s4) return s4;
    if (auto s5 = row.scan_one(16, r.FallbackRequests); !s5) return s5;
    out.push_back(std::move(r));
    return {};
  });
  if (!st) return errs::fail(st.error());
  return out;
}

errs::Result<domain::UsageAccelerationStats> UsageAcceleration(const SQLiteStore& s, const ctx::Context& c,
                                                               const domain::UsageEventFilter& filter) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto [clause, args] = usageSQLitePredicates(filter);
  clause = usageAppendCondition(std::move(clause), "(acceleration_mode NOT IN ('', 'off') OR endpoint IN (?, ?, ?))");
  for (auto endpoint : kChatEndpoints) args.emplace_back(endpoint);
  std::string sql = fmt::format(
      "SELECT provider_id, resolved_model_id, "
      "CASE WHEN acceleration_mode <> '' AND acceleration_mode <> 'off' THEN preset_slug ELSE '' END "
      "AS acceleration_preset_slug, acceleration_mode, acceleration_draft_model_id, COUNT(*), "
      "COALESCE(SUM(CASE WHEN success = 0 THEN 1 ELSE 0 END), 0), COALESCE(SUM(input_tokens), 0), "
      "COALESCE(SUM(output_tokens), 0), COALESCE(SUM(total_tokens), 0), "
      "COALESCE(SUM(CASE WHEN success <> 0 AND usage_recorded <> 0 THEN "
      "CASE WHEN generation_duration_ms > 0 THEN generation_duration_ms ELSE duration_ms END ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN success <> 0 AND usage_recorded <> 0 THEN output_tokens ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN acceleration_fallback <> 0 THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(draft_accepted_tokens), 0), COALESCE(SUM(draft_proposed_tokens), 0) "
      "FROM usage_events{} "
      "GROUP BY provider_id, resolved_model_id, acceleration_preset_slug, acceleration_mode, acceleration_draft_model_id "
      "ORDER BY CASE WHEN acceleration_mode NOT IN ('', 'off') THEN 0 ELSE 1 END ASC, SUM(output_tokens) DESC, "
      "COUNT(*) DESC, provider_id ASC, resolved_model_id ASC, acceleration_preset_slug ASC, acceleration_mode ASC, "
      "acceleration_draft_model_id ASC",
      clause);
  std::vector<domain::UsageAccelerationRow> rows;
  auto st = (*db)->query(c, sql, args, [&](sqlite::Row& row) -> errs::Status {
    domain::UsageAccelerationRow r;
    auto s1 = row.scan(r.ProviderID, r.ModelID, r.PresetSlug, r.Mode, r.DraftModelID, r.Requests, r.FailedRequests,
                       r.InputTokens, r.OutputTokens, r.TotalTokens, r.Measures.DurationMS, r.PerformanceOutputTokens,
                       r.Measures.FallbackRequests, r.Measures.DraftAcceptedTokens, r.Measures.DraftProposedTokens);
    if (!s1) return s1;
    if (!accelerated(r.Mode)) {
      r.PresetSlug.clear();
      r.DraftModelID.clear();
    }
    rows.push_back(std::move(r));
    return {};
  });
  if (!st) return errs::fail(st.error());
  auto stats = buildUsageAccelerationStats(std::move(rows));
  if (filter.Limit > 0 && static_cast<size_t>(filter.Limit) < stats.Rows.size())
    stats.Rows.resize(static_cast<size_t>(filter.Limit));
  return stats;
}

domain::UsageAccelerationStats buildUsageAccelerationStats(std::vector<domain::UsageAccelerationRow> rows) {
  std::unordered_map<std::string, double> baselines;
  for (auto& row : rows) {
    if (row.Mode.empty()) row.Mode = "off";
    row.Measures.TokensPerSecond = tokens_per_second(performance_output_tokens(row), row.Measures.DurationMS);
    row.Measures.AcceptanceRate = acceptance_rate(row.Measures.DraftAcceptedTokens, row.Measures.DraftProposedTokens);
    if (row.Mode == "off" && row.Measures.TokensPerSecond && !row.ModelID.empty())
      baselines[baseline_key(row.ProviderID, row.ModelID)] = *row.Measures.TokensPerSecond;
  }

  domain::UsageAccelerationStats stats;
  auto& sum = stats.Summary;
  int64_t accelerated_rate_tokens = 0;
  int64_t comparable_duration = 0;
  int64_t comparable_rate_tokens = 0;
  for (auto& row : rows) {
    sum.Requests += row.Requests;
    if (!accelerated(row.Mode)) continue;
    const int64_t rate_tokens = performance_output_tokens(row);
    sum.AcceleratedRequests += row.Requests;
    sum.AcceleratedTokens += row.TotalTokens;
    sum.AcceleratedOutputTokens += row.OutputTokens;
    sum.Measures.DurationMS += row.Measures.DurationMS;
    sum.Measures.FallbackRequests += row.Measures.FallbackRequests;
    sum.Measures.DraftAcceptedTokens += row.Measures.DraftAcceptedTokens;
    sum.Measures.DraftProposedTokens += row.Measures.DraftProposedTokens;
    accelerated_rate_tokens += rate_tokens;
    if (!row.ModelID.empty()) {
      auto it = baselines.find(baseline_key(row.ProviderID, row.ModelID));
      if (it != baselines.end() && it->second > 0) row.Measures.BaselineTokensPerSecond = it->second;
    }
    if (!row.Measures.BaselineTokensPerSecond) continue;
    row.Measures.BaselineDurationMS =
        rate_tokens > 0 ? std::llround(static_cast<double>(rate_tokens) / *row.Measures.BaselineTokensPerSecond * 1000.0) : 0;
    if (row.Measures.TokensPerSecond && *row.Measures.TokensPerSecond > 0 && *row.Measures.BaselineTokensPerSecond > 0)
      row.Measures.Speedup = *row.Measures.TokensPerSecond / *row.Measures.BaselineTokensPerSecond;
    row.Measures.EstimatedTimeSavedMS = std::max<int64_t>(row.Measures.BaselineDurationMS - row.Measures.DurationMS, 0);
    sum.Measures.BaselineDurationMS += row.Measures.BaselineDurationMS;
    sum.Measures.EstimatedTimeSavedMS += row.Measures.EstimatedTimeSavedMS;
    comparable_duration += row.Measures.DurationMS;
    comparable_rate_tokens += rate_tokens;
  }
  sum.Measures.TokensPerSecond = tokens_per_second(accelerated_rate_tokens, sum.Measures.DurationMS);
  sum.Measures.BaselineTokensPerSecond = tokens_per_second(comparable_rate_tokens, sum.Measures.BaselineDurationMS);
  auto comparable_speed = tokens_per_second(comparable_rate_tokens, comparable_duration);
  if (comparable_speed && sum.Measures.BaselineTokensPerSecond && *sum.Measures.BaselineTokensPerSecond > 0)
    sum.Measures.Speedup = *comparable_speed / *sum.Measures.BaselineTokensPerSecond;
  sum.Measures.AcceptanceRate = acceptance_rate(sum.Measures.DraftAcceptedTokens, sum.Measures.DraftProposedTokens);
  stats.Rows = std::move(rows);
  return stats;
}

errs::Result<std::vector<usageEntityAggregate>> usageEntityAggregates(const SQLiteStore& s, const ctx::Context& c,
                                                                     const domain::UsageEventFilter& filter) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto [clause, args] = usageSQLitePredicates(filter);
  std::string sql = fmt::format(
      "SELECT provider_id, resolved_model_id, usage_recorded <> 0, {} FROM usage_events{} "
      "GROUP BY provider_id, resolved_model_id, usage_recorded <> 0",
      kUsageTotals, clause);
  std::vector<usageEntityAggregate> out;
  auto st = (*db)->query(c, sql, args, [&](sqlite::Row& row) -> errs::Status {
    usageEntityAggregate a;
    if (auto s1 = row.scan(a.providerID, a.modelID, a.recorded); !s1) return s1;
    if (auto s2 = usageScanTotals(row, 3, a.totals); !s2) return s2;
    out.push_back(std::move(a));
    return {};
  });
  if (!st) return errs::fail(st.error());
  return out;
}

domain::UsageSummary usageSummaryFromAggregates(const std::vector<usageEntityAggregate>& aggregates) {
  domain::UsageSummary sum;
  for (const auto& a : aggregates) add_totals(sum, a.totals);
  set_cache_hit_rate(sum);
  return sum;
}

std::vector<domain::UsageBreakdownRow> usageBreakdownFromAggregates(const std::vector<usageEntityAggregate>& aggregates,
                                                                    std::string_view groupBy, bool recordedOnly,
                                                                    int64_t limit) {
  std::vector<domain::UsageBreakdownRow> rows;
  std::unordered_map<std::string, size_t> index;
  for (const auto& a : aggregates) {
    if (recordedOnly && !a.recorded) continue;
    std::string provider = groupBy == "model" ? std::string() : a.providerID;
    std::string model = groupBy == "provider" ? std::string() : a.modelID;
    auto [it, fresh] = index.emplace(baseline_key(provider, model), rows.size());
    if (fresh) {
      domain::UsageBreakdownRow r;
      r.ProviderID = std::move(provider);
      r.ModelID = std::move(model);
      rows.push_back(std::move(r));
    }
    add_totals(rows[it->second].Totals, a.totals);
  }
  for (auto& r : rows) set_cache_hit_rate(r.Totals);
  std::sort(rows.begin(), rows.end(), [](const domain::UsageBreakdownRow& a, const domain::UsageBreakdownRow& b) {
    if (a.Totals.TotalTokens != b.Totals.TotalTokens) return a.Totals.TotalTokens > b.Totals.TotalTokens;
    if (a.Totals.Requests != b.Totals.Requests) return a.Totals.Requests > b.Totals.Requests;
    if (a.ProviderID != b.ProviderID) return a.ProviderID < b.ProviderID;
    return a.ModelID < b.ModelID;
  });
  if (limit > 0 && static_cast<size_t>(limit) < rows.size()) rows.resize(static_cast<size_t>(limit));
  return rows;
}

}  // namespace halyx::telemetrystore
