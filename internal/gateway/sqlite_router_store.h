// The SQLite state store as the router sees it: its catalogue views, passed
// through, and the privacy locks of Smart Route conversations with their
// secret, kept in the store's database.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gateway/privacy_lock_store.h"
#include "internal/store/interfaces.h"
#include "internal/store/store.h"

namespace halyx::gateway {

class SQLiteRouterStore : public virtual store::Reader,
                          public virtual store::CatalogVersioner,
                          public virtual store::InferencePoolReader,
                          public virtual store::SettingsReader,
                          public virtual SmartRoutePrivacyLockStore {
 public:
  explicit SQLiteRouterStore(std::shared_ptr<store::SQLiteStore> store);

  template <class T>
  using Found = errs::Result<std::optional<T>>;

  Found<domain::Job> FindJob(const ctx::Context& c, std::string_view id) override;
  Found<domain::Model> FindModel(const ctx::Context& c, std::string_view id) override;
  Found<domain::Preset> FindPresetBySlug(const ctx::Context& c, std::string_view slug) override;
  Found<domain::Provider> FindProvider(const ctx::Context& c, std::string_view id) override;
  Found<domain::ResponseRoute> FindResponseRoute(const ctx::Context& c, std::string_view id) override;
  Found<domain::RoutePack> FindRoutePackBySlug(const ctx::Context& c, std::string_view slug) override;
  Found<domain::Service> FindService(const ctx::Context& c, std::string_view id) override;
  Found<domain::Token> FindTokenByHash(const ctx::Context& c, std::string_view hash) override;
  Found<domain::Token> FindTokenByID(const ctx::Context& c, std::string_view id) override;
  errs::Result<std::vector<domain::Job>> ListJobs(const ctx::Context& c) override;
  errs::Result<std::vector<domain::Model>> ListModels(const ctx::Context& c) override;
  errs::Result<std::vector<domain::Preset>> ListPresets(const ctx::Context& c) override;
  errs::Result<std::vector<domain::Provider>> ListProviders(const ctx::Context& c) override;
  errs::Result<std::vector<domain::RoutePack>> ListRoutePacks(const ctx::Context& c) override;
  errs::Result<std::vector<domain::Service>> ListServices(const ctx::Context& c) override;
  errs::Result<std::vector<domain::Token>> ListTokens(const ctx::Context& c) override;

  uint64_t CatalogVersion() const override;
  Found<domain::InferencePool> FindInferencePoolBySlug(const ctx::Context& c, std::string_view slug) override;
  errs::Result<std::vector<domain::InferencePool>> ListInferencePools(const ctx::Context& c) override;
  Found<domain::SettingsOverride> GetSettingsOverride(const ctx::Context& c) override;

  errs::Status DeleteSmartRoutePrivacyLock(const ctx::Context& c, std::string_view key_digest) override;
  errs::Status DeleteSmartRoutePrivacyLocksForPack(const ctx::Context& c, std::string_view pack_slug) override;
  errs::Result<std::vector<SmartRoutePrivacyLock>> ListSmartRoutePrivacyLocks(const ctx::Context& c,
                                                                              timex::Time now) override;
  errs::Status PutSmartRoutePrivacyLock(const ctx::Context& c, const SmartRoutePrivacyLock& lock) override;
  errs::Result<std::string> SmartRoutePrivacyLockSecret(const ctx::Context& c) override;

 private:
  std::shared_ptr<store::SQLiteStore> s_;
};

// The store view to build the router over (NewRouterWithOptions).
std::shared_ptr<SQLiteRouterStore> NewSQLiteRouterStore(std::shared_ptr<store::SQLiteStore> store);

}  // namespace halyx::gateway
