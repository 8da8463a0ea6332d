// The final shape of the control-plane tables after every migration, written
// out column by column from the table definitions (name|type|not null|default|key).
#include <gtest/gtest.h>

#include "internal/store/store.h"
#include "internal/store/testutil_test.h"

namespace halyx::store {
namespace {

using testutil::RawDB;
using testutil::TempDir;

struct Shape {
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::string> indexes;  // "name: col, col" (unique and auto indexes left out)
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> s = {
      {"schema_migrations", {"version|INTEGER|0|NULL|1", "name|TEXT|1|NULL|0", "applied_at|TEXT|1|NULL|0"}, {}},
      {"providers",
       {"id|TEXT|0|NULL|1", "name|TEXT|1|NULL|0", "kind|TEXT|1|NULL|0", "scope|TEXT|1|NULL|0", "base_url|TEXT|1|''|0",
        "enabled|INTEGER|1|NULL|0", "credential_ref|TEXT|1|''|0", "metadata_json|TEXT|1|'{}'|0",
        "auto_proxy_models|INTEGER|1|1|0", "locality_override|TEXT|1|''|0"},
       {}},
      {"models",
       {"id|TEXT|0|NULL|1", "provider_id|TEXT|1|NULL|0", "name|TEXT|1|NULL|0", "endpoint_families_json|TEXT|1|'[]'|0",
        "is_local|INTEGER|1|NULL|0", "metadata_json|TEXT|1|'{}'|0", "aliases_json|TEXT|1|'[]'|0",
        "scope|TEXT|1|'local'|0", "hidden|INTEGER|1|0|0", "compatibility_json|TEXT|1|'{}'|0"},
       {}},
      {"presets",
       {"id|TEXT|0|NULL|1", "slug|TEXT|1|NULL|0", "name|TEXT|1|NULL|0", "scope|TEXT|1|NULL|0", "model_id|TEXT|1|NULL|0",
        "params_json|TEXT|1|'{}'|0", "provider_options_json|TEXT|1|'{}'|0", "routing_json|TEXT|1|'{}'|0",
        "acceleration_json|TEXT|1|'{}'|0", "thinking_json|TEXT|1|'{}'|0", "prompt_cache_json|TEXT|1|'{}'|0",
        "created_at|TEXT|1|''|0", "data_protection_json|TEXT|1|'{}'|0", "decision_json|TEXT|1|'null'|0",
        "web_search_json|TEXT|1|'{}'|0"},
       {}},
      {"services",
       {"id|TEXT|0|NULL|1", "name|TEXT|1|NULL|0", "kind|TEXT|1|NULL|0", "state|TEXT|1|NULL|0", "base_url|TEXT|1|''|0",
        "managed|INTEGER|1|NULL|0", "metadata_json|TEXT|1|'{}'|0", "enabled|INTEGER|1|1|0"},
       {}},
      {"jobs",
       {"id|TEXT|0|NULL|1", "kind|TEXT|1|NULL|0", "state|TEXT|1|NULL|0", "progress|INTEGER|1|NULL|0",
        "metadata_json|TEXT|1|'{}'|0"},
       {}},
      {"halyx_tokens",
       {"id|TEXT|0|NULL|1", "name|TEXT|1|NULL|0", "scope|TEXT|1|NULL|0", "token_prefix|TEXT|1|NULL|0",
        "token_hash|TEXT|1|NULL|0", "created_at|TEXT|1|NULL|0", "last_used_at|TEXT|0|NULL|0", "role|TEXT|1|'admin'|0",
        "max_concurrent_requests|INTEGER|1|0|0", "max_pending_requests|INTEGER|1|0|0",
        "allowed_models_json|TEXT|1|'[]'|0", "daily_token_limit|INTEGER|1|0|0", "monthly_token_limit|INTEGER|1|0|0",
        "tool_access_json|TEXT|1|'[]'|0", "tool_profile_id|TEXT|1|''|0", "labels_json|TEXT|1|'[]'|0",
        "app_id|TEXT|1|''|0", "app_access_json|TEXT|1|'[]'|0", "expires_at|TEXT|0|NULL|0"},
       {}},
      {"audit_events",
       {"id|TEXT|0|NULL|1", "action|TEXT|1|NULL|0", "resource_type|TEXT|1|NULL|0", "resource_id|TEXT|1|''|0",
        "actor_type|TEXT|1|''|0", "actor_id|TEXT|1|''|0", "request_id|TEXT|1|''|0", "created_at|TEXT|1|NULL|0",
        "metadata_json|TEXT|1|'{}'|0"},
       {"audit_events_created_at_idx: created_at", "audit_events_resource_idx: resource_type, resource_id, created_at"}},
      {"settings",
       {"id|TEXT|0|NULL|1",
        "cors_allowed_origins_json|TEXT|1|'[]'|0",
        "updated_at|TEXT|1|NULL|0",
        "bind_host|TEXT|1|''|0",
        "cors_override_enabled|INTEGER|1|1|0",
        "models_directory|TEXT|1|''|0",
        "runtime_tuning_json|TEXT|1|'{}'|0",
        "gateway_request_logging_enabled|INTEGER|1|0|0",
        "usage_tracking_disabled|INTEGER|1|0|0",
        "usage_retention_days|INTEGER|1|0|0",
        "notifications_suppressed|INTEGER|1|0|0",
        "gauge_enabled|INTEGER|1|0|0",
        "gauge_retention_days|INTEGER|1|0|0",
        "inference_trace_retention_days|INTEGER|1|7|0",
        "prompt_cache_auto_disabled|INTEGER|1|0|0",
        "data_protection_policy_json|TEXT|1|'null'|0",
        "data_protection_pseudonym_secret|TEXT|1|''|0",
        "central_analytics_collector_enabled|INTEGER|1|0|0",
        "central_analytics_retention_days|INTEGER|1|0|0",
        "gateway_request_logging_set|INTEGER|1|0|0",
        "usage_tracking_set|INTEGER|1|0|0",
        "gauge_enabled_set|INTEGER|1|0|0",
        "usage_task_tagging_disabled|INTEGER|1|0|0",
        "central_analytics_monthly_budget_usd|REAL|1|0|0",
        "decision_default_model_id|TEXT|1|''|0",
        "benchmark_sharing_enabled|INTEGER|1|0|0"},
       {}},
      {"response_routes",
       {"id|TEXT|0|NULL|1", "provider_id|TEXT|1|NULL|0", "model_id|TEXT|1|NULL|0", "created_at|TEXT|1|NULL|0",
        "metadata_json|TEXT|1|'{}'|0"},
       {"response_routes_created_at_idx: created_at", "response_routes_model_idx: model_id, created_at",
        "response_routes_provider_idx: provider_id, created_at"}},
      {"route_packs",
       {"id|TEXT|0|NULL|1",
        "slug|TEXT|1|NULL|0",
        "name|TEXT|1|NULL|0",
        "scope|TEXT|1|NULL|0",
        "enabled|INTEGER|1|NULL|0",
        "fallback_model_id|TEXT|1|NULL|0",
        "routes_json|TEXT|1|'[]'|0",
        "metadata_json|TEXT|1|'{}'|0",
        "endpoint_fallback_model_ids_json|TEXT|1|'{}'|0",
        "created_at|TEXT|1|''|0",
        "data_protection_json|TEXT|1|'null'|0",
        "fallback_data_protection_json|TEXT|1|'null'|0",
        "endpoint_fallback_data_protection_json|TEXT|1|'{}'|0",
        "follow_ups|TEXT|1|''|0",
        "rules_json|TEXT|1|'[]'|0",
        "budget_json|TEXT|1|'null'|0",
        "guards_json|TEXT|1|'[]'|0",
        "time_zone|TEXT|1|''|0"},
       {}},
      {"inference_pools",
       {"id|TEXT|0|NULL|1", "slug|TEXT|1|NULL|0", "name|TEXT|1|NULL|0", "scope|TEXT|1|NULL|0",
        "enabled|INTEGER|1|NULL|0", "mode|TEXT|1|NULL|0", "strategy|TEXT|1|NULL|0", "affinity_json|TEXT|1|'{}'|0",
        "queue_json|TEXT|1|'{}'|0", "retry_json|TEXT|1|'{}'|0", "created_at|TEXT|1|NULL|0",
        "updated_at|TEXT|1|NULL|0"},
       {}},
      {"inference_pool_targets",
       {"id|TEXT|1|NULL|2", "pool_id|TEXT|1|NULL|1", "model_id|TEXT|1|NULL|0", "enabled|INTEGER|1|NULL|0",
        "priority|INTEGER|1|NULL|0", "capacity_weight|REAL|1|NULL|0", "endpoint_families_json|TEXT|1|'[]'|0",
        "identity_key|TEXT|1|''|0", "identity_acknowledged|INTEGER|1|0|0", "created_at|TEXT|1|NULL|0",
        "updated_at|TEXT|1|NULL|0"},
       {"inference_pool_targets_model_idx: model_id, pool_id"}},
      {"model_placement_profiles",
       {"model_id|TEXT|0|NULL|1", "profile_json|TEXT|1|NULL|0", "revision|INTEGER|1|NULL|0",
        "updated_at|TEXT|1|NULL|0"},
       {}},
      {"model_placement_states",
       {"model_id|TEXT|0|NULL|1", "state_json|TEXT|1|NULL|0", "status|TEXT|1|NULL|0", "updated_at|TEXT|1|NULL|0"},
       {}},
      {"model_benchmark_results",
       {"id|TEXT|0|NULL|1", "model_id|TEXT|1|NULL|0", "result_json|TEXT|1|NULL|0", "comparison_key|TEXT|1|NULL|0",
        "finished_at|TEXT|1|NULL|0"},
       {"idx_model_benchmarks_model_finished: model_id, finished_at, id"}},
      {"model_acceleration_profiles",
       {"target_model_id|TEXT|0|NULL|1", "runtime_id|TEXT|1|''|0", "enabled|INTEGER|1|NULL|0", "mode|TEXT|1|'off'|0",
        "draft_model_id|TEXT|1|''|0", "compatibility_status|TEXT|1|'unknown'|0", "reload_requirement|TEXT|1|'none'|0",
        "reason_code|TEXT|1|''|0", "message_key|TEXT|1|''|0", "warnings_json|TEXT|1|'[]'|0",
        "last_validated_at|TEXT|1|''|0", "updated_at|TEXT|1|NULL|0"},
       {"model_acceleration_profiles_draft_idx: draft_model_id"}},
  };
  return s;
}

class FinalShape : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto s = SQLiteStore::OpenSQLite(ctx::background(), dir_->file("shape.db"));
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(s->Close());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static TempDir* dir_;
};
TempDir* FinalShape::dir_ = nullptr;

TEST_F(FinalShape, ControlPlaneTablesHaveTheirFinalColumnsAndIndexes) {
  RawDB raw(dir_->file("shape.db"));
  for (const auto& shape : shapes()) {
    auto cols = raw.rows(fmt::format(
        "select name, type, \"notnull\", coalesce(dflt_value, 'NULL'), pk from pragma_table_info('{}')", shape.table));
    EXPECT_EQ(cols, shape.columns) << shape.table;
    auto idx = raw.rows(fmt::format("select il.name || ': ' || (select group_concat(name, ', ') from "
                                    "pragma_index_info(il.name)) from pragma_index_list('{}') il "
                                    "where il.origin = 'c' order by il.name",
                                    shape.table));
    EXPECT_EQ(idx, shape.indexes) << shape.table;
  }
}

TEST_F(FinalShape, KeysAndChecksRefuseWhatTheyShould) {
  RawDB raw(dir_->file("shape.db"));
  raw.exec("pragma foreign_keys = on");
  raw.exec("insert into providers (id, name, kind, scope, enabled) values ('p', 'P', 'ollama', 'local', 1)");
  raw.exec("insert into models (id, provider_id, name, is_local) values ('p/m', 'p', 'm', 1)");
  raw.exec("insert into inference_pools (id, slug, name, scope, enabled, mode, strategy, created_at, updated_at) "
           "values ('pool', 'pool', 'Pool', 'local', 1, 'exact_replicas', 'smart', 't', 't')");
  raw.exec("insert into inference_pool_targets (id, pool_id, model_id, enabled, priority, capacity_weight, "
           "created_at, updated_at) values ('t1', 'pool', 'p/m', 1, 0, 1, 't', 't')");
  struct Refusal {
    std::string sql;
  };
  for (const auto& sql : std::vector<std::string>{
           "insert into settings (id, updated_at) values ('other', 't')",
           "insert into inference_pool_targets (id, pool_id, model_id, enabled, priority, capacity_weight, "
           "created_at, updated_at) values ('t2', 'pool', 'p/m', 1, 0, 1, 't', 't')",
           "insert into presets (id, slug, name, scope, model_id) values ('a', 's', 'A', 'local', 'x'), "
           "('b', 's', 'B', 'local', 'x')",
           "insert into halyx_tokens (id, name, scope, token_prefix, token_hash, created_at) values "
           "('t1', 'a', 'local', 'p', 'h', 't'), ('t2', 'b', 'local', 'p', 'h', 't')",
       }) {
    char* err = nullptr;
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(dir_->file("shape.db").c_str(), &h), SQLITE_OK);
    EXPECT_NE(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql;
    sqlite3_free(err);
    sqlite3_close(h);
  }
  // A pool target may name a preset: no foreign key on its model.
  raw.exec("insert into inference_pool_targets (id, pool_id, model_id, enabled, priority, capacity_weight, "
           "created_at, updated_at) values ('t3', 'pool', '@preset/fast', 1, 0, 1, 't', 't')");
  // Deleting the provider takes its models; deleting the pool takes its targets.
  raw.exec("delete from providers where id = 'p'");
  EXPECT_EQ(raw.one("select count(*) from models"), "0");
  EXPECT_EQ(raw.one("select count(*) from inference_pool_targets"), "2");
  raw.exec("delete from inference_pools where id = 'pool'");
  EXPECT_EQ(raw.one("select count(*) from inference_pool_targets"), "0");
}

}  // namespace
}  // namespace halyx::store
