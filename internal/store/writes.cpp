// Writes of the control-plane records: one insert-or-update per record kind,
// nested values as JSON text, times as UTC text, flags as 0 and 1.
#include <algorithm>

#include "internal/store/records.h"
#include "internal/store/sql_builders.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::store {

namespace {

// Two conflict clauses: a conflict of the id updates the row found by id (slug
// included); a conflict of the slug updates the row found by slug (id included).
std::string upsert_id_then_slug_sql(std::string_view table, const Cols& cols) {
  return fmt::format("{} ON CONFLICT(id) DO UPDATE SET {} ON CONFLICT(slug) DO UPDATE SET {}", insert_sql(table, cols),
                     set_excluded(cols, {"id", "created_at"}), set_excluded(cols, {"slug", "created_at"}));
}

const Cols kProviderCols = {"id",      "name",          "kind",           "scope",         "base_url",
                            "enabled", "auto_proxy_models", "locality_override", "credential_ref", "metadata_json"};
const Cols kModelCols = {"id",     "provider_id", "name",     "scope",   "endpoint_families_json", "aliases_json",
                         "is_local", "hidden",    "compatibility_json", "metadata_json"};
const Cols kPresetCols = {"id",
                          "slug",
                          "name",
                          "scope",
                          "model_id",
                          "params_json",
                          "provider_options_json",
                          "routing_json",
                          "acceleration_json",
                          "thinking_json",
                          "prompt_cache_json",
                          "data_protection_json",
                          "created_at",
                          "decision_json",
                          "web_search_json"};
const Cols kRoutePackCols = {"id",
                             "slug",
                             "name",
                             "scope",
                             "enabled",
                             "fallback_model_id",
                             "endpoint_fallback_model_ids_json",
                             "routes_json",
                             "metadata_json",
                             "created_at",
                             "data_protection_json",
                             "fallback_data_protection_json",
                             "endpoint_fallback_data_protection_json",
                             "follow_ups",
                             "rules_json",
                             "budget_json",
                             "guards_json",
                             "time_zone"};
const Cols kPoolCols = {"id",   "slug",     "name",          "scope",      "enabled",    "mode",
                        "strategy", "affinity_json", "queue_json", "retry_json", "created_at", "updated_at"};
const Cols kTargetCols = {"id",       "pool_id",         "model_id",       "enabled",
                          "priority", "capacity_weight", "endpoint_families_json", "identity_key",
                          "identity_acknowledged", "created_at", "updated_at"};
const Cols kServiceCols = {"id", "name", "kind", "state", "base_url", "managed", "enabled", "metadata_json"};
const Cols kJobCols = {"id", "kind", "state", "progress", "metadata_json"};
const Cols kTokenCols = {"id",
                         "name",
                         "scope",
                         "role",
                         "max_concurrent_requests",
                         "max_pending_requests",
                         "daily_token_limit",
                         "monthly_token_limit",
                         "allowed_models_json",
                         "tool_access_json",
                         "tool_profile_id",
                         "labels_json",
                         "app_id",
                         "app_access_json",
                         "expires_at",
                         "token_prefix",
                         "token_hash",
                         "created_at",
                         "last_used_at"};
const Cols kAuditCols = {"id",       "action",     "resource_type", "resource_id", "actor_type",
                         "actor_id", "request_id", "created_at",    "metadata_json"};
const Cols kSettingsCols = {"id",
                            "cors_allowed_origins_json",
                            "bind_host",
                            "cors_override_enabled",
                            "models_directory",
                            "runtime_tuning_json",
                            "gateway_request_logging_enabled",
                            "gateway_request_logging_set",
                            "notifications_suppressed",
                            "usage_tracking_disabled",
                            "usage_tracking_set",
                            "usage_retention_days",
                            "gauge_enabled",
                            "gauge_enabled_set",
                            "gauge_retention_days",
                            "inference_trace_retention_days",
                            "prompt_cache_auto_disabled",
                            "usage_task_tagging_disabled",
                            "data_protection_policy_json",
                            "data_protection_pseudonym_secret",
                            "central_analytics_collector_enabled",
                            "central_analytics_retention_days",
                            "central_analytics_monthly_budget_usd",
                            "decision_default_model_id",
                            "benchmark_sharing_enabled",
                            "updated_at"};
const Cols kResponseRouteCols = {"id", "provider_id", "model_id", "created_at", "metadata_json"};

std::string created_at_text(timex::Time t) { return t.is_zero() ? std::string() : sqliteTime(t); }


}  // namespace

// ---- column encoders

errs::Result<std::string> encodeMapColumn(const boost::json::object& m) {
  if (m.empty()) return std::string("null");
  return encodeJSON(m);
}

errs::Result<std::string> encodePresetThinking(const std::optional<domain::PresetThinking>& thinking) {
  if (!thinking || thinking->IsZero()) return std::string("{}");
  return encodeJSON(*thinking);
}

errs::Result<std::string> encodePresetDataProtection(const std::optional<domain::PresetDataProtection>& protection) {
  if (!protection || protection->IsZero()) return std::string("{}");
  return encodeJSON(*protection);
}

timex::Time parseSyntheticCreatedAt(std::string_view text) {
  if (text.empty()) return timex::Time();
  auto t = timex::parse_rfc3339(text);
  return t ? *t : timex::Time();
}

errs::Result<std::optional<domain::ModelCompatibility>> decodeModelCompatibility(std::string_view text) {
  auto t = textfmt::trim_space(text);
  if (t.empty() || t == "{}" || t == "null") return std::optional<domain::ModelCompatibility>();
  domain::ModelCompatibility out;
  if (auto st = decodeJSON(t, out); !st) return errs::fail(st.error());
  return std::optional<domain::ModelCompatibility>(std::move(out));
}

errs::Status validateAuditEventForWrite(const domain::AuditEvent& event) {
  if (textfmt::is_blank(event.ID)) return errs::fail(errs::errorf("{}: id is required", ErrAuditEventInvalid));
  if (textfmt::is_blank(event.Action)) return errs::fail(errs::errorf("{}: action is required", ErrAuditEventInvalid));
  if (textfmt::is_blank(event.ResourceType))
    return errs::fail(errs::errorf("{}: resource type is required", ErrAuditEventInvalid));
  if (textfmt::is_blank(event.ActorType)) return errs::fail(errs::errorf("{}: actor type is required", ErrAuditEventInvalid));
  if (event.CreatedAt.is_zero()) return errs::fail(errs::errorf("{}: created_at is required", ErrAuditEventInvalid));
  return {};
}

// ---- writes over an executor

errs::Status putSQLiteProvider(const ctx::Context& c, sqlite::Execer& e, const domain::Provider& p) {
  TRY_COLUMN(metadata, encodeMapColumn(p.Metadata));
  static const std::string sql = upsert_sql("providers", kProviderCols, "id");
  return run(c, e, sql,
             {p.ID, p.Name, p.Kind, p.Scope, p.BaseURL, p.Enabled, p.AutoProxyModels, p.LocalityOverride,
              p.CredentialRef, *metadata});
}

errs::Status putSQLiteModel(const ctx::Context& c, sqlite::Execer& e, const domain::Model& m) {
  TRY_COLUMN(metadata, encodeMapColumn(m.Metadata));
  TRY_COLUMN(families, encodeListColumn(m.EndpointFamilies));
  TRY_COLUMN(aliases, encodeListColumn(m.Aliases));
  TRY_COLUMN(compat, encodeOptionalColumn(m.Compatibility, "{}"));
  static const std::string sql = upsert_sql("models", kModelCols, "id");
  return run(c, e, sql,
             {m.ID, m.ProviderID, m.Name, m.Scope.empty() ? std::string(domain::ScopeLocal) : m.Scope, *families,
              *aliases, m.IsLocal, m.Hidden, *compat, *metadata});
}

errs::Status putSQLiteModelPlacementProfile(const ctx::Context& c, sqlite::Execer& e,
                                            const domain::ModelPlacementProfile& p) {
  TRY_COLUMN(json, encodeJSON(p));
  static const std::string sql =
      upsert_sql("model_placement_profiles", {"model_id", "profile_json", "revision", "updated_at"}, "model_id");
  return run(c, e, sql, {p.ModelID, *json, p.Revision, p.UpdatedAt});
}

errs::Status putSQLiteModelPlacementState(const ctx::Context& c, sqlite::Execer& e,
                                          const domain::ModelPlacementState& s) {
  TRY_COLUMN(json, encodeJSON(s));
  static const std::string sql =
      upsert_sql("model_placement_states", {"model_id", "state_json", "status", "updated_at"}, "model_id");
  return run(c, e, sql, {s.ModelID, *json, s.Status, s.UpdatedAt});
}

errs::Result<std::vector<sqlite::Value>> sqlitePresetValues(const domain::Preset& p) {
  // The columns that must encode are checked first, in this order.
  TRY_COLUMN(params, encodeMapColumn(p.Params));
  TRY_COLUMN(options, encodeMapColumn(p.ProviderOptions));
  auto decision = encodeOptionalColumn(p.Decision, "null");
  if (!decision) {
    // The decision reports the encoder's own error.
    const auto& causes = decision.error().causes();
    return errs::fail(causes.empty() ? decision.error() : causes.front());
  }
  TRY_COLUMN(routing, encodeJSON(p.Routing));
  TRY_COLUMN(acceleration, encodeOptionalColumn(p.Acceleration, "{}"));
  TRY_COLUMN(thinking, encodePresetThinking(p.Thinking));
  TRY_COLUMN(prompt_cache, encodeOptionalColumn(p.PromptCache, "{}"));
  TRY_COLUMN(protection, encodePresetDataProtection(p.DataProtection));
  TRY_COLUMN(web_search, encodeOptionalColumn(p.WebSearch, "{}"));
  return std::vector<sqlite::Value>{p.ID,           p.Slug,        p.Name,       p.Scope,        p.ModelID,
                                    *params,        *options,      *routing,     *acceleration,  *thinking,
                                    *prompt_cache,  *protection,   created_at_text(p.CreatedAt), *decision,
                                    *web_search};
}

errs::Status putSQLitePreset(const ctx::Context& c, sqlite::Execer& e, const domain::Preset& p) {
  TRY_COLUMN(values, sqlitePresetValues(p));
  static const std::string sql = upsert_id_then_slug_sql("presets", kPresetCols);
  return run(c, e, sql, std::move(*values));
}

errs::Result<std::vector<sqlite::Value>> sqliteRoutePackValues(const domain::RoutePack& pack) {
  TRY_COLUMN(fallback_ids, encodeMapColumn(pack.EndpointFallbackModelIDs));
  TRY_COLUMN(routes, encodeListColumn(pack.Routes));
  TRY_COLUMN(metadata, encodeMapColumn(pack.Metadata));
  TRY_COLUMN(protection, encodeOptionalColumn(pack.DataProtection, "null"));
  TRY_COLUMN(fallback_protection, encodeOptionalColumn(pack.FallbackDataProtection, "null"));
  TRY_COLUMN(endpoint_protection, encodeMapColumn(pack.EndpointFallbackDataProtection));
  TRY_COLUMN(rules, encodeListColumn(pack.Rules, "[]"));
  TRY_COLUMN(budget, encodeOptionalColumn(pack.Budget, "null"));
  TRY_COLUMN(guards, encodeListColumn(pack.Guards, "[]"));
  return std::vector<sqlite::Value>{pack.ID,
                                    pack.Slug,
                                    pack.Name,
                                    pack.Scope.empty() ? std::string(domain::ScopeLocal) : pack.Scope,
                                    pack.Enabled,
                                    pack.FallbackModelID,
                                    *fallback_ids,
                                    *routes,
                                    *metadata,
                                    created_at_text(pack.CreatedAt),
                                    *protection,
                                    *fallback_protection,
                                    *endpoint_protection,
                                    pack.FollowUps,
                                    *rules,
                                    *budget,
                                    *guards,
                                    pack.TimeZone};
}

errs::Status putSQLiteRoutePack(const ctx::Context& c, sqlite::Execer& e, const domain::RoutePack& pack) {
  TRY_COLUMN(values, sqliteRoutePackValues(pack));
  static const std::string sql = upsert_id_then_slug_sql("route_packs", kRoutePackCols);
  return run(c, e, sql, std::move(*values));
}

errs::Result<bool> createSQLiteRoutePack(const ctx::Context& c, sqlite::Execer& e, const domain::RoutePack& pack) {
  TRY_COLUMN(values, sqliteRoutePackValues(pack));
  static const std::string sql = insert_sql("route_packs", kRoutePackCols) + " ON CONFLICT DO NOTHING";
  auto r = e.exec(c, sql, std::span<const sqlite::Value>(*values));
  if (!r) return errs::fail(r.error());
  return r->rows_affected == 1;
}

errs::Result<sqliteInferencePoolRows> sqliteInferencePoolValues(const domain::InferencePool& given, timex::Time now) {
  domain::InferencePool pool = domain::ApplyInferencePoolDefaults(given);
  TRY_COLUMN(affinity, encodeJSON(pool.Affinity));
  TRY_COLUMN(queue, encodeJSON(pool.Queue));
  TRY_COLUMN(retry, encodeJSON(pool.Retry));
  std::vector<std::string> families;
  families.reserve(pool.Targets.size());
  for (const auto& t : pool.Targets) {
    TRY_COLUMN(f, encodeListColumn(t.EndpointFamilies));
    families.push_back(std::move(*f));
  }
  std::string created = sqliteTime(pool.CreatedAt.is_zero() ? now : pool.CreatedAt);
  std::string updated = sqliteTime(pool.UpdatedAt.is_zero() ? now : pool.UpdatedAt);
  sqliteInferencePoolRows rows;
  rows.pool = {pool.ID,    pool.Slug,  pool.Name,  pool.Scope, pool.Enabled, pool.Mode,
               pool.Strategy, *affinity, *queue, *retry, created, updated};
  rows.targets.reserve(pool.Targets.size());
  for (size_t i = 0; i < pool.Targets.size(); ++i) {
    const auto& t = pool.Targets[i];
    rows.targets.push_back({t.ID, pool.ID, t.ModelID, t.Enabled, t.Priority, t.CapacityWeight, families[i],
                            t.IdentityKey, t.IdentityAcknowledged, created, updated});
  }
  return rows;
}

errs::Status putSQLiteInferencePool(const ctx::Context& c, sqlite::Execer& e, const domain::InferencePool& given,
                                    timex::Time now) {
  TRY_COLUMN(rows, sqliteInferencePoolValues(given, now));
  // A conflict of the id updates only the pool that already has this slug; a
  // conflict of the slug changes nothing. Either way a save never moves a slug
  // from one pool to another.
  static const std::string sql =
      fmt::format("{} ON CONFLICT(id) DO UPDATE SET {} WHERE inference_pools.slug = excluded.slug "
                  "ON CONFLICT(slug) DO NOTHING",
                  insert_sql("inference_pools", kPoolCols), set_excluded(kPoolCols, {"id", "created_at"}));
  TRY_COLUMN(changed, run_count(c, e, sql, std::move(rows->pool)));
  if (*changed == 0) return errs::fail(ErrInferencePoolIdentityConflict);

  if (auto st = run(c, e, "DELETE FROM inference_pool_targets WHERE pool_id = ?", {given.ID}); !st) return st;
  return insertSQLiteInferencePoolTargets(c, e, std::move(rows->targets));
}

errs::Status insertSQLiteInferencePoolTargets(const ctx::Context& c, sqlite::Execer& e,
                                              std::vector<std::vector<sqlite::Value>> targets) {
  static const std::string sql = insert_sql("inference_pool_targets", kTargetCols);
  for (auto& target : targets) {
    if (auto st = run(c, e, sql, std::move(target)); !st) return st;
  }
  return {};
}

const Cols& sqlitePresetColumns() { return kPresetCols; }
const Cols& sqliteInferencePoolColumns() { return kPoolCols; }

errs::Status putSQLiteService(const ctx::Context& c, sqlite::Execer& e, const domain::Service& s) {
  TRY_COLUMN(metadata, encodeMapColumn(s.Metadata));
  static const std::string sql = upsert_sql("services", kServiceCols, "id");
  return run(c, e, sql, {s.ID, s.Name, s.Kind, s.State, s.BaseURL, s.Managed, s.Enabled, *metadata});
}

errs::Status putSQLiteJob(const ctx::Context& c, sqlite::Execer& e, const domain::Job& job) {
  TRY_COLUMN(metadata, encodeMapColumn(job.Metadata));
  static const std::string sql = upsert_sql("jobs", kJobCols, "id");
  return run(c, e, sql, {job.ID, job.Kind, job.State, job.Progress, *metadata});
}

errs::Result<bool> putActiveSQLiteJob(const ctx::Context& c, sqlite::Execer& e, const domain::Job& job) {
  TRY_COLUMN(metadata, encodeMapColumn(job.Metadata));
  auto r = e.exec(c, "UPDATE jobs SET state=?, progress=?, metadata_json=? WHERE id=? AND state IN ('queued','running')",
                  {job.State, job.Progress, *metadata, job.ID});
  if (!r) return errs::fail(r.error());
  return r->rows_affected == 1;
}

errs::Result<int64_t> deleteSQLiteTerminalJob(const ctx::Context& c, sqlite::Execer& e, std::string_view id) {
  auto r = e.exec(c, "DELETE FROM jobs WHERE id = ? AND state IN (?, ?, ?)",
                  {id, JobStatesTerminal[0], JobStatesTerminal[1], JobStatesTerminal[2]});
  if (!r) return errs::fail(r.error());
  return r->rows_affected;
}

errs::Result<int64_t> deleteSQLiteTerminalJobs(const ctx::Context& c, sqlite::Execer& e) {
  auto r = e.exec(c, "DELETE FROM jobs WHERE state IN (?, ?, ?)",
                  {JobStatesTerminal[0], JobStatesTerminal[1], JobStatesTerminal[2]});
  if (!r) return errs::fail(r.error());
  return r->rows_affected;
}

errs::Status putSQLiteToken(const ctx::Context& c, sqlite::Execer& e, const domain::Token& t) {
  TRY_COLUMN(allowed, encodeListColumn(t.AllowedModels));
  TRY_COLUMN(tools, encodeListColumn(t.ToolAccess));
  TRY_COLUMN(labels, encodeListColumn(t.Labels, "[]"));
  TRY_COLUMN(app_access, encodeListColumn(t.AppAccess, "[]"));
  static const std::string sql = upsert_sql("halyx_tokens", kTokenCols, "id");
  return run(c, e, sql,
             {t.ID,
              t.Name,
              t.Scope,
              t.Role.empty() ? std::string(domain::TokenRoleAdmin) : t.Role,
              t.Limits.MaxConcurrentRequests,
              t.Limits.MaxPendingRequests,
              t.Limits.DailyTokenLimit,
              t.Limits.MonthlyTokenLimit,
              *allowed,
              *tools,
              t.ToolProfileID,
              *labels,
              t.AppID,
              *app_access,
              sqliteOptionalTime(t.ExpiresAt),
              t.TokenPrefix,
              t.Hash,
              sqliteTime(t.CreatedAt),
              sqliteOptionalTime(t.LastUsedAt)});
}

errs::Status touchSQLiteTokenLastUsedAt(const ctx::Context& c, sqlite::Execer& e, std::string_view id,
                                        timex::Time last_used_at) {
  return run(c, e, "UPDATE halyx_tokens SET last_used_at = ? WHERE id = ?", {sqliteTime(last_used_at), id});
}

errs::Result<bool> updateSQLiteTokenSettings(const ctx::Context& c, sqlite::Execer& e, const domain::Token& t) {
  TRY_COLUMN(allowed, encodeListColumn(t.AllowedModels));
  TRY_COLUMN(tools, encodeListColumn(t.ToolAccess));
  TRY_COLUMN(labels, encodeListColumn(t.Labels, "[]"));
  std::vector<sqlite::Value> args = {t.Name,
                                     t.Role.empty() ? std::string(domain::TokenRoleAdmin) : t.Role,
                                     t.Limits.MaxConcurrentRequests,
                                     t.Limits.MaxPendingRequests,
                                     t.Limits.DailyTokenLimit,
                                     t.Limits.MonthlyTokenLimit,
                                     *allowed,
                                     *tools,
                                     t.ToolProfileID,
                                     *labels,
                                     t.ID};
  auto r = e.exec(c,
                  "UPDATE halyx_tokens SET name = ?, role = ?, max_concurrent_requests = ?, max_pending_requests = ?, "
                  "daily_token_limit = ?, monthly_token_limit = ?, allowed_models_json = ?, tool_access_json = ?, "
                  "tool_profile_id = ?, labels_json = ? WHERE id = ?",
                  std::span<const sqlite::Value>(args));
  if (!r) return errs::fail(r.error());
  return r->rows_affected > 0;
}

errs::Result<bool> replaceSQLiteTokenSecret(const ctx::Context& c, sqlite::Execer& e, std::string_view id,
                                            std::string_view prefix, std::string_view hash) {
  std::vector<sqlite::Value> args = {prefix, hash, id};
  auto r = e.exec(c, "UPDATE halyx_tokens SET token_prefix = ?, token_hash = ? WHERE id = ?",
                  std::span<const sqlite::Value>(args));
  if (!r) return errs::fail(r.error());
  return r->rows_affected > 0;
}

errs::Status putSQLiteAuditEvent(const ctx::Context& c, sqlite::Execer& e, const domain::AuditEvent& event) {
  if (auto st = validateAuditEventForWrite(event); !st) return st;
  TRY_COLUMN(metadata, encodeMapColumn(event.Metadata));
  static const std::string sql = insert_sql("audit_events", kAuditCols);
  return run(c, e, sql,
             {event.ID, event.Action, event.ResourceType, event.ResourceID, event.ActorType, event.ActorID,
              event.RequestID, sqliteTime(event.CreatedAt), *metadata});
}

errs::Status putSQLiteSettingsOverride(const ctx::Context& c, sqlite::Execer& e, const domain::SettingsOverride& s,
                                       timex::Time now) {
  TRY_COLUMN(origins, encodeListColumn(s.CORSAllowedOrigins));
  TRY_COLUMN(tuning, encodeJSON(s.RuntimeTuning));
  TRY_COLUMN(policy, encodeOptionalColumn(s.DataProtectionPolicy, "null"));
  int64_t trace_days = domain::DefaultInferenceTraceRetentionDays;
  if (s.InferenceTraceRetentionDaysSet)
    trace_days = std::clamp<int64_t>(s.InferenceTraceRetentionDays, 0, domain::MaxInferenceTraceRetentionDays);
  static const std::string sql = upsert_sql("settings", kSettingsCols, "id");
  return run(c, e, sql,
             {"local",
              *origins,
              textfmt::trimmed(s.BindHost),
              s.CORSAllowedOriginsSet || !s.CORSAllowedOrigins.empty(),
              textfmt::trimmed(s.ModelsDirectory),
              *tuning,
              s.GatewayRequestLoggingEnabled,
              s.GatewayRequestLoggingSet,
              s.NotificationsSuppressed,
              s.UsageTrackingDisabled,
              s.UsageTrackingSet,
              s.UsageRetentionDays,
              s.GaugeEnabled,
              s.GaugeEnabledSet,
              s.GaugeRetentionDays,
              trace_days,
              s.PromptCacheAutoBreakpointsDisabled,
              s.UsageTaskTaggingDisabled,
              *policy,
              textfmt::trimmed(s.DataProtectionPseudonymSecret),
              s.CentralAnalyticsCollectorEnabled,
              s.CentralAnalyticsRetentionDays,
              s.CentralAnalyticsMonthlyBudgetUSD,
              textfmt::trimmed(s.DecisionDefaultModelID),
              s.BenchmarkSharingEnabled,
              sqliteTime(now)});
}

errs::Status putSQLiteResponseRoute(const ctx::Context& c, sqlite::Execer& e, const domain::ResponseRoute& r,
                                    timex::Time now) {
  TRY_COLUMN(metadata, encodeMapColumn(r.Metadata));
  static const std::string sql = upsert_sql("response_routes", kResponseRouteCols, "id");
  return run(c, e, sql,
             {r.ID, r.ProviderID, r.ModelID, sqliteTime(r.CreatedAt.is_zero() ? now : r.CreatedAt), *metadata});
}

errs::Status deleteSQLiteRoutePackBySlug(const ctx::Context& c, sqlite::Execer& e, std::string_view slug) {
  if (auto st = run(c, e, "DELETE FROM route_packs WHERE slug = ?", {slug}); !st) return st;
  return run(c, e, "DELETE FROM smart_route_privacy_locks WHERE pack_slug = ?", {slug});
}

// ---- operations of the store

errs::Status SQLiteStore::PutProvider(const ctx::Context& c, const domain::Provider& provider) {
  TRY_DB(db);
  if (auto st = putSQLiteProvider(c, db, provider); !st) return st;
  bump_catalog_version();
  return {};
}

errs::Status SQLiteStore::PutModel(const ctx::Context& c, const domain::Model& model) {
  TRY_DB(db);
  if (auto st = putSQLiteModel(c, db, model); !st) return st;
  bump_catalog_version();
  return {};
}

errs::Status SQLiteStore::PutModelPlacementProfile(const ctx::Context& c, const domain::ModelPlacementProfile& p) {
  TRY_DB(db);
  return putSQLiteModelPlacementProfile(c, db, p);
}

errs::Status SQLiteStore::PutModelPlacementState(const ctx::Context& c, const domain::ModelPlacementState& s) {
  TRY_DB(db);
  return putSQLiteModelPlacementState(c, db, s);
}

errs::Status SQLiteStore::PutModelBenchmark(const ctx::Context& c, const domain::ModelBenchmark& b) {
  TRY_DB(db);
  TRY_COLUMN(json, encodeJSON(b));
  static const std::string sql =
      upsert_sql("model_benchmark_results", {"id", "model_id", "result_json", "comparison_key", "finished_at"}, "id");
  return run(c, db, sql, {b.ID, b.ModelID, *json, b.ComparisonKey, b.FinishedAt});
}

errs::Status SQLiteStore::PutPreset(const ctx::Context& c, const domain::Preset& preset) {
  TRY_DB(db);
  if (auto st = putSQLitePreset(c, db, preset); !st) return st;
  bump_catalog_version();
  return {};
}

errs::Status SQLiteStore::PutRoutePack(const ctx::Context& c, const domain::RoutePack& pack) {
  TRY_DB(db);
  if (auto st = putSQLiteRoutePack(c, db, pack); !st) return st;
  bump_catalog_version();
  return {};
}

errs::Status SQLiteStore::PutInferencePool(const ctx::Context& c, const domain::InferencePool& pool) {
  TRY_DB(db);
  auto tx = db.begin(c);
  if (!tx) return errs::fail(tx.error());
  if (auto st = putSQLiteInferencePool(c, *tx, pool, now()); !st) return st;
  if (auto st = tx->commit(c); !st) return st;
  bump_catalog_version();
  return {};
}

errs::Status SQLiteStore::PutService(const ctx::Context& c, const domain::Service& service) {
  TRY_DB(db);
  if (auto st = putSQLiteService(c, db, service); !st) return st;
  bump_catalog_version();
  return {};
}

errs::Status SQLiteStore::PutJob(const ctx::Context& c, const domain::Job& job) {
  TRY_DB(db);
  return putSQLiteJob(c, db, job);
}

errs::Result<bool> SQLiteStore::PutActiveJob(const ctx::Context& c, const domain::Job& job) {
  TRY_DB(db);
  return putActiveSQLiteJob(c, db, job);
}

errs::Result<int64_t> SQLiteStore::DeleteTerminalJob(const ctx::Context& c, std::string_view id) {
  TRY_DB(db);
  return deleteSQLiteTerminalJob(c, db, id);
}

errs::Result<int64_t> SQLiteStore::DeleteTerminalJobs(const ctx::Context& c) {
  TRY_DB(db);
  return deleteSQLiteTerminalJobs(c, db);
}

errs::Status SQLiteStore::PutToken(const ctx::Context& c, const domain::Token& token) {
  TRY_DB(db);
  if (auto st = putSQLiteToken(c, db, token); !st) return st;
  bump_token_version();
  return {};
}

errs::Status SQLiteStore::TouchTokenLastUsedAt(const ctx::Context& c, std::string_view id, timex::Time last_used_at) {
  TRY_DB(db);
  if (auto st = touchSQLiteTokenLastUsedAt(c, db, id, last_used_at); !st) return st;
  // A last-used time is no credential change: cached authentication stays.
  if (core_) core_->tokenVersion.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

errs::Result<bool> SQLiteStore::UpdateTokenSettings(const ctx::Context& c, const domain::Token& token) {
  TRY_DB(db);
  auto updated = updateSQLiteTokenSettings(c, db, token);
  if (updated) bump_token_version();
  return updated;
}

errs::Result<bool> SQLiteStore::ReplaceTokenSecret(const ctx::Context& c, std::string_view id, std::string_view prefix,
                                                   std::string_view hash) {
  TRY_DB(db);
  auto replaced = replaceSQLiteTokenSecret(c, db, id, prefix, hash);
  if (replaced) bump_token_version();
  return replaced;
}

errs::Status SQLiteStore::PutAuditEvent(const ctx::Context& c, const domain::AuditEvent& event) {
  TRY_DB(db);
  return putSQLiteAuditEvent(c, db, event);
}

errs::Result<int64_t> SQLiteStore::PruneAuditEventsByAction(const ctx::Context& c, std::string_view action,
                                                            timex::Time before) {
  TRY_DB(db);
  auto r = db.exec(c, "DELETE FROM audit_events WHERE action = ? AND created_at < ?", {action, sqliteTime(before)});
  if (!r) return errs::fail(r.error());
  return r->rows_affected;
}

errs::Status SQLiteStore::PutSettingsOverride(const ctx::Context& c, const domain::SettingsOverride& settings) {
  TRY_DB(db);
  return putSQLiteSettingsOverride(c, db, settings, now());
}

errs::Status SQLiteStore::PutResponseRoute(const ctx::Context& c, const domain::ResponseRoute& route) {
  TRY_DB(db);
  return putSQLiteResponseRoute(c, db, route, now());
}

}  // namespace halyx::store
