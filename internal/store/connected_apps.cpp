// Applications connected by pairing, invite or account grant, and the
// credentials issued to them. The store keeps whatever status its callers
// write; the one rule it enforces is the limit on pending pairing requests.
#include "internal/store/feature_writes.h"
#include "internal/store/tx_writer.h"

namespace halyx::store {

namespace {

const Cols kConnectedAppCols = {"id",
                                "client_id",
                                "name",
                                "instance_url",
                                "instance_id",
                                "version",
                                "status",
                                "requested_access_json",
                                "granted_access_json",
                                "allowed_models_json",
                                "tool_access_json",
                                "tool_profile_id",
                                "user_code",
                                "via_invite",
                                "via_account",
                                "poll_secret_hash",
                                "pairing_expires_at",
                                "created_at",
                                "approved_at",
                                "collected_at",
                                "revoked_at",
                                "revoked_by",
                                "last_seen_at",
                                "reported_health_json"};
const Cols kAppCredentialCols = {"token_id", "app_id", "token_hash", "issued_at", "expires_at", "retired_at"};

const std::string& connectedAppSelect() {
  static const std::string sql = fmt::format("SELECT {} FROM connected_apps", join_cols(kConnectedAppCols));
  return sql;
}
const std::string& appCredentialSelect() {
  static const std::string sql = fmt::format("SELECT {} FROM connected_app_credentials", join_cols(kAppCredentialCols));
  return sql;
}

errs::Result<domain::ConnectedApp> scanConnectedApp(sqlite::Row& row) {
  domain::ConnectedApp a;
  std::string requested, granted, allowed, tools, pairing_expires, created, health;
  std::optional<std::string> approved, collected, revoked, last_seen;
  TRY_SCAN(a.ID, a.ClientID, a.Name, a.InstanceURL, a.InstanceID, a.Version, a.Status, requested, granted, allowed,
           tools, a.ToolProfileID, a.UserCode, a.ViaInvite, a.ViaAccount, a.PollSecretHash, pairing_expires, created,
           approved, collected, revoked, a.RevokedBy, last_seen, health);
  TRY_COLUMN(req, decodeAppAccess(requested));
  a.RequestedAccess = std::move(*req);
  TRY_COLUMN(gra, decodeAppAccess(granted));
  a.GrantedAccess = std::move(*gra);
  TRY_STATUS(decodeJSON(allowed, a.AllowedModels));
  TRY_STATUS(decodeJSON(tools, a.ToolAccess));
  if (!health.empty() && health != "null") {
    domain::ConnectedAppReportedHealth h;
    TRY_STATUS(decodeJSON(health, h));
    a.ReportedHealth = std::move(h);
  }
  TRY_STATUS(parse_time_into(pairing_expires, a.PairingExpiresAt));
  TRY_STATUS(parse_time_into(created, a.CreatedAt));
  TRY_STATUS(parse_optional_time_into(approved, a.ApprovedAt));
  TRY_STATUS(parse_optional_time_into(collected, a.CollectedAt));
  TRY_STATUS(parse_optional_time_into(revoked, a.RevokedAt));
  TRY_STATUS(parse_optional_time_into(last_seen, a.LastSeenAt));
  return a;
}

errs::Result<domain::AppCredential> scanAppCredential(sqlite::Row& row) {
  domain::AppCredential cred;
  std::string issued, expires;
  std::optional<std::string> retired;
  TRY_SCAN(cred.TokenID, cred.AppID, cred.TokenHash, issued, expires, retired);
  TRY_STATUS(parse_time_into(issued, cred.IssuedAt));
  TRY_STATUS(parse_time_into(expires, cred.ExpiresAt));
  TRY_STATUS(parse_optional_time_into(retired, cred.RetiredAt));
  return cred;
}

errs::Status deleteSQLiteConnectedApp(const ctx::Context& c, sqlite::Execer& e, std::string_view app_id) {
  return run(c, e, "DELETE FROM connected_apps WHERE id = ?", {app_id});
}

}  // namespace

// ---- writes over an executor

errs::Status putSQLiteConnectedApp(const ctx::Context& c, sqlite::Execer& e, const domain::ConnectedApp& a) {
  TRY_COLUMN(requested, encodeListColumn(a.RequestedAccess));
  TRY_COLUMN(granted, encodeListColumn(a.GrantedAccess));
  TRY_COLUMN(allowed, encodeListColumn(a.AllowedModels));
  TRY_COLUMN(tools, encodeListColumn(a.ToolAccess));
  TRY_COLUMN(health, encodeOptionalColumn(a.ReportedHealth, "null"));
  static const std::string sql = upsert_sql("connected_apps", kConnectedAppCols, "id", {"created_at"});
  return run(c, e, sql,
             {a.ID,
              a.ClientID,
              a.Name,
              a.InstanceURL,
              a.InstanceID,
              a.Version,
              a.Status,
              *requested,
              *granted,
              *allowed,
              *tools,
              a.ToolProfileID,
              a.UserCode,
              a.ViaInvite,
              a.ViaAccount,
              a.PollSecretHash,
              sqliteTime(a.PairingExpiresAt),
              sqliteTime(a.CreatedAt),
              sqliteOptionalTime(a.ApprovedAt),
              sqliteOptionalTime(a.CollectedAt),
              sqliteOptionalTime(a.RevokedAt),
              a.RevokedBy,
              sqliteOptionalTime(a.LastSeenAt),
              *health});
}

errs::Status putSQLiteAppCredential(const ctx::Context& c, sqlite::Execer& e, const domain::AppCredential& cred) {
  // The app, the hash and the issue time of the first write stay.
  static const std::string sql =
      upsert_only_sql("connected_app_credentials", kAppCredentialCols, "token_id", {"expires_at", "retired_at"});
  return run(c, e, sql,
             {cred.TokenID, cred.AppID, cred.TokenHash, sqliteTime(cred.IssuedAt), sqliteTime(cred.ExpiresAt),
              sqliteOptionalTime(cred.RetiredAt)});
}

// ---- the audited transaction's writer

errs::Status sqliteTxWriter::DeleteConnectedApp(const ctx::Context& c, std::string_view app_id) {
  return deleteSQLiteConnectedApp(c, execer_, app_id);
}
errs::Status sqliteTxWriter::PutAppCredential(const ctx::Context& c, const domain::AppCredential& credential) {
  return putSQLiteAppCredential(c, execer_, credential);
}
errs::Status sqliteTxWriter::PutConnectedApp(const ctx::Context& c, const domain::ConnectedApp& app) {
  return putSQLiteConnectedApp(c, execer_, app);
}

// ---- the store

errs::Status SQLiteStore::DeleteConnectedApp(const ctx::Context& c, std::string_view app_id) {
  TRY_DB(db);
  return deleteSQLiteConnectedApp(c, db, app_id);
}

errs::Status SQLiteStore::PutAppCredential(const ctx::Context& c, const domain::AppCredential& credential) {
  TRY_DB(db);
  return putSQLiteAppCredential(c, db, credential);
}

errs::Status SQLiteStore::PutConnectedApp(const ctx::Context& c, const domain::ConnectedApp& app) {
  TRY_DB(db);
  return putSQLiteConnectedApp(c, db, app);
}

errs::Status SQLiteStore::CreateAppPairing(const ctx::Context& c, const domain::ConnectedApp& app,
                                           int64_t max_pending) {
  TRY_DB(db);
  auto tx = db.begin(c);
  if (!tx) return errs::fail(errs::wrap(tx.error(), "begin app pairing transaction"));
  // The first statement writes, so the transaction holds the write lock and
  // concurrent requests are counted one after the other.
  std::string created = sqliteTime(app.CreatedAt);
  std::string stale = sqliteTime(app.CreatedAt - std::chrono::hours(24));
  TRY_STATUS(run(c, *tx, "DELETE FROM connected_apps WHERE status = 'pending' AND pairing_expires_at < ?", {stale}));
  int64_t pending = 0;
  auto counted =
      tx->query_row(c, "SELECT COUNT(*) FROM connected_apps WHERE status = 'pending' AND pairing_expires_at > ?",
                    {created}, [&](sqlite::Row& row) { return row.scan(pending); });
  if (!counted) return errs::fail(counted.error());
  if (pending >= max_pending) {
    (void)tx->rollback();
    return errs::fail(ErrAppPairingLimit);
  }
  TRY_STATUS(putSQLiteConnectedApp(c, *tx, app));
  return tx->commit(c);
}

errs::Result<std::optional<domain::AppCredential>> SQLiteStore::FindAppCredentialByHash(const ctx::Context& c,
                                                                                        std::string_view token_hash) {
  TRY_DB(db);
  static const std::string sql = appCredentialSelect() + " WHERE token_hash = ?";
  return find_one<domain::AppCredential>(c, db, sql, {token_hash}, scanAppCredential);
}

errs::Result<std::optional<domain::ConnectedApp>> SQLiteStore::FindConnectedApp(const ctx::Context& c,
                                                                                std::string_view app_id) {
  TRY_DB(db);
  static const std::string sql = connectedAppSelect() + " WHERE id = ?";
  return find_one<domain::ConnectedApp>(c, db, sql, {app_id}, scanConnectedApp);
}

errs::Result<std::vector<domain::AppCredential>> SQLiteStore::ListAppCredentials(const ctx::Context& c,
                                                                                 std::string_view app_id) {
  TRY_DB(db);
  static const std::string sql = appCredentialSelect() + " WHERE app_id = ? ORDER BY issued_at DESC, token_id";
  return list_all<domain::AppCredential>(c, db, sql, {app_id}, scanAppCredential);
}

errs::Result<std::vector<domain::ConnectedApp>> SQLiteStore::ListConnectedApps(const ctx::Context& c) {
  TRY_DB(db);
  static const std::string sql = connectedAppSelect() + " ORDER BY created_at, id";
  return list_all<domain::ConnectedApp>(c, db, sql, scanConnectedApp);
}

errs::Status SQLiteStore::TouchConnectedApp(const ctx::Context& c, std::string_view app_id, timex::Time seen_at,
                                            std::string_view version,
                                            const std::optional<domain::ConnectedAppReportedHealth>& health) {
  sqlite::Value health_json;
  if (health) {
    TRY_COLUMN(encoded, encodeJSON(*health));
    health_json = std::move(*encoded);
  }
  TRY_DB(db);
  // An empty version and an absent health record (NULL) keep the stored ones.
  return run(c, db,
             "UPDATE connected_apps SET last_seen_at = ?, version = COALESCE(NULLIF(?, ''), version), "
             "reported_health_json = COALESCE(?, reported_health_json) WHERE id = ?",
             {sqliteTime(seen_at), version, std::move(health_json), app_id});
}

errs::Status SQLiteStore::WithConnectedAppAuditEvent(const ctx::Context& c, const domain::AuditEvent& event,
                                                     ConnectedAppWriteFunc write) {
  if (!write) return errs::fail("connected app audit transaction write function is required");
  return WithAuditEvent(c, event, [&](const ctx::Context& wc, Writer& w) -> errs::Status {
    return write(wc, dynamic_cast<ConnectedAppWriter&>(w));
  });
}

}  // namespace halyx::store
