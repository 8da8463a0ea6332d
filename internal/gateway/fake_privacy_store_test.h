// An in-memory privacy-lock store with call counts and injectable failures.
#pragma once

#include <atomic>
#include <map>
#include <mutex>

#include "internal/gateway/privacy_locks.h"

namespace halyx::gateway::testing {

class FakePrivacyLockStore : public virtual SmartRoutePrivacyLockStore {
 public:
  errs::Status DeleteSmartRoutePrivacyLock(const ctx::Context&, std::string_view key) override {
    std::lock_guard l(mu);
    ++deletes;
    rows.erase(std::string(key));
    return {};
  }
  errs::Status DeleteSmartRoutePrivacyLocksForPack(const ctx::Context&, std::string_view pack) override {
    std::lock_guard l(mu);
    ++pack_deletes;
    for (auto it = rows.begin(); it != rows.end();) it = it->second.PackSlug == pack ? rows.erase(it) : std::next(it);
    return {};
  }
  errs::Result<std::vector<SmartRoutePrivacyLock>> ListSmartRoutePrivacyLocks(const ctx::Context&,
                                                                              timex::Time now) override {
    std::lock_guard l(mu);
    ++lists;
    if (fail_list) return errs::fail("list smart route privacy locks: disk I/O error");
    std::vector<SmartRoutePrivacyLock> out;
    for (auto it = rows.begin(); it != rows.end();) {
      if (!it->second.ExpiresAt.after(now)) {
        it = rows.erase(it);
        continue;
      }
      out.push_back(it->second);
      ++it;
    }
    return out;
  }
  errs::Status PutSmartRoutePrivacyLock(const ctx::Context&, const SmartRoutePrivacyLock& lock) override {
    std::lock_guard l(mu);
    ++puts;
    auto it = rows.find(lock.KeyDigest);
    if (it == rows.end()) {
      rows.emplace(lock.KeyDigest, lock);
    } else {
      it->second.RouteID = lock.RouteID;
      it->second.ExpiresAt = lock.ExpiresAt;
    }
    return {};
  }
  errs::Result<std::string> SmartRoutePrivacyLockSecret(const ctx::Context&) override {
    std::lock_guard l(mu);
    if (fail_secret) return errs::fail("read smart route privacy lock secret: disk I/O error");
    if (secret.empty()) secret = std::string(32, '\x5a');
    return secret;
  }

  std::mutex mu;
  std::map<std::string, SmartRoutePrivacyLock> rows;
  std::string secret;
  bool fail_secret = false;
  bool fail_list = false;
  int puts = 0, deletes = 0, pack_deletes = 0, lists = 0;
};

}  // namespace halyx::gateway::testing
