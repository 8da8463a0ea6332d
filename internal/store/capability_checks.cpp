// The latest live capability probe of each model, kept as the checker wrote it.
#include "internal/store/records.h"

namespace halyx::store {

errs::Result<std::optional<domain::ModelCapabilityCheck>> SQLiteStore::ModelCapabilityCheck(const ctx::Context& c,
                                                                                            std::string_view model_id) {
  TRY_DB(db);
  std::optional<domain::ModelCapabilityCheck> out;
  auto found = db.query_row(
      c, "SELECT model_id, revision, checked_at, result_json FROM model_capability_checks WHERE model_id = ?",
      {model_id}, [&](sqlite::Row& row) -> errs::Status {
        domain::ModelCapabilityCheck check;
        std::string checked;
        if (auto st = row.scan(check.ModelID, check.Revision, checked, check.Result); !st) return st;
        // A time that does not read is no reason to probe again: it reads as zero.
        if (auto t = parseSQLiteTime(checked)) check.CheckedAt = *t;
        out = std::move(check);
        return {};
      });
  if (!found) return errs::fail(found.error());
  return out;
}

errs::Status SQLiteStore::PutModelCapabilityCheck(const ctx::Context& c, const domain::ModelCapabilityCheck& check) {
  TRY_DB(db);
  return run(c, db,
             "INSERT INTO model_capability_checks (model_id, revision, checked_at, result_json) VALUES (?, ?, ?, ?) "
             "ON CONFLICT(model_id) DO UPDATE SET revision = excluded.revision, checked_at = excluded.checked_at, "
             "result_json = excluded.result_json",
             {check.ModelID, check.Revision, sqliteTime(check.CheckedAt), check.Result});
}

}  // namespace halyx::store
