#include "internal/gateway/sqlite_router_store.h"

#include <openssl/rand.h>

#include <cstdint>

namespace halyx::gateway {

namespace sqlite_router_store {

constexpr size_t privacyLockSecretBytes = 32;
constexpr size_t maxPrivacyLockDigestBytes = 128;
constexpr size_t maxPrivacyLockNameBytes = 256;

errs::Status done(const errs::Result<store::sqlite::ExecResult>& r) {
  if (!r) return errs::fail(r.error());
  return {};
}

}  // namespace sqlite_router_store

SQLiteRouterStore::SQLiteRouterStore(std::shared_ptr<store::SQLiteStore> store) : s_(std::move(store)) {}

std::shared_ptr<SQLiteRouterStore> NewSQLiteRouterStore(std::shared_ptr<store::SQLiteStore> store) {
  return std::make_shared<SQLiteRouterStore>(std::move(store));
}

using C = const ctx::Context&;
using SV = std::string_view;

SQLiteRouterStore::Found<domain::Job> SQLiteRouterStore::FindJob(C c, SV id) { return s_->FindJob(c, id); }
SQLiteRouterStore::Found<domain::Model> SQLiteRouterStore::FindModel(C c, SV id) { return s_->FindModel(c, id); }
SQLiteRouterStore::Found<domain::Preset> SQLiteRouterStore::FindPresetBySlug(C c, SV slug) {
  return s_->FindPresetBySlug(c, slug);
}
SQLiteRouterStore::Found<domain::Provider> SQLiteRouterStore::FindProvider(C c, SV id) {
  return s_->FindProvider(c, id);
}
SQLiteRouterStore::Found<domain::ResponseRoute> SQLiteRouterStore::FindResponseRoute(C c, SV id) {
  return s_->FindResponseRoute(c, id);
}
SQLiteRouterStore::Found<domain::RoutePack> SQLiteRouterStore::FindRoutePackBySlug(C c, SV slug) {
  return s_->FindRoutePackBySlug(c, slug);
}
SQLiteRouterStore::Found<domain::Service> SQLiteRouterStore::FindService(C c, SV id) {
  return s_->FindService(c, id);
}
SQLiteRouterStore::Found<domain::Token> SQLiteRouterStore::FindTokenByHash(C c, SV hash) {
  return s_->FindTokenByHash(c, hash);
}
SQLiteRouterStore::Found<domain::Token> SQLiteRouterStore::FindTokenByID(C c, SV id) {
  return s_->FindTokenByID(c, id);
}
errs::Result<std::vector<domain::Job>> SQLiteRouterStore::ListJobs(C c) { return s_->ListJobs(c); }
errs::Result<std::vector<domain::Model>> SQLiteRouterStore::ListModels(C c) { return s_->ListModels(c); }
errs::Result<std::vector<domain::Preset>> SQLiteRouterStore::ListPresets(C c) { return s_->ListPresets(c); }
errs::Result<std::vector<domain::Provider>> SQLiteRouterStore::ListProviders(C c) { return s_->ListProviders(c); }
errs::Result<std::vector<domain::RoutePack>> SQLiteRouterStore::ListRoutePacks(C c) { return s_->ListRoutePacks(c); }
errs::Result<std::vector<domain::Service>> SQLiteRouterStore::ListServices(C c) { return s_->ListServices(c); }
errs::Result<std::vector<domain::Token>> SQLiteRouterStore::ListTokens(C c) { return s_->ListTokens(c); }

uint64_t SQLiteRouterStore::CatalogVersion() const { return s_->CatalogVersion(); }
SQLiteRouterStore::Found<domain::InferencePool> SQLiteRouterStore::FindInferencePoolBySlug(C c, SV slug) {
  return s_->FindInferencePoolBySlug(c, slug);
}
errs::Result<std::vector<domain::InferencePool>> SQLiteRouterStore::ListInferencePools(C c) {
  return s_->ListInferencePools(c);
}
SQLiteRouterStore::Found<domain::SettingsOverride> SQLiteRouterStore::GetSettingsOverride(C c) {
  return s_->GetSettingsOverride(c);
}

errs::Status SQLiteRouterStore::DeleteSmartRoutePrivacyLock(C c, SV key_digest) {
  return sqlite_router_store::done(
      s_->db().exec(c, "DELETE FROM smart_route_privacy_locks WHERE key_digest = ?", {key_digest}));
}

errs::Status SQLiteRouterStore::DeleteSmartRoutePrivacyLocksForPack(C c, SV pack_slug) {
  return sqlite_router_store::done(
      s_->db().exec(c, "DELETE FROM smart_route_privacy_locks WHERE pack_slug = ?", {pack_slug}));
}

errs::Result<std::vector<SmartRoutePrivacyLock>> SQLiteRouterStore::ListSmartRoutePrivacyLocks(C c,
                                                                                             timex::Time now) {
  const int64_t now_ms = now.unix_milli();
  auto pruned = s_->db().exec(c, "DELETE FROM smart_route_privacy_locks WHERE expires_at_ms <= ?", {now_ms});
  if (!pruned) return errs::fail(errs::wrap(pruned.error(), "prune smart route privacy locks"));
  std::vector<SmartRoutePrivacyLock> out;
  auto listed = s_->db().query(
      c,
      "SELECT key_digest, pack_slug, owner_digest, route_id, expires_at_ms FROM smart_route_privacy_locks "
      "WHERE expires_at_ms > ? ORDER BY key_digest",
      {now_ms}, [&](store::sqlite::Row& row) -> errs::Status {
        SmartRoutePrivacyLock lock;
        int64_t expires_ms = 0;
        auto scanned = row.scan(lock.KeyDigest, lock.PackSlug, lock.OwnerDigest, lock.RouteID, expires_ms);
        if (!scanned) return scanned;
        lock.ExpiresAt = timex::Time::from_unix_milli(expires_ms);
        out.push_back(std::move(lock));
        return {};
      });
  if (!listed) return errs::fail(errs::wrap(listed.error(), "list smart route privacy locks"));
  return out;
}

errs::Status SQLiteRouterStore::PutSmartRoutePrivacyLock(C c, const SmartRoutePrivacyLock& lock) {
  if (lock.KeyDigest.empty() || lock.KeyDigest.size() > sqlite_router_store::maxPrivacyLockDigestBytes ||
      lock.OwnerDigest.size() > sqlite_router_store::maxPrivacyLockDigestBytes ||
      lock.PackSlug.size() > sqlite_router_store::maxPrivacyLockNameBytes ||
      lock.RouteID.size() > sqlite_router_store::maxPrivacyLockNameBytes || lock.ExpiresAt.is_zero()) {
    return errs::fail("smart route privacy lock is invalid");
  }
  return sqlite_router_store::done(s_->db().exec(
      c,
      "INSERT INTO smart_route_privacy_locks (key_digest, pack_slug, owner_digest, route_id, expires_at_ms) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT(key_digest) DO UPDATE SET route_id = excluded.route_id, "
      "expires_at_ms = excluded.expires_at_ms",
      {lock.KeyDigest, lock.PackSlug, lock.OwnerDigest, lock.RouteID, lock.ExpiresAt.unix_milli()}));
}

errs::Result<std::string> SQLiteRouterStore::SmartRoutePrivacyLockSecret(C c) {
  store::sqlite::Blob fresh(sqlite_router_store::privacyLockSecretBytes);
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
    return errs::fail(errs::wrap(errs::New("random source failed"), "create smart route privacy lock secret"));
  }
  // The first secret ever stored stays: later draws are ignored.
  auto inserted =
      s_->db().exec(c, "INSERT OR IGNORE INTO smart_route_privacy_lock_secret (id, secret) VALUES (1, ?)", {fresh});
  if (!inserted) return errs::fail(errs::wrap(inserted.error(), "create smart route privacy lock secret"));
  std::string secret;
  auto found = s_->db().query_row(c, "SELECT secret FROM smart_route_privacy_lock_secret WHERE id = 1", {},
                                  [&](store::sqlite::Row& row) -> errs::Status {
                                    store::sqlite::Blob stored;
                                    auto scanned = row.scan(stored);
                                    secret.assign(stored.begin(), stored.end());
                                    return scanned;
                                  });
  if (!found) return errs::fail(errs::wrap(found.error(), "read smart route privacy lock secret"));
  if (!*found) return errs::fail(errs::wrap(errs::New("no row"), "read smart route privacy lock secret"));
  return secret;
}

}  // namespace halyx::gateway
