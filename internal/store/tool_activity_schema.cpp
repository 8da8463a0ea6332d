// The schema of the tool activity log and the recorded tool inputs. The
// database keeps both side tables itself: triggers on tool_executions add the
// recorded-inputs placeholder and the outbox entry, and two more triggers cap
// the tables.
#include "internal/store/store.h"

namespace halyx::store {

std::vector<std::string> toolActivityMigrationStatements() {
  return {
      "ALTER TABLE tool_integrations ADD COLUMN record_inputs INTEGER NOT NULL DEFAULT 0",
      "CREATE TABLE tool_recorded_inputs ("
      "execution_id TEXT PRIMARY KEY REFERENCES tool_executions(id) ON DELETE CASCADE, "
      "status TEXT NOT NULL, "
      "inputs_json TEXT, "
      "created_at TEXT NOT NULL, "
      "expires_at TEXT NOT NULL)",
      "CREATE INDEX tool_recorded_inputs_expiry_idx ON tool_recorded_inputs(expires_at)",
      "CREATE INDEX tool_recorded_inputs_order_idx ON tool_recorded_inputs(created_at, execution_id)",
      "CREATE TABLE tool_activity_log_settings ("
      "id INTEGER PRIMARY KEY CHECK(id=1), "
      "endpoint TEXT NOT NULL, "
      "credential_ref TEXT NOT NULL, "
      "generation TEXT NOT NULL, "
      "updated_at TEXT NOT NULL, "
      "last_delivered_at TEXT, "
      "last_error_code TEXT NOT NULL DEFAULT '', "
      "dropped INTEGER NOT NULL DEFAULT 0)",
      "CREATE TABLE tool_activity_log_outbox ("
      "execution_id TEXT PRIMARY KEY REFERENCES tool_executions(id) ON DELETE CASCADE, "
      "generation TEXT NOT NULL, "
      "enqueued_at TEXT NOT NULL)",
      "CREATE INDEX tool_activity_log_outbox_order_idx ON tool_activity_log_outbox(enqueued_at, execution_id)",
      "CREATE TRIGGER tool_recorded_inputs_create AFTER INSERT ON tool_executions "
      "WHEN EXISTS (SELECT 1 FROM tool_integrations WHERE id = NEW.integration_id AND record_inputs = 1) "
      "BEGIN "
      "INSERT INTO tool_recorded_inputs (execution_id, status, inputs_json, created_at, expires_at) VALUES ("
      "NEW.id, 'pending', NULL, strftime('%Y-%m-%dT%H:%M:%fZ', NEW.created_at), "
      "strftime('%Y-%m-%dT%H:%M:%SZ', substr(NEW.created_at, 1, 19), '+30 days')); "
      "END",
      "CREATE TRIGGER tool_activity_log_insert AFTER INSERT ON tool_executions "
      "WHEN NEW.completed_at <> '' "
      "BEGIN "
      "INSERT OR IGNORE INTO tool_activity_log_outbox (execution_id, generation, enqueued_at) "
      "SELECT NEW.id, generation, strftime('%Y-%m-%dT%H:%M:%fZ', NEW.completed_at) "
      "FROM tool_activity_log_settings WHERE id = 1; "
      "END",
      "CREATE TRIGGER tool_activity_log_complete AFTER UPDATE ON tool_executions "
      "WHEN OLD.completed_at = '' AND NEW.completed_at <> '' "
      "BEGIN "
      "INSERT OR IGNORE INTO tool_activity_log_outbox (execution_id, generation, enqueued_at) "
      "SELECT NEW.id, generation, strftime('%Y-%m-%dT%H:%M:%fZ', NEW.completed_at) "
      "FROM tool_activity_log_settings WHERE id = 1; "
      "END",
      fmt::format("CREATE TRIGGER tool_recorded_inputs_bound AFTER INSERT ON tool_recorded_inputs "
                  "WHEN (SELECT COUNT(*) FROM tool_recorded_inputs) > {} "
                  "BEGIN "
                  "DELETE FROM tool_recorded_inputs WHERE execution_id = ("
                  "SELECT execution_id FROM tool_recorded_inputs ORDER BY created_at, execution_id LIMIT 1); "
                  "END",
                  domain::MaxToolRecordedInputs),
      fmt::format("CREATE TRIGGER tool_activity_log_bound AFTER INSERT ON tool_activity_log_outbox "
                  "WHEN (SELECT COUNT(*) FROM tool_activity_log_outbox) > {} "
                  "BEGIN "
                  "UPDATE tool_activity_log_settings SET dropped = dropped + 1 WHERE id = 1; "
                  "DELETE FROM tool_activity_log_outbox WHERE execution_id = ("
                  "SELECT execution_id FROM tool_activity_log_outbox ORDER BY enqueued_at, execution_id LIMIT 1); "
                  "END",
                  domain::MaxToolLogPending),
  };
}

}  // namespace halyx::store
