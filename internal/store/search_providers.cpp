// Web-search providers in priority order. A provider's secret is never here:
// the row holds only its credential reference.
#include "internal/store/records.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::store {

namespace {

const Cols kSearchProviderCols = {"id",       "name",           "kind",       "base_url",   "settings_json",  "enabled",
                                  "priority", "credential_ref", "created_at", "updated_at", "last_check_json"};

constexpr std::string_view kSearchProviderSelect =
    "SELECT id, name, kind, base_url, settings_json, enabled, priority, credential_ref, last_check_json, created_at, "
    "updated_at FROM search_providers";

errs::Result<domain::SearchProvider> scanSearchProvider(sqlite::Row& row) {
  domain::SearchProvider p;
  std::string settings, check, created, updated;
  TRY_SCAN(p.ID, p.Name, p.Kind, p.BaseURL, settings, p.Enabled, p.Priority, p.CredentialRef, check, created, updated);
  TRY_STATUS(decodeJSON(settings, p.Settings));
  TRY_STATUS(decodeJSON(check, p.LastCheck));
  p.CredentialConfigured = !p.CredentialRef.empty();
  TRY_STATUS(parse_time_into(created, p.CreatedAt));
  TRY_STATUS(parse_time_into(updated, p.UpdatedAt));
  return p;
}

}  // namespace

errs::Status SQLiteStore::PutSearchProvider(const ctx::Context& c, const domain::SearchProvider& p) {
  if (textfmt::trim_space(p.ID).empty() || textfmt::trim_space(p.Name).empty())
    return errs::fail(errs::errorf("{}: id and name are required", ErrSearchProviderInvalid));
  if (!domain::ValidSearchProviderKind(p.Kind))
    return errs::fail(errs::errorf("{}: unsupported kind", ErrSearchProviderInvalid));
  TRY_COLUMN(settings, encodeJSON(p.Settings));
  TRY_COLUMN(check, encodeOptionalColumn(p.LastCheck, "null"));
  TRY_DB(db);
  static const std::string sql = upsert_sql("search_providers", kSearchProviderCols, "id", {"created_at"});
  return run(c, db, sql,
             {p.ID, p.Name, p.Kind, p.BaseURL, *settings, p.Enabled, p.Priority, p.CredentialRef,
              sqliteTime(p.CreatedAt), sqliteTime(p.UpdatedAt), *check});
}

errs::Status SQLiteStore::DeleteSearchProvider(const ctx::Context& c, std::string_view provider_id) {
  TRY_DB(db);
  return run(c, db, "DELETE FROM search_providers WHERE id = ?", {provider_id});
}

errs::Result<std::optional<domain::SearchProvider>> SQLiteStore::FindSearchProvider(const ctx::Context& c,
                                                                                    std::string_view provider_id) {
  TRY_DB(db);
  static const std::string sql = std::string(kSearchProviderSelect) + " WHERE id = ?";
  return find_one<domain::SearchProvider>(c, db, sql, {provider_id}, scanSearchProvider);
}

errs::Result<std::vector<domain::SearchProvider>> SQLiteStore::ListSearchProviders(const ctx::Context& c) {
  TRY_DB(db);
  static const std::string sql = std::string(kSearchProviderSelect) + " ORDER BY priority, created_at, id";
  return list_all<domain::SearchProvider>(c, db, sql, scanSearchProvider);
}

errs::Status SQLiteStore::OrderSearchProviders(const ctx::Context& c, const std::vector<std::string>& provider_ids,
                                               timex::Time updated_at) {
  TRY_DB(db);
  auto tx = db.begin(c);
  if (!tx) return errs::fail(tx.error());
  std::string updated = sqliteTime(updated_at);
  for (size_t i = 0; i < provider_ids.size(); ++i) {
    TRY_STATUS(run(c, *tx, "UPDATE search_providers SET priority = ?, updated_at = ? WHERE id = ?",
                   {static_cast<int64_t>(10 * (i + 1)), updated, provider_ids[i]}));
  }
  return tx->commit(c);
}

errs::Status SQLiteStore::SetSearchProviderLastCheck(const ctx::Context& c, std::string_view provider_id,
                                                     const domain::SearchProviderCheck& check) {
  TRY_COLUMN(json, encodeJSON(check));
  TRY_DB(db);
  return run(c, db, "UPDATE search_providers SET last_check_json = ? WHERE id = ?", {*json, provider_id});
}

}  // namespace halyx::store
