#include "internal/telemetrystore/gauge_readings.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "internal/store/sql_conditions.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::telemetrystore {

namespace {

constexpr std::string_view kUpsertLatestSnapshot =
    "INSERT INTO gauge_latest_snapshots (source_id, observed_at, payload_json) VALUES (?, ?, ?) "
    "ON CONFLICT(source_id) DO UPDATE SET observed_at = excluded.observed_at, payload_json = excluded.payload_json";

constexpr std::string_view kInsertHistoryPoint =
    "INSERT INTO gauge_history_points (source_id, bucket_at, observed_at, window_id, remaining_percent, actual_cost, "
    "estimated_cost) VALUES (?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kUpsertActivityPoint =
    "INSERT INTO gauge_activity_points (source_id, id, account_id, provider_id, bucket_start, bucket_end, model, "
    "project, workspace, source_label, session_id, requests, input_tokens, output_tokens, total_tokens, "
    "cached_input_tokens, cache_write_tokens, reasoning_tokens, actual_cost_usd, estimated_cost_usd, provenance, "
    "confidence, complete) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(source_id, id) DO UPDATE SET account_id = excluded.account_id, provider_id = excluded.provider_id, "
    "bucket_start = excluded.bucket_start, bucket_end = excluded.bucket_end, model = excluded.model, "
    "project = excluded.project, workspace = excluded.workspace, source_label = excluded.source_label, "
    "session_id = excluded.session_id, requests = excluded.requests, input_tokens = excluded.input_tokens, "
    "output_tokens = excluded.output_tokens, total_tokens = excluded.total_tokens, "
    "cached_input_tokens = excluded.cached_input_tokens, cache_write_tokens = excluded.cache_write_tokens, "
    "reasoning_tokens = excluded.reasoning_tokens, actual_cost_usd = excluded.actual_cost_usd, "
    "estimated_cost_usd = excluded.estimated_cost_usd, provenance = excluded.provenance, "
    "confidence = excluded.confidence, complete = excluded.complete";

constexpr std::string_view kGaugeActivityColumns =
    "id, account_id, provider_id, bucket_start, bucket_end, model, project, workspace, source_label, session_id, "
    "requests, input_tokens, output_tokens, total_tokens, cached_input_tokens, cache_write_tokens, reasoning_tokens, "
    "actual_cost_usd, estimated_cost_usd, provenance, confidence, complete";

sqlite::Value gaugeReadingNumber(const std::optional<double>& v) { return v ? sqlite::Value(*v) : sqlite::Value(); }

// "USD" after trimming, compared under simple case folding (the long s folds to s).
bool gaugeUSDCurrency(std::string_view currency) {
  std::string_view text = textfmt::trim_space(currency);
  static constexpr char kUSD[] = {'u', 's', 'd'};
  size_t i = 0;
  for (char want : kUSD) {
    if (i >= text.size()) return false;
    auto [r, n] = textfmt::decode_rune(text, i);
    i += n;
    char32_t folded = (r >= U'A' && r <= U'Z') ? r + 32 : r;
    if (folded == 0x017F) folded = U's';
    if (folded != static_cast<char32_t>(want)) return false;
  }
  return i == text.size();
}

errs::Status scanGaugeHistoryPoint(sqlite::Row& row, domain::GaugeHistoryPoint& p) {
  std::string observed;
  if (auto st = row.scan(p.SourceID, observed, p.WindowID, p.RemainingPercent, p.ActualCost, p.EstimatedCost); !st)
    return st;
  auto t = parseSQLiteTime(observed);
  if (!t) return errs::fail(errs::wrap(t.error(), "parse gauge history time"));
  p.ObservedAt = *t;
  return {};
}

errs::Status scanGaugeActivityPoint(sqlite::Row& row, domain::GaugeActivityPoint& p) {
  std::string start, end;
  if (auto st = row.scan(p.ID, p.AccountID, p.ProviderID, start, end, p.Model, p.Project, p.Workspace, p.Source,
                         p.Session, p.Usage.Requests, p.Usage.InputTokens, p.Usage.OutputTokens, p.Usage.TotalTokens,
                         p.CachedInputTokens, p.CacheWriteTokens, p.ReasoningTokens, p.ActualCostUSD,
                         p.EstimatedCostUSD, p.Provenance, p.Confidence, p.Complete);
      !st)
    return st;
  auto s = parseSQLiteTime(start);
  if (!s) return errs::fail(errs::wrap(s.error(), "parse gauge activity start"));
  p.BucketStart = *s;
  auto e = parseSQLiteTime(end);
  if (!e) return errs::fail(errs::wrap(e.error(), "parse gauge activity end"));
  p.BucketEnd = *e;
  return {};
}

errs::Result<int64_t> gaugeExecCount(SQLiteStore& s, const ctx::Context& c, std::string_view sql, sqlite::Args args) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto r = (*db)->exec(c, sql, args);
  if (!r) return errs::fail(r.error());
  return r->rows_affected;
}

}  // namespace

std::vector<domain::GaugeHistoryPoint> gaugeHistoryPoints(const domain::GaugeSnapshot& snap) {
  std::vector<domain::GaugeHistoryPoint> out;
  out.reserve(snap.Windows.size() + 1);
  for (const auto& w : snap.Windows) {
    domain::GaugeHistoryPoint p;
    p.SourceID = snap.SourceID;
    p.ObservedAt = snap.ObservedAt;
    p.WindowID = w.ID;
    p.RemainingPercent = w.RemainingPercent;
    out.push_back(std::move(p));
  }
  if (snap.Cost && gaugeUSDCurrency(snap.Cost->Currency) && (snap.Cost->Actual || snap.Cost->Estimated)) {
    domain::GaugeHistoryPoint p;
    p.SourceID = snap.SourceID;
    p.ObservedAt = snap.ObservedAt;
    p.ActualCost = snap.Cost->Actual;
    p.EstimatedCost = snap.Cost->Estimated;
    out.push_back(std::move(p));
  }
  return out;
}

errs::Status putGaugeReading(SQLiteStore& s, const ctx::Context& c, const domain::GaugeSnapshot& snap,
                             bool includeActivity) {
  if (snap.ID.empty() || snap.SourceID.empty() || snap.ObservedAt.is_zero())
    return errs::fail("gauge snapshot id, source id, and observed time are required");
  // The activity batch has no JSON form, so the payload never carries it.
  auto payload = encodeJSON(snap);
  if (!payload) return errs::fail(payload.error());
  auto db = s.database();
  if (!db) return errs::fail(db.error());

  auto tx = (*db)->begin(c);
  if (!tx) return errs::fail(tx.error());
  // Declared after the transaction so that it is closed before the transaction ends.
  sqlite::Prepared activity;

  auto r = tx->exec(c, kUpsertLatestSnapshot, {snap.SourceID, sqliteTime(snap.ObservedAt), *payload});
  if (!r) return errs::fail(r.error());

  const std::string bucket = sqliteTime(snap.ObservedAt.truncate(std::chrono::hours(1)));
  r = tx->exec(c, "DELETE FROM gauge_history_points WHERE source_id = ? AND bucket_at = ?", {snap.SourceID, bucket});
  if (!r) return errs::fail(r.error());
  for (const auto& p : gaugeHistoryPoints(snap)) {
    r = tx->exec(c, kInsertHistoryPoint,
                 {snap.SourceID, bucket, sqliteTime(p.ObservedAt), p.WindowID, gaugeReadingNumber(p.RemainingPercent),
                  gaugeReadingNumber(p.ActualCost), gaugeReadingNumber(p.EstimatedCost)});
    if (!r) return errs::fail(r.error());
  }

  if (includeActivity && snap.ActivityBatch) {
    const auto& batch = *snap.ActivityBatch;
    if (batch.ReplaceAfter.is_zero()) return errs::fail("gauge activity replacement time is required");
    if (!batch.PreserveExisting) {
      r = tx->exec(c, "DELETE FROM gauge_activity_points WHERE source_id = ? AND bucket_start >= ?",
                   {snap.SourceID, sqliteTime(batch.ReplaceAfter)});
      if (!r) return errs::fail(r.error());
    }
    if (!batch.Points.empty()) {
      auto p = tx->prepare(c, kUpsertActivityPoint);
      if (!p) return errs::fail(p.error());
      activity = std::move(*p);
    }
    std::unordered_set<std::string_view> seen;
    for (const auto& pt : batch.Points) {
      if (!seen.insert(pt.ID).second) return errs::fail("duplicate gauge activity point");
      r = activity.exec(c, kUpsertActivityPoint,
                        {snap.SourceID, pt.ID, pt.AccountID, pt.ProviderID, sqliteTime(pt.BucketStart),
                         sqliteTime(pt.BucketEnd), pt.Model, pt.Project, pt.Workspace, pt.Source, pt.Session,
                         pt.Usage.Requests, pt.Usage.InputTokens, pt.Usage.OutputTokens, pt.Usage.TotalTokens,
                         pt.CachedInputTokens, pt.CacheWriteTokens, pt.ReasoningTokens,
                         gaugeReadingNumber(pt.ActualCostUSD), gaugeReadingNumber(pt.EstimatedCostUSD), pt.Provenance,
                         pt.Confidence, pt.Complete});
      if (!r) return errs::fail(r.error());
    }
  }
  activity.close();
  return tx->commit(c);
}

errs::Status PutGaugeSnapshot(SQLiteStore& s, const ctx::Context& c, const domain::GaugeSnapshot& snapshot) {
  return putGaugeReading(s, c, snapshot, false);
}

errs::Status PutGaugeReading(SQLiteStore& s, const ctx::Context& c, const domain::GaugeSnapshot& snapshot) {
  return putGaugeReading(s, c, snapshot, true);
}

errs::Result<std::vector<domain::GaugeHistoryPoint>> ListGaugeHistory(const SQLiteStore& s, const ctx::Context& c,
                                                                      const domain::GaugeHistoryFilter& filter) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  SQLConditions where;
  where.equal("source_id", filter.SourceID);
  if (!filter.ObservedAfter.is_zero()) where.add("observed_at >= ?", {sqliteTime(filter.ObservedAfter)});
  if (!filter.ObservedBefore.is_zero()) where.add("observed_at <= ?", {sqliteTime(filter.ObservedBefore)});
  std::string sql = fmt::format(
      "SELECT source_id, observed_at, window_id, remaining_percent, actual_cost, estimated_cost "
      "FROM gauge_history_points{} ORDER BY observed_at DESC, source_id DESC, window_id DESC",
      where.where());
  sqlite::Args args = std::move(where.args);
  appendSQLPage(sql, args, filter.Limit, 0);
  std::vector<domain::GaugeHistoryPoint> out;
  auto st = (*db)->query(c, sql, args, [&](sqlite::Row& row) -> errs::Status {
    domain::GaugeHistoryPoint p;
    if (auto s1 = scanGaugeHistoryPoint(row, p); !s1) return s1;
    out.push_back(std::move(p));
    return {};
  });
  if (!st) return errs::fail(st.error());
  std::reverse(out.begin(), out.end());
  return out;
}

errs::Result<std::vector<domain::GaugeActivityPoint>> ListGaugeActivity(const SQLiteStore& s, const ctx::Context& c,
                                                                        const domain::GaugeActivityFilter& f) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  SQLConditions where;
  where.equal("source_id", f.SourceID);
  where.equal("account_id", f.AccountID);
  where.equal("provider_id", f.ProviderID);
  where.equal("model", f.Model);
  where.equal("project", f.Project);
  where.equal("workspace", f.Workspace);
  where.equal("source_label", f.Source);
  where.equal("session_id", f.Session);
  if (!f.After.is_zero()) where.add("bucket_end > ?", {sqliteTime(f.After)});
  if (!f.Before.is_zero()) where.add("bucket_start < ?", {sqliteTime(f.Before)});
  std::string sql = fmt::format("SELECT {} FROM gauge_activity_points{} ORDER BY bucket_start DESC, account_id ASC, id ASC",
                                kGaugeActivityColumns, where.where());
  sqlite::Args args = std::move(where.args);
  appendSQLPage(sql, args, f.Limit, f.Offset);
  std::vector<domain::GaugeActivityPoint> out;
  auto st = (*db)->query(c, sql, args, [&](sqlite::Row& row) -> errs::Status {
    domain::GaugeActivityPoint p;
    if (auto s1 = scanGaugeActivityPoint(row, p); !s1) return s1;
    out.push_back(std::move(p));
    return {};
  });
  if (!st) return errs::fail(st.error());
  return out;
}

errs::Result<int64_t> DeleteGaugeHistory(SQLiteStore& s, const ctx::Context& c, std::string_view sourceID) {
  if (sourceID.empty()) return gaugeExecCount(s, c, "DELETE FROM gauge_history_points", sqlite::Args{});
  return gaugeExecCount(s, c, "DELETE FROM gauge_history_points WHERE source_id = ?", {sourceID});
}

errs::Result<int64_t> DeleteGaugeActivity(SQLiteStore& s, const ctx::Context& c, std::string_view sourceID) {
  if (sourceID.empty()) return gaugeExecCount(s, c, "DELETE FROM gauge_activity_points", sqlite::Args{});
  return gaugeExecCount(s, c, "DELETE FROM gauge_activity_points WHERE source_id = ?", {sourceID});
}

errs::Result<int64_t> PruneGaugeHistory(SQLiteStore& s, const ctx::Context& c, timex::Time before) {
  return gaugeExecCount(s, c, "DELETE FROM gauge_history_points WHERE observed_at < ?", {sqliteTime(before)});
}

errs::Result<int64_t> PruneGaugeActivity(SQLiteStore& s, const ctx::Context& c, timex::Time before) {
  return gaugeExecCount(s, c, "DELETE FROM gauge_activity_points WHERE bucket_end < ?", {sqliteTime(before)});
}

}  // namespace halyx::telemetrystore
