// A change to the control plane and the audit event that records it are
// stored in one transaction: both or neither.
#include "internal/store/tx_writer.h"

namespace halyx::store {

namespace {

errs::Status exec_key(const ctx::Context& c, sqlite::Execer& e, std::string_view sql, std::string_view key) {
  auto r = e.exec(c, sql, {key});
  if (!r) return errs::fail(r.error());
  return {};
}

}  // namespace

// ---- the transaction writer
//
// Catalogue writes raise their flag before the statement runs, service and
// token writes only after it succeeded.

errs::Status sqliteTxWriter::PutProvider(const ctx::Context& c, const domain::Provider& provider) {
  raise_catalog();
  return putSQLiteProvider(c, execer_, provider);
}
errs::Status sqliteTxWriter::DeleteProvider(const ctx::Context& c, std::string_view id) {
  raise_catalog();
  return exec_key(c, execer_, "DELETE FROM providers WHERE id = ?", id);
}
errs::Status sqliteTxWriter::PutModel(const ctx::Context& c, const domain::Model& model) {
  raise_catalog();
  return putSQLiteModel(c, execer_, model);
}
errs::Status sqliteTxWriter::DeleteModel(const ctx::Context& c, std::string_view id) {
  raise_catalog();
  return exec_key(c, execer_, "DELETE FROM models WHERE id = ?", id);
}
errs::Status sqliteTxWriter::PutPreset(const ctx::Context& c, const domain::Preset& preset) {
  raise_catalog();
  return putSQLitePreset(c, execer_, preset);
}
errs::Status sqliteTxWriter::DeletePresetBySlug(const ctx::Context& c, std::string_view slug) {
  raise_catalog();
  return exec_key(c, execer_, "DELETE FROM presets WHERE slug = ?", slug);
}
errs::Status sqliteTxWriter::PutRoutePack(const ctx::Context& c, const domain::RoutePack& pack) {
  raise_catalog();
  return putSQLiteRoutePack(c, execer_, pack);
}
errs::Status sqliteTxWriter::DeleteRoutePackBySlug(const ctx::Context& c, std::string_view slug) {
  raise_catalog();
  return deleteSQLiteRoutePackBySlug(c, execer_, slug);
}
errs::Status sqliteTxWriter::PutInferencePool(const ctx::Context& c, const domain::InferencePool& pool) {
  raise_catalog();
  return putSQLiteInferencePool(c, execer_, pool, now_);
}
errs::Status sqliteTxWriter::DeleteInferencePoolBySlug(const ctx::Context& c, std::string_view slug) {
  raise_catalog();
  return exec_key(c, execer_, "DELETE FROM inference_pools WHERE slug = ?", slug);
}
errs::Status sqliteTxWriter::PutService(const ctx::Context& c, const domain::Service& service) {
  if (auto st = putSQLiteService(c, execer_, service); !st) return st;
  raise_catalog();
  return {};
}
errs::Status sqliteTxWriter::PutModelPlacementProfile(const ctx::Context& c, const domain::ModelPlacementProfile& p) {
  return putSQLiteModelPlacementProfile(c, execer_, p);
}
errs::Status sqliteTxWriter::PutModelPlacementState(const ctx::Context& c, const domain::ModelPlacementState& s) {
  return putSQLiteModelPlacementState(c, execer_, s);
}
errs::Status sqliteTxWriter::DeleteModelPlacementProfile(const ctx::Context& c, std::string_view model_id) {
  return exec_key(c, execer_, "DELETE FROM model_placement_profiles WHERE model_id = ?", model_id);
}
errs::Status sqliteTxWriter::DeleteModelPlacementState(const ctx::Context& c, std::string_view model_id) {
  return exec_key(c, execer_, "DELETE FROM model_placement_states WHERE model_id = ?", model_id);
}
errs::Status sqliteTxWriter::PutJob(const ctx::Context& c, const domain::Job& job) {
  return putSQLiteJob(c, execer_, job);
}
errs::Result<bool> sqliteTxWriter::PutActiveJob(const ctx::Context& c, const domain::Job& job) {
  return putActiveSQLiteJob(c, execer_, job);
}
errs::Result<int64_t> sqliteTxWriter::DeleteTerminalJob(const ctx::Context& c, std::string_view id) {
  return deleteSQLiteTerminalJob(c, execer_, id);
}
errs::Result<int64_t> sqliteTxWriter::DeleteTerminalJobs(const ctx::Context& c) {
  return deleteSQLiteTerminalJobs(c, execer_);
}
errs::Status sqliteTxWriter::PutToken(const ctx::Context& c, const domain::Token& token) {
  if (auto st = putSQLiteToken(c, execer_, token); !st) return st;
  raise_token();
  return {};
}
errs::Status sqliteTxWriter::TouchTokenLastUsedAt(const ctx::Context& c, std::string_view id, timex::Time t) {
  if (auto st = touchSQLiteTokenLastUsedAt(c, execer_, id, t); !st) return st;
  raise_token();
  return {};
}
errs::Result<bool> sqliteTxWriter::UpdateTokenSettings(const ctx::Context& c, const domain::Token& token) {
  auto updated = updateSQLiteTokenSettings(c, execer_, token);
  if (updated) raise_token();
  return updated;
}
errs::Result<bool> sqliteTxWriter::ReplaceTokenSecret(const ctx::Context& c, std::string_view id,
                                                      std::string_view prefix, std::string_view hash) {
  auto replaced = replaceSQLiteTokenSecret(c, execer_, id, prefix, hash);
  if (replaced) raise_token();
  return replaced;
}
errs::Status sqliteTxWriter::DeleteToken(const ctx::Context& c, std::string_view id) {
  if (auto st = exec_key(c, execer_, "DELETE FROM halyx_tokens WHERE id = ?", id); !st) return st;
  raise_token();
  return {};
}
errs::Status sqliteTxWriter::PutSettingsOverride(const ctx::Context& c, const domain::SettingsOverride& settings) {
  return putSQLiteSettingsOverride(c, execer_, settings, now_);
}
errs::Status sqliteTxWriter::PutResponseRoute(const ctx::Context& c, const domain::ResponseRoute& route) {
  return putSQLiteResponseRoute(c, execer_, route, now_);
}
errs::Status sqliteTxWriter::DeleteResponseRoute(const ctx::Context& c, std::string_view id) {
  return exec_key(c, execer_, "DELETE FROM response_routes WHERE id = ?", id);
}

// ---- the audited transactions

errs::Status SQLiteStore::WithAuditEvent(const ctx::Context& c, const domain::AuditEvent& event, WriteFunc write) {
  if (!write) return errs::fail("audit transaction write function is required");
  if (auto st = validateAuditEventForWrite(event); !st) return st;
  auto dbr = database();
  if (!dbr) return errs::fail(dbr.error());
  auto tx = (*dbr)->begin(c);
  if (!tx) return errs::fail(errs::wrap(tx.error(), "begin sqlite audit transaction"));

  bool catalogChanged = false;
  bool tokenChanged = false;
  sqliteTxWriter writer(*tx, &catalogChanged, &tokenChanged, now());
  if (auto st = write(c, writer); !st) return st;
  if (auto st = putSQLiteAuditEvent(c, *tx, event); !st) return st;
  if (auto st = tx->commit(c); !st) return errs::fail(errs::wrap(st.error(), "commit sqlite audit transaction"));
  if (catalogChanged) bump_catalog_version();
  if (tokenChanged) bump_token_version();
  return {};
}

errs::Status SQLiteStore::WithPlacementAuditEvent(const ctx::Context& c, const domain::AuditEvent& event,
                                                  PlacementWriteFunc write) {
  if (!write) return errs::fail("placement audit transaction write function is required");
  return WithAuditEvent(c, event, [&](const ctx::Context& wc, Writer& w) -> errs::Status {
    return write(wc, dynamic_cast<PlacementWriter&>(w));
  });
}

errs::Status SQLiteStore::WithInferencePoolAuditEvent(const ctx::Context& c, const domain::AuditEvent& event,
                                                      InferencePoolWriteFunc write) {
  if (!write) return errs::fail("inference pool audit transaction write function is required");
  return WithAuditEvent(c, event, [&](const ctx::Context& wc, Writer& w) -> errs::Status {
    return write(wc, dynamic_cast<InferencePoolWriter&>(w));
  });
}

}  // namespace halyx::store
