// Record deletes by key. A key that matches nothing is no error, and the
// change counter of the table still moves.
#include "internal/store/records.h"

namespace halyx::store {

namespace {
constexpr int kNoCounter = 0;
constexpr int kCatalogCounter = 1;
constexpr int kTokenCounter = 2;
}  // namespace

errs::Status SQLiteStore::delete_by_key(const ctx::Context& c, std::string_view sql, std::string_view key,
                                        int counter) {
  auto dbr = database();
  if (!dbr) return errs::fail(dbr.error());
  auto r = (*dbr)->exec(c, sql, {key});
  if (!r) return errs::fail(r.error());
  if (counter == kCatalogCounter) bump_catalog_version();
  if (counter == kTokenCounter) bump_token_version();
  return {};
}

errs::Status SQLiteStore::DeleteProvider(const ctx::Context& c, std::string_view id) {
  return delete_by_key(c, "DELETE FROM providers WHERE id = ?", id, kCatalogCounter);
}

errs::Status SQLiteStore::DeleteModel(const ctx::Context& c, std::string_view id) {
  return delete_by_key(c, "DELETE FROM models WHERE id = ?", id, kCatalogCounter);
}

errs::Status SQLiteStore::DeleteModelPlacementProfile(const ctx::Context& c, std::string_view model_id) {
  return delete_by_key(c, "DELETE FROM model_placement_profiles WHERE model_id = ?", model_id, kNoCounter);
}

errs::Status SQLiteStore::DeleteModelPlacementState(const ctx::Context& c, std::string_view model_id) {
  return delete_by_key(c, "DELETE FROM model_placement_states WHERE model_id = ?", model_id, kNoCounter);
}

errs::Status SQLiteStore::DeletePresetBySlug(const ctx::Context& c, std::string_view slug) {
  return delete_by_key(c, "DELETE FROM presets WHERE slug = ?", slug, kCatalogCounter);
}

errs::Status SQLiteStore::DeleteInferencePoolBySlug(const ctx::Context& c, std::string_view slug) {
  return delete_by_key(c, "DELETE FROM inference_pools WHERE slug = ?", slug, kCatalogCounter);
}

errs::Status SQLiteStore::DeleteToken(const ctx::Context& c, std::string_view id) {
  return delete_by_key(c, "DELETE FROM halyx_tokens WHERE id = ?", id, kTokenCounter);
}

errs::Status SQLiteStore::DeleteResponseRoute(const ctx::Context& c, std::string_view id) {
  return delete_by_key(c, "DELETE FROM response_routes WHERE id = ?", id, kNoCounter);
}

// The pack and the privacy locks of its slug go together: one transaction, so
// a failure cannot leave a deleted pack with its locks behind.
errs::Status SQLiteStore::DeleteRoutePackBySlug(const ctx::Context& c, std::string_view slug) {
  auto dbr = database();
  if (!dbr) return errs::fail(dbr.error());
  auto tx = (*dbr)->begin(c);
  if (!tx) return errs::fail(tx.error());
  if (auto st = deleteSQLiteRoutePackBySlug(c, *tx, slug); !st) return st;
  if (auto st = tx->commit(c); !st) return st;
  bump_catalog_version();
  return {};
}

}  // namespace halyx::store
