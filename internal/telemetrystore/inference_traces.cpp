#include "internal/telemetrystore/inference_traces.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/store/sql_conditions.h"
#include "internal/telemetrystore/telemetry_write_guard.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::telemetrystore {

namespace {

constexpr size_t kMaxRequestIDBytes = 256;
constexpr size_t kMaxTokenNameBytes = 128;
constexpr size_t kMaxHeaderValueBytes = 256;
constexpr size_t kMaxIDBytes = 128;
constexpr size_t kMaxLaneNameBytes = 128;
constexpr size_t kMaxLongTextBytes = 512;
constexpr size_t kMaxCodeBytes = 64;
constexpr size_t kMaxReasons = 64;
constexpr size_t kMaxTargetDecisions = 64;
constexpr size_t kMaxClientHeaders = 6;
constexpr size_t kMaxAttempts = 4;
// Request ids bound in one attempts query; a page larger than this takes
// several queries so that no statement exceeds SQLite's variable limit.
constexpr size_t kAttemptLookupBatch = 1000;

constexpr std::string_view kTraceColumns =
    "request_id, token_id, token_name, client_headers_json, smart_route_json, target_decisions_json, "
    "requested_model, preset_slug, route_pack_slug, pool_slug, endpoint, upstream_path, strategy, "
    "telemetry_confidence, queue_duration_ms, first_output_duration_ms, duration_ms, outcome, failure_code, "
    "selected_target_id, selection_reasons_json, skipped_reasons_json, affinity_outcome, created_at, completed_at";

constexpr std::string_view kAttemptColumns =
    "attempt_number, target_id, provider_id, model_id, outcome, status_code, duration_ms, first_output_ms, "
    "retry_scheduled, started_at, completed_at";

const std::string& insert_trace_sql() {
  static const std::string sql = fmt::format(
      "INSERT INTO inference_traces ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?)",
      kTraceColumns);
  return sql;
}

const std::string& insert_attempt_sql() {
  static const std::string sql = fmt::format(
      "INSERT INTO inference_attempts (request_id, {}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", kAttemptColumns);
  return sql;
}

errs::Error rule(std::string_view message) { return errs::New(std::string(message)); }

// Lists are stored as JSON; an empty list is stored as absent.
template <class T>
errs::Result<std::string> list_json(const std::vector<T>& list) {
  if (list.empty()) return std::string("null");
  return encodeJSON(list);
}

errs::Result<sqlite::Args> appendSQLiteInferenceTraceArgs(sqlite::Args args, const domain::InferenceTrace& t) {
  auto headers = list_json(t.ClientHeaders);
  if (!headers) return errs::fail(headers.error());
  auto smart = t.SmartRoute ? encodeJSON(*t.SmartRoute) : errs::Result<std::string>(std::string("null"));
  if (!smart) return errs::fail(smart.error());
  auto decisions = list_json(t.TargetDecisions);
  if (!decisions) return errs::fail(decisions.error());
  auto selection = list_json(t.SelectionReasons);
  if (!selection) return errs::fail(selection.error());
  auto skipped = list_json(t.SkippedReasons);
  if (!skipped) return errs::fail(skipped.error());
  args.reserve(args.size() + 25);
  args.emplace_back(t.RequestID);
  args.emplace_back(t.TokenID);
  args.emplace_back(t.TokenName);
  args.emplace_back(std::move(*headers));
  args.emplace_back(std::move(*smart));
  args.emplace_back(std::move(*decisions));
  args.emplace_back(t.RequestedModel);
  args.emplace_back(t.PresetSlug);
  args.emplace_back(t.RoutePackSlug);
  args.emplace_back(t.PoolSlug);
  args.emplace_back(t.Endpoint);
  args.emplace_back(t.UpstreamPath);
  args.emplace_back(t.Strategy);
  args.emplace_back(t.TelemetryConfidence);
  args.emplace_back(t.QueueDurationMS);
  args.emplace_back(t.FirstOutputDurationMS);
  args.emplace_back(t.DurationMS);
  args.emplace_back(t.Outcome);
  args.emplace_back(t.FailureCode);
  args.emplace_back(t.SelectedTargetID);
  args.emplace_back(std::move(*selection));
  args.emplace_back(std::move(*skipped));
  args.emplace_back(t.AffinityOutcome);
  args.emplace_back(sqliteTime(t.CreatedAt));
  args.emplace_back(sqliteOptionalTime(t.CompletedAt));
  return args;
}

bool inferenceTracesHaveAttempts(std::span<const domain::InferenceTrace> traces) {
  return std::any_of(traces.begin(), traces.end(), [](const auto& t) { return !t.Attempts.empty(); });
}

errs::Status scanInferenceTrace(sqlite::Row& row, domain::InferenceTrace& t) {
  std::string headers, smart, decisions, selection, skipped, created, completed;
  auto st = row.scan(t.RequestID, t.TokenID, t.TokenName, headers, smart, decisions, t.RequestedModel, t.PresetSlug,
                     t.RoutePackSlug, t.PoolSlug, t.Endpoint, t.UpstreamPath, t.Strategy, t.TelemetryConfidence,
                     t.QueueDurationMS, t.FirstOutputDurationMS, t.DurationMS, t.Outcome, t.FailureCode,
                     t.SelectedTargetID, selection, skipped, t.AffinityOutcome, created, completed);
  if (!st) return st;
  if (auto s1 = decodeJSON(selection, t.SelectionReasons); !s1) return s1;
  if (auto s2 = decodeJSON(skipped, t.SkippedReasons); !s2) return s2;
  if (auto s3 = decodeJSON(headers, t.ClientHeaders); !s3) return s3;
  if (auto s4 = decodeJSON(smart, t.SmartRoute); !s4) return s4;
  if (auto s5 = decodeJSON(decisions, t.TargetDecisions); !s5) return s5;
  auto c1 = parseSQLiteTime(created);
  if (!c1) return errs::fail(c1.error());
  t.CreatedAt = *c1;
  auto c2 = parseSQLiteTime(completed);
  if (!c2) return errs::fail(c2.error());
  t.CompletedAt = *c2;
  return {};
}

errs::Status scan_attempt(sqlite::Row& row, int first, domain::InferenceAttempt& a) {
  std::string started, completed;
  int i = first;
  for (auto st : {row.scan_one(i++, a.Number), row.scan_one(i++, a.TargetID), row.scan_one(i++, a.ProviderID),
                  row.scan_one(i++, a.ModelID), row.scan_one(i++, a.Outcome), row.scan_one(i++, a.StatusCode),
                  row.scan_one(i++, a.DurationMS), row.scan_one(i++, a.FirstOutputMS),
                  row.scan_one(i++, a.RetryScheduled), row.scan_one(i++, started), row.scan_one(i++, completed)})
    if (!st) return st;
  auto s = parseSQLiteTime(started);
  if (!s) return errs::fail(s.error());
  a.StartedAt = *s;
  auto c = parseSQLiteTime(completed);
  if (!c) return errs::fail(c.error());
  a.CompletedAt = *c;
  return {};
}

errs::Result<std::vector<domain::InferenceAttempt>> listInferenceAttempts(const ctx::Context& c, sqlite::DB& db,
                                                                          const std::string& requestID) {
  std::vector<domain::InferenceAttempt> out;
  auto st = db.query(c,
                     fmt::format("SELECT {} FROM inference_attempts WHERE request_id = ? ORDER BY attempt_number ASC",
                                 kAttemptColumns),
                     {requestID}, [&](sqlite::Row& row) -> errs::Status {
                       domain::InferenceAttempt a;
                       if (auto s1 = scan_attempt(row, 0, a); !s1) return s1;
                       out.push_back(std::move(a));
                       return {};
                     });
  if (!st) return errs::fail(st.error());
  return out;
}

errs::Result<std::map<std::string, std::vector<domain::InferenceAttempt>>> listInferenceAttemptsForRequests(
    const ctx::Context& c, sqlite::DB& db, const std::vector<std::string>& requestIDs) {
  std::map<std::string, std::vector<domain::InferenceAttempt>> out;
  for (size_t from = 0; from < requestIDs.size(); from += kAttemptLookupBatch) {
    size_t to = std::min(requestIDs.size(), from + kAttemptLookupBatch);
    std::string marks;
    for (size_t i = from; i < to; ++i) marks += "?,";
    marks.pop_back();
    sqlite::Args args(requestIDs.begin() + static_cast<std::ptrdiff_t>(from),
                      requestIDs.begin() + static_cast<std::ptrdiff_t>(to));
    auto st = db.query(c,
                       fmt::format("SELECT request_id, {} FROM inference_attempts WHERE request_id IN ({}) "
                                   "ORDER BY request_id ASC, attempt_number ASC",
                                   kAttemptColumns, marks),
                       args, [&](sqlite::Row& row) -> errs::Status {
                         std::string id;
                         if (auto s0 = row.scan_one(0, id); !s0) return s0;
                         domain::InferenceAttempt a;
                         if (auto s1 = scan_attempt(row, 1, a); !s1) return s1;
                         out[id].push_back(std::move(a));
                         return {};
                       });
    if (!st) return errs::fail(st.error());
  }
  return out;
}

errs::Status validate_smart_route(const domain::SmartRouteTrace& r) {
  const std::pair<const std::string*, size_t> texts[] = {
      {&r.LaneID, kMaxIDBytes},
      {&r.LaneName, kMaxLaneNameBytes},
      {&r.LaneDescription, kMaxLongTextBytes},
      {&r.SelectedTargetModelID, kMaxLongTextBytes},
      {&r.FinalTargetModelID, kMaxLongTextBytes},
      {&r.RuleID, kMaxIDBytes},
      {&r.RuleName, maxTraceRuleNameBytes},
      {&r.SkippedRuleID, kMaxIDBytes},
      {&r.SkippedRuleName, maxTraceRuleNameBytes},
      {&r.GuardID, kMaxIDBytes},
      {&r.GuardName, maxTraceRuleNameBytes},
  };
  bool ok = std::all_of(std::begin(texts), std::end(texts), [](const auto& t) { return safeTraceText(*t.first, t.second); });
  ok = ok && (r.FallbackReason.empty() || validInferenceReason(r.FallbackReason)) && validRouteAffinity(r.Affinity) &&
       (r.RouteReason.empty() || domain::IsValidRouteReason(r.RouteReason));
  if (!ok) return errs::fail(rule("inference trace smart route is invalid"));
  return {};
}

}  // namespace

bool safeTraceText(std::string_view value, size_t limit) {
  if (value.size() > limit) return false;
  for (size_t i = 0; i < value.size();) {
    auto [r, n] = textfmt::decode_rune(value, i);
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return false;
    i += n;
  }
  return true;
}

bool validInferenceReason(std::string_view v) {
  if (v.empty() || v.size() > kMaxCodeBytes) return false;
  return std::all_of(v.begin(), v.end(), [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_'; });
}

bool validInferenceFailureCode(std::string_view v) {
  if (v.empty() || v.size() > kMaxCodeBytes) return false;
  return std::all_of(v.begin(), v.end(), [](char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_'; });
}

bool validInferenceTraceHeaderName(std::string_view v) {
  return v == "origin" || v == "openai-beta" || v == "accept-language" || v == "anthropic-version" ||
         v == "x-quav-halyx-background";
}

bool validRouteAffinity(std::string_view v) {
  return v.empty() || v == "no_key" || v == "pinned" || v == "switched" || v == "classified";
}

errs::Status validateInferenceTraceForWrite(const domain::InferenceTrace& t) {
  if (textfmt::trim_space(t.RequestID).empty() || t.RequestID.size() > kMaxRequestIDBytes)
    return errs::fail(rule("inference trace request ID is invalid"));
  if (!domain::IsValidEndpointFamily(t.Endpoint)) return errs::fail(rule("inference trace endpoint is invalid"));
  if (!domain::IsValidInferenceTraceOutcome(t.Outcome)) return errs::fail(rule("inference trace outcome is invalid"));
  if (!t.FailureCode.empty() && !validInferenceFailureCode(t.FailureCode))
    return errs::fail(rule("inference trace failure code is invalid"));
  if (t.CreatedAt.is_zero() || !t.CompletedAt || t.CompletedAt->before(t.CreatedAt))
    return errs::fail(rule("inference trace timestamps are invalid"));
  if (t.SelectionReasons.size() > kMaxReasons || t.SkippedReasons.size() > kMaxReasons ||
      t.TargetDecisions.size() > kMaxTargetDecisions || t.Attempts.size() > kMaxAttempts ||
      t.ClientHeaders.size() > kMaxClientHeaders)
    return errs::fail(rule("inference trace collection limit exceeded"));
  if (!safeTraceText(t.TokenName, kMaxTokenNameBytes)) return errs::fail(rule("inference trace token name is invalid"));
  std::set<std::string_view> header_names;
  for (const auto& h : t.ClientHeaders) {
    if (!validInferenceTraceHeaderName(h.Name) || !safeTraceText(h.Value, kMaxHeaderValueBytes))
      return errs::fail(rule("inference trace client header is invalid"));
    if (!header_names.insert(h.Name).second) return errs::fail(rule("inference trace client headers are duplicated"));
  }
  if (t.SmartRoute)
    if (auto st = validate_smart_route(*t.SmartRoute); !st) return st;
  for (const auto& r : t.SelectionReasons)
    if (!validInferenceReason(r)) return errs::fail(rule("inference trace selection reason is invalid"));
  for (const auto& r : t.SkippedReasons)
    if (!validInferenceReason(r.Reason) || r.Count < 1) return errs::fail(rule("inference trace skipped reason is invalid"));
  std::set<std::string_view> targets;
  for (const auto& d : t.TargetDecisions) {
    bool ok = !textfmt::trim_space(d.TargetID).empty() && safeTraceText(d.TargetID, kMaxIDBytes) &&
              safeTraceText(d.ModelID, kMaxLongTextBytes);
    if (d.Outcome == "skipped") ok = ok && validInferenceReason(d.Reason);
    else if (d.Outcome == "selected" || d.Outcome == "eligible" || d.Outcome == "attempted") ok = ok && d.Reason.empty();
    else ok = false;
    if (!ok) return errs::fail(rule("inference trace target decision is invalid"));
    if (!targets.insert(d.TargetID).second) return errs::fail(rule("inference trace target decisions are duplicated"));
  }
  for (size_t i = 0; i < t.Attempts.size(); ++i) {
    const auto& a = t.Attempts[i];
    if (a.Number != static_cast<int64_t>(i + 1) || a.TargetID.empty() || a.Outcome.empty() || a.StartedAt.is_zero() ||
        a.CompletedAt.before(a.StartedAt))
      return errs::fail(rule("inference trace attempt is invalid"));
  }
  return {};
}

errs::Status PutInferenceTrace(SQLiteStore& s, const ctx::Context& c, const domain::InferenceTrace& trace) {
  return PutInferenceTraces(s, c, std::span<const domain::InferenceTrace>(&trace, 1));
}

errs::Status PutInferenceTraces(SQLiteStore& s, const ctx::Context& c, std::span<const domain::InferenceTrace> traces) {
  if (traces.empty()) return {};
  for (const auto& t : traces)
    if (auto st = validateInferenceTraceForWrite(t); !st) return st;
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  if (auto st = s.acquireTelemetryWrite(c); !st) return st;
  TelemetryWriteGuard slot(s);

  auto tx = (*db)->begin(c);
  if (!tx) return errs::fail(errs::wrap(tx.error(), "begin inference trace transaction"));
  sqlite::Prepared trace_stmt;
  sqlite::Prepared attempt_stmt;
  sqlite::Execer* trace_exec = &*tx;
  sqlite::Execer* attempt_exec = &*tx;
  if (traces.size() > 1) {
    auto p = tx->prepare(c, insert_trace_sql());
    if (!p) return errs::fail(errs::wrap(p.error(), "prepare inference trace batch"));
    trace_stmt = std::move(*p);
    trace_exec = &trace_stmt;
    if (inferenceTracesHaveAttempts(traces)) {
      auto a = tx->prepare(c, insert_attempt_sql());
      if (!a) return errs::fail(errs::wrap(a.error(), "prepare inference attempt batch"));
      attempt_stmt = std::move(*a);
      attempt_exec = &attempt_stmt;
    }
  }
  for (const auto& t : traces) {
    auto args = appendSQLiteInferenceTraceArgs({}, t);
    if (!args) return errs::fail(args.error());
    if (auto r = trace_exec->exec(c, insert_trace_sql(), *args); !r) return errs::fail(r.error());
    for (const auto& a : t.Attempts) {
      auto r = attempt_exec->exec(c, insert_attempt_sql(),
                                  {t.RequestID, a.Number, a.TargetID, a.ProviderID, a.ModelID, a.Outcome, a.StatusCode,
                                   a.DurationMS, a.FirstOutputMS, a.RetryScheduled, sqliteTime(a.StartedAt),
                                   sqliteTime(a.CompletedAt)});
      if (!r) return errs::fail(r.error());
    }
  }
  trace_stmt.close();
  attempt_stmt.close();
  if (auto st = tx->commit(c); !st) return errs::fail(errs::wrap(st.error(), "commit inference trace transaction"));
  return {};
}

errs::Result<std::optional<domain::InferenceTrace>> FindInferenceTrace(const SQLiteStore& s, const ctx::Context& c,
                                                                         std::string_view requestID) {
  using Found = std::optional<domain::InferenceTrace>;
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  domain::InferenceTrace t;
  auto found = (*db)->query_row(c, fmt::format("SELECT {} FROM inference_traces WHERE request_id = ?", kTraceColumns),
                                {std::string(requestID)}, [&](sqlite::Row& row) { return scanInferenceTrace(row, t); });
  if (!found) return errs::fail(found.error());
  if (!*found) return Found{};
  auto attempts = listInferenceAttempts(c, **db, t.RequestID);
  if (!attempts) return errs::fail(attempts.error());
  t.Attempts = std::move(*attempts);
  return Found(std::move(t));
}

errs::Result<std::vector<domain::InferenceTrace>> ListInferenceTraces(const SQLiteStore& s, const ctx::Context& c,
                                                                      const domain::InferenceTraceFilter& f) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  SQLConditions where;
  where.equal("pool_slug", f.PoolSlug);
  where.equal("route_pack_slug", f.RoutePackSlug);
  if (f.RouteOnly) where.add("route_pack_slug <> ''");
  where.equal("token_id", f.TokenID);
  where.equal("outcome", f.Outcome);
  if (!f.CreatedAfter.is_zero()) where.add("created_at >= ?", {sqliteTime(f.CreatedAfter)});
  if (!f.CreatedBefore.is_zero()) where.add("created_at <= ?", {sqliteTime(f.CreatedBefore)});
  if (!f.BeforeTime.is_zero())
    where.add("(created_at < ? OR (created_at = ? AND request_id < ?))",
              {sqliteTime(f.BeforeTime), sqliteTime(f.BeforeTime), f.BeforeID});
  std::string sql = fmt::format("SELECT {} FROM inference_traces{} ORDER BY created_at DESC, request_id DESC",
                                kTraceColumns, where.where());
  sqlite::Args args = std::move(where.args);
  appendSQLPage(sql, args, f.Limit, 0);
  std::vector<domain::InferenceTrace> traces;
  auto st = (*db)->query(c, sql, args, [&](sqlite::Row& row) -> errs::Status {
    domain::InferenceTrace t;
    if (auto s1 = scanInferenceTrace(row, t); !s1) return s1;
    traces.push_back(std::move(t));
    return {};
  });
  if (!st) return errs::fail(st.error());
  if (traces.empty()) return traces;
  std::vector<std::string> ids;
  ids.reserve(traces.size());
  for (const auto& t : traces) ids.push_back(t.RequestID);
  auto attempts = listInferenceAttemptsForRequests(c, **db, ids);
  if (!attempts) return errs::fail(attempts.error());
  for (auto& t : traces) {
    auto it = attempts->find(t.RequestID);
    if (it != attempts->end()) t.Attempts = std::move(it->second);
  }
  return traces;
}

errs::Result<int64_t> PruneInferenceTraces(SQLiteStore& s, const ctx::Context& c, timex::Time before) {
  return s.pruneRowsInChunks(c, "inference_traces", before);
}

}  // namespace halyx::telemetrystore
