// An in-memory catalogue store for router tests: the store's reader views
// with call counts, a settable catalogue version and injectable failures.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "internal/gateway/fake_privacy_store_test.h"
#include "internal/gateway/gauge.h"
#include "internal/store/interfaces.h"

namespace halyx::gateway::testing {

// The reader alone: no catalogue version, no pool reader.
class FakeReader : public virtual store::Reader {
 public:
  template <class T>
  using Found = errs::Result<std::optional<T>>;

  Found<domain::Job> FindJob(const ctx::Context&, std::string_view) override { return std::optional<domain::Job>(); }
  Found<domain::Model> FindModel(const ctx::Context&, std::string_view id) override {
    return find(models, "FindModel", id);
  }
  Found<domain::Preset> FindPresetBySlug(const ctx::Context&, std::string_view slug) override {
    return find(presets, "FindPresetBySlug", slug);
  }
  Found<domain::Provider> FindProvider(const ctx::Context&, std::string_view id) override {
    return find(providers, "FindProvider", id);
  }
  Found<domain::ResponseRoute> FindResponseRoute(const ctx::Context&, std::string_view) override {
    return std::optional<domain::ResponseRoute>();
  }
  Found<domain::RoutePack> FindRoutePackBySlug(const ctx::Context&, std::string_view slug) override {
    return find(packs, "FindRoutePackBySlug", slug);
  }
  Found<domain::Service> FindService(const ctx::Context&, std::string_view id) override {
    return find(services, "FindService", id);
  }
  Found<domain::Token> FindTokenByHash(const ctx::Context&, std::string_view) override {
    return std::optional<domain::Token>();
  }
  Found<domain::Token> FindTokenByID(const ctx::Context&, std::string_view) override {
    return std::optional<domain::Token>();
  }
  errs::Result<std::vector<domain::Job>> ListJobs(const ctx::Context&) override { return std::vector<domain::Job>{}; }
  errs::Result<std::vector<domain::Model>> ListModels(const ctx::Context&) override {
    std::lock_guard l(mu);
    ++calls["ListModels"];
    if (fail) return errs::fail(fail);
    std::vector<domain::Model> out;
    for (const auto& [id, m] : models) out.push_back(m);  // ordered by id
    return out;
  }
  errs::Result<std::vector<domain::Preset>> ListPresets(const ctx::Context&) override { return list(presets); }
  errs::Result<std::vector<domain::Provider>> ListProviders(const ctx::Context&) override { return list(providers); }
  errs::Result<std::vector<domain::RoutePack>> ListRoutePacks(const ctx::Context&) override { return list(packs); }
  errs::Result<std::vector<domain::Service>> ListServices(const ctx::Context&) override { return list(services); }
  errs::Result<std::vector<domain::Token>> ListTokens(const ctx::Context&) override {
    return std::vector<domain::Token>{};
  }

  int count(const std::string& op) {
    std::lock_guard l(mu);
    return calls[op];
  }
  void reset_counts() {
    std::lock_guard l(mu);
    calls.clear();
  }

  // Writes raise the catalogue version, as the store does.
  void put(const domain::Model& m) { write([&] { models[m.ID] = m; }); }
  void put(const domain::Provider& p) { write([&] { providers[p.ID] = p; }); }
  void put(const domain::Preset& p) { write([&] { presets[p.Slug] = p; }); }
  void put(const domain::RoutePack& p) { write([&] { packs[p.Slug] = p; }); }
  void put(const domain::InferencePool& p) { write([&] { pools[p.Slug] = p; }); }
  void put(const domain::Service& s) { write([&] { services[s.ID] = s; }); }

  std::mutex mu;
  std::map<std::string, int> calls;
  std::map<std::string, domain::Model, std::less<>> models;
  std::map<std::string, domain::Provider, std::less<>> providers;
  std::map<std::string, domain::Preset, std::less<>> presets;
  std::map<std::string, domain::RoutePack, std::less<>> packs;
  std::map<std::string, domain::InferencePool, std::less<>> pools;
  std::map<std::string, domain::Service, std::less<>> services;
  // When set, every lookup and listing fails with it.
  errs::Error fail;
  std::atomic<uint64_t> version{1};

 protected:
  template <class M>
  Found<typename M::mapped_type> find(M& table, const std::string& op, std::string_view key) {
    std::lock_guard l(mu);
    ++calls[op];
    if (fail) return errs::fail(fail);
    auto it = table.find(key);
    if (it == table.end()) return std::optional<typename M::mapped_type>();
    return std::optional<typename M::mapped_type>(it->second);
  }
  template <class M>
  errs::Result<std::vector<typename M::mapped_type>> list(M& table) {
    std::lock_guard l(mu);
    std::vector<typename M::mapped_type> out;
    for (const auto& [k, v] : table) out.push_back(v);
    return out;
  }
  template <class F>
  void write(F f) {
    std::lock_guard l(mu);
    f();
    ++version;
  }
};

// The store as the service hands it over: reader, catalogue version, pools,
// settings, gauges and privacy locks.
class FakeStore : public FakeReader,
                  public virtual store::CatalogVersioner,
                  public virtual store::InferencePoolReader,
                  public virtual store::SettingsReader,
                  public virtual GaugeStore,
                  public FakePrivacyLockStore {
 public:
  uint64_t CatalogVersion() const override { return version.load(); }
  Found<domain::InferencePool> FindInferencePoolBySlug(const ctx::Context&, std::string_view slug) override {
    return find(pools, "FindInferencePoolBySlug", slug);
  }
  errs::Result<std::vector<domain::InferencePool>> ListInferencePools(const ctx::Context&) override {
    return list(pools);
  }
  errs::Result<std::optional<domain::SettingsOverride>> GetSettingsOverride(const ctx::Context&) override {
    std::lock_guard l(FakeReader::mu);
    ++calls["GetSettingsOverride"];
    return settings;
  }
  errs::Result<std::vector<GaugeCapacitySignal>> GaugeCapacitySignals(const ctx::Context&, timex::Time) override {
    std::lock_guard l(FakeReader::mu);
    ++calls["GaugeCapacitySignals"];
    if (gauge_fail) return errs::fail(gauge_fail);
    return signals;
  }

  std::optional<domain::SettingsOverride> settings;
  std::vector<GaugeCapacitySignal> signals;
  errs::Error gauge_fail;
};

}  // namespace halyx::gateway::testing
