#include "internal/telemetrystore/usage_details.h"

#include "internal/telemetrystore/usage_queries.h"

namespace halyx::telemetrystore {

namespace {

constexpr std::string_view kContextTokens =
    "CASE WHEN total_tokens > output_tokens THEN total_tokens - output_tokens ELSE input_tokens END";

}  // namespace

errs::Result<std::vector<domain::UsageTaskRow>> UsageTasks(const SQLiteStore& s, const ctx::Context& c,
                                                           const domain::UsageEventFilter& filter) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto [clause, args] = usageSQLitePredicates(filter);
  std::string sql = fmt::format(
      "SELECT task_type, provider_id, resolved_model_id, COUNT(*), COALESCE(SUM(input_tokens), 0), "
      "COALESCE(SUM(output_tokens), 0), COALESCE(SUM(total_tokens), 0), COALESCE(SUM(cache_read_input_tokens), 0), "
      "COALESCE(SUM(cache_write_input_tokens), 0), "
      "COALESCE(SUM(CASE WHEN success <> 0 AND duration_ms > 0 THEN duration_ms ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN success <> 0 AND duration_ms > 0 THEN 1 ELSE 0 END), 0) "
      "FROM usage_events{} GROUP BY task_type, provider_id, resolved_model_id "
      "ORDER BY SUM(total_tokens) DESC, COUNT(*) DESC, task_type ASC, provider_id ASC, resolved_model_id ASC",
      clause);
  if (filter.Limit > 0) {
    sql += " LIMIT ?";
    args.emplace_back(filter.Limit);
  }
  std::vector<domain::UsageTaskRow> out;
  auto st = (*db)->query(c, sql, args, [&](sqlite::Row& row) -> errs::Status {
    domain::UsageTaskRow r;
    auto s1 = row.scan(r.TaskType, r.ProviderID, r.ModelID, r.Requests, r.InputTokens, r.OutputTokens, r.TotalTokens,
                       r.CacheReadInputTokens, r.CacheWriteInputTokens, r.DurationMS, r.DurationRequests);
    if (!s1) return s1;
    out.push_back(std::move(r));
    return {};
  });
  if (!st) return errs::fail(st.error());
  return out;
}

errs::Result<domain::UsageCostTotals> UsageCost(const SQLiteStore& s, const ctx::Context& c,
                                                const domain::UsageEventFilter& filter) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  domain::UsageEventFilter unlimited = filter;
  unlimited.Limit = 0;
  auto [clause, args] = usageSQLitePredicates(unlimited);
  std::string admitted = usageAppendCondition(clause, "queue_outcome = ''");
  domain::UsageCostTotals totals;
  auto found = (*db)->query_row(
      c,
      "SELECT COUNT(*), COALESCE(SUM(total_tokens), 0), COALESCE(SUM(cost_usd), 0) FROM usage_events" + admitted, args,
      [&](sqlite::Row& row) { return row.scan(totals.Requests, totals.TotalTokens, totals.CostUSD); });
  if (!found) return errs::fail(found.error());
  std::vector<domain::UsageBreakdownRow> unpriced;
  auto st = (*db)->query(
      c,
      "SELECT provider_kind, resolved_model_id, COUNT(*), COALESCE(SUM(total_tokens), 0), "
      "COALESCE(SUM(output_tokens), 0), COALESCE(SUM(cache_read_input_tokens), 0), "
      "COALESCE(SUM(cache_write_input_tokens), 0) FROM usage_events" +
          usageAppendCondition(admitted, "cost_usd IS NULL") +
          " GROUP BY provider_kind, resolved_model_id ORDER BY provider_kind ASC, resolved_model_id ASC",
      args, [&](sqlite::Row& row) -> errs::Status {
        domain::UsageBreakdownRow r;
        // The caller prices these rows by provider kind.
        auto& t = r.Totals;
        auto s1 = row.scan(r.ProviderID, r.ModelID, t.Requests, t.TotalTokens, t.OutputTokens, t.CacheReadInputTokens,
                           t.CacheWriteInputTokens);
        if (!s1) return s1;
        unpriced.push_back(std::move(r));
        return {};
      });
  if (!st) return errs::fail(st.error());
  totals.UnrecordedCost = std::move(unpriced);
  return totals;
}

errs::Result<std::vector<domain::UsagePromptSample>> UsagePromptSizes(const SQLiteStore& s, const ctx::Context& c,
                                                                      timex::Time since, int64_t limit) {
  std::vector<domain::UsagePromptSample> out;
  if (limit <= 0) return out;
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto st = (*db)->query(
      c,
      fmt::format("SELECT token_id, {} FROM usage_events WHERE day >= ? AND success = 1 AND usage_recorded = 1 "
                  "AND token_id <> '' ORDER BY created_at DESC LIMIT ?",
                  kContextTokens),
      {timex::utc_date(since), limit}, [&](sqlite::Row& row) -> errs::Status {
        domain::UsagePromptSample sample;
        if (auto s1 = row.scan(sample.TokenID, sample.ContextTokens); !s1) return s1;
        if (sample.ContextTokens > 0) out.push_back(std::move(sample));
        return {};
      });
  if (!st) return errs::fail(st.error());
  return out;
}

errs::Result<std::vector<domain::UsageReplyTiming>> UsageReplyTimings(const SQLiteStore& s, const ctx::Context& c,
                                                                      timex::Time since, int64_t perModelDay,
                                                                      int64_t limit) {
  std::vector<domain::UsageReplyTiming> out;
  if (limit <= 0 || perModelDay <= 0) return out;
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto st = (*db)->query(
      c,
      fmt::format(
          "SELECT resolved_model_id, created_at, duration_ms, generation_duration_ms, context_tokens, output_tokens "
          "FROM (SELECT resolved_model_id, created_at, duration_ms, generation_duration_ms, {} AS context_tokens, "
          "output_tokens, ROW_NUMBER() OVER (PARTITION BY resolved_model_id, day ORDER BY created_at DESC) AS rn "
          "FROM usage_events WHERE created_at >= ? AND success = 1 AND usage_recorded = 1 "
          "AND generation_duration_ms > 0 AND output_tokens > 0 AND resolved_model_id <> '') "
          "WHERE rn <= ? ORDER BY created_at DESC LIMIT ?",
          kContextTokens),
      {sqliteTime(since), perModelDay, limit}, [&](sqlite::Row& row) -> errs::Status {
        domain::UsageReplyTiming t;
        std::string created;
        auto s1 = row.scan(t.ModelID, created, t.DurationMS, t.GenerationDurationMS, t.ContextTokens, t.OutputTokens);
        if (!s1) return s1;
        auto ended = parseSQLiteTime(created);
        if (!ended) return {};  // an unreadable time is skipped
        t.EndedAt = *ended;
        out.push_back(std::move(t));
        return {};
      });
  if (!st) return errs::fail(st.error());
  return out;
}

errs::Result<std::optional<domain::UsageRequestCost>> UsageForRequest(const SQLiteStore& s, const ctx::Context& c,
                                                                        std::string_view requestID,
                                                                        const std::vector<std::string>& tokenIDs) {
  using Found = std::optional<domain::UsageRequestCost>;
  if (requestID.empty() || tokenIDs.empty()) return Found{};
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  std::string marks;
  sqlite::Args args{std::string(requestID)};
  for (const auto& id : tokenIDs) {
    marks += marks.empty() ? "?" : ",?";
    args.emplace_back(id);
  }
  // The newest event of the request, whatever its token, names the end user,
  // model and provider.
  constexpr std::string_view kNewest =
      "(SELECT n.{0} FROM usage_events n WHERE n.request_id = e.request_id ORDER BY n.created_at DESC, n.id DESC "
      "LIMIT 1)";
  std::string sql = fmt::format(
      "SELECT COUNT(*), COALESCE(MAX(success), 0), COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), "
      "COALESCE(SUM(total_tokens), 0), COALESCE(SUM(cache_read_input_tokens), 0), "
      "COALESCE(SUM(cache_write_input_tokens), 0), COALESCE(SUM(reasoning_tokens), 0), COALESCE(SUM(cost_usd), 0), "
      "COALESCE(SUM(CASE WHEN cost_usd IS NULL AND queue_outcome = '' THEN 1 ELSE 0 END), 0), MIN(created_at), "
      "{}, {}, {} FROM usage_events e WHERE e.request_id = ? AND e.token_id IN ({})",
      fmt::format(fmt::runtime(kNewest), "end_user"), fmt::format(fmt::runtime(kNewest), "resolved_model_id"),
      fmt::format(fmt::runtime(kNewest), "provider_id"), marks);
  domain::UsageRequestCost cost;
  int64_t success = 0;
  double cost_sum = 0;
  int64_t unpriced = 0;
  std::optional<std::string> earliest, end_user, model, provider;
  auto found = (*db)->query_row(c, sql, args, [&](sqlite::Row& row) {
    return row.scan(cost.Attempts, success, cost.InputTokens, cost.OutputTokens, cost.TotalTokens,
                    cost.CacheReadInputTokens, cost.CacheWriteInputTokens, cost.ReasoningTokens, cost_sum, unpriced,
                    earliest, end_user, model, provider);
  });
  if (!found) return errs::fail(found.error());
  if (!*found || cost.Attempts == 0) return Found{};
  cost.RequestID = std::string(requestID);
  cost.Success = success != 0;
  cost.EndUser = end_user.value_or("");
  cost.ModelID = model.value_or("");
  cost.ProviderID = provider.value_or("");
  if (unpriced == 0) cost.CostUSD = cost_sum;
  auto created = parseSQLiteTime(earliest.value_or(""));
  if (!created) return errs::fail(created.error());
  cost.CreatedAt = *created;
  return Found(std::move(cost));
}

}  // namespace halyx::telemetrystore
