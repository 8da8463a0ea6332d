// Conversations of a Smart Route locked to targets that stay on the machine,
// after data protection found sensitive data in them.
//
// A bounded least-recently-used list with a sliding 24-hour idle time-out and
// a limit per owner, mirrored into the store so that locks survive a restart.
// Keys and owners are kept and stored only as keyed digests whose secret the
// store keeps (a random one per process without a usable store). Store calls
// run after the mutex is released, each under its own 2-second deadline, and
// their failures are ignored: memory stays authoritative.
#pragma once

#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/store/feature_interfaces.h"
#include "internal/timex/timex.h"

namespace halyx::gateway {

// The store view through which locks persist: digests only, never
// conversation keys or owners.
using SmartRoutePrivacyLock = store::SmartRoutePrivacyLock;
using SmartRoutePrivacyLockStore = store::SmartRoutePrivacyLockStore;

inline constexpr timex::Duration privacyLockIdleTTL = std::chrono::hours(24);
inline constexpr int defaultPrivacyLockCapacity = 65536;
inline constexpr int defaultPrivacyLockOwnerCapacity = 4096;
inline constexpr timex::Duration privacyLockPersistEvery = std::chrono::hours(1);
inline constexpr std::chrono::milliseconds privacyLockStoreTimeout{2000};

class PrivacyLocks {
 public:
  PrivacyLocks(std::shared_ptr<SmartRoutePrivacyLockStore> store, std::shared_ptr<timex::Clock> clock,
               timex::Duration ttl = privacyLockIdleTTL, int capacity = defaultPrivacyLockCapacity,
               int owner_capacity = defaultPrivacyLockOwnerCapacity);

  struct State {
    bool locked = false;
    std::string lane;
  };
  // Whether the conversation is locked, and to which lane; a live lock is
  // extended by the TTL, an expired one is dropped.
  State state(std::string_view pack_slug, std::string_view conversation_key);
  // Records the lane of an existing lock (also the empty lane).
  void setLane(std::string_view pack_slug, std::string_view conversation_key, std::string_view lane);
  // Locks (or renews) a conversation; a non-empty lane replaces the stored one.
  void lock(std::string_view pack_slug, std::string_view conversation_key, std::string_view owner,
            std::string_view lane);
  // Drops every lock of a pack, in memory and in the store.
  void forgetPack(std::string_view pack_slug);

  // Loads the secret and the stored locks once per process.
  void ensureLoaded();
  // Hex HMAC-SHA256 of the parts under the secret (call ensureLoaded first).
  std::string digest(std::initializer_list<std::string_view> parts) const;

  size_t size() const;

 private:
  struct Lock {
    std::string key;
    std::string pack;
    std::string owner;
    std::string lane;
    std::string persistedLane;
    timex::Time expires;
    timex::Time persisted;
  };
  using Order = std::list<Lock>;

  // With mu_ held.
  void insertLocked(Lock lock);
  void removeLocked(Order::iterator it);
  std::optional<SmartRoutePrivacyLock> dueLocked(Lock& lock);

  void persist(const std::optional<SmartRoutePrivacyLock>& record);
  void persistDelete(const std::string& key);

  std::once_flag load_;
  std::shared_ptr<SmartRoutePrivacyLockStore> store_;
  std::string secret_;
  const timex::Duration ttl_;
  const size_t capacity_;
  const size_t ownerCapacity_;
  const std::shared_ptr<timex::Clock> clock_;

  mutable std::mutex mu_;
  Order order_;
  std::unordered_map<std::string, Order::iterator> entries_;
  std::unordered_map<std::string, int> owners_;
};

}  // namespace halyx::gateway
