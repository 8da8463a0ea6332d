// The import plan kept beside each imported route pack: a JSON document the
// store never looks into, deleted with its route pack.
#include "internal/store/feature_writes.h"
#include "internal/store/tx_writer.h"

namespace halyx::store {

errs::Status putSQLiteRouteImportPlan(const ctx::Context& c, sqlite::Execer& e, std::string_view slug,
                                      std::string_view plan) {
  return run(c, e,
             "INSERT INTO route_import_plans (route_slug, plan_json) VALUES (?, ?) "
             "ON CONFLICT(route_slug) DO UPDATE SET plan_json = excluded.plan_json",
             {slug, plan});
}

namespace {
constexpr std::string_view kDeleteRouteImportPlanSQL = "DELETE FROM route_import_plans WHERE route_slug = ?";
}  // namespace

errs::Status sqliteTxWriter::PutRouteImportPlan(const ctx::Context& c, std::string_view slug, std::string_view plan) {
  return putSQLiteRouteImportPlan(c, execer_, slug, plan);
}
errs::Status sqliteTxWriter::DeleteRouteImportPlan(const ctx::Context& c, std::string_view slug) {
  return run(c, execer_, kDeleteRouteImportPlanSQL, {slug});
}

errs::Status SQLiteStore::PutRouteImportPlan(const ctx::Context& c, std::string_view slug, std::string_view plan) {
  TRY_DB(db);
  return putSQLiteRouteImportPlan(c, db, slug, plan);
}

errs::Status SQLiteStore::DeleteRouteImportPlan(const ctx::Context& c, std::string_view slug) {
  TRY_DB(db);
  return run(c, db, kDeleteRouteImportPlanSQL, {slug});
}

errs::Result<std::optional<std::string>> SQLiteStore::FindRouteImportPlan(const ctx::Context& c,
                                                                          std::string_view slug) {
  TRY_DB(db);
  std::optional<std::string> plan;
  auto found = db.query_row(c, "SELECT plan_json FROM route_import_plans WHERE route_slug = ?", {slug},
                            [&](sqlite::Row& row) -> errs::Status {
                              std::string text;
                              if (auto st = row.scan(text); !st) return st;
                              plan = std::move(text);
                              return {};
                            });
  if (!found) return errs::fail(found.error());
  return plan;
}

}  // namespace halyx::store
