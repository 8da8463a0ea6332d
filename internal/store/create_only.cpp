// Create-only writes of presets, pools and route packs: the record is
// inserted only when none holds its keys, and a clash answers created = false
// without an error, so the caller can answer with its own conflict.
#include "internal/store/feature_writes.h"
#include "internal/store/tx_writer.h"

namespace halyx::store {

errs::Result<bool> createSQLitePreset(const ctx::Context& c, sqlite::Execer& e, const domain::Preset& preset) {
  TRY_COLUMN(values, sqlitePresetValues(preset));
  // The name test and the insert are one statement. trim() and lower() of the
  // database touch only spaces and ASCII letters.
  static const std::string sql = fmt::format(
      "INSERT INTO presets ({}) SELECT {} WHERE NOT EXISTS "
      "(SELECT 1 FROM presets WHERE lower(trim(name)) = lower(trim(?))) ON CONFLICT DO NOTHING",
      join_cols(sqlitePresetColumns()), placeholders(sqlitePresetColumns().size()));
  values->emplace_back(preset.Name);
  TRY_COLUMN(inserted, run_count(c, e, sql, std::move(*values)));
  return *inserted == 1;
}

errs::Result<bool> createSQLiteInferencePool(const ctx::Context& c, sqlite::Execer& e,
                                             const domain::InferencePool& pool, timex::Time now) {
  TRY_COLUMN(rows, sqliteInferencePoolValues(pool, now));
  static const std::string sql =
      insert_sql("inference_pools", sqliteInferencePoolColumns()) + " ON CONFLICT DO NOTHING";
  TRY_COLUMN(inserted, run_count(c, e, sql, std::move(rows->pool)));
  if (*inserted == 0) return false;
  TRY_STATUS(insertSQLiteInferencePoolTargets(c, e, std::move(rows->targets)));
  return true;
}

// ---- the audited transaction's writer: the catalogue is marked changed
// only when something was created

namespace {
errs::Result<bool> mark_created(sqliteTxWriter& w, errs::Result<bool> created) {
  if (created && *created) w.raise_catalog();
  return created;
}
}  // namespace

errs::Result<bool> sqliteTxWriter::CreatePreset(const ctx::Context& c, const domain::Preset& preset) {
  return mark_created(*this, createSQLitePreset(c, execer_, preset));
}
errs::Result<bool> sqliteTxWriter::CreateInferencePool(const ctx::Context& c, const domain::InferencePool& pool) {
  return mark_created(*this, createSQLiteInferencePool(c, execer_, pool, now_));
}
errs::Result<bool> sqliteTxWriter::CreateRoutePack(const ctx::Context& c, const domain::RoutePack& pack) {
  return mark_created(*this, createSQLiteRoutePack(c, execer_, pack));
}

// ---- the store: the catalogue version moves after a create

errs::Result<bool> SQLiteStore::CreatePreset(const ctx::Context& c, const domain::Preset& preset) {
  TRY_DB(db);
  TRY_COLUMN(created, createSQLitePreset(c, db, preset));
  if (*created) bump_catalog_version();
  return *created;
}

errs::Result<bool> SQLiteStore::CreateRoutePack(const ctx::Context& c, const domain::RoutePack& pack) {
  TRY_DB(db);
  TRY_COLUMN(created, createSQLiteRoutePack(c, db, pack));
  if (*created) bump_catalog_version();
  return *created;
}

errs::Result<bool> SQLiteStore::CreateInferencePool(const ctx::Context& c, const domain::InferencePool& pool) {
  TRY_DB(db);
  auto tx = db.begin(c);
  if (!tx) return errs::fail(tx.error());
  TRY_COLUMN(created, createSQLiteInferencePool(c, *tx, pool, now()));
  if (!*created) return false;  // the transaction rolls back as it ends
  TRY_STATUS(tx->commit(c));
  bump_catalog_version();
  return true;
}

}  // namespace halyx::store
