// The numbered migrations of the state database. A fresh database reaches the
// current schema by running them all in order; an older one runs the missing
// ones. A recorded migration is never run again, so a migration's statements
// must never change once released: new schema needs a new number.
#include "internal/store/store.h"

namespace halyx::store {

namespace {

using S = std::vector<std::string>;

std::vector<sqliteMigration> build() {
  std::vector<sqliteMigration> m;
  auto add = [&](int64_t version, std::string name, S statements) {
    m.push_back(sqliteMigration{version, std::move(name), std::move(statements)});
  };

  add(1, "initial_control_plane",
      {
          "CREATE TABLE providers ("
          "id TEXT PRIMARY KEY, "
          "name TEXT NOT NULL, "
          "kind TEXT NOT NULL, "
          "scope TEXT NOT NULL, "
          "base_url TEXT NOT NULL DEFAULT '', "
          "enabled INTEGER NOT NULL, "
          "credential_ref TEXT NOT NULL DEFAULT '', "
          "metadata_json TEXT NOT NULL DEFAULT '{}')",
          "CREATE TABLE models ("
          "id TEXT PRIMARY KEY, "
          "provider_id TEXT NOT NULL REFERENCES providers(id) ON DELETE CASCADE, "
          "name TEXT NOT NULL, "
          "endpoint_families_json TEXT NOT NULL DEFAULT '[]', "
          "is_local INTEGER NOT NULL, "
          "metadata_json TEXT NOT NULL DEFAULT '{}')",
          "CREATE TABLE presets ("
          "id TEXT PRIMARY KEY, "
          "slug TEXT NOT NULL UNIQUE, "
          "name TEXT NOT NULL, "
          "scope TEXT NOT NULL, "
          "model_id TEXT NOT NULL, "
          "params_json TEXT NOT NULL DEFAULT '{}', "
          "provider_options_json TEXT NOT NULL DEFAULT '{}', "
          "routing_json TEXT NOT NULL DEFAULT '{}')",
          "CREATE TABLE services ("
          "id TEXT PRIMARY KEY, "
          "name TEXT NOT NULL, "
          "kind TEXT NOT NULL, "
          "state TEXT NOT NULL, "
          "base_url TEXT NOT NULL DEFAULT '', "
          "managed INTEGER NOT NULL, "
          "metadata_json TEXT NOT NULL DEFAULT '{}')",
          "CREATE TABLE jobs ("
          "id TEXT PRIMARY KEY, "
          "kind TEXT NOT NULL, "
          "state TEXT NOT NULL, "
          "progress INTEGER NOT NULL, "
          "metadata_json TEXT NOT NULL DEFAULT '{}')",
          "CREATE TABLE halyx_tokens ("
          "id TEXT PRIMARY KEY, "
          "name TEXT NOT NULL, "
          "scope TEXT NOT NULL, "
          "token_prefix TEXT NOT NULL, "
          "token_hash TEXT NOT NULL UNIQUE, "
          "created_at TEXT NOT NULL)",
      });

  add(2, "model_aliases", {"ALTER TABLE models ADD COLUMN aliases_json TEXT NOT NULL DEFAULT '[]'"});

  add(3, "audit_events",
      {
          "CREATE TABLE audit_events ("
          "id TEXT PRIMARY KEY, "
          "action TEXT NOT NULL, "
          "resource_type TEXT NOT NULL, "
          "resource_id TEXT NOT NULL DEFAULT '', "
          "actor_type TEXT NOT NULL DEFAULT '', "
          "actor_id TEXT NOT NULL DEFAULT '', "
          "request_id TEXT NOT NULL DEFAULT '', "
          "created_at TEXT NOT NULL, "
          "metadata_json TEXT NOT NULL DEFAULT '{}')",
          "CREATE INDEX audit_events_resource_idx ON audit_events(resource_type, resource_id, created_at)",
          "CREATE INDEX audit_events_created_at_idx ON audit_events(created_at)",
      });

  add(4, "settings_override",
      {
          "CREATE TABLE settings ("
          "id TEXT PRIMARY KEY CHECK (id = 'local'), "
          "cors_allowed_origins_json TEXT NOT NULL DEFAULT '[]', "
          "updated_at TEXT NOT NULL)",
      });

  add(5, "preset_model_foreign_key",
      {
          "CREATE TABLE presets_new ("
          "id TEXT PRIMARY KEY, "
          "slug TEXT NOT NULL UNIQUE, "
          "name TEXT NOT NULL, "
          "scope TEXT NOT NULL, "
          "model_id TEXT NOT NULL REFERENCES models(id) ON DELETE RESTRICT, "
          "params_json TEXT NOT NULL DEFAULT '{}', "
          "provider_options_json TEXT NOT NULL DEFAULT '{}', "
          "routing_json TEXT NOT NULL DEFAULT '{}')",
          "INSERT INTO presets_new (id, slug, name, scope, model_id, params_json, provider_options_json, routing_json) "
          "SELECT id, slug, name, scope, model_id, params_json, provider_options_json, routing_json FROM presets",
          "DROP TABLE presets",
          "ALTER TABLE presets_new RENAME TO presets",
      });

  add(6, "model_scopes", {"ALTER TABLE models ADD COLUMN scope TEXT NOT NULL DEFAULT 'local'"});

  add(7, "response_routes",
      {
          "CREATE TABLE response_routes ("
          "id TEXT PRIMARY KEY, "
          "provider_id TEXT NOT NULL REFERENCES providers(id) ON DELETE CASCADE, "
          "model_id TEXT NOT NULL REFERENCES models(id) ON DELETE CASCADE, "
          "created_at TEXT NOT NULL, "
          "metadata_json TEXT NOT NULL DEFAULT '{}')",
          "CREATE INDEX response_routes_provider_idx ON response_routes(provider_id, created_at)",
          "CREATE INDEX response_routes_model_idx ON response_routes(model_id, created_at)",
      });

  add(8, "settings_bind_override",
      {
          "ALTER TABLE settings ADD COLUMN bind_host TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE settings ADD COLUMN cors_override_enabled INTEGER NOT NULL DEFAULT 1",
      });

  add(9, "settings_models_directory", {"ALTER TABLE settings ADD COLUMN models_directory TEXT NOT NULL DEFAULT ''"});

  add(10, "settings_runtime_tuning",
      {"ALTER TABLE settings ADD COLUMN runtime_tuning_json TEXT NOT NULL DEFAULT '{}'"});

  add(11, "provider_auto_proxy_models",
      {"ALTER TABLE providers ADD COLUMN auto_proxy_models INTEGER NOT NULL DEFAULT 1"});

  add(12, "dynamic_model_response_routes",
      {
          "CREATE TABLE response_routes_new ("
          "id TEXT PRIMARY KEY, "
          "provider_id TEXT NOT NULL REFERENCES providers(id) ON DELETE CASCADE, "
          "model_id TEXT NOT NULL, "
          "created_at TEXT NOT NULL, "
          "metadata_json TEXT NOT NULL DEFAULT '{}')",
          "INSERT INTO response_routes_new (id, provider_id, model_id, created_at, metadata_json) "
          "SELECT id, provider_id, model_id, created_at, metadata_json FROM response_routes",
          "DROP TABLE response_routes",
          "ALTER TABLE response_routes_new RENAME TO response_routes",
          "CREATE INDEX response_routes_provider_idx ON response_routes(provider_id, created_at)",
          "CREATE INDEX response_routes_model_idx ON response_routes(model_id, created_at)",
      });

  add(13, "dynamic_model_presets",
      {
          "CREATE TABLE presets_new ("
          "id TEXT PRIMARY KEY, "
          "slug TEXT NOT NULL UNIQUE, "
          "name TEXT NOT NULL, "
          "scope TEXT NOT NULL, "
          "model_id TEXT NOT NULL, "
          "params_json TEXT NOT NULL DEFAULT '{}', "
          "provider_options_json TEXT NOT NULL DEFAULT '{}', "
          "routing_json TEXT NOT NULL DEFAULT '{}')",
          "INSERT INTO presets_new (id, slug, name, scope, model_id, params_json, provider_options_json, routing_json) "
          "SELECT id, slug, name, scope, model_id, params_json, provider_options_json, routing_json FROM presets",
          "DROP TABLE presets",
          "ALTER TABLE presets_new RENAME TO presets",
      });

  add(14, "settings_gateway_request_logging",
      {"ALTER TABLE settings ADD COLUMN gateway_request_logging_enabled INTEGER NOT NULL DEFAULT 0"});

  add(15, "usage_tracking",
      {
          "ALTER TABLE settings ADD COLUMN usage_tracking_disabled INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE settings ADD COLUMN usage_retention_days INTEGER NOT NULL DEFAULT 0",
          "CREATE TABLE usage_events ("
          "id TEXT PRIMARY KEY, "
          "request_id TEXT NOT NULL DEFAULT '', "
          "endpoint TEXT NOT NULL, "
          "upstream_path TEXT NOT NULL DEFAULT '', "
          "requested_model TEXT NOT NULL DEFAULT '', "
          "resolved_model_id TEXT NOT NULL DEFAULT '', "
          "preset_slug TEXT NOT NULL DEFAULT '', "
          "provider_id TEXT NOT NULL DEFAULT '', "
          "provider_kind TEXT NOT NULL DEFAULT '', "
          "token_id TEXT NOT NULL DEFAULT '', "
          "stream INTEGER NOT NULL DEFAULT 0, "
          "status INTEGER NOT NULL DEFAULT 0, "
          "upstream_status INTEGER NOT NULL DEFAULT 0, "
          "success INTEGER NOT NULL DEFAULT 0, "
          "usage_recorded INTEGER NOT NULL DEFAULT 0, "
          "duration_ms INTEGER NOT NULL DEFAULT 0, "
          "input_tokens INTEGER NOT NULL DEFAULT 0, "
          "output_tokens INTEGER NOT NULL DEFAULT 0, "
          "total_tokens INTEGER NOT NULL DEFAULT 0, "
          "cache_read_input_tokens INTEGER NOT NULL DEFAULT 0, "
          "cache_write_input_tokens INTEGER NOT NULL DEFAULT 0, "
          "reasoning_tokens INTEGER NOT NULL DEFAULT 0, "
          "tool_call_count INTEGER NOT NULL DEFAULT 0, "
          "created_at TEXT NOT NULL, "
          "day TEXT NOT NULL)",
          "CREATE INDEX usage_events_day_idx ON usage_events(day)",
          "CREATE INDEX usage_events_created_at_idx ON usage_events(created_at)",
          "CREATE INDEX usage_events_provider_day_idx ON usage_events(provider_id, day)",
          "CREATE INDEX usage_events_model_day_idx ON usage_events(resolved_model_id, day)",
          "CREATE INDEX usage_events_token_day_idx ON usage_events(token_id, day)",
          "CREATE TABLE usage_tool_calls ("
          "event_id TEXT NOT NULL REFERENCES usage_events(id) ON DELETE CASCADE, "
          "tool_name TEXT NOT NULL, "
          "call_count INTEGER NOT NULL, "
          "day TEXT NOT NULL, "
          "PRIMARY KEY (event_id, tool_name))",
          "CREATE INDEX usage_tool_calls_day_idx ON usage_tool_calls(day, tool_name)",
      });

  add(16, "service_enabled", {"ALTER TABLE services ADD COLUMN enabled INTEGER NOT NULL DEFAULT 1"});

  add(17, "route_packs",
      {
          "CREATE TABLE route_packs ("
          "id TEXT PRIMARY KEY, "
          "slug TEXT NOT NULL UNIQUE, "
          "name TEXT NOT NULL, "
          "scope TEXT NOT NULL, "
          "enabled INTEGER NOT NULL, "
          "fallback_model_id TEXT NOT NULL, "
          "routes_json TEXT NOT NULL DEFAULT '[]', "
          "metadata_json TEXT NOT NULL DEFAULT '{}')",
      });

  add(18, "usage_route_metadata",
      {
          "ALTER TABLE usage_events ADD COLUMN route_pack_slug TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE usage_events ADD COLUMN route_selected_route_id TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE usage_events ADD COLUMN route_fallback INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE usage_events ADD COLUMN route_fallback_reason TEXT NOT NULL DEFAULT ''",
          "CREATE INDEX usage_events_route_pack_day_idx ON usage_events(route_pack_slug, day)",
      });

  add(19, "model_hidden", {"ALTER TABLE models ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0"});

  add(20, "model_acceleration_profiles",
      {
          "CREATE TABLE model_acceleration_profiles ("
          "target_model_id TEXT PRIMARY KEY REFERENCES models(id) ON DELETE CASCADE, "
          "runtime_id TEXT NOT NULL DEFAULT '', "
          "enabled INTEGER NOT NULL, "
          "mode TEXT NOT NULL DEFAULT 'off', "
          "draft_model_id TEXT NOT NULL DEFAULT '', "
          "compatibility_status TEXT NOT NULL DEFAULT 'unknown', "
          "reload_requirement TEXT NOT NULL DEFAULT 'none', "
          "reason_code TEXT NOT NULL DEFAULT '', "
          "message_key TEXT NOT NULL DEFAULT '', "
          "warnings_json TEXT NOT NULL DEFAULT '[]', "
          "last_validated_at TEXT NOT NULL DEFAULT '', "
          "updated_at TEXT NOT NULL)",
          "CREATE INDEX model_acceleration_profiles_draft_idx ON model_acceleration_profiles(draft_model_id)",
      });

  add(21, "usage_acceleration_metrics",
      {
          "ALTER TABLE usage_events ADD COLUMN generation_duration_ms INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE usage_events ADD COLUMN acceleration_mode TEXT NOT NULL DEFAULT 'off'",
          "ALTER TABLE usage_events ADD COLUMN acceleration_draft_model_id TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE usage_events ADD COLUMN acceleration_fallback INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE usage_events ADD COLUMN draft_accepted_tokens INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE usage_events ADD COLUMN draft_proposed_tokens INTEGER NOT NULL DEFAULT 0",
          "CREATE INDEX usage_events_acceleration_day_idx ON usage_events(acceleration_mode, day)",
          "CREATE INDEX usage_events_model_acceleration_day_idx ON usage_events(resolved_model_id, acceleration_mode, "
          "day)",
      });

  add(22, "preset_acceleration_profiles",
      {"ALTER TABLE presets ADD COLUMN acceleration_json TEXT NOT NULL DEFAULT '{}'"});

  add(23, "token_last_used_at", {"ALTER TABLE halyx_tokens ADD COLUMN last_used_at TEXT"});

  add(24, "settings_notifications_suppressed",
      {"ALTER TABLE settings ADD COLUMN notifications_suppressed INTEGER NOT NULL DEFAULT 0"});

  add(25, "gauge",
      {
          "ALTER TABLE settings ADD COLUMN gauge_enabled INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE settings ADD COLUMN gauge_retention_days INTEGER NOT NULL DEFAULT 0",
          "CREATE TABLE gauge_sources ("
          "id TEXT PRIMARY KEY, "
          "kind TEXT NOT NULL, "
          "provider_id TEXT NOT NULL, "
          "auth_mode TEXT NOT NULL, "
          "enabled INTEGER NOT NULL, "
          "credential_ref TEXT NOT NULL DEFAULT '', "
          "config_json TEXT NOT NULL DEFAULT '{}', "
          "status TEXT NOT NULL DEFAULT 'disabled', "
          "problem_code TEXT NOT NULL DEFAULT '', "
          "last_attempt_at TEXT, "
          "last_success_at TEXT, "
          "created_at TEXT NOT NULL, "
          "updated_at TEXT NOT NULL)",
          "CREATE TABLE gauge_snapshots ("
          "id INTEGER PRIMARY KEY AUTOINCREMENT, "
          "source_id TEXT NOT NULL REFERENCES gauge_sources(id) ON DELETE CASCADE, "
          "observed_at TEXT NOT NULL, "
          "payload_json TEXT NOT NULL)",
          "CREATE INDEX gauge_snapshots_source_observed_idx ON gauge_snapshots(source_id, observed_at DESC)",
      });

  add(26, "gauge_compact_history",
      {
          "CREATE TABLE gauge_latest_snapshots ("
          "source_id TEXT PRIMARY KEY REFERENCES gauge_sources(id) ON DELETE CASCADE, "
          "observed_at TEXT NOT NULL, "
          "payload_json TEXT NOT NULL)",
          "INSERT INTO gauge_latest_snapshots (source_id, observed_at, payload_json) "
          "SELECT s.source_id, s.observed_at, s.payload_json FROM gauge_snapshots s "
          "WHERE s.id = (SELECT n.id FROM gauge_snapshots n WHERE n.source_id = s.source_id "
          "ORDER BY n.observed_at DESC, n.id DESC LIMIT 1)",
          "CREATE TABLE gauge_history_points ("
          "source_id TEXT NOT NULL REFERENCES gauge_sources(id) ON DELETE CASCADE, "
          "bucket_at TEXT NOT NULL, "
          "observed_at TEXT NOT NULL, "
          "window_id TEXT NOT NULL DEFAULT '', "
          "remaining_percent REAL, "
          "actual_cost REAL, "
          "estimated_cost REAL, "
          "PRIMARY KEY (source_id, bucket_at, window_id))",
          "CREATE INDEX gauge_history_points_observed_idx ON gauge_history_points(observed_at DESC)",
          "DROP TABLE gauge_snapshots",
      });

  add(27, "gauge_accounts",
      {
          "ALTER TABLE gauge_sources ADD COLUMN adapter_id TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE gauge_sources ADD COLUMN account_label TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE gauge_sources ADD COLUMN active INTEGER NOT NULL DEFAULT 1",
          "UPDATE gauge_sources SET adapter_id = id WHERE adapter_id = ''",
          "CREATE INDEX gauge_sources_provider_idx ON gauge_sources(provider_id, active, id)",
      });

  add(28, "gauge_activity",
      {
          "CREATE TABLE gauge_activity_points ("
          "source_id TEXT NOT NULL REFERENCES gauge_sources(id) ON DELETE CASCADE, "
          "id TEXT NOT NULL, "
          "account_id TEXT NOT NULL, "
          "provider_id TEXT NOT NULL, "
          "bucket_start TEXT NOT NULL, "
          "bucket_end TEXT NOT NULL, "
          "model TEXT NOT NULL DEFAULT '', "
          "project TEXT NOT NULL DEFAULT '', "
          "workspace TEXT NOT NULL DEFAULT '', "
          "source_label TEXT NOT NULL DEFAULT '', "
          "session_id TEXT NOT NULL DEFAULT '', "
          "requests INTEGER NOT NULL DEFAULT 0, "
          "input_tokens INTEGER NOT NULL DEFAULT 0, "
          "output_tokens INTEGER NOT NULL DEFAULT 0, "
          "total_tokens INTEGER NOT NULL DEFAULT 0, "
          "cached_input_tokens INTEGER NOT NULL DEFAULT 0, "
          "cache_write_tokens INTEGER NOT NULL DEFAULT 0, "
          "reasoning_tokens INTEGER NOT NULL DEFAULT 0, "
          "actual_cost_usd REAL, "
          "estimated_cost_usd REAL, "
          "provenance TEXT NOT NULL, "
          "confidence TEXT NOT NULL, "
          "complete INTEGER NOT NULL DEFAULT 0, "
          "PRIMARY KEY (source_id, id))",
          "CREATE INDEX gauge_activity_time_idx ON gauge_activity_points(bucket_start DESC, source_id, id)",
          "CREATE INDEX gauge_activity_end_idx ON gauge_activity_points(bucket_end)",
      });

  add(29, "gauge_alerts",
      {
          "CREATE TABLE gauge_alert_rules ("
          "id TEXT PRIMARY KEY, "
          "scope TEXT NOT NULL, "
          "scope_id TEXT NOT NULL DEFAULT '', "
          "trigger_type TEXT NOT NULL, "
          "threshold REAL, "
          "window_seconds INTEGER NOT NULL DEFAULT 0, "
          "cooldown_seconds INTEGER NOT NULL, "
          "enabled INTEGER NOT NULL, "
          "created_at TEXT NOT NULL, "
          "updated_at TEXT NOT NULL)",
          "CREATE INDEX gauge_alert_rules_enabled_idx ON gauge_alert_rules(enabled, trigger_type, scope, scope_id)",
          "CREATE TABLE gauge_alert_events ("
          "id TEXT PRIMARY KEY, "
          "rule_id TEXT NOT NULL REFERENCES gauge_alert_rules(id) ON DELETE CASCADE, "
          "account_id TEXT NOT NULL REFERENCES gauge_sources(id) ON DELETE CASCADE, "
          "provider_id TEXT NOT NULL, "
          "trigger_type TEXT NOT NULL, "
          "scope TEXT NOT NULL, "
          "scope_id TEXT NOT NULL DEFAULT '', "
          "subject_id TEXT NOT NULL DEFAULT '', "
          "event_state TEXT NOT NULL, "
          "dedupe_key TEXT NOT NULL, "
          "message_key TEXT NOT NULL, "
          "value REAL, "
          "threshold REAL, "
          "observed_at TEXT NOT NULL, "
          "created_at TEXT NOT NULL, "
          "delivery_state TEXT NOT NULL, "
          "delivered_at TEXT)",
          "CREATE INDEX gauge_alert_events_time_idx ON gauge_alert_events(created_at DESC, id)",
          "CREATE INDEX gauge_alert_events_dedupe_idx ON gauge_alert_events(rule_id, account_id, dedupe_key, "
          "created_at DESC)",
          "CREATE INDEX gauge_alert_events_delivery_idx ON gauge_alert_events(delivery_state, created_at DESC)",
      });

  add(30, "gauge_incremental_scan_index",
      {
          "CREATE TABLE gauge_scan_index ("
          "source_id TEXT NOT NULL REFERENCES gauge_sources(id) ON DELETE CASCADE, "
          "path_hash TEXT NOT NULL, "
          "file_size INTEGER NOT NULL, "
          "file_mod_time TEXT NOT NULL, "
          "points_json TEXT NOT NULL, "
          "updated_at TEXT NOT NULL, "
          "PRIMARY KEY (source_id, path_hash))",
          "CREATE INDEX gauge_scan_index_updated_idx ON gauge_scan_index(updated_at)",
      });

  add(31, "gauge_project_budgets",
      {
          "CREATE TABLE gauge_project_budgets ("
          "id TEXT PRIMARY KEY, "
          "project_label TEXT NOT NULL, "
          "currency TEXT NOT NULL, "
          "budget_limit REAL NOT NULL, "
          "basis TEXT NOT NULL, "
          "period TEXT NOT NULL, "
          "warning_percent REAL NOT NULL, "
          "enabled INTEGER NOT NULL, "
          "created_at TEXT NOT NULL, "
          "updated_at TEXT NOT NULL)",
          "CREATE INDEX gauge_project_budgets_project_idx ON gauge_project_budgets(project_label, enabled, id)",
      });

  add(32, "model_placement_profiles",
      {
          "CREATE TABLE model_placement_profiles ("
          "model_id TEXT PRIMARY KEY REFERENCES models(id) ON DELETE CASCADE, "
          "profile_json TEXT NOT NULL, "
          "revision INTEGER NOT NULL, "
          "updated_at TEXT NOT NULL)",
      });

  add(33, "model_placement_states",
      {
          "CREATE TABLE model_placement_states ("
          "model_id TEXT PRIMARY KEY REFERENCES models(id) ON DELETE CASCADE, "
          "state_json TEXT NOT NULL, "
          "status TEXT NOT NULL, "
          "updated_at TEXT NOT NULL)",
      });

  add(34, "model_benchmark_results",
      {
          "CREATE TABLE model_benchmark_results ("
          "id TEXT PRIMARY KEY, "
          "model_id TEXT NOT NULL REFERENCES models(id) ON DELETE CASCADE, "
          "result_json TEXT NOT NULL, "
          "comparison_key TEXT NOT NULL, "
          "finished_at TEXT NOT NULL)",
          "CREATE INDEX idx_model_benchmarks_model_finished ON model_benchmark_results(model_id, finished_at DESC, id "
          "DESC)",
      });

  add(35, "preset_thinking_and_prompt_cache",
      {
          "ALTER TABLE presets ADD COLUMN thinking_json TEXT NOT NULL DEFAULT '{}'",
          "ALTER TABLE presets ADD COLUMN prompt_cache_json TEXT NOT NULL DEFAULT '{}'",
      });

  add(36, "inference_network_contracts",
      {
          "ALTER TABLE models ADD COLUMN compatibility_json TEXT NOT NULL DEFAULT '{}'",
          "ALTER TABLE halyx_tokens ADD COLUMN role TEXT NOT NULL DEFAULT 'admin'",
          "ALTER TABLE halyx_tokens ADD COLUMN max_concurrent_requests INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE halyx_tokens ADD COLUMN max_pending_requests INTEGER NOT NULL DEFAULT 0",
          "CREATE TABLE inference_pools ("
          "id TEXT PRIMARY KEY, "
          "slug TEXT NOT NULL UNIQUE, "
          "name TEXT NOT NULL, "
          "scope TEXT NOT NULL, "
          "enabled INTEGER NOT NULL, "
          "mode TEXT NOT NULL, "
          "strategy TEXT NOT NULL, "
          "affinity_json TEXT NOT NULL DEFAULT '{}', "
          "queue_json TEXT NOT NULL DEFAULT '{}', "
          "retry_json TEXT NOT NULL DEFAULT '{}', "
          "created_at TEXT NOT NULL, "
          "updated_at TEXT NOT NULL)",
          "CREATE TABLE inference_pool_targets ("
          "id TEXT NOT NULL, "
          "pool_id TEXT NOT NULL REFERENCES inference_pools(id) ON DELETE CASCADE, "
          "model_id TEXT NOT NULL REFERENCES models(id) ON DELETE CASCADE, "
          "enabled INTEGER NOT NULL, "
          "priority INTEGER NOT NULL, "
          "capacity_weight REAL NOT NULL, "
          "endpoint_families_json TEXT NOT NULL DEFAULT '[]', "
          "identity_key TEXT NOT NULL DEFAULT '', "
          "identity_acknowledged INTEGER NOT NULL DEFAULT 0, "
          "created_at TEXT NOT NULL, "
          "updated_at TEXT NOT NULL, "
          "PRIMARY KEY (pool_id, id), "
          "UNIQUE (pool_id, model_id))",
          "CREATE INDEX inference_pool_targets_model_idx ON inference_pool_targets(model_id, pool_id)",
      });

  add(37, "inference_network_traces",
      {
          "ALTER TABLE settings ADD COLUMN inference_trace_retention_days INTEGER NOT NULL DEFAULT 7",
          "CREATE TABLE inference_traces ("
          "request_id TEXT PRIMARY KEY, "
          "token_id TEXT NOT NULL DEFAULT '', "
          "requested_model TEXT NOT NULL, "
          "preset_slug TEXT NOT NULL DEFAULT '', "
          "route_pack_slug TEXT NOT NULL DEFAULT '', "
          "pool_slug TEXT NOT NULL DEFAULT '', "
          "endpoint TEXT NOT NULL, "
          "upstream_path TEXT NOT NULL DEFAULT '', "
          "strategy TEXT NOT NULL DEFAULT '', "
          "telemetry_confidence TEXT NOT NULL DEFAULT 'unknown', "
          "queue_duration_ms INTEGER NOT NULL DEFAULT 0, "
          "first_output_duration_ms INTEGER NOT NULL DEFAULT 0, "
          "duration_ms INTEGER NOT NULL DEFAULT 0, "
          "outcome TEXT NOT NULL, "
          "selected_target_id TEXT NOT NULL DEFAULT '', "
          "selection_reasons_json TEXT NOT NULL DEFAULT '[]', "
          "skipped_reasons_json TEXT NOT NULL DEFAULT '[]', "
          "affinity_outcome TEXT NOT NULL DEFAULT '', "
          "created_at TEXT NOT NULL, "
          "completed_at TEXT NOT NULL)",
          "CREATE INDEX inference_traces_created_idx ON inference_traces(created_at DESC, request_id DESC)",
          "CREATE INDEX inference_traces_pool_created_idx ON inference_traces(pool_slug, created_at DESC)",
          "CREATE INDEX inference_traces_token_created_idx ON inference_traces(token_id, created_at DESC)",
          "CREATE INDEX inference_traces_outcome_created_idx ON inference_traces(outcome, created_at DESC)",
          "CREATE TABLE inference_attempts ("
          "request_id TEXT NOT NULL REFERENCES inference_traces(request_id) ON DELETE CASCADE, "
          "attempt_number INTEGER NOT NULL, "
          "target_id TEXT NOT NULL, "
          "provider_id TEXT NOT NULL, "
          "model_id TEXT NOT NULL, "
          "outcome TEXT NOT NULL, "
          "status_code INTEGER NOT NULL DEFAULT 0, "
          "duration_ms INTEGER NOT NULL DEFAULT 0, "
          "first_output_ms INTEGER NOT NULL DEFAULT 0, "
          "retry_scheduled INTEGER NOT NULL DEFAULT 0, "
          "started_at TEXT NOT NULL, "
          "completed_at TEXT NOT NULL, "
          "PRIMARY KEY (request_id, attempt_number))",
      });

  add(38, "inference_network_nodes",
      {
          "CREATE TABLE inference_nodes ("
          "id TEXT PRIMARY KEY, "
          "installation_id TEXT NOT NULL UNIQUE, "
          "name TEXT NOT NULL, "
          "scope TEXT NOT NULL, "
          "provider_id TEXT NOT NULL UNIQUE REFERENCES providers(id) ON DELETE CASCADE, "
          "enabled INTEGER NOT NULL, "
          "paired_at TEXT NOT NULL, "
          "created_at TEXT NOT NULL, "
          "updated_at TEXT NOT NULL)",
          "CREATE INDEX inference_nodes_updated_idx ON inference_nodes(updated_at DESC, id DESC)",
      });

  add(39, "inference_trace_failure_codes",
      {"ALTER TABLE inference_traces ADD COLUMN failure_code TEXT NOT NULL DEFAULT ''"});

  add(40, "inference_node_keep_ready",
      {"ALTER TABLE inference_nodes ADD COLUMN keep_ready INTEGER NOT NULL DEFAULT 0"});

  add(41, "route_pack_endpoint_fallbacks",
      {"ALTER TABLE route_packs ADD COLUMN endpoint_fallback_model_ids_json TEXT NOT NULL DEFAULT '{}'"});

  add(42, "gauge_activity_query_indexes",
      {
          "CREATE INDEX gauge_activity_dimensions_idx ON gauge_activity_points(provider_id, account_id, project, "
          "model, bucket_start DESC)",
          "CREATE INDEX gauge_activity_source_time_idx ON gauge_activity_points(source_id, bucket_start DESC, id)",
      });

  add(43, "synthetic_route_created_at",
      {
          "ALTER TABLE presets ADD COLUMN created_at TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE route_packs ADD COLUMN created_at TEXT NOT NULL DEFAULT ''",
      });

  add(44, "provider_locality_override",
      {"ALTER TABLE providers ADD COLUMN locality_override TEXT NOT NULL DEFAULT ''"});

  add(45, "model_price_catalog",
      {
          "CREATE TABLE IF NOT EXISTS model_price_catalog ("
          "id TEXT PRIMARY KEY CHECK (id = 'local'), "
          "artifact_json TEXT NOT NULL, "
          "etag TEXT NOT NULL DEFAULT '', "
          "updated_at TEXT NOT NULL)",
          "CREATE TABLE IF NOT EXISTS model_price_overrides ("
          "provider_id TEXT NOT NULL, "
          "model_id TEXT NOT NULL, "
          "input_per_million REAL NOT NULL, "
          "output_per_million REAL NOT NULL, "
          "updated_at TEXT NOT NULL, "
          "PRIMARY KEY (provider_id, model_id))",
      });

  add(46, "preset_data_protection",
      {"ALTER TABLE presets ADD COLUMN data_protection_json TEXT NOT NULL DEFAULT '{}'"});

  add(47, "data_protection_stats",
      {
          "CREATE TABLE data_protection_daily_stats ("
          "day TEXT PRIMARY KEY, "
          "requests_checked INTEGER NOT NULL DEFAULT 0, "
          "requests_protected INTEGER NOT NULL DEFAULT 0, "
          "clean_requests INTEGER NOT NULL DEFAULT 0, "
          "redactions INTEGER NOT NULL DEFAULT 0, "
          "last_checked_at TEXT, "
          "last_protected_at TEXT)",
          "CREATE TABLE data_protection_category_daily_stats ("
          "day TEXT NOT NULL, "
          "category TEXT NOT NULL, "
          "requests INTEGER NOT NULL DEFAULT 0, "
          "PRIMARY KEY (day, category))",
      });

  add(48, "token_allowed_models",
      {"ALTER TABLE halyx_tokens ADD COLUMN allowed_models_json TEXT NOT NULL DEFAULT '[]'"});

  add(49, "route_pack_data_protection",
      {
          "ALTER TABLE route_packs ADD COLUMN data_protection_json TEXT NOT NULL DEFAULT 'null'",
          "ALTER TABLE route_packs ADD COLUMN fallback_data_protection_json TEXT NOT NULL DEFAULT 'null'",
          "ALTER TABLE route_packs ADD COLUMN endpoint_fallback_data_protection_json TEXT NOT NULL DEFAULT '{}'",
      });

  add(50, "admin_guard_daily_budget",
      {
          "CREATE TABLE IF NOT EXISTS admin_guard_budget_reservations ("
          "day TEXT NOT NULL, "
          "actor_id TEXT NOT NULL, "
          "request_id TEXT NOT NULL, "
          "tokens INTEGER NOT NULL CHECK (tokens >= 0), "
          "settled INTEGER NOT NULL DEFAULT 0, "
          "created_at TEXT NOT NULL, "
          "updated_at TEXT NOT NULL, "
          "PRIMARY KEY (day, actor_id, request_id))",
          "CREATE INDEX IF NOT EXISTS admin_guard_budget_actor_day_idx ON admin_guard_budget_reservations(actor_id, "
          "day)",
      });

  add(51, "admin_guard_model_recommendations",
      {
          "CREATE TABLE IF NOT EXISTS admin_guard_model_recommendations ("
          "model_id TEXT PRIMARY KEY, "
          "provider_id TEXT NOT NULL, "
          "source TEXT NOT NULL, "
          "repository TEXT NOT NULL DEFAULT '', "
          "revision TEXT NOT NULL DEFAULT '', "
          "file TEXT NOT NULL DEFAULT '', "
          "quantization TEXT NOT NULL DEFAULT '', "
          "license TEXT NOT NULL DEFAULT '', "
          "recommended_at TEXT NOT NULL)",
          "CREATE INDEX IF NOT EXISTS admin_guard_model_recommendations_time_idx ON "
          "admin_guard_model_recommendations(recommended_at, model_id)",
      });

  add(52, "client_token_budgets",
      {
          "ALTER TABLE halyx_tokens ADD COLUMN daily_token_limit INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE halyx_tokens ADD COLUMN monthly_token_limit INTEGER NOT NULL DEFAULT 0",
          "CREATE TABLE admin_guard_budget_reservations_v2 ("
          "day TEXT NOT NULL, "
          "period_end TEXT NOT NULL, "
          "actor_id TEXT NOT NULL, "
          "request_id TEXT NOT NULL, "
          "tokens INTEGER NOT NULL CHECK (tokens >= 0), "
          "settled INTEGER NOT NULL DEFAULT 0, "
          "created_at TEXT NOT NULL, "
          "updated_at TEXT NOT NULL, "
          "PRIMARY KEY (day, period_end, actor_id, request_id))",
          "INSERT INTO admin_guard_budget_reservations_v2 "
          "(day, period_end, actor_id, request_id, tokens, settled, created_at, updated_at) "
          "SELECT day, day, actor_id, request_id, tokens, settled, created_at, updated_at "
          "FROM admin_guard_budget_reservations",
          "DROP TABLE admin_guard_budget_reservations",
          "ALTER TABLE admin_guard_budget_reservations_v2 RENAME TO admin_guard_budget_reservations",
          "CREATE INDEX admin_guard_budget_actor_period_idx ON admin_guard_budget_reservations(actor_id, day, "
          "period_end)",
      });

  add(53, "data_protection_outcomes",
      {
          "ALTER TABLE data_protection_daily_stats ADD COLUMN requests_detected INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE data_protection_daily_stats ADD COLUMN requests_blocked INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE data_protection_daily_stats ADD COLUMN original_requests_forwarded INTEGER NOT NULL DEFAULT 0",
          "UPDATE data_protection_daily_stats SET requests_detected = requests_protected, requests_protected = 0, "
          "redactions = 0",
      });

  add(54, "prompt_cache_auto_breakpoints",
      {"ALTER TABLE settings ADD COLUMN prompt_cache_auto_disabled INTEGER NOT NULL DEFAULT 0"});

  add(55, "data_protection_policy",
      {
          "ALTER TABLE settings ADD COLUMN data_protection_policy_json TEXT NOT NULL DEFAULT 'null'",
          "ALTER TABLE settings ADD COLUMN data_protection_pseudonym_secret TEXT NOT NULL DEFAULT ''",
      });

  add(56, "hide_smart_route_classifier_models",
      {
          "UPDATE models SET hidden = 1 WHERE id IN ("
          "'mlx/mlx-community/Arch-Router-1.5B-mlx-8Bit', "
          "'llamacpp/smart-route-arch-router-q4_k_m.gguf', "
          "'ollama/smart-route-arch-router-q4_k_m')",
      });

  add(57, "central_analytics",
      {
          "ALTER TABLE settings ADD COLUMN central_analytics_collector_enabled INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE settings ADD COLUMN central_analytics_retention_days INTEGER NOT NULL DEFAULT 0",
          "CREATE TABLE central_analytics_satellites ("
          "id TEXT PRIMARY KEY, "
          "installation_id TEXT NOT NULL DEFAULT '', "
          "name TEXT NOT NULL, "
          "token_id TEXT NOT NULL, "
          "enrolled_at TEXT NOT NULL, "
          "last_report_at TEXT NOT NULL DEFAULT '', "
          "last_seen_version TEXT NOT NULL DEFAULT '', "
          "backlog INTEGER NOT NULL DEFAULT 0, "
          "revoked_at TEXT NOT NULL DEFAULT '')",
          "CREATE UNIQUE INDEX central_analytics_satellites_install_idx ON central_analytics_satellites(installation_id) "
          "WHERE installation_id <> '' AND revoked_at = ''",
          "CREATE TABLE fleet_usage_events ("
          "instance_id TEXT NOT NULL, "
          "id TEXT NOT NULL, "
          "request_id TEXT NOT NULL DEFAULT '', "
          "endpoint TEXT NOT NULL, "
          "upstream_path TEXT NOT NULL DEFAULT '', "
          "requested_model TEXT NOT NULL DEFAULT '', "
          "resolved_model_id TEXT NOT NULL DEFAULT '', "
          "preset_slug TEXT NOT NULL DEFAULT '', "
          "provider_id TEXT NOT NULL DEFAULT '', "
          "provider_kind TEXT NOT NULL DEFAULT '', "
          "token_id TEXT NOT NULL DEFAULT '', "
          "stream INTEGER NOT NULL DEFAULT 0, "
          "status INTEGER NOT NULL DEFAULT 0, "
          "upstream_status INTEGER NOT NULL DEFAULT 0, "
          "success INTEGER NOT NULL DEFAULT 0, "
          "usage_recorded INTEGER NOT NULL DEFAULT 0, "
          "duration_ms INTEGER NOT NULL DEFAULT 0, "
          "input_tokens INTEGER NOT NULL DEFAULT 0, "
          "output_tokens INTEGER NOT NULL DEFAULT 0, "
          "total_tokens INTEGER NOT NULL DEFAULT 0, "
          "cache_read_input_tokens INTEGER NOT NULL DEFAULT 0, "
          "cache_write_input_tokens INTEGER NOT NULL DEFAULT 0, "
          "reasoning_tokens INTEGER NOT NULL DEFAULT 0, "
          "tool_call_count INTEGER NOT NULL DEFAULT 0, "
          "created_at TEXT NOT NULL, "
          "day TEXT NOT NULL, "
          "route_pack_slug TEXT NOT NULL DEFAULT '', "
          "route_selected_route_id TEXT NOT NULL DEFAULT '', "
          "route_fallback INTEGER NOT NULL DEFAULT 0, "
          "route_fallback_reason TEXT NOT NULL DEFAULT '', "
          "generation_duration_ms INTEGER NOT NULL DEFAULT 0, "
          "acceleration_mode TEXT NOT NULL DEFAULT 'off', "
          "acceleration_draft_model_id TEXT NOT NULL DEFAULT '', "
          "acceleration_fallback INTEGER NOT NULL DEFAULT 0, "
          "draft_accepted_tokens INTEGER NOT NULL DEFAULT 0, "
          "draft_proposed_tokens INTEGER NOT NULL DEFAULT 0, "
          "received_at TEXT NOT NULL, "
          "PRIMARY KEY (instance_id, id))",
          "CREATE INDEX fleet_usage_events_day_idx ON fleet_usage_events(day)",
          "CREATE INDEX fleet_usage_events_created_at_idx ON fleet_usage_events(created_at)",
          "CREATE INDEX fleet_usage_events_instance_day_idx ON fleet_usage_events(instance_id, day)",
          "CREATE INDEX fleet_usage_events_provider_day_idx ON fleet_usage_events(provider_id, day)",
          "CREATE INDEX fleet_usage_events_model_day_idx ON fleet_usage_events(resolved_model_id, day)",
          "CREATE TABLE fleet_usage_tool_calls ("
          "instance_id TEXT NOT NULL, "
          "event_id TEXT NOT NULL, "
          "tool_name TEXT NOT NULL, "
          "call_count INTEGER NOT NULL, "
          "day TEXT NOT NULL, "
          "PRIMARY KEY (instance_id, event_id, tool_name), "
          "FOREIGN KEY (instance_id, event_id) REFERENCES fleet_usage_events(instance_id, id) ON DELETE CASCADE)",
          "CREATE TABLE central_analytics_guard_daily ("
          "instance_id TEXT NOT NULL, "
          "day TEXT NOT NULL, "
          "rule TEXT NOT NULL, "
          "blocked INTEGER NOT NULL DEFAULT 0, "
          "would_be INTEGER NOT NULL DEFAULT 0, "
          "updated_at TEXT NOT NULL, "
          "PRIMARY KEY (instance_id, day, rule))",
          "CREATE TABLE central_analytics_reporting ("
          "id TEXT PRIMARY KEY CHECK (id = 'default'), "
          "collector_installation_id TEXT NOT NULL, "
          "collector_name TEXT NOT NULL DEFAULT '', "
          "satellite_id TEXT NOT NULL, "
          "url_candidates_json TEXT NOT NULL DEFAULT '[]', "
          "token_ref TEXT NOT NULL, "
          "created_at TEXT NOT NULL, "
          "updated_at TEXT NOT NULL, "
          "last_report_at TEXT NOT NULL DEFAULT '', "
          "last_error TEXT NOT NULL DEFAULT '')",
          "CREATE TABLE central_analytics_cursor ("
          "id TEXT PRIMARY KEY CHECK (id IN ('default', 'self')), "
          "last_sent_created_at TEXT NOT NULL DEFAULT '', "
          "last_sent_id TEXT NOT NULL DEFAULT '', "
          "updated_at TEXT NOT NULL)",
      });

  add(58, "smart_route_request_history",
      {
          "ALTER TABLE inference_traces ADD COLUMN token_name TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE inference_traces ADD COLUMN client_headers_json TEXT NOT NULL DEFAULT '[]'",
          "ALTER TABLE inference_traces ADD COLUMN smart_route_json TEXT NOT NULL DEFAULT 'null'",
          "CREATE INDEX inference_traces_route_created_idx ON inference_traces(route_pack_slug, created_at DESC, "
          "request_id DESC)",
      });

  add(59, "inference_target_decisions",
      {"ALTER TABLE inference_traces ADD COLUMN target_decisions_json TEXT NOT NULL DEFAULT '[]'"});

  add(60, "cluster_profiles",
      {
          "CREATE TABLE cluster_profiles ("
          "id TEXT PRIMARY KEY, "
          "name TEXT NOT NULL, "
          "version INTEGER NOT NULL, "
          "profile_json TEXT NOT NULL)",
      });

  add(61, "fleet_cloud_reporting",
      {"ALTER TABLE central_analytics_reporting ADD COLUMN cloud_collector_instance_id TEXT NOT NULL DEFAULT ''"});

  add(62, "fleet_export_cursor_index",
      {
          "CREATE INDEX usage_events_fleet_export_idx ON usage_events(substr(created_at, 1, 19), id)",
          "CREATE INDEX central_analytics_satellites_history_idx ON central_analytics_satellites(installation_id, id)",
      });

  add(63, "cluster_benchmarks",
      {
          "CREATE TABLE cluster_benchmarks ("
          "id TEXT PRIMARY KEY, "
          "started_at TEXT NOT NULL, "
          "state TEXT NOT NULL, "
          "restore_state TEXT NOT NULL, "
          "record_json TEXT NOT NULL)",
          "CREATE INDEX cluster_benchmarks_history_idx ON cluster_benchmarks(started_at DESC, id DESC)",
      });

  add(64, "tools_gateway",
      {
          "ALTER TABLE halyx_tokens ADD COLUMN tool_access_json TEXT NOT NULL DEFAULT '[]'",
          "CREATE TABLE tool_integrations ("
          "id TEXT PRIMARY KEY, "
          "name TEXT NOT NULL, "
          "transport TEXT NOT NULL, "
          "url TEXT NOT NULL DEFAULT '', "
          "command TEXT NOT NULL DEFAULT '', "
          "args_json TEXT NOT NULL DEFAULT '[]', "
          "header_names_json TEXT NOT NULL DEFAULT '[]', "
          "environment_names_json TEXT NOT NULL DEFAULT '[]', "
          "credential_ref TEXT NOT NULL DEFAULT '', "
          "enabled INTEGER NOT NULL DEFAULT 1, "
          "created_at TEXT NOT NULL, "
          "updated_at TEXT NOT NULL)",
          "CREATE TABLE tool_executions ("
          "id TEXT PRIMARY KEY, "
          "request_id TEXT NOT NULL DEFAULT '', "
          "integration_id TEXT NOT NULL, "
          "integration_name TEXT NOT NULL, "
          "tool_id TEXT NOT NULL, "
          "tool_name TEXT NOT NULL, "
          "token_id TEXT NOT NULL, "
          "token_name TEXT NOT NULL, "
          "policy TEXT NOT NULL, "
          "status TEXT NOT NULL, "
          "error_code TEXT NOT NULL DEFAULT '', "
          "input_bytes INTEGER NOT NULL DEFAULT 0, "
          "output_bytes INTEGER NOT NULL DEFAULT 0, "
          "duration_ms INTEGER NOT NULL DEFAULT 0, "
          "approval_required INTEGER NOT NULL DEFAULT 0, "
          "approved INTEGER NOT NULL DEFAULT 0, "
          "created_at TEXT NOT NULL, "
          "completed_at TEXT NOT NULL DEFAULT '')",
          "CREATE INDEX tool_executions_created_idx ON tool_executions(created_at DESC, id DESC)",
          "CREATE INDEX tool_executions_tool_created_idx ON tool_executions(tool_id, created_at DESC)",
          "CREATE INDEX tool_executions_token_created_idx ON tool_executions(token_id, created_at DESC)",
      });

  add(65, "preset_pool_targets",
      {
          "CREATE TABLE inference_pool_targets_new ("
          "id TEXT NOT NULL, "
          "pool_id TEXT NOT NULL REFERENCES inference_pools(id) ON DELETE CASCADE, "
          "model_id TEXT NOT NULL, "
          "enabled INTEGER NOT NULL, "
          "priority INTEGER NOT NULL, "
          "capacity_weight REAL NOT NULL, "
          "endpoint_families_json TEXT NOT NULL DEFAULT '[]', "
          "identity_key TEXT NOT NULL DEFAULT '', "
          "identity_acknowledged INTEGER NOT NULL DEFAULT 0, "
          "created_at TEXT NOT NULL, "
          "updated_at TEXT NOT NULL, "
          "PRIMARY KEY (pool_id, id), "
          "UNIQUE (pool_id, model_id))",
          "INSERT INTO inference_pool_targets_new (id, pool_id, model_id, enabled, priority, capacity_weight, "
          "endpoint_families_json, identity_key, identity_acknowledged, created_at, updated_at) "
          "SELECT id, pool_id, model_id, enabled, priority, capacity_weight, endpoint_families_json, identity_key, "
          "identity_acknowledged, created_at, updated_at FROM inference_pool_targets ORDER BY rowid",
          "DROP TABLE inference_pool_targets",
          "ALTER TABLE inference_pool_targets_new RENAME TO inference_pool_targets",
          "CREATE INDEX inference_pool_targets_model_idx ON inference_pool_targets(model_id, pool_id)",
      });

  add(66, "managed_settings_local_choices",
      {
          "ALTER TABLE settings ADD COLUMN gateway_request_logging_set INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE settings ADD COLUMN usage_tracking_set INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE settings ADD COLUMN gauge_enabled_set INTEGER NOT NULL DEFAULT 0",
          "UPDATE settings SET gateway_request_logging_set = 1, usage_tracking_set = 1, gauge_enabled_set = 1",
      });

  add(67, "decision_presets", {"ALTER TABLE presets ADD COLUMN decision_json TEXT NOT NULL DEFAULT 'null'"});

  add(68, "central_analytics_engine_versions",
      {"ALTER TABLE central_analytics_satellites ADD COLUMN engine_versions TEXT NOT NULL DEFAULT ''"});

  add(69, "central_analytics_data_protection_daily",
      {
          "CREATE TABLE central_analytics_data_protection_daily ("
          "instance_id TEXT NOT NULL, "
          "day TEXT NOT NULL, "
          "checked INTEGER NOT NULL DEFAULT 0, "
          "detected INTEGER NOT NULL DEFAULT 0, "
          "blocked INTEGER NOT NULL DEFAULT 0, "
          "redactions INTEGER NOT NULL DEFAULT 0, "
          "updated_at TEXT NOT NULL, "
          "PRIMARY KEY (instance_id, day))",
      });

  add(70, "central_analytics_data_protection_protected_requests",
      {"ALTER TABLE central_analytics_data_protection_daily ADD COLUMN protected INTEGER NOT NULL DEFAULT 0"});

  add(71, "usage_task_types",
      {
          "ALTER TABLE usage_events ADD COLUMN task_type TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE usage_events ADD COLUMN task_tagger TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE usage_events ADD COLUMN task_confidence REAL NOT NULL DEFAULT 0",
          "ALTER TABLE settings ADD COLUMN usage_task_tagging_disabled INTEGER NOT NULL DEFAULT 0",
      });

  add(72, "fleet_usage_task_types",
      {
          "ALTER TABLE fleet_usage_events ADD COLUMN task_type TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE fleet_usage_events ADD COLUMN task_tagger TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE fleet_usage_events ADD COLUMN task_confidence REAL NOT NULL DEFAULT 0",
      });

  add(73, "central_analytics_monthly_budget",
      {"ALTER TABLE settings ADD COLUMN central_analytics_monthly_budget_usd REAL NOT NULL DEFAULT 0"});

  add(74, "usage_events_token_request_index",
      {"CREATE INDEX usage_events_token_request_idx ON usage_events(token_id, request_id)"});

  add(75, "response_routes_created_at_index",
      {"CREATE INDEX response_routes_created_at_idx ON response_routes(created_at)"});

  add(76, "tool_accepted_versions",
      {
          "CREATE TABLE tool_accepted_versions ("
          "integration_id TEXT NOT NULL REFERENCES tool_integrations(id) ON DELETE CASCADE, "
          "tool_id TEXT NOT NULL, "
          "fingerprint TEXT NOT NULL DEFAULT '', "
          "accepted_at TEXT NOT NULL, "
          "PRIMARY KEY (integration_id, tool_id))",
      });

  add(77, "tool_profiles",
      {
          "CREATE TABLE tool_profiles ("
          "id TEXT PRIMARY KEY, "
          "name TEXT NOT NULL, "
          "tool_access_json TEXT NOT NULL DEFAULT '[]', "
          "created_at TEXT NOT NULL, "
          "updated_at TEXT NOT NULL)",
          "ALTER TABLE halyx_tokens ADD COLUMN tool_profile_id TEXT NOT NULL DEFAULT ''",
      });

  add(78, "tool_accepted_versions_history",
      {
          "CREATE TEMP TABLE tool_accepted_versions_copy AS "
          "SELECT integration_id, tool_id, fingerprint, accepted_at FROM tool_accepted_versions",
          "DROP TABLE tool_accepted_versions",
          "CREATE TABLE tool_accepted_versions ("
          "integration_id TEXT NOT NULL REFERENCES tool_integrations(id) ON DELETE CASCADE, "
          "tool_id TEXT NOT NULL, "
          "fingerprint TEXT NOT NULL DEFAULT '', "
          "accepted_at TEXT NOT NULL, "
          "PRIMARY KEY (integration_id, tool_id, fingerprint))",
          "INSERT INTO tool_accepted_versions (integration_id, tool_id, fingerprint, accepted_at) "
          "SELECT integration_id, tool_id, fingerprint, accepted_at FROM tool_accepted_versions_copy",
          "DROP TABLE tool_accepted_versions_copy",
      });

  add(79, "route_pack_follow_ups", {"ALTER TABLE route_packs ADD COLUMN follow_ups TEXT NOT NULL DEFAULT ''"});

  add(80, "smart_route_privacy_locks",
      {
          "CREATE TABLE smart_route_privacy_lock_secret ("
          "id INTEGER PRIMARY KEY CHECK (id = 1), "
          "secret BLOB NOT NULL)",
          "CREATE TABLE smart_route_privacy_locks ("
          "key_digest TEXT PRIMARY KEY, "
          "pack_slug TEXT NOT NULL, "
          "owner_digest TEXT NOT NULL DEFAULT '', "
          "route_id TEXT NOT NULL DEFAULT '', "
          "expires_at_ms INTEGER NOT NULL)",
          "CREATE INDEX smart_route_privacy_locks_pack ON smart_route_privacy_locks(pack_slug)",
      });

  add(81, "decision_default_model",
      {"ALTER TABLE settings ADD COLUMN decision_default_model_id TEXT NOT NULL DEFAULT ''"});

  add(82, "retire_local_decisions",
      {
          "DELETE FROM models WHERE id = 'vexa/local' "
          "AND NOT EXISTS (SELECT 1 FROM presets WHERE model_id = 'vexa/local')",
          "DELETE FROM providers WHERE id = 'vexa' AND NOT EXISTS (SELECT 1 FROM models WHERE id = 'vexa/local')",
      });

  add(83, "mlx_parallel_requests_automatic",
      {
          "UPDATE settings SET runtime_tuning_json = json_set(runtime_tuning_json, '$.mlx.parallelRequests', 0) "
          "WHERE json_valid(runtime_tuning_json) "
          "AND json_extract(runtime_tuning_json, '$.mlx.parallelRequests') = 8",
      });

  add(84, "usage_queue_wait",
      {
          "ALTER TABLE usage_events ADD COLUMN queue_wait_ms INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE usage_events ADD COLUMN queue_outcome TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE fleet_usage_events ADD COLUMN queue_wait_ms INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE fleet_usage_events ADD COLUMN queue_outcome TEXT NOT NULL DEFAULT ''",
      });

  add(85, "admin_guard_policy_issuance",
      {
          "CREATE TABLE admin_guard_policy_issuance ("
          "id INTEGER PRIMARY KEY CHECK (id = 1), "
          "organization_id TEXT NOT NULL, "
          "recorded_at TEXT NOT NULL)",
      });

  add(86, "benchmark_sharing",
      {
          "ALTER TABLE settings ADD COLUMN benchmark_sharing_enabled INTEGER NOT NULL DEFAULT 0",
          "CREATE TABLE benchmark_share_identity ("
          "id INTEGER PRIMARY KEY CHECK (id = 1), "
          "submitter TEXT NOT NULL, "
          "created_at TEXT NOT NULL)",
      });

  add(87, "model_capability_checks",
      {
          "CREATE TABLE model_capability_checks ("
          "model_id TEXT PRIMARY KEY, "
          "revision TEXT NOT NULL, "
          "checked_at TEXT NOT NULL, "
          "result_json TEXT NOT NULL)",
      });

  add(88, "search_gateway",
      {
          "CREATE TABLE search_providers ("
          "id TEXT PRIMARY KEY, "
          "name TEXT NOT NULL, "
          "kind TEXT NOT NULL, "
          "base_url TEXT NOT NULL DEFAULT '', "
          "settings_json TEXT NOT NULL DEFAULT '{}', "
          "enabled INTEGER NOT NULL DEFAULT 1, "
          "priority INTEGER NOT NULL DEFAULT 0, "
          "credential_ref TEXT NOT NULL DEFAULT '', "
          "created_at TEXT NOT NULL, "
          "updated_at TEXT NOT NULL)",
          "INSERT INTO search_providers (id, name, kind, base_url, settings_json, enabled, priority, credential_ref, "
          "created_at, updated_at) VALUES ('local', 'Local search', 'searxng', '', '{}', 1, 1000, '', "
          "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))",
      });

  add(89, "preset_web_search", {"ALTER TABLE presets ADD COLUMN web_search_json TEXT NOT NULL DEFAULT '{}'"});

  add(90, "route_pack_rules_and_budget",
      {
          "ALTER TABLE route_packs ADD COLUMN rules_json TEXT NOT NULL DEFAULT '[]'",
          "ALTER TABLE route_packs ADD COLUMN budget_json TEXT NOT NULL DEFAULT 'null'",
          "ALTER TABLE usage_events ADD COLUMN cost_usd REAL",
          "ALTER TABLE usage_events ADD COLUMN route_rule_id TEXT NOT NULL DEFAULT ''",
      });

  add(91, "token_labels", {"ALTER TABLE halyx_tokens ADD COLUMN labels_json TEXT NOT NULL DEFAULT '[]'"});

  add(92, "route_pack_guards_and_targets",
      {
          "ALTER TABLE route_packs ADD COLUMN guards_json TEXT NOT NULL DEFAULT '[]'",
          "ALTER TABLE route_packs ADD COLUMN time_zone TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE usage_events ADD COLUMN route_guard_id TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE usage_events ADD COLUMN route_target_id TEXT NOT NULL DEFAULT ''",
      });

  add(93, "fleet_usage_cost_and_rule",
      {
          "ALTER TABLE fleet_usage_events ADD COLUMN cost_usd REAL",
          "ALTER TABLE fleet_usage_events ADD COLUMN route_rule_id TEXT NOT NULL DEFAULT ''",
      });

  add(94, "tool_token_oauth",
      {
          "ALTER TABLE tool_integrations ADD COLUMN auth_mode TEXT NOT NULL DEFAULT 'shared'",
          "CREATE TABLE tool_token_sign_ins ("
          "integration_id TEXT NOT NULL REFERENCES tool_integrations(id) ON DELETE CASCADE, "
          "token_id TEXT NOT NULL, "
          "credential_ref TEXT NOT NULL, "
          "created_at TEXT NOT NULL, "
          "updated_at TEXT NOT NULL, "
          "PRIMARY KEY (integration_id, token_id))",
          "CREATE INDEX tool_token_sign_ins_token_idx ON tool_token_sign_ins(token_id, integration_id)",
          "CREATE TRIGGER tool_token_sign_ins_token_delete AFTER DELETE ON halyx_tokens "
          "BEGIN DELETE FROM tool_token_sign_ins WHERE token_id = OLD.id; END",
      });

  add(95, "tool_input_limits", {});

  add(96, "search_provider_last_check",
      {"ALTER TABLE search_providers ADD COLUMN last_check_json TEXT NOT NULL DEFAULT 'null'"});

  add(97, "tool_data_protection",
      {
          "ALTER TABLE tool_integrations ADD COLUMN data_protection INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE tool_executions ADD COLUMN data_protection_json TEXT NOT NULL DEFAULT 'null'",
      });

  add(98, "tool_data_protection_stats",
      {
          "ALTER TABLE data_protection_daily_stats ADD COLUMN tool_calls INTEGER NOT NULL DEFAULT 0",
          "ALTER TABLE data_protection_daily_stats ADD COLUMN incomplete_requests INTEGER NOT NULL DEFAULT 0",
      });

  add(99, "tool_activity_logging", toolActivityMigrationStatements());

  add(100, "connected_apps",
      {
          "ALTER TABLE halyx_tokens ADD COLUMN app_id TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE halyx_tokens ADD COLUMN app_access_json TEXT NOT NULL DEFAULT '[]'",
          "ALTER TABLE halyx_tokens ADD COLUMN expires_at TEXT",
          "CREATE TABLE connected_apps ("
          "id TEXT PRIMARY KEY, "
          "client_id TEXT NOT NULL, "
          "name TEXT NOT NULL, "
          "instance_url TEXT NOT NULL, "
          "instance_id TEXT NOT NULL DEFAULT '', "
          "version TEXT NOT NULL DEFAULT '', "
          "status TEXT NOT NULL, "
          "requested_access_json TEXT NOT NULL DEFAULT '[]', "
          "granted_access_json TEXT NOT NULL DEFAULT '[]', "
          "allowed_models_json TEXT NOT NULL DEFAULT '[]', "
          "tool_access_json TEXT NOT NULL DEFAULT '[]', "
          "tool_profile_id TEXT NOT NULL DEFAULT '', "
          "user_code TEXT NOT NULL DEFAULT '', "
          "via_invite INTEGER NOT NULL DEFAULT 0, "
          "via_account INTEGER NOT NULL DEFAULT 0, "
          "poll_secret_hash TEXT NOT NULL UNIQUE, "
          "pairing_expires_at TEXT NOT NULL, "
          "created_at TEXT NOT NULL, "
          "approved_at TEXT, "
          "collected_at TEXT, "
          "revoked_at TEXT, "
          "revoked_by TEXT NOT NULL DEFAULT '', "
          "last_seen_at TEXT, "
          "reported_health_json TEXT NOT NULL DEFAULT 'null')",
          "CREATE INDEX connected_apps_status ON connected_apps(status, created_at)",
          "CREATE TABLE connected_app_credentials ("
          "token_id TEXT PRIMARY KEY, "
          "app_id TEXT NOT NULL REFERENCES connected_apps(id) ON DELETE CASCADE, "
          "token_hash TEXT NOT NULL UNIQUE, "
          "issued_at TEXT NOT NULL, "
          "expires_at TEXT NOT NULL, "
          "retired_at TEXT)",
          "CREATE INDEX connected_app_credentials_app ON connected_app_credentials(app_id, issued_at)",
      });

  add(101, "usage_end_user",
      {
          "ALTER TABLE usage_events ADD COLUMN end_user TEXT NOT NULL DEFAULT ''",
          "CREATE INDEX usage_events_end_user_day ON usage_events(end_user, day) WHERE end_user <> ''",
          "CREATE INDEX usage_events_request_id ON usage_events(request_id)",
      });

  add(102, "image_gallery",
      {
          "CREATE TABLE image_gallery ("
          "id TEXT PRIMARY KEY, "
          "created_at TEXT NOT NULL, "
          "prompt TEXT NOT NULL, "
          "prompt_search TEXT NOT NULL, "
          "model TEXT NOT NULL, "
          "params_json TEXT NOT NULL, "
          "parent_id TEXT NOT NULL DEFAULT '', "
          "reference_count INTEGER NOT NULL DEFAULT 0, "
          "elapsed_ms INTEGER NOT NULL DEFAULT 0, "
          "width INTEGER NOT NULL DEFAULT 0, "
          "height INTEGER NOT NULL DEFAULT 0, "
          "bytes INTEGER NOT NULL DEFAULT 0, "
          "format TEXT NOT NULL, "
          "token_id TEXT NOT NULL DEFAULT '', "
          "seed TEXT NOT NULL DEFAULT '', "
          "steps INTEGER NOT NULL DEFAULT 0)",
      });

  add(103, "route_import_plans",
      {
          "CREATE TABLE route_import_plans ("
          "route_slug TEXT PRIMARY KEY REFERENCES route_packs(slug) ON DELETE CASCADE, "
          "plan_json TEXT NOT NULL)",
      });

  return m;
}

}  // namespace

const std::vector<sqliteMigration>& sqliteMigrations() {
  static const std::vector<sqliteMigration> list = build();
  return list;
}

}  // namespace halyx::store
