// Live model lists of auto-proxy providers: one upstream listing per
// provider configuration at a time, cached per provider, with the last good
// list kept for cloud providers whose listing fails.
#include <algorithm>
#include <chrono>

#include "internal/concurrency/bounded.h"
#include "internal/modelsapi/models_api.h"
#include "internal/jsonx/jsonx.h"
#include "internal/providers/kinds.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelsapi {

namespace json = boost::json;

namespace models_discovery_detail {

bool mlx_preset_runtime_id(std::string_view id) { return textfmt::trim_space(id).starts_with("halyx-preset-"); }

}  // namespace models_discovery_detail

// ---- the cache

std::vector<domain::Model> providerModelDiscoveryCache::discover(const ctx::Context& c, const std::string& key,
                                                                 const Load& load) {
  while (!c.done()) {
    std::shared_ptr<Flight> flight;
    bool mine = false;
    {
      std::unique_lock lock(mu_);
      auto it = flights_.find(key);
      if (it == flights_.end()) {
        flight = std::make_shared<Flight>();
        flights_.emplace(key, flight);
        mine = true;
      } else {
        flight = it->second;
      }
    }
    if (mine) {
      std::vector<domain::Model> models = load();
      bool canceled = c.done();
      {
        std::unique_lock lock(mu_);
        flights_.erase(key);
        std::lock_guard g(flightMu_);
        flight->models = models;
        flight->canceled = canceled;
        flight->done = true;
      }
      flightDone_.notify_all();
      return models;
    }
    // Wait for the flight, or for the end of this caller's context.
    {
      std::unique_lock g(flightMu_);
      flight->waiters++;
      while (!flight->done && !c.done()) flightDone_.wait_for(g, std::chrono::milliseconds(20));
      flight->waiters--;
      if (!flight->done) return {};
      if (!flight->canceled) return flight->models;
    }
  }
  return {};
}

size_t providerModelDiscoveryCache::waiting(const std::string& key) const {
  std::shared_ptr<Flight> flight;
  {
    std::shared_lock lock(mu_);
    auto it = flights_.find(key);
    if (it == flights_.end()) return 0;
    flight = it->second;
  }
  std::lock_guard g(flightMu_);
  return flight->waiters;
}

std::optional<std::pair<std::vector<domain::Model>, timex::Time>> providerModelDiscoveryCache::entry(
    const std::string& provider_id, const std::string& fingerprint) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(provider_id);
  if (it == entries_.end() || it->second.fingerprint != fingerprint) return std::nullopt;
  return std::make_pair(it->second.models, it->second.fetchedAt);
}

std::optional<std::vector<domain::Model>> providerModelDiscoveryCache::fresh(const std::string& provider_id,
                                                                             const std::string& fingerprint,
                                                                             timex::Duration ttl,
                                                                             timex::Time now) const {
  if (ttl <= timex::Duration::zero()) return std::nullopt;
  auto e = entry(provider_id, fingerprint);
  if (!e || !(now - e->second < ttl)) return std::nullopt;
  return std::move(e->first);
}

std::optional<std::vector<domain::Model>> providerModelDiscoveryCache::cached(const std::string& provider_id,
                                                                              const std::string& fingerprint) const {
  auto e = entry(provider_id, fingerprint);
  if (!e) return std::nullopt;
  return std::move(e->first);
}

void providerModelDiscoveryCache::store(const std::string& provider_id, const std::string& fingerprint,
                                        const std::vector<domain::Model>& models, timex::Time fetched_at) {
  std::unique_lock lock(mu_);
  entries_[provider_id] = Entry{fingerprint, models, fetched_at};
}

void providerModelDiscoveryCache::remove(const std::string& provider_id) {
  std::unique_lock lock(mu_);
  entries_.erase(provider_id);
}

// ---- conversion

std::string providerModelDiscoveryFingerprint(const domain::Provider& provider) {
  std::string out;
  out.append(provider.ID).push_back('\0');
  out.append(provider.Kind).push_back('\0');
  out.append(provider.Scope).push_back('\0');
  out.append(textfmt::trim_space(provider.BaseURL)).push_back('\0');
  out.append(textfmt::trim_space(provider.CredentialRef)).push_back('\0');
  // The record writer puts object members in byte order at every depth, so
  // equal metadata gives equal text whatever order its members came in.
  if (provider.Metadata.empty()) {
    out.append("null");
  } else {
    out.append(jsonx::encode(provider.Metadata));
  }
  return out;
}

bool isInternalProviderModel(const domain::Provider& provider, const domain::Model& model) {
  using models_discovery_detail::mlx_preset_runtime_id;
  if (provider.Kind != domain::ProviderKindMLX) return false;
  if (mlx_preset_runtime_id(model.ID)) return true;
  std::string prefix = provider.ID + "/";
  if (model.ID.starts_with(prefix) && mlx_preset_runtime_id(std::string_view(model.ID).substr(prefix.size()))) {
    return true;
  }
  const json::value* up = model.Metadata.if_contains("upstreamModelId");
  return up && up->is_string() && mlx_preset_runtime_id(std::string_view(up->get_string().data(), up->get_string().size()));
}

std::vector<domain::Model> autoProxyDiscoveredModels(const domain::Provider& provider,
                                                     const std::vector<domain::Model>& listed) {
  std::vector<domain::Model> out;
  const bool local = providers::ProviderLocality(provider) == domain::ProviderLocalityLocal;
  for (const auto& in : listed) {
    if (in.ProviderID != provider.ID || !validModelID(in.ID)) continue;
    if (isInternalProviderModel(provider, in)) continue;
    domain::Model m = in;
    if (m.Scope.empty()) m.Scope = provider.Scope.empty() ? std::string(domain::ScopeLocal) : provider.Scope;
    m.IsLocal = local;
    m.Metadata.erase("providerSync");
    m.Metadata["modelSource"] = "provider_auto_proxy";
    m.Metadata["providerAutoProxy"] = true;
    m.Metadata["providerDiscoveredModel"] = true;
    m.Metadata["managedBy"] = "halyx";
    m.Metadata["providerId"] = provider.ID;
    m.Metadata["providerKind"] = provider.Kind;
    if (!m.Metadata.contains("upstreamModelId")) {
      std::string prefix = provider.ID + "/";
      m.Metadata["upstreamModelId"] = m.ID.starts_with(prefix) ? m.ID.substr(prefix.size()) : m.ID;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// ---- the API's discovery

bool ModelsAPI::providerModelDiscoveryAuthoritative(const domain::Provider& provider) const {
  return provider.Enabled && provider.AutoProxyModels && modelactions::SupportsProviderSync(provider.Kind);
}

std::vector<domain::Model> ModelsAPI::autoProxyModelsForProvider(const ctx::Context& c,
                                                                 const domain::Provider& provider) {
  if (!providerModelDiscoveryAuthoritative(provider)) return {};
  credentials::Secret credential;
  if (!textfmt::trim_space(provider.CredentialRef).empty()) {
    if (!deps_.Vault) return {};
    auto secret = deps_.Vault->Resolve(c, provider.CredentialRef);
    if (!secret) return {};
    credential = std::move(*secret);
  } else if (providers::RequiresCredential(provider.Kind)) {
    return {};
  }
  std::string fingerprint = providerModelDiscoveryFingerprint(provider);
  const bool local = providers::ProviderLocality(provider) == domain::ProviderLocalityLocal;
  bool cacheable = !local;
  timex::Duration ttl = deps_.ProviderModelTTL;
  if (local) {
    if (auto* versioner = store::as<store::CatalogVersioner>(deps_.Store.get())) {
      cacheable = true;
      fingerprint.push_back('\0');
      fingerprint.append(std::to_string(versioner->CatalogVersion()));
      ttl = std::min(ttl, localProviderModelDiscoveryTTL);
    }
  }
  const std::string key = provider.ID + std::string(1, '\0') + fingerprint;
  auto load = [&, credential = std::move(credential)]() -> std::vector<domain::Model> {
    if (cacheable) {
      if (auto hit = discovery_.fresh(provider.ID, fingerprint, ttl, now())) return std::move(*hit);
    }
    if (!deps_.Lister) return {};
    auto [listing, cancel] = ctx::with_timeout(c, deps_.ProviderModelTimeout);
    auto result = deps_.Lister->ListProviderModels(listing, provider, credential);
    cancel();
    if (!result) {
      if (!local) {
        if (auto last = discovery_.cached(provider.ID, fingerprint)) return std::move(*last);
      }
      return {};
    }
    std::vector<domain::Model> models = autoProxyDiscoveredModels(provider, result->Models);
    if (result->ImageModelsUnavailable) {
      auto previous = discovery_.cached(provider.ID, fingerprint);
      models = modelactions::RetainUnavailableImageModels(std::move(models), previous ? *previous : std::vector<domain::Model>{});
    }
    if (cacheable && !c.done()) discovery_.store(provider.ID, fingerprint, models, now());
    return models;
  };
  return discovery_.discover(c, key, load);
}

errs::Result<std::vector<domain::Model>> ModelsAPI::autoProxyProviderModels(
    const ctx::Context& c, const std::vector<domain::Model>& catalogue) {
  auto providers_or = deps_.Store->ListProviders(c);
  if (!providers_or) return errs::fail(providers_or.error());
  const auto& providers = *providers_or;
  std::set<std::string, std::less<>> excluded;
  for (const auto& m : catalogue) excluded.insert(m.ID);
  std::vector<std::vector<domain::Model>> results(providers.size());
  concurrency::runBounded(c, static_cast<int>(providers.size()), 4, [&](int i) {
    results[static_cast<size_t>(i)] = autoProxyModelsForProvider(c, providers[static_cast<size_t>(i)]);
  });
  std::vector<domain::Model> out;
  for (auto& list : results) {
    for (auto& m : list) {
      if (!excluded.contains(m.ID)) out.push_back(std::move(m));
    }
  }
  std::sort(out.begin(), out.end(), [](const domain::Model& a, const domain::Model& b) { return a.ID < b.ID; });
  return out;
}

std::optional<domain::Model> ModelsAPI::discoveredProviderModel(const ctx::Context& c,
                                                                const domain::Provider& provider,
                                                                std::string_view model_id) {
  for (auto& m : autoProxyModelsForProvider(c, provider)) {
    if (m.ID == model_id) return std::move(m);
  }
  return std::nullopt;
}

gateway::DecisionModelSource ModelsAPI::decisionModelSource() {
  return [this](const ctx::Context& c, const domain::Provider& provider, std::string_view id) {
    return discoveredProviderModel(c, provider, id);
  };
}

}  // namespace halyx::modelsapi
