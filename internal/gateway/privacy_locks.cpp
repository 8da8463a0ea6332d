#include "internal/gateway/privacy_locks.h"

#include "internal/gateway/digest.h"

namespace halyx::gateway {

PrivacyLocks::PrivacyLocks(std::shared_ptr<SmartRoutePrivacyLockStore> store, std::shared_ptr<timex::Clock> clock,
                           timex::Duration ttl, int capacity, int owner_capacity)
    : store_(std::move(store)),
      ttl_(ttl),
      capacity_(static_cast<size_t>(capacity)),
      ownerCapacity_(static_cast<size_t>(owner_capacity)),
      clock_(clock ? std::move(clock) : timex::system_clock()) {}

void PrivacyLocks::ensureLoaded() {
  std::call_once(load_, [this] {
    std::vector<SmartRoutePrivacyLock> loaded;
    if (store_) {
      auto [c, cancel] = ctx::with_timeout(ctx::background(), privacyLockStoreTimeout);
      ctx::CancelGuard guard(cancel);
      auto secret = store_->SmartRoutePrivacyLockSecret(c);
      bool ok = secret && !secret->empty();
      if (ok) {
        secret_ = *secret;
        auto locks = store_->ListSmartRoutePrivacyLocks(c, clock_->now());
        if (locks) {
          loaded = std::move(*locks);
        } else {
          ok = false;
        }
      }
      if (!ok) {
        // Persistence stays off for the life of the process; locks live in memory.
        store_.reset();
        secret_.clear();
      }
    }
    if (secret_.empty()) secret_ = random_bytes(32);
    std::lock_guard lock(mu_);
    for (auto& r : loaded) {
      insertLocked(Lock{std::move(r.KeyDigest), std::move(r.PackSlug), std::move(r.OwnerDigest), r.RouteID,
                        r.RouteID, r.ExpiresAt, r.ExpiresAt});
    }
  });
}

std::string PrivacyLocks::digest(std::initializer_list<std::string_view> parts) const {
  return hashing::hex(hmac_parts(secret_, parts));
}

void PrivacyLocks::insertLocked(Lock lock) {
  if (entries_.contains(lock.key)) return;
  ++owners_[lock.owner];
  order_.push_front(std::move(lock));
  entries_.emplace(order_.front().key, order_.begin());
}

void PrivacyLocks::removeLocked(Order::iterator it) {
  entries_.erase(it->key);
  if (auto o = owners_.find(it->owner); o != owners_.end() && --o->second <= 0) owners_.erase(o);
  order_.erase(it);
}

std::optional<SmartRoutePrivacyLock> PrivacyLocks::dueLocked(Lock& lock) {
  if (!store_) return std::nullopt;
  // A lock never written is always due; afterwards a lane change at once and
  // the expiry about once per hour of extension.
  if (!lock.persisted.is_zero() && lock.lane == lock.persistedLane &&
      lock.expires - lock.persisted < privacyLockPersistEvery) {
    return std::nullopt;
  }
  lock.persisted = lock.expires;
  lock.persistedLane = lock.lane;
  return SmartRoutePrivacyLock{lock.key, lock.pack, lock.owner, lock.lane, lock.expires};
}

void PrivacyLocks::persist(const std::optional<SmartRoutePrivacyLock>& record) {
  if (!record || !store_) return;
  auto [c, cancel] = ctx::with_timeout(ctx::background(), privacyLockStoreTimeout);
  ctx::CancelGuard guard(cancel);
  (void)store_->PutSmartRoutePrivacyLock(c, *record);
}

void PrivacyLocks::persistDelete(const std::string& key) {
  if (!store_) return;
  auto [c, cancel] = ctx::with_timeout(ctx::background(), privacyLockStoreTimeout);
  ctx::CancelGuard guard(cancel);
  (void)store_->DeleteSmartRoutePrivacyLock(c, key);
}

PrivacyLocks::State PrivacyLocks::state(std::string_view pack_slug, std::string_view conversation_key) {
  if (conversation_key.empty()) return {};
  ensureLoaded();
  const std::string key = digest({"lock", pack_slug, conversation_key});
  const timex::Time now = clock_->now();
  std::unique_lock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  auto el = it->second;
  if (el->expires.after(now)) {
    el->expires = now + ttl_;
    order_.splice(order_.begin(), order_, el);
    State out{true, el->lane};
    auto due = dueLocked(*el);
    lock.unlock();
    persist(due);
    return out;
  }
  removeLocked(el);
  lock.unlock();
  persistDelete(key);
  return {};
}

void PrivacyLocks::setLane(std::string_view pack_slug, std::string_view conversation_key, std::string_view lane) {
  if (conversation_key.empty()) return;
  ensureLoaded();
  const std::string key = digest({"lock", pack_slug, conversation_key});
  std::optional<SmartRoutePrivacyLock> due;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    it->second->lane = std::string(lane);
    due = dueLocked(*it->second);
  }
  persist(due);
}

void PrivacyLocks::lock(std::string_view pack_slug, std::string_view conversation_key, std::string_view owner,
                        std::string_view lane) {
  if (conversation_key.empty()) return;
  ensureLoaded();
  const std::string key = digest({"lock", pack_slug, conversation_key});
  const std::string owner_key = digest({"owner", owner});
  const timex::Time now = clock_->now();
  std::unique_lock guard(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    auto el = it->second;
    el->expires = now + ttl_;
    if (!lane.empty()) el->lane = std::string(lane);
    order_.splice(order_.begin(), order_, el);
    auto due = dueLocked(*el);
    guard.unlock();
    persist(due);
    return;
  }
  std::vector<std::string> removed;
  if (auto o = owners_.find(owner_key); o != owners_.end() && static_cast<size_t>(o->second) >= ownerCapacity_) {
    for (auto it = order_.end(); it != order_.begin();) {
      --it;
      if (it->owner == owner_key) {
        removed.push_back(it->key);
        removeLocked(it);
        break;
      }
    }
  }
  while (!order_.empty() && order_.size() >= capacity_) {
    removed.push_back(order_.back().key);
    removeLocked(std::prev(order_.end()));
  }
  insertLocked(Lock{key, std::string(pack_slug), owner_key, std::string(lane), {}, now + ttl_, {}});
  auto due = dueLocked(order_.front());
  guard.unlock();
  for (const auto& k : removed) persistDelete(k);
  persist(due);
}

void PrivacyLocks::forgetPack(std::string_view pack_slug) {
  ensureLoaded();
  {
    std::lock_guard lock(mu_);
    for (auto it = order_.begin(); it != order_.end();) {
      auto next = std::next(it);
      if (it->pack == pack_slug) removeLocked(it);
      it = next;
    }
  }
  if (!store_) return;
  auto [c, cancel] = ctx::with_timeout(ctx::background(), privacyLockStoreTimeout);
  ctx::CancelGuard guard(cancel);
  (void)store_->DeleteSmartRoutePrivacyLocksForPack(c, pack_slug);
}

size_t PrivacyLocks::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace halyx::gateway
