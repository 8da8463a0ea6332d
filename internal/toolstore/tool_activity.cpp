// The tool activity log and the recorded inputs of tool calls. Triggers on
// tool_executions queue finished calls for the log receiver and create the
// inputs' placeholders (tool_activity_schema.cpp); the operations here read
// the queue by generation, complete deliveries and inputs, and prune.
#include "internal/toolstore/toolstore.h"

#include "internal/store/records.h"
#include "internal/store/sql_builders.h"

namespace halyx::toolstore {

// The store's SQL helpers and time and JSON column forms.
using namespace store;

namespace {

constexpr std::string_view kRecoveryWindowSQL = "-120 seconds";

// Runs statements in one transaction: all of them or none.
errs::Status in_transaction(const ctx::Context& c, sqlite::DB& db,
                            const std::function<errs::Status(sqlite::Execer&)>& body) {
  auto tx = db.begin(c);
  if (!tx) return errs::fail(tx.error());
  TRY_STATUS(body(*tx));
  return tx->commit(c);
}

errs::Status validateRecordedToolInputs(const domain::RecordedToolInputs& inputs) {
  const std::string& text = inputs.Inputs.text;
  if (inputs.Status == domain::RecordedInputsRecorded) {
    if (text.size() > static_cast<size_t>(domain::MaxToolRecordedInputBytes) || !jsonx::parse_raw(text))
      return errs::fail(ErrToolActivityInvalid);
    return {};
  }
  if ((inputs.Status == domain::RecordedInputsTooLarge || inputs.Status == domain::RecordedInputsUnavailable) &&
      text.empty())
    return {};
  return errs::fail(ErrToolActivityInvalid);
}

}  // namespace

errs::Result<std::optional<domain::ToolActivityLogDestination>> SQLiteToolStore::GetToolActivityLogDestination(
    const ctx::Context& c) {
  TRY_DB(db);
  std::optional<domain::ToolActivityLogDestination> out;
  auto found = db.query_row(
      c,
      "SELECT endpoint, credential_ref, generation, updated_at, last_delivered_at, last_error_code, dropped "
      "FROM tool_activity_log_settings WHERE id = 1",
      {}, [&](sqlite::Row& row) -> errs::Status {
        domain::ToolActivityLogDestination d;
        std::string updated;
        std::optional<std::string> delivered;
        TRY_SCAN(d.Endpoint, d.CredentialRef, d.Generation, updated, delivered, d.LastErrorCode, d.Dropped);
        TRY_STATUS(parse_time_into(updated, d.UpdatedAt));
        TRY_STATUS(parse_optional_time_into(delivered, d.LastDeliveredAt));
        out = std::move(d);
        return {};
      });
  if (!found) return errs::fail(found.error());
  return out;
}

errs::Status SQLiteToolStore::PutToolActivityLogDestination(const ctx::Context& c,
                                                        const domain::ToolActivityLogDestination& d) {
  if (d.Endpoint.empty() || d.Generation.empty() || d.UpdatedAt.is_zero()) return errs::fail(ErrToolActivityInvalid);
  TRY_DB(db);
  // The right-hand sides read the stored row: a put of the same generation
  // keeps its delivery state, a new generation starts afresh.
  return in_transaction(c, db, [&](sqlite::Execer& tx) -> errs::Status {
    TRY_STATUS(run(c, tx,
                   "INSERT INTO tool_activity_log_settings (id, endpoint, credential_ref, generation, updated_at) "
                   "VALUES (1, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                   "endpoint = excluded.endpoint, credential_ref = excluded.credential_ref, last_error_code = '', "
                   "last_delivered_at = CASE WHEN generation = excluded.generation THEN last_delivered_at END, "
                   "dropped = CASE WHEN generation = excluded.generation THEN dropped ELSE 0 END, "
                   "generation = excluded.generation, updated_at = excluded.updated_at",
                   {d.Endpoint, d.CredentialRef, d.Generation, sqliteTime(d.UpdatedAt)}));
    return run(c, tx, "DELETE FROM tool_activity_log_outbox WHERE generation <> ?", {d.Generation});
  });
}

errs::Status SQLiteToolStore::DeleteToolActivityLogDestination(const ctx::Context& c) {
  TRY_DB(db);
  return in_transaction(c, db, [&](sqlite::Execer& tx) -> errs::Status {
    TRY_STATUS(run(c, tx, "DELETE FROM tool_activity_log_settings", {}));
    return run(c, tx, "DELETE FROM tool_activity_log_outbox", {});
  });
}

errs::Result<int64_t> SQLiteToolStore::ToolActivityLogPending(const ctx::Context& c) {
  TRY_DB(db);
  int64_t n = 0;
  auto st = db.query_row(c, "SELECT COUNT(*) FROM tool_activity_log_outbox", {},
                         [&](sqlite::Row& row) { return row.scan(n); });
  if (!st) return errs::fail(st.error());
  return n;
}

errs::Result<std::optional<domain::ToolExecution>> SQLiteToolStore::NextToolActivityLog(const ctx::Context& c,
                                                                                    std::string_view generation) {
  TRY_DB(db);
  // An entry whose inputs are still being recorded waits without holding up
  // the entries behind it.
  std::string id;
  auto found = db.query_row(c,
                            "SELECT o.execution_id FROM tool_activity_log_outbox o "
                            "LEFT JOIN tool_recorded_inputs r ON r.execution_id = o.execution_id "
                            "WHERE o.generation = ? AND (r.execution_id IS NULL OR r.status <> 'pending') "
                            "ORDER BY o.enqueued_at, o.execution_id LIMIT 1",
                            {generation}, [&](sqlite::Row& row) { return row.scan(id); });
  if (!found) return errs::fail(found.error());
  if (!*found) return std::optional<domain::ToolExecution>();
  return FindToolExecution(c, id);
}

errs::Status SQLiteToolStore::CompleteToolActivityLog(const ctx::Context& c, std::string_view execution_id,
                                                  std::string_view generation, timex::Time delivered_at) {
  TRY_DB(db);
  return in_transaction(c, db, [&](sqlite::Execer& tx) -> errs::Status {
    TRY_STATUS(run(c, tx, "DELETE FROM tool_activity_log_outbox WHERE execution_id = ? AND generation = ?",
                   {execution_id, generation}));
    return run(c, tx,
               "UPDATE tool_activity_log_settings SET last_delivered_at = ?, last_error_code = '' "
               "WHERE id = 1 AND generation = ?",
               {sqliteTime(delivered_at), generation});
  });
}

errs::Status SQLiteToolStore::SetToolActivityLogError(const ctx::Context& c, std::string_view generation,
                                                  std::string_view code) {
  TRY_DB(db);
  return run(c, db, "UPDATE tool_activity_log_settings SET last_error_code = ? WHERE id = 1 AND generation = ?",
             {code, generation});
}

errs::Result<domain::RecordedToolInputs> SQLiteToolStore::GetRecordedToolInputs(const ctx::Context& c,
                                                                            std::string_view execution_id,
                                                                            timex::Time now) {
  TRY_DB(db);
  std::string status, expires;
  std::optional<std::string> inputs;
  auto found =
      db.query_row(c, "SELECT status, inputs_json, expires_at FROM tool_recorded_inputs WHERE execution_id = ?",
                   {execution_id}, [&](sqlite::Row& row) { return row.scan(status, inputs, expires); });
  if (!found) return errs::fail(found.error());
  domain::RecordedToolInputs out;
  if (!*found) {
    out.Status = domain::RecordedInputsNotRecorded;
    return out;
  }
  auto expiry = parseSQLiteTime(expires);
  if (!expiry) return errs::fail(expiry.error());
  out.ExpiresAt = *expiry;
  if (!now.before(*expiry)) {
    out.Status = domain::RecordedInputsExpired;
    return out;
  }
  out.Status = status;
  if (status == domain::RecordedInputsRecorded && inputs) out.Inputs.text = std::move(*inputs);
  return out;
}

errs::Status SQLiteToolStore::CompleteRecordedToolInputs(const ctx::Context& c, std::string_view execution_id,
                                                     const domain::RecordedToolInputs& inputs) {
  TRY_STATUS(validateRecordedToolInputs(inputs));
  TRY_DB(db);
  return run(
      c, db,
      "UPDATE tool_recorded_inputs SET status = ?, inputs_json = ? WHERE execution_id = ? AND status = 'pending'",
      {inputs.Status, inputs.Inputs.text, execution_id});
}

errs::Status SQLiteToolStore::PruneRecordedToolInputs(const ctx::Context& c, timex::Time now) {
  TRY_DB(db);
  std::string at = sqliteTime(now);
  return in_transaction(c, db, [&](sqlite::Execer& tx) -> errs::Status {
    TRY_STATUS(run(c, tx, "DELETE FROM tool_recorded_inputs WHERE julianday(expires_at) <= julianday(?)", {at}));
    // Inputs that never arrived for a call finished over two minutes ago
    // will not come any more.
    TRY_STATUS(run(c, tx,
                   fmt::format("UPDATE tool_recorded_inputs SET status = 'unavailable' WHERE status = 'pending' "
                               "AND execution_id IN (SELECT id FROM tool_executions WHERE completed_at <> '' "
                               "AND julianday(completed_at) < julianday(?, '{}'))",
                               kRecoveryWindowSQL),
                   {at}));
    return run(c, tx,
               fmt::format("DELETE FROM tool_recorded_inputs WHERE execution_id NOT IN (SELECT execution_id "
                           "FROM tool_recorded_inputs ORDER BY created_at DESC, execution_id DESC LIMIT {})",
                           domain::MaxToolRecordedInputs),
               {});
  });
}

errs::Result<bool> SQLiteToolStore::ToolActivityNeedsWork(const ctx::Context& c) {
  TRY_DB(db);
  bool needed = false;
  auto st = db.query_row(c,
                         "SELECT EXISTS (SELECT 1 FROM tool_activity_log_settings) OR "
                         "EXISTS (SELECT 1 FROM tool_recorded_inputs)",
                         {}, [&](sqlite::Row& row) { return row.scan(needed); });
  if (!st) return errs::fail(st.error());
  return needed;
}

}  // namespace halyx::toolstore
