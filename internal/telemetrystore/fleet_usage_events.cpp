#include "internal/telemetrystore/fleet_usage_events.h"

#include <cmath>
#include <vector>

#include "internal/telemetrystore/fleet_internal.h"
#include "internal/telemetrystore/telemetry_write_guard.h"
#include "internal/telemetrystore/usage_events.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::telemetrystore {

namespace {

// Every column but instance_id, in table order.
constexpr std::string_view kFleetEventColumns =
    "id, request_id, endpoint, upstream_path, requested_model, resolved_model_id, preset_slug, provider_id, "
    "provider_kind, token_id, stream, status, upstream_status, success, usage_recorded, duration_ms, input_tokens, "
    "output_tokens, total_tokens, cache_read_input_tokens, cache_write_input_tokens, reasoning_tokens, "
    "tool_call_count, created_at, day, route_pack_slug, route_selected_route_id, route_fallback, "
    "route_fallback_reason, generation_duration_ms, acceleration_mode, acceleration_draft_model_id, "
    "acceleration_fallback, draft_accepted_tokens, draft_proposed_tokens, received_at, task_type, task_tagger, "
    "task_confidence, queue_wait_ms, queue_outcome, cost_usd, route_rule_id";

// The other enrolments of an installation: (installation id, canonical id).
constexpr std::string_view kFleetSiblingIDs =
    "SELECT id FROM central_analytics_satellites WHERE installation_id = ? AND id <> ?";


sqlite::Args fleetEventArgs(const std::string& instance, const domain::UsageEvent& e, const std::string& receivedAt) {
  int64_t toolCalls = 0;
  for (const auto& call : e.ToolCalls) toolCalls = fleetinternal::wrappingAdd(toolCalls, call.Count);
  const bool cost = e.CostUSD && std::isfinite(*e.CostUSD) && *e.CostUSD >= 0;
  return {instance,
          e.ID,
          e.RequestID,
          e.Endpoint,
          e.UpstreamPath,
          e.RequestedModel,
          e.ResolvedModelID,
          e.PresetSlug,
          e.ProviderID,
          e.ProviderKind,
          e.TokenID,
          e.Stream,
          e.Status,
          e.UpstreamStatus,
          e.Success,
          e.UsageRecorded,
          e.DurationMS,
          e.InputTokens,
          e.OutputTokens,
          e.TotalTokens,
          e.CacheReadInputTokens,
          e.CacheWriteInputTokens,
          e.ReasoningTokens,
          toolCalls,
          sqliteTime(e.CreatedAt),
          e.Day,
          e.RoutePackSlug,
          e.RouteSelectedRouteID,
          e.RouteFallback,
          e.RouteFallbackReason,
          e.GenerationDurationMS,
          e.AccelerationMode,
          e.AccelerationDraftModelID,
          e.AccelerationFallback,
          e.DraftAcceptedTokens,
          e.DraftProposedTokens,
          receivedAt,
          e.TaskType,
          e.TaskTagger,
          e.TaskConfidence,
          e.QueueWaitMS,
          e.QueueOutcome,
          cost ? sqlite::Value(*e.CostUSD) : sqlite::Value(),
          e.RouteRuleID};
}

// Moves the fleet rows of an installation's other enrolments to the canonical
// one: events and tool calls already held there win, daily counters keep the
// larger value.
errs::Status mergeEnrolmentHistory(const ctx::Context& c, sqlite::Tx& tx, const std::string& installation,
                                   const std::string& canonical) {
  const std::string statements[] = {
      fmt::format("INSERT OR IGNORE INTO fleet_usage_events (instance_id, {0}) SELECT ?, {0} FROM fleet_usage_events "
                  "WHERE instance_id IN ({1})",
                  kFleetEventColumns, kFleetSiblingIDs),
      fmt::format("INSERT OR IGNORE INTO fleet_usage_tool_calls (instance_id, event_id, tool_name, call_count, day) "
                  "SELECT ?, event_id, tool_name, call_count, day FROM fleet_usage_tool_calls "
                  "WHERE instance_id IN ({})",
                  kFleetSiblingIDs),
      fmt::format("INSERT INTO central_analytics_guard_daily (instance_id, day, rule, blocked, would_be, updated_at) "
                  "SELECT ?, day, rule, blocked, would_be, updated_at FROM central_analytics_guard_daily "
                  "WHERE instance_id IN ({}) ON CONFLICT(instance_id, day, rule) DO UPDATE SET "
                  "blocked = MAX(blocked, excluded.blocked), would_be = MAX(would_be, excluded.would_be)",
                  kFleetSiblingIDs),
      fmt::format("INSERT INTO central_analytics_data_protection_daily (instance_id, day, checked, detected, "
                  "protected, blocked, redactions, updated_at) SELECT ?, day, checked, detected, protected, "
                  "blocked, redactions, updated_at FROM central_analytics_data_protection_daily "
                  "WHERE instance_id IN ({}) ON CONFLICT(instance_id, day) DO UPDATE SET "
                  "checked = MAX(checked, excluded.checked), detected = MAX(detected, excluded.detected), "
                  "protected = MAX(protected, excluded.protected), blocked = MAX(blocked, excluded.blocked), "
                  "redactions = MAX(redactions, excluded.redactions)",
                  kFleetSiblingIDs),
  };
  for (const auto& sql : statements) {
    auto r = tx.exec(c, sql, {canonical, installation, canonical});
    if (!r) return errs::fail(r.error());
  }
  for (std::string_view table :
       {"fleet_usage_events", "central_analytics_guard_daily", "central_analytics_data_protection_daily"}) {
    auto r = tx.exec(c, fmt::format("DELETE FROM {} WHERE instance_id IN ({})", table, kFleetSiblingIDs),
                     {installation, canonical});
    if (!r) return errs::fail(r.error());
  }
  return {};
}

}  // namespace

errs::Result<FleetUsageWriteCounts> PutFleetUsageEvents(SQLiteStore& s, const ctx::Context& c,
                                                        std::string_view instanceID,
                                                        std::span<const domain::UsageEvent> events) {
  if (textfmt::trim_space(instanceID).empty())
    return errs::fail(errs::errorf("{}: instance id is required", ErrUsageEventInvalid));
  for (const auto& e : events)
    if (auto st = ValidateUsageEventForWrite(e); !st) return errs::fail(st.error());
  std::vector<domain::UsageEvent> normalized;
  normalized.reserve(events.size());
  for (const auto& e : events) normalized.push_back(normalizeUsageEventForWrite(e));

  auto db = s.database();
  if (!db) return errs::fail(db.error());
  if (auto st = s.acquireTelemetryWrite(c); !st) return errs::fail(st.error());
  TelemetryWriteGuard slot(s);

  // An immediate transaction holds the write lock before the registry is read.
  auto tx = (*db)->begin(c);
  if (!tx) return errs::fail(errs::wrap(tx.error(), "begin sqlite fleet usage transaction"));
  // Declared after the transaction so that they are closed before it ends.
  sqlite::Prepared eventStmt, toolStmt;
  bool toolPrepared = false;

  auto r = tx->exec(c, "UPDATE central_analytics_satellites SET id = id WHERE 0");
  if (!r) return errs::fail(r.error());

  const std::string instance(instanceID);
  std::string canonical = instance, installation;
  auto found = tx->query_row(
      c,
      "SELECT src.installation_id, COALESCE(act.id, src.id) FROM central_analytics_satellites src "
      "LEFT JOIN central_analytics_satellites act ON act.installation_id = src.installation_id AND act.revoked_at = '' "
      "WHERE src.id = ? AND src.installation_id <> '' LIMIT 1",
      {instance}, [&](sqlite::Row& row) { return row.scan(installation, canonical); });
  if (!found) return errs::fail(found.error());
  if (!installation.empty())
    if (auto st = mergeEnrolmentHistory(c, *tx, installation, canonical); !st) return errs::fail(st.error());

  const std::string receivedAt = sqliteTime(s.now());
  FleetUsageWriteCounts counts;
  if (!normalized.empty()) {
    std::string marks = "?";
    for (int i = 1; i < 44; ++i) marks += ", ?";
    auto ep = tx->prepare(
        c, fmt::format("INSERT OR IGNORE INTO fleet_usage_events (instance_id, {}) VALUES ({})", kFleetEventColumns,
                       marks));
    if (!ep) return errs::fail(ep.error());
    eventStmt = std::move(*ep);
  }
  for (const auto& e : normalized) {
    const auto args = fleetEventArgs(canonical, e, receivedAt);
    auto inserted = eventStmt.exec(c, {}, args);
    if (!inserted) return errs::fail(inserted.error());
    if (inserted->rows_affected == 0) continue;
    ++counts.Inserted;
    if (e.ToolCalls.empty()) continue;
    if (!toolPrepared) {
      auto tp = tx->prepare(c,
                            "INSERT OR IGNORE INTO fleet_usage_tool_calls (instance_id, event_id, tool_name, "
                            "call_count, day) VALUES (?, ?, ?, ?, ?)");
      if (!tp) return errs::fail(tp.error());
      toolStmt = std::move(*tp);
      toolPrepared = true;
    }
    for (const auto& call : e.ToolCalls) {
      auto t = toolStmt.exec(c, {}, {canonical, e.ID, call.Name, call.Count, e.Day});
      if (!t) return errs::fail(t.error());
    }
  }
  eventStmt.close();
  toolStmt.close();
  if (auto st = tx->commit(c); !st) return errs::fail(errs::wrap(st.error(), "commit sqlite fleet usage transaction"));
  counts.Duplicates = static_cast<int64_t>(normalized.size()) - counts.Inserted;
  return counts;
}

errs::Result<int64_t> PruneFleetUsage(SQLiteStore& s, const ctx::Context& c, timex::Time before) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto tx = (*db)->begin(c);
  if (!tx) return errs::fail(errs::wrap(tx.error(), "begin sqlite fleet usage prune transaction"));
  const std::string day = domain::UsageDay(before);
  auto r = tx->exec(c, "DELETE FROM fleet_usage_events WHERE day < ?", {day});
  if (!r) return errs::fail(r.error());
  const int64_t deleted = r->rows_affected;
  for (std::string_view table : {"central_analytics_guard_daily", "central_analytics_data_protection_daily"}) {
    r = tx->exec(c, fmt::format("DELETE FROM {} WHERE day < ?", table), {day});
    if (!r) return errs::fail(r.error());
  }
  if (auto st = tx->commit(c); !st) return errs::fail(errs::wrap(st.error(), "commit sqlite fleet usage prune transaction"));
  return deleted;
}

}  // namespace halyx::telemetrystore
