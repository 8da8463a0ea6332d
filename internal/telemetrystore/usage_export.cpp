#include "internal/telemetrystore/usage_export.h"

#include <unordered_map>

#include "internal/telemetrystore/central_analytics.h"

namespace halyx::telemetrystore {

namespace {

constexpr std::string_view kUsageExportColumns =
    "id, request_id, endpoint, upstream_path, requested_model, resolved_model_id, preset_slug, route_pack_slug, "
    "route_selected_route_id, route_fallback, route_fallback_reason, provider_id, provider_kind, token_id, stream, "
    "status, upstream_status, success, usage_recorded, duration_ms, generation_duration_ms, input_tokens, "
    "output_tokens, total_tokens, cache_read_input_tokens, cache_write_input_tokens, reasoning_tokens, "
    "acceleration_mode, acceleration_draft_model_id, acceleration_fallback, draft_accepted_tokens, "
    "draft_proposed_tokens, task_type, task_tagger, task_confidence, created_at, day, queue_wait_ms, queue_outcome, "
    "cost_usd, route_rule_id";

errs::Status scanExportedUsageEvent(sqlite::Row& row, domain::UsageEvent& e) {
  std::string created;
  if (auto st = row.scan(e.ID, e.RequestID, e.Endpoint, e.UpstreamPath, e.RequestedModel, e.ResolvedModelID,
                         e.PresetSlug, e.RoutePackSlug, e.RouteSelectedRouteID, e.RouteFallback, e.RouteFallbackReason,
                         e.ProviderID, e.ProviderKind, e.TokenID, e.Stream, e.Status, e.UpstreamStatus, e.Success,
                         e.UsageRecorded, e.DurationMS, e.GenerationDurationMS, e.InputTokens, e.OutputTokens,
                         e.TotalTokens, e.CacheReadInputTokens, e.CacheWriteInputTokens, e.ReasoningTokens,
                         e.AccelerationMode, e.AccelerationDraftModelID, e.AccelerationFallback,
                         e.DraftAcceptedTokens, e.DraftProposedTokens, e.TaskType, e.TaskTagger, e.TaskConfidence,
                         created, e.Day, e.QueueWaitMS, e.QueueOutcome, e.CostUSD, e.RouteRuleID);
      !st)
    return st;
  auto t = parseSQLiteTime(created);
  if (!t) return errs::fail(t.error());
  e.CreatedAt = *t;
  return {};
}

}  // namespace

errs::Result<std::vector<domain::UsageEvent>> ListUsageEventsForExport(const SQLiteStore& s, const ctx::Context& c,
                                                                       const domain::CentralAnalyticsCursor& after,
                                                                       timex::Time before, int64_t limit) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto [clause, args] = centralAnalyticsCursorPredicate(after, before);
  args.emplace_back(limit >= 1 && limit <= maxUsageExportBatch ? limit : maxUsageExportBatch);
  std::vector<domain::UsageEvent> events;
  auto st = (*db)->query(
      c,
      fmt::format("SELECT {} FROM usage_events{} ORDER BY substr(created_at, 1, 19) ASC, id ASC LIMIT ?",
                  kUsageExportColumns, clause),
      args, [&](sqlite::Row& row) -> errs::Status {
        domain::UsageEvent e;
        if (auto s1 = scanExportedUsageEvent(row, e); !s1) return s1;
        events.push_back(std::move(e));
        return {};
      });
  if (!st) return errs::fail(st.error());
  if (events.empty()) return events;

  std::unordered_map<std::string_view, size_t> byID;
  std::string marks;
  sqlite::Args ids;
  ids.reserve(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    byID.emplace(events[i].ID, i);
    marks += marks.empty() ? "?" : ",?";
    ids.emplace_back(events[i].ID);
  }
  st = (*db)->query(
      c, fmt::format("SELECT event_id, tool_name, call_count FROM usage_tool_calls WHERE event_id IN ({})", marks),
      ids, [&](sqlite::Row& row) -> errs::Status {
        std::string eventID;
        domain::UsageToolCall call;
        if (auto s1 = row.scan(eventID, call.Name, call.Count); !s1) return s1;
        auto it = byID.find(eventID);
        if (it != byID.end()) events[it->second].ToolCalls.push_back(std::move(call));
        return {};
      });
  if (!st) return errs::fail(st.error());
  return events;
}

errs::Result<int64_t> CountUsageEventsAfter(const SQLiteStore& s, const ctx::Context& c,
                                            const domain::CentralAnalyticsCursor& after) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto [clause, args] = centralAnalyticsCursorPredicate(after, timex::Time());
  int64_t count = 0;
  auto found = (*db)->query_row(c, fmt::format("SELECT COUNT(*) FROM usage_events{}", clause), args,
                                [&](sqlite::Row& row) { return row.scan(count); });
  if (!found) return errs::fail(found.error());
  return count;
}

}  // namespace halyx::telemetrystore
