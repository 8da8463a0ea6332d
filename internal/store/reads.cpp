// Reads of the control-plane records: one lookup and one listing per record
// kind, and the row readers that turn a table row into a record. A missing row
// is no error; one unreadable row fails the whole listing (reads never repair
// or skip rows).
#include "internal/store/records.h"
#include "internal/store/sql_builders.h"
#include "internal/store/sql_conditions.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::store {

namespace {

bool flag(int64_t v) { return v == 1; }

std::string scope_or_local(std::string s) { return s.empty() ? std::string(domain::ScopeLocal) : s; }

// Decodes a preset sub-record: blank, "{}" and "null" give none.
template <class T>
errs::Result<std::optional<T>> decode_sub_record(std::string_view text) {
  auto t = textfmt::trim_space(text);
  if (t.empty() || t == "{}" || t == "null") return std::optional<T>();
  T out{};
  TRY_STATUS(decodeJSON(t, out));
  return std::optional<T>(std::move(out));
}

constexpr std::string_view kProviderSelect =
    "SELECT id, name, kind, scope, base_url, enabled, auto_proxy_models, locality_override, credential_ref, "
    "metadata_json FROM providers";
constexpr std::string_view kModelSelect =
    "SELECT id, provider_id, name, scope, endpoint_families_json, aliases_json, is_local, hidden, compatibility_json, "
    "metadata_json FROM models";
constexpr std::string_view kPresetSelect =
    "SELECT id, slug, name, scope, model_id, params_json, provider_options_json, routing_json, acceleration_json, "
    "thinking_json, prompt_cache_json, data_protection_json, created_at, decision_json, web_search_json FROM presets";
constexpr std::string_view kRoutePackSelect =
    "SELECT id, slug, name, scope, enabled, fallback_model_id, endpoint_fallback_model_ids_json, routes_json, "
    "metadata_json, created_at, data_protection_json, fallback_data_protection_json, "
    "endpoint_fallback_data_protection_json, follow_ups, rules_json, budget_json, guards_json, time_zone "
    "FROM route_packs";
constexpr std::string_view kPoolSelect =
    "SELECT id, slug, name, scope, enabled, mode, strategy, affinity_json, queue_json, retry_json, created_at, "
    "updated_at FROM inference_pools";
constexpr std::string_view kServiceSelect =
    "SELECT id, name, kind, state, base_url, managed, enabled, metadata_json FROM services";
constexpr std::string_view kJobSelect = "SELECT id, kind, state, progress, metadata_json FROM jobs";
constexpr std::string_view kTokenSelect =
    "SELECT id, name, scope, role, max_concurrent_requests, max_pending_requests, daily_token_limit, "
    "monthly_token_limit, allowed_models_json, tool_access_json, tool_profile_id, labels_json, app_id, "
    "app_access_json, expires_at, token_prefix, token_hash, created_at, last_used_at FROM halyx_tokens";
constexpr std::string_view kTokenAuthSelect =
    "SELECT id, name, role, max_concurrent_requests, max_pending_requests, daily_token_limit, monthly_token_limit, "
    "allowed_models_json, tool_access_json, tool_profile_id, labels_json, app_id, app_access_json, expires_at, "
    "created_at, last_used_at FROM halyx_tokens";
constexpr std::string_view kResponseRouteSelect =
    "SELECT id, provider_id, model_id, created_at, metadata_json FROM response_routes";
constexpr std::string_view kAuditSelect =
    "SELECT id, action, resource_type, resource_id, actor_type, actor_id, request_id, created_at, metadata_json "
    "FROM audit_events";
constexpr std::string_view kSettingsSelect =
    "SELECT cors_allowed_origins_json, bind_host, cors_override_enabled, models_directory, runtime_tuning_json, "
    "gateway_request_logging_enabled, gateway_request_logging_set, notifications_suppressed, usage_tracking_disabled, "
    "usage_tracking_set, usage_retention_days, gauge_enabled, gauge_enabled_set, gauge_retention_days, "
    "inference_trace_retention_days, prompt_cache_auto_disabled, usage_task_tagging_disabled, "
    "data_protection_policy_json, data_protection_pseudonym_secret, central_analytics_collector_enabled, "
    "central_analytics_retention_days, central_analytics_monthly_budget_usd, decision_default_model_id, "
    "benchmark_sharing_enabled FROM settings WHERE id = 'local'";

}  // namespace

// ---- column decoders

errs::Result<std::optional<domain::PresetAccelerationProfile>> decodePresetAcceleration(std::string_view text) {
  auto r = decode_sub_record<domain::PresetAccelerationProfile>(text);
  if (!r || !*r) return r;
  auto& p = **r;
  if (p.Mode.empty()) p.Mode = domain::AccelerationModeOff;
  if (p.CompatibilityStatus.empty()) p.CompatibilityStatus = domain::AccelerationCompatibilityUnknown;
  if (p.ReloadRequirement.empty()) p.ReloadRequirement = domain::AccelerationReloadNone;
  return r;
}

errs::Result<std::optional<domain::PresetThinking>> decodePresetThinking(std::string_view text) {
  auto r = decode_sub_record<domain::PresetThinking>(text);
  if (r && *r && (*r)->IsZero()) return std::optional<domain::PresetThinking>();
  return r;
}

errs::Result<std::optional<domain::PresetPromptCache>> decodePresetPromptCache(std::string_view text) {
  return decode_sub_record<domain::PresetPromptCache>(text);
}

errs::Result<std::optional<domain::PresetWebSearch>> decodePresetWebSearch(std::string_view text) {
  return decode_sub_record<domain::PresetWebSearch>(text);
}

errs::Result<std::optional<domain::PresetDataProtection>> decodePresetDataProtection(std::string_view text) {
  auto r = decode_sub_record<domain::PresetDataProtection>(text);
  if (r && *r && !(*r)->Enabled) return std::optional<domain::PresetDataProtection>();
  return r;
}

errs::Result<std::vector<domain::AppAccess>> decodeAppAccess(std::string_view text) {
  if (text.empty() || text == "[]") return std::vector<domain::AppAccess>();
  std::vector<domain::AppAccess> out;
  TRY_STATUS(decodeJSON(text, out));
  for (const auto& a : out) {
    if (a != domain::AppAccessInference && a != domain::AppAccessWeb && a != domain::AppAccessTools)
      return errs::fail(fmt::format("stored app access {} is not supported", textfmt::quote(a)));
  }
  return out;
}

// ---- row readers

errs::Result<domain::Provider> scanProvider(sqlite::Row& row) {
  domain::Provider p;
  int64_t enabled = 0, auto_proxy = 0;
  std::string metadata;
  TRY_SCAN(p.ID, p.Name, p.Kind, p.Scope, p.BaseURL, enabled, auto_proxy, p.LocalityOverride, p.CredentialRef,
           metadata);
  p.Enabled = flag(enabled);
  p.AutoProxyModels = flag(auto_proxy);
  TRY_STATUS(decodeJSON(metadata, p.Metadata));
  return p;
}

errs::Result<domain::Model> scanModel(sqlite::Row& row) {
  domain::Model m;
  std::string families, aliases, compat, metadata;
  int64_t is_local = 0, hidden = 0;
  TRY_SCAN(m.ID, m.ProviderID, m.Name, m.Scope, families, aliases, is_local, hidden, compat, metadata);
  m.Scope = scope_or_local(std::move(m.Scope));
  m.IsLocal = flag(is_local);
  m.Hidden = flag(hidden);
  TRY_STATUS(decodeJSON(families, m.EndpointFamilies));
  TRY_STATUS(decodeJSON(aliases, m.Aliases));
  auto c = decodeModelCompatibility(compat);
  if (!c) return errs::fail(c.error());
  m.Compatibility = std::move(*c);
  TRY_STATUS(decodeJSON(metadata, m.Metadata));
  return m;
}

errs::Result<domain::ModelPlacementProfile> scanModelPlacementProfile(sqlite::Row& row) {
  std::string model_id, json, updated_at;
  int64_t revision = 0;
  TRY_SCAN(model_id, json, revision, updated_at);
  domain::ModelPlacementProfile p;
  TRY_STATUS(decodeJSON(json, p));
  p.ModelID = std::move(model_id);
  p.Revision = revision;
  p.UpdatedAt = std::move(updated_at);
  return p;
}

errs::Result<domain::ModelPlacementState> scanModelPlacementState(sqlite::Row& row) {
  std::string model_id, json, status, updated_at;
  TRY_SCAN(model_id, json, status, updated_at);
  domain::ModelPlacementState s;
  TRY_STATUS(decodeJSON(json, s));
  s.ModelID = std::move(model_id);
  s.Status = std::move(status);
  s.UpdatedAt = std::move(updated_at);
  return s;
}

errs::Result<domain::ModelBenchmark> scanModelBenchmark(sqlite::Row& row) {
  std::string json;
  TRY_SCAN(json);
  domain::ModelBenchmark b;
  TRY_STATUS(decodeJSON(json, b));
  return b;
}

errs::Result<domain::Preset> scanPreset(sqlite::Row& row) {
  domain::Preset p;
  std::string params, options, routing, acceleration, thinking, prompt_cache, protection, created_at, decision,
      web_search;
  TRY_SCAN(p.ID, p.Slug, p.Name, p.Scope, p.ModelID, params, options, routing, acceleration, thinking, prompt_cache,
           protection, created_at, decision, web_search);
  p.CreatedAt = parseSyntheticCreatedAt(created_at);
  TRY_STATUS(decodeJSON(params, p.Params));
  TRY_STATUS(decodeJSON(options, p.ProviderOptions));
  TRY_STATUS(decodeJSON(routing, p.Routing));
  auto acc = decodePresetAcceleration(acceleration);
  if (!acc) return errs::fail(acc.error());
  p.Acceleration = std::move(*acc);
  auto th = decodePresetThinking(thinking);
  if (!th) return errs::fail(th.error());
  p.Thinking = std::move(*th);
  auto pc = decodePresetPromptCache(prompt_cache);
  if (!pc) return errs::fail(pc.error());
  p.PromptCache = std::move(*pc);
  auto ws = decodePresetWebSearch(web_search);
  if (!ws) return errs::fail(ws.error());
  p.WebSearch = std::move(*ws);
  auto dp = decodePresetDataProtection(protection);
  if (!dp) return errs::fail(dp.error());
  p.DataProtection = std::move(*dp);
  // The decision column has no empty-text rule and no prefix on its errors.
  TRY_STATUS(jsonx::decode_into(decision, p.Decision));
  return p;
}

errs::Result<domain::RoutePack> scanRoutePack(sqlite::Row& row) {
  domain::RoutePack p;
  int64_t enabled = 0;
  std::string fallback_ids, routes, metadata, created_at, protection, fallback_protection, endpoint_protection,
      rules, budget, guards;
  TRY_SCAN(p.ID, p.Slug, p.Name, p.Scope, enabled, p.FallbackModelID, fallback_ids, routes, metadata, created_at,
           protection, fallback_protection, endpoint_protection, p.FollowUps, rules, budget, guards, p.TimeZone);
  p.CreatedAt = parseSyntheticCreatedAt(created_at);
  p.Scope = scope_or_local(std::move(p.Scope));
  p.Enabled = flag(enabled);
  TRY_STATUS(decodeJSON(fallback_ids, p.EndpointFallbackModelIDs));
  TRY_STATUS(decodeJSON(routes, p.Routes));
  TRY_STATUS(decodeJSON(metadata, p.Metadata));
  TRY_STATUS(decodeJSON(protection, p.DataProtection));
  TRY_STATUS(decodeJSON(fallback_protection, p.FallbackDataProtection));
  TRY_STATUS(decodeJSON(endpoint_protection, p.EndpointFallbackDataProtection));
  TRY_STATUS(decodeJSON(rules, p.Rules));
  TRY_STATUS(decodeJSON(budget, p.Budget));
  TRY_STATUS(decodeJSON(guards, p.Guards));
  return p;
}

errs::Result<domain::InferencePool> scanInferencePool(sqlite::Row& row) {
  domain::InferencePool p;
  int64_t enabled = 0;
  std::string affinity, queue, retry, created_at, updated_at;
  TRY_SCAN(p.ID, p.Slug, p.Name, p.Scope, enabled, p.Mode, p.Strategy, affinity, queue, retry, created_at,
           updated_at);
  p.Enabled = flag(enabled);
  TRY_STATUS(decodeJSON(affinity, p.Affinity));
  TRY_STATUS(decodeJSON(queue, p.Queue));
  TRY_STATUS(decodeJSON(retry, p.Retry));
  auto created = parseSQLiteTime(created_at);
  if (!created) return errs::fail(created.error());
  auto updated = parseSQLiteTime(updated_at);
  if (!updated) return errs::fail(updated.error());
  p.CreatedAt = *created;
  p.UpdatedAt = *updated;
  // The defaults are those of a pool without targets; the targets come after.
  return domain::ApplyInferencePoolDefaults(std::move(p));
}

errs::Result<domain::Service> scanService(sqlite::Row& row) {
  domain::Service s;
  int64_t managed = 0, enabled = 0;
  std::string metadata;
  TRY_SCAN(s.ID, s.Name, s.Kind, s.State, s.BaseURL, managed, enabled, metadata);
  s.Managed = flag(managed);
  s.Enabled = flag(enabled);
  TRY_STATUS(decodeJSON(metadata, s.Metadata));
  return s;
}

errs::Result<domain::Job> scanJob(sqlite::Row& row) {
  domain::Job j;
  std::string metadata;
  TRY_SCAN(j.ID, j.Kind, j.State, j.Progress, metadata);
  TRY_STATUS(decodeJSON(metadata, j.Metadata));
  return j;
}

namespace {

// The parts of a token row that both token readers decode, in their order.
struct TokenColumns {
  std::string allowed, tools, labels, app_access, created_at;
  std::optional<std::string> expires_at, last_used_at;
};

template <class T>
errs::Status decode_token(TokenColumns& cols, T& t, bool lenient_labels) {
  auto access = decodeAppAccess(cols.app_access);
  if (!access) return errs::fail(access.error());
  t.AppAccess = std::move(*access);
  auto expires = parseSQLiteOptionalTime(cols.expires_at);
  if (!expires) return errs::fail(expires.error());
  t.ExpiresAt = *expires;
  if (!(lenient_labels && (cols.labels.empty() || cols.labels == "[]"))) {
    TRY_STATUS(decodeJSON(cols.labels, t.Labels));
  }
  TRY_STATUS(decodeJSON(cols.allowed, t.AllowedModels));
  TRY_STATUS(decodeJSON(cols.tools, t.ToolAccess));
  auto created = parseSQLiteTime(cols.created_at);
  if (!created) return errs::fail(created.error());
  if constexpr (requires { t.CreatedAt; }) t.CreatedAt = *created;
  if (t.Role.empty()) t.Role = domain::TokenRoleAdmin;
  auto used = parseSQLiteOptionalTime(cols.last_used_at);
  if (!used) return errs::fail(used.error());
  t.LastUsedAt = *used;
  return {};
}

}  // namespace

errs::Result<domain::Token> scanToken(sqlite::Row& row) {
  domain::Token t;
  TokenColumns cols;
  TRY_SCAN(t.ID, t.Name, t.Scope, t.Role, t.Limits.MaxConcurrentRequests, t.Limits.MaxPendingRequests,
           t.Limits.DailyTokenLimit, t.Limits.MonthlyTokenLimit, cols.allowed, cols.tools, t.ToolProfileID, cols.labels,
           t.AppID, cols.app_access, cols.expires_at, t.TokenPrefix, t.Hash, cols.created_at, cols.last_used_at);
  TRY_STATUS(decode_token(cols, t, false));
  return t;
}

errs::Result<TokenAuthRecord> scanTokenAuth(sqlite::Row& row) {
  TokenAuthRecord t;
  TokenColumns cols;
  TRY_SCAN(t.ID, t.Name, t.Role, t.Limits.MaxConcurrentRequests, t.Limits.MaxPendingRequests, t.Limits.DailyTokenLimit,
           t.Limits.MonthlyTokenLimit, cols.allowed, cols.tools, t.ToolProfileID, cols.labels, t.AppID,
           cols.app_access, cols.expires_at, cols.created_at, cols.last_used_at);
  TRY_STATUS(decode_token(cols, t, true));
  return t;
}

errs::Result<domain::ResponseRoute> scanResponseRoute(sqlite::Row& row) {
  domain::ResponseRoute r;
  std::string created_at, metadata;
  TRY_SCAN(r.ID, r.ProviderID, r.ModelID, created_at, metadata);
  auto created = parseSQLiteTime(created_at);
  if (!created) return errs::fail(created.error());
  r.CreatedAt = *created;
  TRY_STATUS(decodeJSON(metadata, r.Metadata));
  return r;
}

errs::Result<domain::AuditEvent> scanAuditEvent(sqlite::Row& row) {
  domain::AuditEvent e;
  std::string created_at, metadata;
  TRY_SCAN(e.ID, e.Action, e.ResourceType, e.ResourceID, e.ActorType, e.ActorID, e.RequestID, created_at, metadata);
  auto created = parseSQLiteTime(created_at);
  if (!created) return errs::fail(created.error());
  e.CreatedAt = *created;
  TRY_STATUS(decodeJSON(metadata, e.Metadata));
  return e;
}

errs::Result<domain::SettingsOverride> scanSettingsOverride(sqlite::Row& row) {
  domain::SettingsOverride s;
  std::string origins, tuning, policy;
  int64_t cors_set = 0, grl = 0, grl_set = 0, notif = 0, ut_disabled = 0, ut_set = 0, gauge = 0, gauge_set = 0,
          pc_disabled = 0, task_disabled = 0, ca_enabled = 0, sharing = 0;
  TRY_SCAN(origins, s.BindHost, cors_set, s.ModelsDirectory, tuning, grl, grl_set, notif, ut_disabled, ut_set,
           s.UsageRetentionDays, gauge, gauge_set, s.GaugeRetentionDays, s.InferenceTraceRetentionDays, pc_disabled,
           task_disabled, policy, s.DataProtectionPseudonymSecret, ca_enabled, s.CentralAnalyticsRetentionDays,
           s.CentralAnalyticsMonthlyBudgetUSD, s.DecisionDefaultModelID, sharing);
  TRY_STATUS(decodeJSON(origins, s.CORSAllowedOrigins));
  TRY_STATUS(decodeJSON(tuning, s.RuntimeTuning));
  TRY_STATUS(decodeJSON(policy, s.DataProtectionPolicy));
  s.DataProtectionPseudonymSecret = std::string(textfmt::trim_space(s.DataProtectionPseudonymSecret));
  s.BindHost = std::string(textfmt::trim_space(s.BindHost));
  s.ModelsDirectory = std::string(textfmt::trim_space(s.ModelsDirectory));
  // In this row any non-zero value is true.
  s.CORSAllowedOriginsSet = cors_set != 0;
  s.GatewayRequestLoggingEnabled = grl != 0;
  s.GatewayRequestLoggingSet = grl_set != 0;
  s.NotificationsSuppressed = notif != 0;
  s.UsageTrackingDisabled = ut_disabled != 0;
  s.UsageTrackingSet = ut_set != 0;
  s.GaugeEnabled = gauge != 0;
  s.GaugeEnabledSet = gauge_set != 0;
  s.UsageTaskTaggingDisabled = task_disabled != 0;
  s.CentralAnalyticsCollectorEnabled = ca_enabled != 0;
  s.BenchmarkSharingEnabled = sharing != 0;
  s.PromptCacheAutoBreakpointsDisabled = pc_disabled != 0;
  s.InferenceTraceRetentionDaysSet = true;
  return s;
}

errs::Result<std::vector<domain::InferenceTarget>> listSQLiteInferenceTargets(const ctx::Context& c,
                                                                             sqlite::Execer& e,
                                                                             std::string_view pool_id) {
  std::vector<domain::InferenceTarget> out;
  auto st = e.query(c,
                    "SELECT id, model_id, enabled, priority, capacity_weight, endpoint_families_json, identity_key, "
                    "identity_acknowledged FROM inference_pool_targets WHERE pool_id = ? ORDER BY rowid",
                    {pool_id}, [&](sqlite::Row& row) -> errs::Status {
                      domain::InferenceTarget t;
                      int64_t enabled = 0, ack = 0;
                      std::string families;
                      if (auto s = row.scan(t.ID, t.ModelID, enabled, t.Priority, t.CapacityWeight, families,
                                            t.IdentityKey, ack);
                          !s)
                        return s;
                      t.Enabled = flag(enabled);
                      t.IdentityAcknowledged = flag(ack);
                      if (auto s = decodeJSON(families, t.EndpointFamilies); !s) return s;
                      out.push_back(std::move(t));
                      return {};
                    });
  if (!st) return errs::fail(st.error());
  return out;
}

// ---- lookups

errs::Result<std::optional<domain::Provider>> SQLiteStore::FindProvider(const ctx::Context& c, std::string_view id) {
  TRY_DB(db);
  static const std::string sql = std::string(kProviderSelect) + " WHERE id = ?";
  return find_one<domain::Provider>(c, db, sql, {id}, scanProvider);
}

errs::Result<std::optional<domain::Model>> SQLiteStore::FindModel(const ctx::Context& c, std::string_view id) {
  TRY_DB(db);
  static const std::string sql = std::string(kModelSelect) + " WHERE id = ?";
  return find_one<domain::Model>(c, db, sql, {id}, scanModel);
}

errs::Result<std::optional<domain::ModelPlacementProfile>> SQLiteStore::FindModelPlacementProfile(
    const ctx::Context& c, std::string_view model_id) {
  TRY_DB(db);
  return find_one<domain::ModelPlacementProfile>(
      c, db, "SELECT model_id, profile_json, revision, updated_at FROM model_placement_profiles WHERE model_id = ?",
      {model_id}, scanModelPlacementProfile);
}

errs::Result<std::optional<domain::ModelPlacementState>> SQLiteStore::FindModelPlacementState(
    const ctx::Context& c, std::string_view model_id) {
  TRY_DB(db);
  return find_one<domain::ModelPlacementState>(
      c, db, "SELECT model_id, state_json, status, updated_at FROM model_placement_states WHERE model_id = ?",
      {model_id}, scanModelPlacementState);
}

errs::Result<std::optional<domain::ModelBenchmark>> SQLiteStore::FindModelBenchmark(const ctx::Context& c,
                                                                                    std::string_view id) {
  TRY_DB(db);
  return find_one<domain::ModelBenchmark>(c, db, "SELECT result_json FROM model_benchmark_results WHERE id = ?", {id},
                                          scanModelBenchmark);
}

errs::Result<std::optional<domain::Preset>> SQLiteStore::FindPresetBySlug(const ctx::Context& c,
                                                                          std::string_view slug) {
  TRY_DB(db);
  static const std::string sql = std::string(kPresetSelect) + " WHERE slug = ?";
  return find_one<domain::Preset>(c, db, sql, {slug}, scanPreset);
}

errs::Result<std::optional<domain::RoutePack>> SQLiteStore::FindRoutePackBySlug(const ctx::Context& c,
                                                                                std::string_view slug) {
  TRY_DB(db);
  static const std::string sql = std::string(kRoutePackSelect) + " WHERE slug = ?";
  return find_one<domain::RoutePack>(c, db, sql, {slug}, scanRoutePack);
}

errs::Result<std::optional<domain::InferencePool>> SQLiteStore::FindInferencePoolBySlug(const ctx::Context& c,
                                                                                        std::string_view slug) {
  TRY_DB(db);
  static const std::string sql = std::string(kPoolSelect) + " WHERE slug = ?";
  auto pool = find_one<domain::InferencePool>(c, db, sql, {slug}, scanInferencePool);
  if (!pool || !*pool) return pool;
  auto targets = listSQLiteInferenceTargets(c, db, (*pool)->ID);
  if (!targets) return errs::fail(targets.error());
  (*pool)->Targets = std::move(*targets);
  return pool;
}

errs::Result<std::optional<domain::Service>> SQLiteStore::FindService(const ctx::Context& c, std::string_view id) {
  TRY_DB(db);
  static const std::string sql = std::string(kServiceSelect) + " WHERE id = ?";
  return find_one<domain::Service>(c, db, sql, {id}, scanService);
}

errs::Result<std::optional<domain::Job>> SQLiteStore::FindJob(const ctx::Context& c, std::string_view id) {
  TRY_DB(db);
  static const std::string sql = std::string(kJobSelect) + " WHERE id = ?";
  return find_one<domain::Job>(c, db, sql, {id}, scanJob);
}

errs::Result<std::optional<domain::Token>> SQLiteStore::FindTokenByID(const ctx::Context& c, std::string_view id) {
  TRY_DB(db);
  static const std::string sql = std::string(kTokenSelect) + " WHERE id = ?";
  return find_one<domain::Token>(c, db, sql, {id}, scanToken);
}

errs::Result<std::optional<domain::Token>> SQLiteStore::FindTokenByHash(const ctx::Context& c,
                                                                        std::string_view hash) {
  TRY_DB(db);
  static const std::string sql = std::string(kTokenSelect) + " WHERE token_hash = ?";
  return find_one<domain::Token>(c, db, sql, {hash}, scanToken);
}

errs::Result<std::optional<TokenAuthRecord>> SQLiteStore::FindTokenAuth(const ctx::Context& c, std::string_view hash) {
  TRY_DB(db);
  static const std::string sql = std::string(kTokenAuthSelect) + " WHERE token_hash = ?";
  return find_one<TokenAuthRecord>(c, db, sql, {hash}, scanTokenAuth);
}

errs::Result<std::optional<domain::ResponseRoute>> SQLiteStore::FindResponseRoute(const ctx::Context& c,
                                                                                  std::string_view id) {
  TRY_DB(db);
  static const std::string sql = std::string(kResponseRouteSelect) + " WHERE id = ?";
  return find_one<domain::ResponseRoute>(c, db, sql, {id}, scanResponseRoute);
}

errs::Result<std::optional<domain::SettingsOverride>> SQLiteStore::GetSettingsOverride(const ctx::Context& c) {
  TRY_DB(db);
  return find_one<domain::SettingsOverride>(c, db, kSettingsSelect, {}, scanSettingsOverride);
}

// ---- listings

errs::Result<std::vector<domain::Provider>> SQLiteStore::ListProviders(const ctx::Context& c) {
  TRY_DB(db);
  static const std::string sql = std::string(kProviderSelect) + " ORDER BY id";
  return list_all<domain::Provider>(c, db, sql, scanProvider);
}

errs::Result<std::vector<domain::Model>> SQLiteStore::ListModels(const ctx::Context& c) {
  TRY_DB(db);
  static const std::string sql = std::string(kModelSelect) + " ORDER BY id";
  return list_all<domain::Model>(c, db, sql, scanModel);
}

errs::Result<std::vector<domain::Preset>> SQLiteStore::ListPresets(const ctx::Context& c) {
  TRY_DB(db);
  static const std::string sql = std::string(kPresetSelect) + " ORDER BY slug";
  return list_all<domain::Preset>(c, db, sql, scanPreset);
}

errs::Result<std::vector<domain::RoutePack>> SQLiteStore::ListRoutePacks(const ctx::Context& c) {
  TRY_DB(db);
  static const std::string sql = std::string(kRoutePackSelect) + " ORDER BY slug";
  return list_all<domain::RoutePack>(c, db, sql, scanRoutePack);
}

errs::Result<std::vector<domain::InferencePool>> SQLiteStore::ListInferencePools(const ctx::Context& c) {
  TRY_DB(db);
  static const std::string sql = std::string(kPoolSelect) + " ORDER BY slug";
  // The pool cursor is done before any target is read, so a listing holds at
  // most one connection at a time.
  auto pools = list_all<domain::InferencePool>(c, db, sql, scanInferencePool);
  if (!pools) return pools;
  for (auto& pool : *pools) {
    auto targets = listSQLiteInferenceTargets(c, db, pool.ID);
    if (!targets) return errs::fail(targets.error());
    pool.Targets = std::move(*targets);
  }
  return pools;
}

errs::Result<std::vector<domain::Service>> SQLiteStore::ListServices(const ctx::Context& c) {
  TRY_DB(db);
  static const std::string sql = std::string(kServiceSelect) + " ORDER BY id";
  return list_all<domain::Service>(c, db, sql, scanService);
}

errs::Result<std::vector<domain::Job>> SQLiteStore::ListJobs(const ctx::Context& c) {
  TRY_DB(db);
  static const std::string sql = std::string(kJobSelect) + " ORDER BY id";
  return list_all<domain::Job>(c, db, sql, scanJob);
}

errs::Result<std::vector<domain::Token>> SQLiteStore::ListTokens(const ctx::Context& c) {
  TRY_DB(db);
  static const std::string sql = std::string(kTokenSelect) + " ORDER BY created_at, id";
  return list_all<domain::Token>(c, db, sql, scanToken);
}

errs::Result<std::vector<domain::AuditEvent>> SQLiteStore::ListAuditEvents(const ctx::Context& c,
                                                                           const domain::AuditEventFilter& f) {
  TRY_DB(db);
  SQLConditions where;
  where.equal("action", f.Action);
  where.equal("resource_type", f.ResourceType);
  where.equal("resource_id", f.ResourceID);
  where.equal("actor_type", f.ActorType);
  where.equal("actor_id", f.ActorID);
  where.equal("request_id", f.RequestID);
  if (!f.CreatedAfter.is_zero()) where.add("created_at >= ?", {sqliteTime(f.CreatedAfter)});
  if (!f.CreatedBefore.is_zero()) where.add("created_at <= ?", {sqliteTime(f.CreatedBefore)});
  std::string sql = fmt::format("{}{} ORDER BY created_at DESC, id DESC", kAuditSelect, where.where());
  sqlite::Args args = std::move(where.args);
  appendSQLPage(sql, args, f.Limit, 0);
  return list_all<domain::AuditEvent>(c, db, sql, args, scanAuditEvent);
}

errs::Result<std::vector<domain::ModelBenchmark>> SQLiteStore::ListModelBenchmarks(const ctx::Context& c,
                                                                                   std::string_view model_id) {
  TRY_DB(db);
  std::vector<sqlite::Value> args{model_id};
  return list_all<domain::ModelBenchmark>(
      c, db, "SELECT result_json FROM model_benchmark_results WHERE model_id = ? ORDER BY finished_at DESC, id DESC",
      args, scanModelBenchmark);
}

}  // namespace halyx::store
