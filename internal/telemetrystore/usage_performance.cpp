#include "internal/telemetrystore/usage_performance.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "internal/telemetrystore/usage_queries.h"

namespace halyx::telemetrystore {

namespace {

std::optional<double> positive_finite(double v) {
  if (v > 0 && std::isfinite(v)) return v;
  return std::nullopt;
}

std::optional<double> weighted_rate(int64_t outputTokens, int64_t durationMS) {
  if (durationMS <= 0) return std::nullopt;
  return positive_finite(static_cast<double>(outputTokens) * 1000.0 / static_cast<double>(durationMS));
}

struct PerformanceGroup {
  domain::UsagePerformanceRow row;
  std::vector<double> rates;
};

errs::Status read_summary_and_rows(const ctx::Context& c, sqlite::DB& db, const std::string& cte,
                                   const sqlite::Args& args, int64_t limit, domain::UsagePerformanceSummary& summary,
                                   std::optional<std::vector<domain::UsagePerformanceRow>>& rows) {
  std::vector<double> all_rates;
  std::vector<PerformanceGroup> groups;
  std::unordered_map<std::string, size_t> index;
  std::string key;
  auto st = db.query(
      c, cte + " SELECT provider_id, resolved_model_id, output_tokens, measured_duration_ms, runtime_reported, rate FROM measured",
      args, [&](sqlite::Row& row) -> errs::Status {
        std::string provider, model;
        int64_t output = 0, duration = 0, reported = 0;
        double rate = 0;
        if (auto s1 = row.scan(provider, model, output, duration, reported, rate); !s1) return s1;
        key.assign(provider);
        key.push_back('\0');
        key.append(model);
        auto [it, fresh] = index.try_emplace(key, groups.size());
        if (fresh) {
          PerformanceGroup g;
          g.row.ProviderID = std::move(provider);
          g.row.ModelID = std::move(model);
          groups.push_back(std::move(g));
        }
        auto& g = groups[it->second];
        for (auto* target : {&summary.MeasuredRequests, &g.row.MeasuredRequests}) *target += 1;
        summary.OutputTokens += output;
        g.row.OutputTokens += output;
        summary.DurationMS += duration;
        g.row.DurationMS += duration;
        summary.RuntimeReportedRequests += reported;
        g.row.RuntimeReportedRequests += reported;
        all_rates.push_back(rate);
        g.rates.push_back(rate);
        return {};
      });
  if (!st) return st;
  summary.TokensPerSecond = weighted_rate(summary.OutputTokens, summary.DurationMS);
  std::tie(summary.TypicalTokensPerSecond, summary.SlowTokensPerSecond) = sqliteRatePercentiles(all_rates);
  if (groups.empty()) return {};
  std::vector<domain::UsagePerformanceRow> out;
  out.reserve(groups.size());
  for (auto& g : groups) {
    g.row.TokensPerSecond = weighted_rate(g.row.OutputTokens, g.row.DurationMS);
    std::tie(g.row.TypicalTokensPerSecond, g.row.SlowTokensPerSecond) = sqliteRatePercentiles(g.rates);
    out.push_back(std::move(g.row));
  }
  std::sort(out.begin(), out.end(), [](const domain::UsagePerformanceRow& a, const domain::UsagePerformanceRow& b) {
    if (a.OutputTokens != b.OutputTokens) return a.OutputTokens > b.OutputTokens;
    if (a.MeasuredRequests != b.MeasuredRequests) return a.MeasuredRequests > b.MeasuredRequests;
    if (a.ProviderID != b.ProviderID) return a.ProviderID < b.ProviderID;
    return a.ModelID < b.ModelID;
  });
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  rows = std::move(out);
  return {};
}

errs::Status read_buckets(const ctx::Context& c, sqlite::DB& db, const std::string& cte, const sqlite::Args& args,
                          std::optional<std::vector<domain::UsagePerformanceBucket>>& buckets) {
  std::vector<domain::UsagePerformanceBucket> out;
  auto st = db.query(
      c,
      cte + " SELECT bucket, COUNT(*), COALESCE(SUM(output_tokens), 0), COALESCE(SUM(measured_duration_ms), 0), "
            "COALESCE(SUM(runtime_reported), 0), "
            "CASE WHEN SUM(measured_duration_ms) > 0 THEN (SUM(output_tokens) * 1000.0) / SUM(measured_duration_ms) END "
            "FROM measured GROUP BY bucket ORDER BY bucket ASC",
      args, [&](sqlite::Row& row) -> errs::Status {
        domain::UsagePerformanceBucket b;
        std::optional<std::string> label;
        std::optional<double> rate;
        if (auto s1 = row.scan(label, b.MeasuredRequests, b.OutputTokens, b.DurationMS, b.RuntimeReportedRequests, rate);
            !s1)
          return s1;
        b.Bucket = label.value_or("");
        if (rate) b.TokensPerSecond = positive_finite(*rate);
        out.push_back(std::move(b));
        return {};
      });
  if (!st) return st;
  if (!out.empty()) buckets = std::move(out);
  return {};
}

errs::Result<std::vector<domain::UsageQueueRow>> sqliteUsageQueueRows(const ctx::Context& c, sqlite::DB& db,
                                                                      const domain::UsageEventFilter& filter) {
  auto [clause, args] = usageSQLitePredicates(filter);
  clause = usageAppendCondition(std::move(clause), "(queue_wait_ms > 0 OR queue_outcome <> '')");
  usageQueueAccumulator acc;
  auto st = db.query(c,
                     "SELECT provider_id, resolved_model_id, queue_wait_ms, queue_outcome FROM usage_events" + clause,
                     args, [&](sqlite::Row& row) -> errs::Status {
                       std::string provider, model, outcome;
                       int64_t wait = 0;
                       if (auto s1 = row.scan(provider, model, wait, outcome); !s1) return s1;
                       acc.add(provider, model, wait, outcome);
                       return {};
                     });
  if (!st) return errs::fail(st.error());
  return acc.finish(filter.Limit);
}

}  // namespace

std::pair<std::string, sqlite::Args> usagePerformanceCTE(const domain::UsageEventFilter& filter,
                                                         std::string_view bucketExpression, sqlite::Args bucketArgs) {
  auto [clause, params] = usageSQLitePredicates(filter);
  clause = usageAppendCondition(std::move(clause), "endpoint IN (?, ?, ?)");
  clause = usageAppendCondition(std::move(clause), "success <> 0");
  clause = usageAppendCondition(std::move(clause), "usage_recorded <> 0");
  clause = usageAppendCondition(std::move(clause), "output_tokens > 0");
  clause = usageAppendCondition(std::move(clause), "(generation_duration_ms > 0 OR duration_ms > 0)");
  sqlite::Args args = std::move(bucketArgs);
  args.insert(args.end(), params.begin(), params.end());
  for (std::string_view endpoint : {"openai.chat_completions", "openai.responses", "anthropic.messages"})
    args.emplace_back(endpoint);
  std::string cte = fmt::format(
      "WITH measured AS (SELECT provider_id, resolved_model_id, {} AS bucket, output_tokens, "
      "CASE WHEN generation_duration_ms > 0 THEN generation_duration_ms ELSE duration_ms END AS measured_duration_ms, "
      "CASE WHEN generation_duration_ms > 0 THEN 1 ELSE 0 END AS runtime_reported, "
      "(output_tokens * 1000.0) / (CASE WHEN generation_duration_ms > 0 THEN generation_duration_ms ELSE duration_ms "
      "END) AS rate FROM usage_events{})",
      bucketExpression, clause);
  return {std::move(cte), std::move(args)};
}

std::pair<std::optional<double>, std::optional<double>> sqliteRatePercentiles(std::vector<double>& rates) {
  const size_t n = rates.size();
  if (n == 0) return {std::nullopt, std::nullopt};
  std::sort(rates.begin(), rates.end());
  double typical = n % 2 == 1 ? rates[n / 2] : (rates[n / 2 - 1] + rates[n / 2]) / 2;
  size_t k = std::max<size_t>((n + 9) / 10, 1);
  return {positive_finite(typical), positive_finite(rates[k - 1])};
}

void usageQueueAccumulator::add(const std::string& providerID, const std::string& modelID, int64_t waitMS,
                                std::string_view outcome) {
  if (waitMS <= 0 && outcome.empty()) return;
  auto [it, fresh] = groups_.try_emplace({providerID, modelID});
  auto& g = it->second;
  if (fresh) {
    g.row.ProviderID = providerID;
    g.row.ModelID = modelID;
  }
  if (outcome == "busy") g.row.BusyRequests++;
  else if (outcome == "timeout") g.row.TimedOutRequests++;
  else if (!outcome.empty()) g.row.RejectedRequests++;
  else {
    g.row.QueuedRequests++;
    g.waits.push_back(waitMS);
  }
}

std::vector<domain::UsageQueueRow> usageQueueAccumulator::finish(int64_t limit) {
  std::vector<domain::UsageQueueRow> rows;
  rows.reserve(groups_.size());
  for (auto& [key, g] : groups_) {
    if (!g.waits.empty()) {
      std::sort(g.waits.begin(), g.waits.end());
      const size_t n = g.waits.size();
      g.row.TypicalWaitMS = g.waits[(n - 1) / 2];
      size_t k = std::max<size_t>((95 * n + 99) / 100, 1);
      g.row.SlowWaitMS = g.waits[k - 1];
      g.row.LongestWaitMS = g.waits.back();
    }
    rows.push_back(std::move(g.row));
  }
  auto affected = [](const domain::UsageQueueRow& r) {
    return r.QueuedRequests + r.BusyRequests + r.TimedOutRequests + r.RejectedRequests;
  };
  std::sort(rows.begin(), rows.end(), [&](const domain::UsageQueueRow& a, const domain::UsageQueueRow& b) {
    if (affected(a) != affected(b)) return affected(a) > affected(b);
    if (a.ProviderID != b.ProviderID) return a.ProviderID < b.ProviderID;
    return a.ModelID < b.ModelID;
  });
  if (limit > 0 && static_cast<size_t>(limit) < rows.size()) rows.resize(static_cast<size_t>(limit));
  groups_.clear();
  return rows;
}

errs::Result<domain::UsagePerformanceStats> UsagePerformance(const SQLiteStore& s, const ctx::Context& c,
                                                             const domain::UsageEventFilter& filter,
                                                             std::string_view granularity, int64_t offsetSeconds) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  std::string_view bucket = "day";
  sqlite::Args bucket_args;
  if (granularity == "hour") {
    bucket = "strftime('%Y-%m-%dT%H', datetime(created_at, ?))";
    bucket_args.emplace_back(fmt::format("{:+d} seconds", offsetSeconds));
  }
  auto [cte, args] = usagePerformanceCTE(filter, bucket, std::move(bucket_args));
  domain::UsagePerformanceStats stats;
  if (auto st = read_summary_and_rows(c, **db, cte, args, filter.Limit, stats.Summary, stats.Rows); !st)
    return errs::fail(st.error());
  if (auto st = read_buckets(c, **db, cte, args, stats.Buckets); !st) return errs::fail(st.error());
  auto queue = sqliteUsageQueueRows(c, **db, filter);
  if (!queue) return errs::fail(queue.error());
  stats.Queue = std::move(*queue);
  return stats;
}

}  // namespace halyx::telemetrystore
