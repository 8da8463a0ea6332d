// The store view through which privacy locks of Smart Route conversations
// persist: digests only, never conversation keys or owners.
//
// Declared here until the state store's feature records offer it; the router
// asks its store object for this view and keeps locks in memory only when the
// object does not offer it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/timex/timex.h"

namespace halyx::gateway {

struct SmartRoutePrivacyLock {
  std::string KeyDigest;
  std::string PackSlug;
  std::string OwnerDigest;
  std::string RouteID;
  timex::Time ExpiresAt;

  friend bool operator==(const SmartRoutePrivacyLock&, const SmartRoutePrivacyLock&) = default;
};

class SmartRoutePrivacyLockStore {
 public:
  virtual ~SmartRoutePrivacyLockStore() = default;
  virtual errs::Status DeleteSmartRoutePrivacyLock(const ctx::Context& c, std::string_view key_digest) = 0;
  virtual errs::Status DeleteSmartRoutePrivacyLocksForPack(const ctx::Context& c, std::string_view pack_slug) = 0;
  // Deletes the rows expired at now, then lists the live ones.
  virtual errs::Result<std::vector<SmartRoutePrivacyLock>> ListSmartRoutePrivacyLocks(const ctx::Context& c,
                                                                                      timex::Time now) = 0;
  // Inserts, or on an existing key digest replaces its route id and expiry.
  virtual errs::Status PutSmartRoutePrivacyLock(const ctx::Context& c, const SmartRoutePrivacyLock& lock) = 0;
  // The secret of the digests; the first one ever created stays.
  virtual errs::Result<std::string> SmartRoutePrivacyLockSecret(const ctx::Context& c) = 0;
};

}  // namespace halyx::gateway
