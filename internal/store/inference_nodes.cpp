// Managed inference nodes: one row per paired machine, tied to the provider
// row that serves it (deleting the provider deletes the node).
#include "internal/store/records.h"

namespace halyx::store {

namespace {

constexpr std::string_view kInferenceNodeSelect =
    "SELECT id, installation_id, name, scope, provider_id, enabled, keep_ready, paired_at, created_at, updated_at "
    "FROM inference_nodes";

errs::Result<domain::InferenceNode> scanInferenceNode(sqlite::Row& row) {
  domain::InferenceNode n;
  std::string paired, created, updated;
  TRY_SCAN(n.ID, n.InstallationID, n.Name, n.Scope, n.ProviderID, n.Enabled, n.KeepReady, paired, created, updated);
  TRY_STATUS(parse_time_into(paired, n.PairedAt));
  TRY_STATUS(parse_time_into(created, n.CreatedAt));
  TRY_STATUS(parse_time_into(updated, n.UpdatedAt));
  return n;
}

errs::Result<std::optional<domain::InferenceNode>> findSQLiteInferenceNode(const ctx::Context& c, sqlite::Execer& e,
                                                                           std::string_view column,
                                                                           std::string_view value) {
  // column is one of this file's two key columns, never input.
  std::string sql = fmt::format("{} WHERE {} = ?", kInferenceNodeSelect, column);
  return find_one<domain::InferenceNode>(c, e, sql, {value}, scanInferenceNode);
}

}  // namespace

errs::Result<std::optional<domain::InferenceNode>> SQLiteStore::FindInferenceNode(const ctx::Context& c,
                                                                                  std::string_view node_id) {
  TRY_DB(db);
  return findSQLiteInferenceNode(c, db, "id", node_id);
}

errs::Result<std::optional<domain::InferenceNode>> SQLiteStore::FindInferenceNodeByInstallationID(
    const ctx::Context& c, std::string_view installation_id) {
  TRY_DB(db);
  return findSQLiteInferenceNode(c, db, "installation_id", installation_id);
}

errs::Result<std::vector<domain::InferenceNode>> SQLiteStore::ListInferenceNodes(const ctx::Context& c) {
  TRY_DB(db);
  static const std::string sql = std::string(kInferenceNodeSelect) + " ORDER BY name, id";
  return list_all<domain::InferenceNode>(c, db, sql, scanInferenceNode);
}

errs::Status SQLiteStore::PutInferenceNode(const ctx::Context& c, const domain::InferenceNode& n) {
  TRY_DB(db);
  static const std::string sql = upsert_sql("inference_nodes",
                                            {"id", "installation_id", "name", "scope", "provider_id", "enabled",
                                             "keep_ready", "paired_at", "created_at", "updated_at"},
                                            "id", {"created_at"});
  return run(c, db, sql,
             {n.ID, n.InstallationID, n.Name, n.Scope, n.ProviderID, n.Enabled, n.KeepReady, sqliteTime(n.PairedAt),
              sqliteTime(n.CreatedAt), sqliteTime(n.UpdatedAt)});
}

errs::Status SQLiteStore::DeleteInferenceNode(const ctx::Context& c, std::string_view node_id) {
  TRY_DB(db);
  return run(c, db, "DELETE FROM inference_nodes WHERE id = ?", {node_id});
}

}  // namespace halyx::store
