// The tool gateway's configuration: integrations, the tool versions an
// administrator accepted, tool profiles and per-token sign-ins. Every write is
// validated before any SQL runs; profile writes exist only inside an audited
// transaction.
#include "internal/toolstore/toolstore.h"

#include "internal/store/tx_writer.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::toolstore {

// The store's SQL helpers and time and JSON column forms.
using namespace store;

// Writes over an executor, shared by the operations below and the audited
// transaction's writer.
errs::Status putSQLiteToolIntegration(const ctx::Context& c, sqlite::Execer& e, const domain::ToolIntegration& t);
errs::Status putSQLiteAcceptedTools(const ctx::Context& c, sqlite::Execer& e,
                                    const std::vector<domain::AcceptedTool>& accepted);
errs::Status putSQLiteToolProfile(const ctx::Context& c, sqlite::Execer& e, const domain::ToolProfile& profile);

namespace {

errs::Error tool_invalid(const errs::Error& sentinel, std::string_view detail) {
  return errs::errorf("{}: {}", sentinel, detail);
}

errs::Status validateToolIntegration(const domain::ToolIntegration& t) {
  if (textfmt::is_blank(t.ID) || textfmt::is_blank(t.Name))
    return errs::fail(tool_invalid(ErrToolIntegrationInvalid, "id and name are required"));
  bool remote = t.Transport == domain::ToolTransportStreamableHTTP;
  if (!remote && t.Transport != domain::ToolTransportStdio)
    return errs::fail(tool_invalid(ErrToolIntegrationInvalid, "unsupported transport"));
  std::string_view mode = t.AuthMode.empty() ? domain::ToolAuthModeShared : std::string_view(t.AuthMode);
  if (mode != domain::ToolAuthModeShared && mode != domain::ToolAuthModePerToken)
    return errs::fail(tool_invalid(ErrToolIntegrationInvalid, "unsupported authentication mode"));
  if (mode == domain::ToolAuthModePerToken && !remote)
    return errs::fail(tool_invalid(ErrToolIntegrationInvalid, "per-token sign-in requires a remote integration"));
  if (remote && textfmt::is_blank(t.URL)) return errs::fail(tool_invalid(ErrToolIntegrationInvalid, "url is required"));
  if (!remote && textfmt::is_blank(t.Command))
    return errs::fail(tool_invalid(ErrToolIntegrationInvalid, "command is required"));
  if (t.CreatedAt.is_zero() || t.UpdatedAt.is_zero())
    return errs::fail(tool_invalid(ErrToolIntegrationInvalid, "timestamps are required"));
  return {};
}

errs::Status validateAcceptedTools(const std::vector<domain::AcceptedTool>& accepted) {
  for (const auto& a : accepted) {
    if (textfmt::is_blank(a.IntegrationID) || textfmt::is_blank(a.ToolID) || a.AcceptedAt.is_zero())
      return errs::fail(tool_invalid(ErrAcceptedToolInvalid, "integration, tool, and accepted_at are required"));
    if (a.ToolID != "*" && textfmt::is_blank(a.Fingerprint))
      return errs::fail(tool_invalid(ErrAcceptedToolInvalid, "fingerprint is required"));
  }
  return {};
}

errs::Status validateToolProfile(const domain::ToolProfile& p) {
  if (textfmt::is_blank(p.ID) || textfmt::is_blank(p.Name))
    return errs::fail(tool_invalid(ErrToolProfileInvalid, "id and name are required"));
  if (p.CreatedAt.is_zero() || p.UpdatedAt.is_zero())
    return errs::fail(tool_invalid(ErrToolProfileInvalid, "timestamps are required"));
  return {};
}

errs::Status validateToolTokenSignIn(const domain::ToolTokenSignIn& s) {
  if (textfmt::is_blank(s.IntegrationID) || textfmt::is_blank(s.TokenID) || textfmt::is_blank(s.CredentialRef))
    return errs::fail(
        tool_invalid(ErrToolTokenSignInInvalid, "integration, token, and credential reference are required"));
  if (s.CreatedAt.is_zero() || s.UpdatedAt.is_zero())
    return errs::fail(tool_invalid(ErrToolTokenSignInInvalid, "timestamps are required"));
  return {};
}

const Cols kToolIntegrationCols = {"id",
                                   "name",
                                   "transport",
                                   "url",
                                   "command",
                                   "args_json",
                                   "header_names_json",
                                   "environment_names_json",
                                   "credential_ref",
                                   "enabled",
                                   "created_at",
                                   "updated_at",
                                   "auth_mode",
                                   "data_protection",
                                   "record_inputs"};

constexpr std::string_view kToolIntegrationSelect =
    "SELECT id, name, transport, url, command, args_json, header_names_json, environment_names_json, credential_ref, "
    "enabled, created_at, updated_at, auth_mode, data_protection, record_inputs FROM tool_integrations";
constexpr std::string_view kAcceptedToolSelect =
    "SELECT integration_id, tool_id, fingerprint, accepted_at FROM tool_accepted_versions";
constexpr std::string_view kToolProfileSelect =
    "SELECT id, name, tool_access_json, created_at, updated_at FROM tool_profiles";
constexpr std::string_view kToolSignInSelect =
    "SELECT integration_id, token_id, credential_ref, created_at, updated_at FROM tool_token_sign_ins";

errs::Result<domain::ToolIntegration> scanToolIntegration(sqlite::Row& row) {
  domain::ToolIntegration t;
  std::string args, headers, env, created, updated;
  TRY_SCAN(t.ID, t.Name, t.Transport, t.URL, t.Command, args, headers, env, t.CredentialRef, t.Enabled, created,
           updated, t.AuthMode, t.DataProtection, t.RecordInputs);
  TRY_STATUS(decodeJSON(args, t.Args));
  TRY_STATUS(decodeJSON(headers, t.HeaderNames));
  TRY_STATUS(decodeJSON(env, t.EnvironmentNames));
  TRY_STATUS(parse_time_into(created, t.CreatedAt));
  TRY_STATUS(parse_time_into(updated, t.UpdatedAt));
  return t;
}

errs::Result<domain::AcceptedTool> scanAcceptedTool(sqlite::Row& row) {
  domain::AcceptedTool a;
  std::string accepted;
  TRY_SCAN(a.IntegrationID, a.ToolID, a.Fingerprint, accepted);
  TRY_STATUS(parse_time_into(accepted, a.AcceptedAt));
  return a;
}

errs::Result<domain::ToolProfile> scanToolProfile(sqlite::Row& row) {
  domain::ToolProfile p;
  std::string access, created, updated;
  TRY_SCAN(p.ID, p.Name, access, created, updated);
  TRY_STATUS(decodeJSON(access, p.ToolAccess));
  TRY_STATUS(parse_time_into(created, p.CreatedAt));
  TRY_STATUS(parse_time_into(updated, p.UpdatedAt));
  return p;
}

errs::Result<domain::ToolTokenSignIn> scanToolTokenSignIn(sqlite::Row& row) {
  domain::ToolTokenSignIn s;
  std::string created, updated;
  TRY_SCAN(s.IntegrationID, s.TokenID, s.CredentialRef, created, updated);
  TRY_STATUS(parse_time_into(created, s.CreatedAt));
  TRY_STATUS(parse_time_into(updated, s.UpdatedAt));
  return s;
}

// The writer handed to an audited tool-integration transaction; it lives only
// for the callback.
class sqliteToolIntegrationWriter final : public ToolIntegrationWriter {
 public:
  explicit sqliteToolIntegrationWriter(sqlite::Execer& e) : e_(e) {}
  errs::Status PutToolIntegration(const ctx::Context& c, const domain::ToolIntegration& t) override {
    return putSQLiteToolIntegration(c, e_, t);
  }
  errs::Status DeleteToolIntegration(const ctx::Context& c, std::string_view id) override {
    return run(c, e_, "DELETE FROM tool_integrations WHERE id = ?", {id});
  }
  errs::Status PutAcceptedTools(const ctx::Context& c, const std::vector<domain::AcceptedTool>& accepted) override {
    return putSQLiteAcceptedTools(c, e_, accepted);
  }
  errs::Status PutToolProfile(const ctx::Context& c, const domain::ToolProfile& profile) override {
    return putSQLiteToolProfile(c, e_, profile);
  }
  errs::Status DeleteToolProfile(const ctx::Context& c, std::string_view id) override {
    return run(c, e_, "DELETE FROM tool_profiles WHERE id = ?", {id});
  }

 private:
  sqlite::Execer& e_;
};

}  // namespace

// ---- writes over an executor

errs::Status putSQLiteToolIntegration(const ctx::Context& c, sqlite::Execer& e, const domain::ToolIntegration& t) {
  TRY_STATUS(validateToolIntegration(t));
  TRY_COLUMN(args, encodeJSON(t.Args));
  TRY_COLUMN(headers, encodeJSON(t.HeaderNames));
  TRY_COLUMN(env, encodeJSON(t.EnvironmentNames));
  static const std::string sql = upsert_sql("tool_integrations", kToolIntegrationCols, "id", {"created_at"});
  return run(
      c, e, sql,
      {t.ID, t.Name, t.Transport, t.URL, t.Command, *args, *headers, *env, t.CredentialRef, t.Enabled,
       sqliteTime(t.CreatedAt), sqliteTime(t.UpdatedAt),
       t.AuthMode.empty() ? std::string(domain::ToolAuthModeShared) : t.AuthMode, t.DataProtection, t.RecordInputs});
}

errs::Status putSQLiteAcceptedTools(const ctx::Context& c, sqlite::Execer& e,
                                    const std::vector<domain::AcceptedTool>& accepted) {
  TRY_STATUS(validateAcceptedTools(accepted));
  static const std::string upsert =
      upsert_only_sql("tool_accepted_versions", {"integration_id", "tool_id", "fingerprint", "accepted_at"},
                      "integration_id, tool_id, fingerprint", {"accepted_at"});
  // Of one integration's tool, only the newest fingerprints stay.
  static const std::string trim = fmt::format(
      "DELETE FROM tool_accepted_versions WHERE integration_id = ? AND tool_id = ? AND fingerprint NOT IN ("
      "SELECT fingerprint FROM tool_accepted_versions WHERE integration_id = ? AND tool_id = ? "
      "ORDER BY accepted_at DESC, fingerprint DESC LIMIT {})",
      domain::MaxAcceptedToolVersions);
  for (const auto& a : accepted) {
    TRY_STATUS(run(c, e, upsert, {a.IntegrationID, a.ToolID, a.Fingerprint, sqliteTime(a.AcceptedAt)}));
    TRY_STATUS(run(c, e, trim, {a.IntegrationID, a.ToolID, a.IntegrationID, a.ToolID}));
  }
  return {};
}

errs::Status putSQLiteToolProfile(const ctx::Context& c, sqlite::Execer& e, const domain::ToolProfile& p) {
  TRY_STATUS(validateToolProfile(p));
  TRY_COLUMN(access, encodeJSON(p.ToolAccess));
  static const std::string sql =
      upsert_only_sql("tool_profiles", {"id", "name", "tool_access_json", "created_at", "updated_at"}, "id",
                      {"name", "tool_access_json", "updated_at"});
  return run(c, e, sql, {p.ID, p.Name, *access, sqliteTime(p.CreatedAt), sqliteTime(p.UpdatedAt)});
}

// ---- integrations

errs::Result<std::vector<domain::ToolIntegration>> SQLiteToolStore::ListToolIntegrations(const ctx::Context& c) {
  TRY_DB(db);
  static const std::string sql = std::string(kToolIntegrationSelect) + " ORDER BY name, id";
  return list_all<domain::ToolIntegration>(c, db, sql, scanToolIntegration);
}

errs::Result<std::optional<domain::ToolIntegration>> SQLiteToolStore::FindToolIntegration(const ctx::Context& c,
                                                                                      std::string_view id) {
  TRY_DB(db);
  static const std::string sql = std::string(kToolIntegrationSelect) + " WHERE id = ?";
  return find_one<domain::ToolIntegration>(c, db, sql, {id}, scanToolIntegration);
}

errs::Status SQLiteToolStore::PutToolIntegration(const ctx::Context& c, const domain::ToolIntegration& integration) {
  TRY_DB(db);
  return putSQLiteToolIntegration(c, db, integration);
}

errs::Status SQLiteToolStore::DeleteToolIntegration(const ctx::Context& c, std::string_view id) {
  TRY_DB(db);
  return run(c, db, "DELETE FROM tool_integrations WHERE id = ?", {id});
}

// ---- accepted tool versions

errs::Result<std::vector<domain::AcceptedTool>> SQLiteToolStore::ListAcceptedTools(const ctx::Context& c,
                                                                               std::string_view integration_id) {
  TRY_DB(db);
  if (integration_id.empty()) {
    static const std::string sql = std::string(kAcceptedToolSelect) + " ORDER BY integration_id, tool_id";
    return list_all<domain::AcceptedTool>(c, db, sql, scanAcceptedTool);
  }
  static const std::string sql =
      std::string(kAcceptedToolSelect) + " WHERE integration_id = ? ORDER BY integration_id, tool_id";
  return list_all<domain::AcceptedTool>(c, db, sql, {integration_id}, scanAcceptedTool);
}

errs::Status SQLiteToolStore::PutAcceptedTools(const ctx::Context& c, const std::vector<domain::AcceptedTool>& accepted) {
  TRY_STATUS(validateAcceptedTools(accepted));
  TRY_DB(db);
  auto tx = db.begin(c);
  if (!tx) return errs::fail(tx.error());
  TRY_STATUS(putSQLiteAcceptedTools(c, *tx, accepted));
  return tx->commit(c);
}

// ---- profiles

errs::Result<std::vector<domain::ToolProfile>> SQLiteToolStore::ListToolProfiles(const ctx::Context& c) {
  TRY_DB(db);
  static const std::string sql = std::string(kToolProfileSelect) + " ORDER BY name, id";
  return list_all<domain::ToolProfile>(c, db, sql, scanToolProfile);
}

errs::Result<std::optional<domain::ToolProfile>> SQLiteToolStore::FindToolProfile(const ctx::Context& c,
                                                                              std::string_view id) {
  TRY_DB(db);
  static const std::string sql = std::string(kToolProfileSelect) + " WHERE id = ?";
  return find_one<domain::ToolProfile>(c, db, sql, {id}, scanToolProfile);
}

// ---- token sign-ins

errs::Result<std::vector<domain::ToolTokenSignIn>> SQLiteToolStore::ListToolTokenSignIns(const ctx::Context& c,
                                                                                     std::string_view token_id) {
  TRY_DB(db);
  if (token_id.empty()) {
    static const std::string sql = std::string(kToolSignInSelect) + " ORDER BY integration_id, token_id";
    return list_all<domain::ToolTokenSignIn>(c, db, sql, scanToolTokenSignIn);
  }
  static const std::string sql = std::string(kToolSignInSelect) + " WHERE token_id = ? ORDER BY integration_id";
  return list_all<domain::ToolTokenSignIn>(c, db, sql, {token_id}, scanToolTokenSignIn);
}

errs::Result<std::optional<domain::ToolTokenSignIn>> SQLiteToolStore::FindToolTokenSignIn(const ctx::Context& c,
                                                                                      std::string_view integration_id,
                                                                                      std::string_view token_id) {
  TRY_DB(db);
  static const std::string sql = std::string(kToolSignInSelect) + " WHERE integration_id = ? AND token_id = ?";
  return find_one<domain::ToolTokenSignIn>(c, db, sql, {integration_id, token_id}, scanToolTokenSignIn);
}

errs::Status SQLiteToolStore::PutToolTokenSignIn(const ctx::Context& c, const domain::ToolTokenSignIn& s) {
  TRY_STATUS(validateToolTokenSignIn(s));
  TRY_DB(db);
  static const std::string sql = upsert_only_sql(
      "tool_token_sign_ins", {"integration_id", "token_id", "credential_ref", "created_at", "updated_at"},
      "integration_id, token_id", {"credential_ref", "updated_at"});
  return run(c, db, sql,
             {s.IntegrationID, s.TokenID, s.CredentialRef, sqliteTime(s.CreatedAt), sqliteTime(s.UpdatedAt)});
}

errs::Status SQLiteToolStore::DeleteToolTokenSignIn(const ctx::Context& c, std::string_view integration_id,
                                                std::string_view token_id) {
  TRY_DB(db);
  return run(c, db, "DELETE FROM tool_token_sign_ins WHERE integration_id = ? AND token_id = ?",
             {integration_id, token_id});
}

// ---- the audited transaction

errs::Status SQLiteToolStore::WithToolIntegrationAuditEvent(const ctx::Context& c, const domain::AuditEvent& event,
                                                        ToolIntegrationWriteFunc write) {
  if (!write) return errs::fail("tool integration audit transaction write function is required");
  return store_.WithAuditEvent(c, event, [&](const ctx::Context& wc, Writer& w) -> errs::Status {
    sqliteToolIntegrationWriter writer(dynamic_cast<sqliteTxWriter&>(w).execer());
    return write(wc, writer);
  });
}

}  // namespace halyx::toolstore
