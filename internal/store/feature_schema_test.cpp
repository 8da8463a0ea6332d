// The migrations of the feature records: recorded under their numbers, with
// their tables, indexes and triggers in place.
#include <gtest/gtest.h>

#include "internal/store/store.h"
#include "internal/store/testutil_test.h"

namespace halyx::store::feature_schema_tests {
namespace {

using testutil::TestStore;

TEST(FeatureSchema, EveryFeatureMigrationIsRecordedUnderItsNumber) {
  TestStore ts;
  auto raw = ts.raw();
  const std::vector<std::string> want = {
      "38|inference_network_nodes",
      "40|inference_node_keep_ready",
      "45|model_price_catalog",
      "51|admin_guard_model_recommendations",
      "60|cluster_profiles",
      "63|cluster_benchmarks",
      "64|tools_gateway",
      "76|tool_accepted_versions",
      "77|tool_profiles",
      "78|tool_accepted_versions_history",
      "80|smart_route_privacy_locks",
      "86|benchmark_sharing",
      "87|model_capability_checks",
      "88|search_gateway",
      "94|tool_token_oauth",
      "95|tool_input_limits",
      "96|search_provider_last_check",
      "97|tool_data_protection",
      "99|tool_activity_logging",
      "100|connected_apps",
      "102|image_gallery",
      "103|route_import_plans",
  };
  std::string in;
  for (const auto& w : want) in += (in.empty() ? "" : ", ") + w.substr(0, w.find('|'));
  EXPECT_EQ(
      raw.rows("select version || '|' || name from schema_migrations where version in (" + in + ") order by version"),
      want);
  EXPECT_EQ(raw.one("select count(*) from schema_migrations"), "103");
  // The accepted-versions rebuild left no copy behind and keys several fingerprints.
  EXPECT_EQ(raw.one("select count(*) from sqlite_temp_master where name = 'tool_accepted_versions_copy'"), "0");
  EXPECT_EQ(raw.rows("select name from pragma_table_info('tool_accepted_versions') where pk > 0 order by pk"),
            (std::vector<std::string>{"integration_id", "tool_id", "fingerprint"}));
  EXPECT_EQ(raw.rows("select name from sqlite_master where type = 'trigger' order by name"),
            (std::vector<std::string>{"tool_activity_log_bound", "tool_activity_log_complete",
                                      "tool_activity_log_insert", "tool_recorded_inputs_bound",
                                      "tool_recorded_inputs_create", "tool_token_sign_ins_token_delete"}));
  // The caps are written into the bound triggers.
  EXPECT_NE(raw.one("select sql from sqlite_master where name = 'tool_activity_log_bound'").find("> 10000"),
            std::string::npos);
  EXPECT_NE(raw.one("select sql from sqlite_master where name = 'tool_recorded_inputs_bound'").find("> 5000"),
            std::string::npos);
  for (const auto& table : {"tool_integrations",
                            "tool_executions",
                            "tool_profiles",
                            "tool_token_sign_ins",
                            "tool_recorded_inputs",
                            "tool_activity_log_settings",
                            "tool_activity_log_outbox",
                            "connected_apps",
                            "connected_app_credentials",
                            "search_providers",
                            "model_price_catalog",
                            "model_price_overrides",
                            "admin_guard_model_recommendations",
                            "route_import_plans",
                            "benchmark_share_identity",
                            "cluster_profiles",
                            "cluster_benchmarks",
                            "smart_route_privacy_locks",
                            "smart_route_privacy_lock_secret",
                            "model_capability_checks",
                            "image_gallery",
                            "inference_nodes"}) {
    EXPECT_EQ(raw.one(fmt::format("select count(*) from sqlite_master where type = 'table' and name = '{}'", table)),
              "1")
        << table;
  }
  EXPECT_EQ(raw.one("select count(*) from pragma_table_info('connected_apps')"), "24");
  EXPECT_EQ(raw.one("select count(*) from pragma_table_info('tool_executions')"), "19");
  EXPECT_EQ(raw.one("select count(*) from pragma_table_info('tool_integrations')"), "15");
  EXPECT_EQ(raw.one("select count(*) from pragma_table_info('image_gallery')"), "16");
  EXPECT_EQ(raw.one("select count(*) from pragma_table_info('search_providers')"), "11");
}

}  // namespace
}  // namespace halyx::store::feature_schema_tests
