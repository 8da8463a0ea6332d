// The gauge, central-analytics and fleet tables as a fresh database ends up
// after every migration: column order, the keys the writers conflict on and
// the cascades the deletes rely on.
#include <gtest/gtest.h>

#include "internal/telemetrystore/gauge_fixture_test.h"

namespace halyx::telemetrystore::gauge_fleet_schema_test {

using GaugeFleetSchema = gaugetest::GaugeStore;

std::string joined(const std::vector<std::string>& rows) {
  std::string out;
  for (const auto& r : rows) out += (out.empty() ? "" : ",") + r;
  return out;
}

TEST_F(GaugeFleetSchema, TablesHaveTheirFinalColumns) {
  struct Case {
    std::string table;
    std::string columns;
  } cases[] = {
      {"gauge_sources",
       "id,kind,provider_id,auth_mode,enabled,credential_ref,config_json,status,problem_code,last_attempt_at,"
       "last_success_at,created_at,updated_at,adapter_id,account_label,active"},
      {"gauge_latest_snapshots", "source_id,observed_at,payload_json"},
      {"gauge_history_points",
       "source_id,bucket_at,observed_at,window_id,remaining_percent,actual_cost,estimated_cost"},
      {"gauge_activity_points",
       "source_id,id,account_id,provider_id,bucket_start,bucket_end,model,project,workspace,source_label,session_id,"
       "requests,input_tokens,output_tokens,total_tokens,cached_input_tokens,cache_write_tokens,reasoning_tokens,"
       "actual_cost_usd,estimated_cost_usd,provenance,confidence,complete"},
      {"gauge_alert_rules",
       "id,scope,scope_id,trigger_type,threshold,window_seconds,cooldown_seconds,enabled,created_at,updated_at"},
      {"gauge_alert_events",
       "id,rule_id,account_id,provider_id,trigger_type,scope,scope_id,subject_id,event_state,dedupe_key,message_key,"
       "value,threshold,observed_at,created_at,delivery_state,delivered_at"},
      {"gauge_project_budgets",
       "id,project_label,currency,budget_limit,basis,period,warning_percent,enabled,created_at,updated_at"},
      {"gauge_scan_index", "source_id,path_hash,file_size,file_mod_time,points_json,updated_at"},
      {"central_analytics_satellites",
       "id,installation_id,name,token_id,enrolled_at,last_report_at,last_seen_version,backlog,revoked_at,"
       "engine_versions"},
      {"central_analytics_reporting",
       "id,collector_installation_id,collector_name,satellite_id,url_candidates_json,token_ref,created_at,updated_at,"
       "last_report_at,last_error,cloud_collector_instance_id"},
      {"central_analytics_cursor", "id,last_sent_created_at,last_sent_id,updated_at"},
      {"fleet_usage_events",
       "instance_id,id,request_id,endpoint,upstream_path,requested_model,resolved_model_id,preset_slug,provider_id,"
       "provider_kind,token_id,stream,status,upstream_status,success,usage_recorded,duration_ms,input_tokens,"
       "output_tokens,total_tokens,cache_read_input_tokens,cache_write_input_tokens,reasoning_tokens,tool_call_count,"
       "created_at,day,route_pack_slug,route_selected_route_id,route_fallback,route_fallback_reason,"
       "generation_duration_ms,acceleration_mode,acceleration_draft_model_id,acceleration_fallback,"
       "draft_accepted_tokens,draft_proposed_tokens,received_at,task_type,task_tagger,task_confidence,queue_wait_ms,"
       "queue_outcome,cost_usd,route_rule_id"},
      {"fleet_usage_tool_calls", "instance_id,event_id,tool_name,call_count,day"},
      {"central_analytics_guard_daily", "instance_id,day,rule,blocked,would_be,updated_at"},
      {"central_analytics_data_protection_daily",
       "instance_id,day,checked,detected,blocked,redactions,updated_at,protected"},
  };
  auto db = raw();
  for (const auto& tc : cases)
    EXPECT_EQ(joined(db.rows("SELECT name FROM pragma_table_info('" + tc.table + "') ORDER BY cid")), tc.columns)
        << tc.table;

  // Every table tied to a source goes with it.
  for (std::string table : {"gauge_latest_snapshots", "gauge_history_points", "gauge_activity_points",
                            "gauge_alert_events", "gauge_scan_index"})
    EXPECT_EQ(db.one("SELECT on_delete FROM pragma_foreign_key_list('" + table + "') WHERE \"table\" = "
                     "'gauge_sources'"),
              "CASCADE")
        << table;
  EXPECT_EQ(db.one("SELECT on_delete FROM pragma_foreign_key_list('fleet_usage_tool_calls')"), "CASCADE");
  EXPECT_EQ(db.one("SELECT sql LIKE '%WHERE installation_id <> '''' AND revoked_at = ''''%' FROM sqlite_master "
                   "WHERE name = 'central_analytics_satellites_install_idx'"),
            "1");
}

}  // namespace halyx::telemetrystore::gauge_fleet_schema_test
