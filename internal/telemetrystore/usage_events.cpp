#include "internal/telemetrystore/usage_events.h"

#include <cmath>
#include <map>

#include "internal/telemetrystore/telemetry_write_guard.h"
#include "internal/telemetrystore/usage_overview.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::telemetrystore {

namespace {

constexpr std::string_view kInsertUsageEvent =
    "INSERT INTO usage_events (id, request_id, endpoint, upstream_path, requested_model, resolved_model_id, "
    "preset_slug, route_pack_slug, route_selected_route_id, route_fallback, route_fallback_reason, provider_id, "
    "provider_kind, token_id, stream, status, upstream_status, success, usage_recorded, duration_ms, "
    "generation_duration_ms, input_tokens, output_tokens, total_tokens, cache_read_input_tokens, "
    "cache_write_input_tokens, reasoning_tokens, acceleration_mode, acceleration_draft_model_id, "
    "acceleration_fallback, draft_accepted_tokens, draft_proposed_tokens, tool_call_count, task_type, task_tagger, "
    "task_confidence, created_at, day, queue_wait_ms, queue_outcome, cost_usd, route_rule_id, route_guard_id, "
    "route_target_id, end_user) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kInsertUsageToolCall =
    "INSERT INTO usage_tool_calls (event_id, tool_name, call_count, day) VALUES (?, ?, ?, ?)";

// A settled reservation stops counting against a budget once the request's
// usage event lies in its period; the usage row now carries those tokens.
constexpr std::string_view kDeleteSettledReservations =
    "DELETE FROM admin_guard_budget_reservations WHERE actor_id = ? AND request_id = ? AND settled = 1 "
    "AND day <= ? AND period_end >= ?";

constexpr std::string_view kPruneUsageChunk =
    "DELETE FROM usage_events WHERE rowid IN (SELECT rowid FROM usage_events WHERE created_at < ? LIMIT ?)";

errs::Error invalid(std::string_view reason) { return errs::errorf("{}: {}", ErrUsageEventInvalid, reason); }

// Sums wrap instead of overflowing, like the counters they mirror.
int64_t wrapping_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int64_t tool_call_total(const std::vector<domain::UsageToolCall>& calls) {
  int64_t total = 0;
  for (const auto& call : calls) total = wrapping_add(total, call.Count);
  return total;
}

sqlite::Args appendSQLiteUsageEventArgs(sqlite::Args args, const domain::UsageEvent& e) {
  args.reserve(args.size() + 45);
  args.emplace_back(e.ID);
  args.emplace_back(e.RequestID);
  args.emplace_back(e.Endpoint);
  args.emplace_back(e.UpstreamPath);
  args.emplace_back(e.RequestedModel);
  args.emplace_back(e.ResolvedModelID);
  args.emplace_back(e.PresetSlug);
  args.emplace_back(e.RoutePackSlug);
  args.emplace_back(e.RouteSelectedRouteID);
  args.emplace_back(e.RouteFallback);
  args.emplace_back(e.RouteFallbackReason);
  args.emplace_back(e.ProviderID);
  args.emplace_back(e.ProviderKind);
  args.emplace_back(e.TokenID);
  args.emplace_back(e.Stream);
  args.emplace_back(static_cast<int64_t>(e.Status));
  args.emplace_back(static_cast<int64_t>(e.UpstreamStatus));
  args.emplace_back(e.Success);
  args.emplace_back(e.UsageRecorded);
  args.emplace_back(e.DurationMS);
  args.emplace_back(e.GenerationDurationMS);
  args.emplace_back(e.InputTokens);
  args.emplace_back(e.OutputTokens);
  args.emplace_back(e.TotalTokens);
  args.emplace_back(e.CacheReadInputTokens);
  args.emplace_back(e.CacheWriteInputTokens);
  args.emplace_back(e.ReasoningTokens);
  args.emplace_back(e.AccelerationMode);
  args.emplace_back(e.AccelerationDraftModelID);
  args.emplace_back(e.AccelerationFallback);
  args.emplace_back(e.DraftAcceptedTokens);
  args.emplace_back(e.DraftProposedTokens);
  args.emplace_back(tool_call_total(e.ToolCalls));
  args.emplace_back(e.TaskType);
  args.emplace_back(e.TaskTagger);
  args.emplace_back(e.TaskConfidence);
  args.emplace_back(sqliteTime(e.CreatedAt));
  args.emplace_back(e.Day);
  args.emplace_back(e.QueueWaitMS);
  args.emplace_back(e.QueueOutcome);
  args.emplace_back(e.CostUSD ? sqlite::Value(*e.CostUSD) : sqlite::Value());
  args.emplace_back(e.RouteRuleID);
  args.emplace_back(e.RouteGuardID);
  args.emplace_back(e.RouteTargetID);
  args.emplace_back(e.EndUser);
  return args;
}

errs::Status putSQLiteUsageEvent(const ctx::Context& c, sqlite::Execer& events, sqlite::Execer& tools,
                                 sqlite::Execer& reservations, const domain::UsageEvent& e) {
  auto args = appendSQLiteUsageEventArgs({}, e);
  if (auto r = events.exec(c, kInsertUsageEvent, args); !r) return errs::fail(r.error());
  for (const auto& call : e.ToolCalls) {
    if (auto r = tools.exec(c, kInsertUsageToolCall, {e.ID, call.Name, call.Count, e.Day}); !r)
      return errs::fail(r.error());
  }
  if (!e.RequestID.empty() && !e.TokenID.empty()) {
    if (auto r = reservations.exec(c, kDeleteSettledReservations, {e.TokenID, e.RequestID, e.Day, e.Day}); !r)
      return errs::fail(r.error());
  }
  return {};
}

// One prune transaction under the slot; returns the events it deleted.
errs::Result<int64_t> pruneUsageEventChunk(SQLiteStore& s, const ctx::Context& c, const std::string& before) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  if (auto st = s.acquireTelemetryWrite(c); !st) return errs::fail(st.error());
  TelemetryWriteGuard slot(s);
  auto tx = (*db)->begin(c);
  if (!tx) return errs::fail(errs::wrap(tx.error(), "begin sqlite usage prune transaction"));
  auto r = tx->exec(c, kPruneUsageChunk, {before, sqlitePruneChunkRows});
  if (!r) return errs::fail(r.error());
  beginUsageOverviewCommit(s);
  auto st = tx->commit(c);
  finishUsageOverviewCommit(s, st.has_value() && r->rows_affected > 0);
  if (!st) return errs::fail(errs::wrap(st.error(), "commit sqlite usage prune transaction"));
  return r->rows_affected;
}

}  // namespace

errs::Status ValidateUsageTaskTag(const domain::UsageEvent& e) {
  if (!e.TaskType.empty() && !domain::IsValidUsageTaskType(e.TaskType)) return errs::fail(invalid("task type is invalid"));
  if (e.TaskTagger.size() > maxUsageTaskTaggerLength || std::isnan(e.TaskConfidence) || e.TaskConfidence < 0 ||
      e.TaskConfidence > 1)
    return errs::fail(invalid("task tag is invalid"));
  return {};
}

errs::Status ValidateUsageEventForWrite(const domain::UsageEvent& e) {
  if (textfmt::trim_space(e.ID).empty()) return errs::fail(invalid("id is required"));
  if (textfmt::trim_space(e.Endpoint).empty()) return errs::fail(invalid("endpoint is required"));
  if (e.CreatedAt.is_zero()) return errs::fail(invalid("created_at is required"));
  for (int64_t counter : {e.DurationMS, e.GenerationDurationMS, e.InputTokens, e.OutputTokens, e.TotalTokens,
                          e.CacheReadInputTokens, e.CacheWriteInputTokens, e.ReasoningTokens, e.DraftAcceptedTokens,
                          e.DraftProposedTokens, e.QueueWaitMS})
    if (counter < 0) return errs::fail(invalid("counters must not be negative"));
  if (!e.AccelerationMode.empty() && !domain::IsValidAccelerationMode(e.AccelerationMode))
    return errs::fail(invalid("acceleration mode is invalid"));
  return ValidateUsageTaskTag(e);
}

std::vector<domain::UsageToolCall> normalizeUsageToolCalls(const std::vector<domain::UsageToolCall>& calls) {
  std::map<std::string, int64_t, std::less<>> merged;
  for (const auto& call : calls) {
    std::string_view name = textfmt::trim_space(call.Name);
    if (name.empty() || name.size() > maxUsageToolNameLength || call.Count <= 0) continue;
    auto it = merged.find(name);
    if (it == merged.end()) merged.emplace(std::string(name), call.Count);
    else it->second = wrapping_add(it->second, call.Count);
  }
  std::vector<domain::UsageToolCall> out;
  for (auto& [name, count] : merged) {
    if (out.size() == maxUsageToolCallsPerEvent) break;
    domain::UsageToolCall call;
    call.Name = name;
    call.Count = count;
    out.push_back(std::move(call));
  }
  return out;
}

domain::UsageEvent normalizeUsageEventForWrite(domain::UsageEvent e) {
  e.Day = domain::UsageDay(e.CreatedAt);
  if (e.AccelerationMode.empty()) e.AccelerationMode = "off";
  if (e.AccelerationMode == "off") {
    e.AccelerationDraftModelID.clear();
    e.AccelerationFallback = false;
    e.DraftAcceptedTokens = 0;
    e.DraftProposedTokens = 0;
  }
  e.ToolCalls = normalizeUsageToolCalls(e.ToolCalls);
  e.EndUser = domain::NormalizeEndUser(e.EndUser);
  if (!domain::IsValidUsageQueueOutcome(e.QueueOutcome)) e.QueueOutcome.clear();
  if (e.TaskType.empty()) {
    e.TaskTagger.clear();
    e.TaskConfidence = 0;
  }
  if (e.CostUSD && (!std::isfinite(*e.CostUSD) || *e.CostUSD < 0)) e.CostUSD.reset();
  return e;
}

errs::Status PutUsageEvent(SQLiteStore& s, const ctx::Context& c, const domain::UsageEvent& event) {
  return PutUsageEvents(s, c, std::span<const domain::UsageEvent>(&event, 1));
}

errs::Status PutUsageEvents(SQLiteStore& s, const ctx::Context& c, std::span<const domain::UsageEvent> events) {
  if (events.empty()) return {};
  std::vector<domain::UsageEvent> normalized;
  normalized.reserve(events.size());
  bool any_tool_calls = false;
  for (const auto& e : events) {
    if (auto st = ValidateUsageEventForWrite(e); !st) return st;
    normalized.push_back(normalizeUsageEventForWrite(e));
    any_tool_calls = any_tool_calls || !normalized.back().ToolCalls.empty();
  }

  auto db = s.database();
  if (!db) return errs::fail(db.error());
  if (auto st = s.acquireTelemetryWrite(c); !st) return st;
  TelemetryWriteGuard slot(s);

  auto tx = (*db)->begin(c);
  if (!tx) return errs::fail(errs::wrap(tx.error(), "begin sqlite usage transaction"));
  // Declared after the transaction so that they are closed before it rolls back.
  sqlite::Prepared event_stmt;
  sqlite::Prepared tool_stmt;
  sqlite::Execer* event_exec = &*tx;
  sqlite::Execer* tool_exec = &*tx;
  if (normalized.size() > 1) {
    auto p = tx->prepare(c, kInsertUsageEvent);
    if (!p) return errs::fail(errs::wrap(p.error(), "prepare sqlite usage batch"));
    event_stmt = std::move(*p);
    event_exec = &event_stmt;
    if (any_tool_calls) {
      auto t = tx->prepare(c, kInsertUsageToolCall);
      if (!t) return errs::fail(errs::wrap(t.error(), "prepare sqlite usage tool batch"));
      tool_stmt = std::move(*t);
      tool_exec = &tool_stmt;
    }
  }
  for (const auto& e : normalized)
    if (auto st = putSQLiteUsageEvent(c, *event_exec, *tool_exec, *tx, e); !st) return st;

  event_stmt.close();
  tool_stmt.close();
  beginUsageOverviewCommit(s);
  auto st = tx->commit(c);
  finishUsageOverviewCommit(s, st.has_value());
  if (!st) return errs::fail(errs::wrap(st.error(), "commit sqlite usage transaction"));
  return {};
}

errs::Result<int64_t> PruneUsageEvents(SQLiteStore& s, const ctx::Context& c, timex::Time before) {
  const std::string cutoff = sqliteTime(before);
  int64_t total = 0;
  for (;;) {
    auto n = pruneUsageEventChunk(s, c, cutoff);
    if (!n) return errs::fail(with_partial_count(n.error(), total));
    total += *n;
    if (*n < sqlitePruneChunkRows) return total;
  }
}

}  // namespace halyx::telemetrystore
