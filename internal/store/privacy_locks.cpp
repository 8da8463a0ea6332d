// Smart Route privacy locks: conversations pinned to a private lane, kept by
// digest so that they survive a restart, and the one secret that keys those
// digests. The store keeps what the router gives it, refuses malformed locks
// and drops expired ones when it lists.

#include "internal/entropy/entropy.h"
#include "internal/store/records.h"

namespace halyx::store {

namespace {

constexpr size_t kPrivacyLockSecretBytes = 32;
constexpr size_t kMaxPrivacyLockDigestBytes = 128;
constexpr size_t kMaxPrivacyLockNameBytes = 256;

bool validSmartRoutePrivacyLock(const SmartRoutePrivacyLock& lock) {
  return !lock.KeyDigest.empty() && lock.KeyDigest.size() <= kMaxPrivacyLockDigestBytes &&
         lock.OwnerDigest.size() <= kMaxPrivacyLockDigestBytes && lock.PackSlug.size() <= kMaxPrivacyLockNameBytes &&
         lock.RouteID.size() <= kMaxPrivacyLockNameBytes && !lock.ExpiresAt.is_zero();
}

errs::Result<SmartRoutePrivacyLock> scanSmartRoutePrivacyLock(sqlite::Row& row) {
  SmartRoutePrivacyLock lock;
  int64_t expires_ms = 0;
  TRY_SCAN(lock.KeyDigest, lock.PackSlug, lock.OwnerDigest, lock.RouteID, expires_ms);
  lock.ExpiresAt = timex::Time::from_unix_milli(expires_ms);
  return lock;
}

errs::Result<sqlite::Blob> newSmartRoutePrivacyLockSecret() {
  sqlite::Blob secret(kPrivacyLockSecretBytes);
  if (!entropy::read(secret.data(), secret.size())) return errs::fail("random source failed");
  return secret;
}

}  // namespace

errs::Result<std::string> SQLiteStore::SmartRoutePrivacyLockSecret(const ctx::Context& c) {
  auto fresh = newSmartRoutePrivacyLockSecret();
  if (!fresh) return errs::fail(errs::wrap(fresh.error(), "create smart route privacy lock secret"));
  TRY_DB(db);
  // The first secret ever stored stays: later draws are dropped.
  auto inserted =
      run(c, db, "INSERT OR IGNORE INTO smart_route_privacy_lock_secret (id, secret) VALUES (1, ?)", {*fresh});
  if (!inserted) return errs::fail(errs::wrap(inserted.error(), "create smart route privacy lock secret"));
  std::string secret;
  auto found = db.query_row(c, "SELECT secret FROM smart_route_privacy_lock_secret WHERE id = 1", {},
                            [&](sqlite::Row& row) -> errs::Status {
                              sqlite::Blob stored;
                              if (auto st = row.scan(stored); !st) return st;
                              secret.assign(stored.begin(), stored.end());
                              return {};
                            });
  if (!found) return errs::fail(errs::wrap(found.error(), "read smart route privacy lock secret"));
  if (!*found) return errs::fail(errs::wrap(errs::New("no row"), "read smart route privacy lock secret"));
  return secret;
}

errs::Result<std::vector<SmartRoutePrivacyLock>> SQLiteStore::ListSmartRoutePrivacyLocks(const ctx::Context& c,
                                                                                         timex::Time now) {
  TRY_DB(db);
  const int64_t now_ms = now.unix_milli();
  if (auto pruned = run(c, db, "DELETE FROM smart_route_privacy_locks WHERE expires_at_ms <= ?", {now_ms}); !pruned)
    return errs::fail(errs::wrap(pruned.error(), "prune smart route privacy locks"));
  // Rows that do not read fail as they are; the statement with its step.
  return list_all_steps<SmartRoutePrivacyLock>(c, db,
                                               "SELECT key_digest, pack_slug, owner_digest, route_id, expires_at_ms "
                                               "FROM smart_route_privacy_locks WHERE expires_at_ms > ?",
                                               sqlite::Args{now_ms}, scanSmartRoutePrivacyLock, "",
                                               "list smart route privacy locks");
}

errs::Status SQLiteStore::PutSmartRoutePrivacyLock(const ctx::Context& c, const SmartRoutePrivacyLock& lock) {
  if (!validSmartRoutePrivacyLock(lock)) return errs::fail(errInvalidSmartRoutePrivacyLock);
  TRY_DB(db);
  // The pack slug and owner of an existing key keep their first values.
  return run(c, db,
             "INSERT INTO smart_route_privacy_locks (key_digest, pack_slug, owner_digest, route_id, expires_at_ms) "
             "VALUES (?, ?, ?, ?, ?) ON CONFLICT(key_digest) DO UPDATE SET route_id = excluded.route_id, "
             "expires_at_ms = excluded.expires_at_ms",
             {lock.KeyDigest, lock.PackSlug, lock.OwnerDigest, lock.RouteID, lock.ExpiresAt.unix_milli()});
}

errs::Status SQLiteStore::DeleteSmartRoutePrivacyLock(const ctx::Context& c, std::string_view key_digest) {
  TRY_DB(db);
  return run(c, db, "DELETE FROM smart_route_privacy_locks WHERE key_digest = ?", {key_digest});
}

errs::Status SQLiteStore::DeleteSmartRoutePrivacyLocksForPack(const ctx::Context& c, std::string_view pack_slug) {
  TRY_DB(db);
  return run(c, db, "DELETE FROM smart_route_privacy_locks WHERE pack_slug = ?", {pack_slug});
}

}  // namespace halyx::store
