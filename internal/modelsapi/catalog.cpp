// The gateway model catalogue as a caller sees it: public stored models,
// discovered provider models and the virtual entries of pools, presets and
// Smart Routes, narrowed by the caller's role and allowed models; and the
// GET /v1/models handler.
#include <algorithm>
#include <array>

#include "internal/gateway/smart_route_engine.h"
#include "internal/hashing/hashing.h"
#include "internal/modelcaps/image_options.h"
#include "internal/modelcaps/rules.h"
#include "internal/modelsapi/models_api.h"
#include "internal/httpapi/server.h"
#include "internal/providers/adapters.h"
#include "internal/providers/kinds.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelsapi {

namespace json = boost::json;

namespace models_catalog_detail {

void sort_by_id(std::vector<domain::Model>& models) {
  std::sort(models.begin(), models.end(), [](const domain::Model& a, const domain::Model& b) { return a.ID < b.ID; });
}

bool serves(const domain::Model& m, std::string_view family) {
  return std::find(m.EndpointFamilies.begin(), m.EndpointFamilies.end(), family) != m.EndpointFamilies.end();
}

bool provider_sync(const domain::Model& m) {
  const json::value* v = m.Metadata.if_contains("providerSync");
  return v && v->is_bool() && v->get_bool();
}

constexpr std::array<std::string_view, 4> kRouteFamilies = {
    domain::EndpointOpenAIChatCompletions, domain::EndpointOpenAIResponses, domain::EndpointAnthropicMessages,
    domain::EndpointOpenAIImages};

// The MLX runtime id of a preset's served alias; nullopt when the slug cannot form one.
std::optional<std::string> mlx_preset_runtime_model_id(std::string_view raw_slug) {
  std::string_view slug = textfmt::trim_space(raw_slug);
  if (slug.empty()) return std::nullopt;
  for (char ch : slug) {
    if (ch == '\0' || ch == '\r' || ch == '\n' || ch == '/' || ch == '\\') return std::nullopt;
  }
  std::string cleaned;
  for (char raw : slug) {
    char ch = static_cast<char>((raw >= 'A' && raw <= 'Z') ? raw - 'A' + 'a' : raw);
    bool keep = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
    char sep = 0;
    if (ch == '-' || ch == '_') sep = ch;
    if (ch == '.' || ch == ' ' || ch == '\t' || ch == '\v' || ch == '\f') sep = '-';
    if (keep) {
      cleaned.push_back(ch);
    } else if (sep != 0 && !cleaned.empty() && cleaned.back() != '-' && cleaned.back() != '_') {
      cleaned.push_back(sep);
    }
  }
  if (cleaned.size() > 42) cleaned.resize(42);
  while (!cleaned.empty() && (cleaned.back() == '-' || cleaned.back() == '_')) cleaned.pop_back();
  if (cleaned.empty()) cleaned = "preset";
  // The first four bytes of the slug's digest tell apart slugs that clean to the same text.
  return "halyx-preset-" + cleaned + "-" + hashing::sha256_hex(slug).substr(0, 8);
}

}  // namespace models_catalog_detail

ModelsAPI::ModelsAPI(httpapi::Server& server, ModelsDeps deps) : server_(server), deps_(std::move(deps)) {
  if (!deps_.Clock) deps_.Clock = timex::system_clock();
  if (deps_.ProviderModelTimeout < std::chrono::nanoseconds(1)) {
    deps_.ProviderModelTimeout = defaultProviderModelDiscoveryTimeout;
  }
  if (deps_.ProviderModelTTL < std::chrono::nanoseconds(1)) deps_.ProviderModelTTL = defaultProviderModelDiscoveryTTL;
  if (!deps_.ActionQueue && deps_.Store) deps_.ActionQueue = std::make_shared<actionjobs::Queue>(deps_.Store);
  if (!deps_.Lister) deps_.Lister = modelactions::NewLocalActionExecutorWithOptions(nullptr, {}, deps_.Vault);
}

// ---- id helpers of virtual entries

void setSyntheticModelCreatedAt(json::object& metadata, timex::Time t) {
  if (t.is_zero()) return;
  metadata["createdAt"] = timex::format_rfc3339(t);
}

domain::Model presetModelEntryFor(const domain::Preset& preset, const domain::Model& base) {
  domain::Model m;
  m.ID = std::string(domain::PresetModelPrefix) + preset.Slug;
  m.ProviderID = base.ProviderID;
  m.Name = textfmt::trim_space(preset.Name).empty() ? preset.Slug : preset.Name;
  m.Scope = preset.Scope;
  const bool decision = preset.Decision.has_value();
  if (decision) {
    m.EndpointFamilies = {std::string(domain::EndpointOpenAIChatCompletions)};
  } else {
    m.EndpointFamilies = base.EndpointFamilies;
  }
  m.IsLocal = base.IsLocal;
  json::object md;
  md["modelSource"] = "preset";
  md["presetSlug"] = preset.Slug;
  md["presetModelId"] = preset.ModelID;
  if (!decision && models_catalog_detail::serves(base, domain::EndpointOpenAIImages)) {
    for (std::string_view key :
         {"supportedParameters", "imageOptions", "imageLimits", "imageOperations", "maxReferenceImages"}) {
      if (const auto* v = base.Metadata.if_contains(key)) md[key] = *v;
    }
  }
  if (preset.WebSearch && preset.WebSearch->Enabled) {
    json::object ws;
    ws["enabled"] = true;
    ws["owner"] = "halyx";
    ws["maxSearches"] =
        preset.WebSearch->MaxSearches <= 0 ? domain::DefaultPresetMaxSearches : preset.WebSearch->MaxSearches;
    ws["showSources"] = !preset.WebSearch->HideSources;
    md["webSearch"] = std::move(ws);
  }
  if (preset.Acceleration && preset.Acceleration->Enabled) {
    md["accelerationEnabled"] = true;
    md["accelerationMode"] = preset.Acceleration->Mode;
  }
  if (decision) {
    md["modelType"] = "evaluation";
    md["decisionPreset"] = true;
  }
  setSyntheticModelCreatedAt(md, preset.CreatedAt);
  m.Metadata = std::move(md);
  return m;
}

domain::Model routePackSyntheticModel(const domain::RoutePack& pack, const domain::Model& representative,
                                      const std::vector<domain::EndpointFamily>& families) {
  domain::Model m;
  m.ID = std::string(domain::RouteModelPrefix) + pack.Slug;
  m.ProviderID = representative.ProviderID;
  m.Name = textfmt::trim_space(pack.Name).empty() ? pack.Slug : pack.Name;
  m.Scope = pack.Scope;
  for (auto fam : models_catalog_detail::kRouteFamilies) {
    if (std::find(families.begin(), families.end(), fam) != families.end()) m.EndpointFamilies.emplace_back(fam);
  }
  m.IsLocal = representative.IsLocal;
  json::object md;
  md["modelSource"] = "route_pack";
  md["routePackSlug"] = pack.Slug;
  md["routePackId"] = pack.ID;
  md["fallbackModelId"] = pack.FallbackModelID;
  md["endpointFallbackCount"] = static_cast<int64_t>(pack.EndpointFallbackModelIDs.size());
  md["routeCount"] = static_cast<int64_t>(pack.Routes.size());
  md["routerModelRequired"] = true;
  md["routingContract"] = "endpoint_preserving";
  setSyntheticModelCreatedAt(md, pack.CreatedAt);
  m.Metadata = std::move(md);
  return m;
}

domain::Model presetAccelerationRuntimeModel(const domain::Preset& preset, const domain::Model& target,
                                             std::string_view mode) {
  domain::Model m = presetModelEntryFor(preset, target);
  m.Hidden = true;
  m.Metadata["runtimeAlias"] = true;
  m.Metadata["runtimeAliasTargetModelId"] = target.ID;
  if (mode == domain::AccelerationModeOMLXDFlash || mode == domain::AccelerationModeOMLXNativeMTP) {
    if (auto id = models_catalog_detail::mlx_preset_runtime_model_id(preset.Slug)) m.Metadata["upstreamModelId"] = *id;
  }
  return m;
}

// ---- filters

std::vector<domain::Model> mergeModelsByID(const std::vector<domain::Model>& primary,
                                           const std::vector<domain::Model>& secondary) {
  if (secondary.empty()) return primary;
  std::set<std::string, std::less<>> taken;
  std::vector<domain::Model> out;
  out.reserve(primary.size() + secondary.size());
  for (const auto* list : {&primary, &secondary}) {
    for (const auto& m : *list) {
      if (taken.insert(m.ID).second) out.push_back(m);
    }
  }
  models_catalog_detail::sort_by_id(out);
  return out;
}

std::vector<domain::Model> gatewayModelsForTokenAllowlist(std::vector<domain::Model> models,
                                                          const std::vector<std::string>& allowed) {
  if (allowed.empty()) return models;
  std::set<std::string_view> set;
  for (const auto& a : allowed) {
    if (!a.empty()) set.insert(a);
  }
  std::vector<domain::Model> out;
  for (auto& m : models) {
    bool ok = set.contains(m.ID);
    for (size_t i = 0; !ok && i < m.Aliases.size(); i++) ok = !m.Aliases[i].empty() && set.contains(m.Aliases[i]);
    if (ok) out.push_back(std::move(m));
  }
  return out;
}

bool nodeRoleProviderKindAllowed(std::string_view kind) {
  static constexpr std::string_view kinds[] = {
      domain::ProviderKindOpenAICompatibleLocal, domain::ProviderKindOllama, domain::ProviderKindImages,
      domain::ProviderKindLlamaCpp,              domain::ProviderKindMLX,    domain::ProviderKindCLIProxy,
      domain::ProviderKindCluster,               domain::ProviderKindFoundationModels, domain::ProviderKindHalyx,
  };
  return std::find(std::begin(kinds), std::end(kinds), kind) != std::end(kinds);
}

errs::Result<std::vector<domain::Model>> ModelsAPI::publicModels(const ctx::Context& c,
                                                                 const std::vector<domain::Model>& models) {
  auto providers = deps_.Store->ListProviders(c);
  if (!providers) return errs::fail(providers.error());
  std::map<std::string_view, const domain::Provider*> by_id;
  for (const auto& p : *providers) by_id.emplace(p.ID, &p);
  std::vector<domain::Model> out;
  out.reserve(models.size());
  for (const auto& m : models) {
    if (m.Hidden || gateway::IsRouterModel(m)) continue;
    auto it = by_id.find(m.ProviderID);
    if (it == by_id.end()) {
      out.push_back(m);
      continue;
    }
    const domain::Provider& p = *it->second;
    if (!p.Enabled) continue;
    domain::Model kept = m;
    kept.EndpointFamilies = providers::EndpointFamiliesForProviderModel(p, m);
    kept.Metadata["providerKind"] = p.Kind;
    kept.Metadata["providerName"] = p.Name;
    if (providers::IsOfficialOpenAIEndpoint(p)) modelcaps::ApplyImageOptions(p.Kind, kept.ID, kept.Metadata);
    out.push_back(std::move(kept));
  }
  return out;
}

errs::Result<std::vector<domain::Model>> ModelsAPI::publicGatewayModels(const ctx::Context& c) {
  auto stored = deps_.Store->ListModels(c);
  if (!stored) return errs::fail(stored.error());
  auto pub = publicModels(c, *stored);
  if (!pub) return errs::fail(pub.error());
  auto discovered = autoProxyProviderModels(c, {});
  if (!discovered) return errs::fail(discovered.error());
  auto providers = deps_.Store->ListProviders(c);
  if (!providers) return errs::fail(providers.error());
  std::set<std::string, std::less<>> authoritative;
  for (const auto& p : *providers) {
    if (providerModelDiscoveryAuthoritative(p)) authoritative.insert(p.ID);
  }
  std::set<std::string, std::less<>> stored_ids, discovered_ids;
  for (const auto& m : *stored) stored_ids.insert(m.ID);
  for (const auto& m : *discovered) discovered_ids.insert(m.ID);
  const auto stored_identities = modelRuntimeIdentities(*stored);
  const auto discovered_identities = modelRuntimeIdentities(*discovered);

  std::vector<domain::Model> kept_discovered;
  for (auto& m : *discovered) {
    if (stored_ids.contains(m.ID)) continue;
    std::string identity = modelRuntimeIdentity(m);
    if (!identity.empty() && stored_identities.contains(identity)) continue;
    kept_discovered.push_back(std::move(m));
  }
  std::vector<domain::Model> kept_stored;
  for (auto& m : *pub) {
    if (authoritative.contains(m.ProviderID) && models_catalog_detail::provider_sync(m)) {
      std::string identity = modelRuntimeIdentity(m);
      bool listed = discovered_ids.contains(m.ID) || (!identity.empty() && discovered_identities.contains(identity));
      if (!listed) continue;
    }
    kept_stored.push_back(std::move(m));
  }
  return mergeModelsByID(kept_stored, kept_discovered);
}

errs::Result<std::vector<domain::Model>> ModelsAPI::gatewayModelsForTokenRole(const ctx::Context& c,
                                                                              std::vector<domain::Model> models,
                                                                              std::string_view role) {
  if (role != domain::TokenRoleNode) return models;
  std::map<std::string, std::optional<domain::Provider>, std::less<>> providers;
  std::vector<domain::Model> out;
  for (auto& m : models) {
    if (validModelID(m.ID)) {
      auto it = providers.find(m.ProviderID);
      if (it == providers.end()) {
        auto p = deps_.Store->FindProvider(c, m.ProviderID);
        if (!p) return errs::fail(p.error());
        it = providers.emplace(m.ProviderID, std::move(*p)).first;
      }
      if (it->second && nodeRoleProviderKindAllowed(it->second->Kind)) out.push_back(std::move(m));
      continue;
    }
    auto allowed = nodePresetEntryAllowed(c, m.ID);
    if (!allowed) return errs::fail(allowed.error());
    if (*allowed) out.push_back(std::move(m));
  }
  return out;
}

errs::Result<std::vector<domain::Model>> ModelsAPI::selectedDiscoveryModels(const ctx::Context& c,
                                                                            std::vector<domain::Model> models) {
  auto providers = deps_.Store->ListProviders(c);
  if (!providers) return errs::fail(providers.error());
  std::map<std::string_view, const domain::Provider*> by_id;
  for (const auto& p : *providers) by_id.emplace(p.ID, &p);
  std::map<std::string_view, std::optional<std::set<std::string, std::less<>>>> selections;
  std::vector<domain::Model> out;
  out.reserve(models.size());
  for (auto& m : models) {
    auto it = by_id.find(m.ProviderID);
    if (it == by_id.end()) {
      out.push_back(std::move(m));
      continue;
    }
    const domain::Provider& p = *it->second;
    auto sel = selections.find(p.ID);
    if (sel == selections.end()) {
      std::optional<std::set<std::string, std::less<>>> ids;
      if (auto s = p.ModelSelection(); s && s->Mode == domain::ProviderModelSelectionCustom) {
        ids.emplace(s->ModelIDs.begin(), s->ModelIDs.end());
      }
      sel = selections.emplace(p.ID, std::move(ids)).first;
    }
    if (sel->second) {
      std::string selection_id = m.ID;
      if (const auto* v = m.Metadata.if_contains("presetModelId"); v && v->is_string() && !v->get_string().empty()) {
        selection_id = std::string(v->get_string());
      }
      if (!sel->second->contains(selection_id)) continue;
    }
    m.Metadata["providerName"] = p.Name;
    m.Metadata["providerKind"] = p.Kind;
    modelcaps::ApplyKindInputModalities(p.Kind, m.Metadata);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<domain::Model> ModelsAPI::withCanLeaveMachine(const ctx::Context& c, std::vector<domain::Model> models) {
  for (auto& m : models) {
    if (m.ID.starts_with(domain::RouteModelPrefix)) continue;
    m.CanLeaveMachine = deps_.Router->TargetCanLeaveMachine(c, m.ID);
  }
  return models;
}

// ---- virtual entries

bool ModelsAPI::presetGatewayAvailable(const ctx::Context& c, const domain::Preset& preset) {
  if (!preset.DataProtection || !preset.DataProtection->Enabled) return true;
  return deps_.DataProtectionReady && deps_.DataProtectionReady(c);
}

errs::Result<std::vector<domain::Model>> ModelsAPI::modelsWithInferencePoolEntries(const ctx::Context& c,
                                                                                   std::vector<domain::Model> models) {
  auto* pools_reader = store::as<store::InferencePoolReader>(deps_.Store.get());
  if (pools_reader == nullptr) return models;
  auto pools = pools_reader->ListInferencePools(c);
  if (!pools) return errs::fail(pools.error());
  for (const auto& pool : *pools) {
    if (!pool.Enabled || !validModelSlug(pool.Slug)) continue;
    auto entry = deps_.Router->ResolveInferencePoolModel(c, std::string(domain::PoolModelPrefix) + pool.Slug);
    if (!entry) return errs::fail(entry.error());
    if (*entry) models.push_back((*entry)->Model);
  }
  models_catalog_detail::sort_by_id(models);
  return models;
}

errs::Result<std::optional<domain::Model>> ModelsAPI::presetDiscoveryTarget(const ctx::Context& c,
                                                                            std::string_view id) {
  using Found = std::optional<domain::Model>;
  Found model;
  if (id.starts_with(domain::RouteModelPrefix)) {
    auto e = routePackModelEntry(c, id);
    if (!e) return errs::fail(e.error());
    model = std::move(*e);
  } else if (id.starts_with(domain::PoolModelPrefix)) {
    auto e = deps_.Router->ResolveInferencePoolModel(c, id);
    if (!e) return errs::fail(e.error());
    if (*e) model = (*e)->Model;
  } else {
    auto e = deps_.Router->ResolvePresetModel(c, id);
    if (!e) return errs::fail(e.error());
    model = std::move(*e);
  }
  if (!model) return Found();
  auto provider = deps_.Store->FindProvider(c, model->ProviderID);
  if (!provider) return errs::fail(provider.error());
  if (!*provider || !(*provider)->Enabled) return Found();
  if (models_catalog_detail::provider_sync(*model) && providerModelDiscoveryAuthoritative(**provider)) {
    const std::string identity = modelRuntimeIdentity(*model);
    for (const auto& live : autoProxyModelsForProvider(c, **provider)) {
      if (live.ID == model->ID || (!identity.empty() && modelRuntimeIdentity(live) == identity)) return model;
    }
    return Found();
  }
  return model;
}

errs::Result<std::vector<domain::Model>> ModelsAPI::modelsWithPresetEntries(const ctx::Context& c,
                                                                           std::vector<domain::Model> models) {
  auto stored = deps_.Store->ListPresets(c);
  if (!stored) return errs::fail(stored.error());
  std::vector<domain::Preset> presets = std::move(*stored);
  if (deps_.PresetsForResponse) {
    auto views = deps_.PresetsForResponse(c, std::move(presets));
    if (!views) return errs::fail(views.error());
    presets = std::move(*views);
  }
  std::map<std::string, size_t, std::less<>> index;
  for (size_t i = 0; i < models.size(); i++) index.emplace(models[i].ID, i);
  std::vector<domain::Model> added;
  for (const auto& preset : presets) {
    if (!presetGatewayAvailable(c, preset)) continue;
    std::optional<domain::Model> base;
    if (auto it = index.find(preset.ModelID); it != index.end()) {
      base = models[it->second];
    } else if (!gateway::IsVirtualModelID(preset.ModelID)) {
      auto t = presetDiscoveryTarget(c, preset.ModelID);
      if (!t) return errs::fail(t.error());
      base = std::move(*t);
    }
    if (base && validModelSlug(preset.Slug)) added.push_back(presetModelEntryFor(preset, *base));
  }
  for (auto& m : added) models.push_back(std::move(m));
  return models;
}

errs::Result<std::optional<domain::Model>> ModelsAPI::resolveAvailableRoutePackTarget(
    const ctx::Context& c, std::string_view id, const std::map<std::string, const domain::Model*, std::less<>>& live,
    std::vector<domain::EndpointFamily>& families) {
  using Found = std::optional<domain::Model>;
  families.clear();
  Found model;
  if (id.starts_with(domain::PoolModelPrefix)) {
    auto e = deps_.Router->ResolveInferencePoolModel(c, id);
    if (!e) return errs::fail(e.error());
    if (*e) model = (*e)->Model;
  } else if (auto slug = presetModelSlug(id)) {
    auto preset = deps_.Store->FindPresetBySlug(c, *slug);
    if (!preset) return errs::fail(preset.error());
    if (*preset && !gateway::IsVirtualModelID((*preset)->ModelID)) {
      auto e = deps_.Router->ResolvePresetModel(c, (*preset)->ModelID);
      if (!e) return errs::fail(e.error());
      model = std::move(*e);
    }
  } else if (!gateway::IsVirtualModelID(id)) {
    auto e = deps_.Router->ResolveModel(c, id);
    if (!e) return errs::fail(e.error());
    model = std::move(*e);
  }
  if (!model) return Found();
  if (models_catalog_detail::provider_sync(*model)) {
    auto it = live.find(model->ID);
    if (it == live.end()) return Found();
    model = *it->second;
  }
  if (model->Hidden || gateway::IsRouterModel(*model)) return Found();
  // A pool's logical model carries the provider of its first target.
  if (!id.starts_with(domain::PoolModelPrefix)) {
    auto provider = deps_.Store->FindProvider(c, model->ProviderID);
    if (!provider) return errs::fail(provider.error());
    if (!*provider || !(*provider)->Enabled) return Found();
  }
  for (auto fam : models_catalog_detail::kRouteFamilies) {
    if (models_catalog_detail::serves(*model, fam)) families.emplace_back(fam);
  }
  if (families.empty()) return Found();
  return model;
}

errs::Result<std::optional<domain::Model>> ModelsAPI::routePackModelEntryForPack(
    const ctx::Context& c, const domain::RoutePack& pack, const std::vector<domain::Model>& models) {
  using Found = std::optional<domain::Model>;
  std::map<std::string, const domain::Model*, std::less<>> live;
  for (const auto& m : models) live.emplace(m.ID, &m);
  std::optional<domain::Model> representative;
  std::vector<domain::EndpointFamily> served;
  std::vector<domain::EndpointFamily> families;
  auto fallback = resolveAvailableRoutePackTarget(c, pack.FallbackModelID, live, families);
  if (!fallback) return errs::fail(fallback.error());
  if (*fallback) {
    representative = std::move(*fallback);
    served = families;
  }
  std::erase_if(served, [&](const std::string& f) { return pack.EndpointFallbackModelIDs.contains(f); });
  for (auto fam : models_catalog_detail::kRouteFamilies) {
    auto it = pack.EndpointFallbackModelIDs.find(std::string(fam));
    if (it == pack.EndpointFallbackModelIDs.end()) continue;
    auto target = resolveAvailableRoutePackTarget(c, it->second, live, families);
    if (!target) return errs::fail(target.error());
    if (!*target || std::find(families.begin(), families.end(), fam) == families.end()) continue;
    served.emplace_back(fam);
    if (!representative) representative = std::move(*target);
  }
  if (!representative || served.empty()) return Found();
  return Found(routePackSyntheticModel(pack, *representative, served));
}

errs::Result<std::vector<domain::Model>> ModelsAPI::modelsWithRoutePackEntries(const ctx::Context& c,
                                                                              std::vector<domain::Model> models) {
  auto packs = deps_.Store->ListRoutePacks(c);
  if (!packs) return errs::fail(packs.error());
  std::vector<domain::Model> added;
  for (const auto& pack : *packs) {
    if (!pack.Enabled || !validModelSlug(pack.Slug)) continue;
    auto e = routePackModelEntryForPack(c, pack, models);
    if (!e) return errs::fail(e.error());
    if (*e) added.push_back(std::move(**e));
  }
  for (auto& m : added) models.push_back(std::move(m));
  models_catalog_detail::sort_by_id(models);
  return models;
}

errs::Result<std::vector<domain::Model>> ModelsAPI::publicModelsWithPools(const ctx::Context& c) {
  auto pub = publicGatewayModels(c);
  if (!pub) return errs::fail(pub.error());
  return modelsWithInferencePoolEntries(c, std::move(*pub));
}

errs::Result<std::optional<domain::Model>> ModelsAPI::presetModelEntry(const ctx::Context& c, std::string_view id) {
  using Found = std::optional<domain::Model>;
  auto slug = presetModelSlug(id);
  if (!slug) return Found();
  auto preset = deps_.Store->FindPresetBySlug(c, *slug);
  if (!preset) return errs::fail(preset.error());
  if (!*preset || !presetGatewayAvailable(c, **preset)) return Found();
  auto list = publicModelsWithPools(c);
  if (!list) return errs::fail(list.error());
  std::optional<domain::Model> base;
  for (const auto& m : *list) {
    if (m.ID == (*preset)->ModelID) {
      base = m;
      break;
    }
  }
  if (!base) {
    auto t = presetDiscoveryTarget(c, (*preset)->ModelID);
    if (!t) return errs::fail(t.error());
    base = std::move(*t);
  }
  if (!base) return Found();
  return Found(presetModelEntryFor(**preset, *base));
}

errs::Result<std::optional<domain::Model>> ModelsAPI::routePackModelEntry(const ctx::Context& c,
                                                                          std::string_view id) {
  using Found = std::optional<domain::Model>;
  auto slug = routePackModelSlug(id);
  if (!slug) return Found();
  auto pack = deps_.Store->FindRoutePackBySlug(c, *slug);
  if (!pack) return errs::fail(pack.error());
  if (!*pack || !(*pack)->Enabled) return Found();
  auto list = publicModelsWithPools(c);
  if (!list) return errs::fail(list.error());
  return routePackModelEntryForPack(c, **pack, *list);
}

errs::Result<bool> ModelsAPI::nodePresetEntryAllowed(const ctx::Context& c, std::string_view id) {
  auto slug = presetModelSlug(id);
  if (!slug) return false;
  auto preset = deps_.Store->FindPresetBySlug(c, *slug);
  if (!preset) return errs::fail(preset.error());
  if (!*preset) return false;
  const domain::Preset& p = **preset;
  if (p.Decision || (p.WebSearch && p.WebSearch->Enabled) || gateway::IsVirtualModelID(p.ModelID)) return false;
  auto target = deps_.Router->ResolvePresetModel(c, p.ModelID);
  if (!target) return errs::fail(target.error());
  if (!*target || (*target)->Hidden) return false;
  auto provider = deps_.Store->FindProvider(c, (*target)->ProviderID);
  if (!provider) return errs::fail(provider.error());
  if (!*provider || !(*provider)->Enabled) return false;
  std::string_view kind = (*provider)->Kind;
  if (kind != domain::ProviderKindImages && kind != domain::ProviderKindOllama &&
      kind != domain::ProviderKindLlamaCpp && kind != domain::ProviderKindMLX) {
    return false;
  }
  return presetGatewayAvailable(c, p);
}

// ---- the catalogue

errs::Result<std::vector<domain::Model>> ModelsAPI::gatewayCatalogModels(const ctx::Context& c) {
  auto list = publicGatewayModels(c);
  if (!list) return errs::fail(list.error());
  auto with_pools = modelsWithInferencePoolEntries(c, std::move(*list));
  if (!with_pools) return errs::fail(with_pools.error());
  auto with_presets = modelsWithPresetEntries(c, std::move(*with_pools));
  if (!with_presets) return errs::fail(with_presets.error());
  auto with_routes = modelsWithRoutePackEntries(c, std::move(*with_presets));
  if (!with_routes) return errs::fail(with_routes.error());
  const httpapi::auditActor caller = httpapi::auditActorFromContext(c);
  auto by_role = gatewayModelsForTokenRole(c, std::move(*with_routes), caller.Role);
  if (!by_role) return errs::fail(by_role.error());
  return withCanLeaveMachine(c, gatewayModelsForTokenAllowlist(std::move(*by_role), caller.AllowedModels));
}

errs::Result<std::vector<modelDiscoveryEntry>> ModelsAPI::modelDiscoveryEntries(
    const ctx::Context& c, const std::vector<domain::Model>& models) {
  std::vector<modelDiscoveryEntry> out;
  out.reserve(models.size());
  std::set<std::string, std::less<>> emitted;
  for (const auto& m : models) {
    if (!gateway::IsVirtualModelID(m.ID)) {
      auto found = deps_.Router->ResolveModel(c, m.ID);
      if (!found) return errs::fail(found.error());
      if (!*found || (*found)->ID != m.ID) continue;
    }
    out.push_back(modelDiscoveryEntry{m.ID, textfmt::trim_space(m.Name).empty() ? m.ID : m.Name, "", m});
    for (const auto& alias : m.Aliases) {
      if (!validModelID(alias) || emitted.contains(alias)) continue;
      auto found = deps_.Router->ResolveModel(c, alias);
      if (!found) return errs::fail(found.error());
      if (!*found || (*found)->ID != m.ID) continue;
      emitted.insert(alias);
      out.push_back(modelDiscoveryEntry{alias, alias, m.ID, m});
    }
  }
  return out;
}

modelcaps::Summary ModelsAPI::modelCapabilitySummary(const ctx::Context& c, const domain::Model& model) {
  std::string kind;
  if (const auto* v = model.Metadata.if_contains("providerKind"); v && v->is_string()) kind = v->get_string();
  const std::string upstream = upstreamModelID(model);
  modelcaps::Summary s = modelcaps::Summarize(kind, upstream, model.EndpointFamilies, model.Metadata);
  if (!deps_.Prices || (s.ContextWindow && s.MaxOutputTokens)) return s;
  // Only the cloud kinds with published prices carry limits in them.
  if (kind != domain::ProviderKindOpenAI && kind != domain::ProviderKindAnthropic &&
      kind != domain::ProviderKindOpenRouter && kind != domain::ProviderKindTypesafe) {
    return s;
  }
  if (auto price = deps_.Prices->PriceWithSource(c, kind, upstream)) {
    if (!s.ContextWindow && price->ContextTokens > 0) s.ContextWindow = price->ContextTokens;
    if (!s.MaxOutputTokens && price->MaxOutputTokens > 0) s.MaxOutputTokens = price->MaxOutputTokens;
  }
  return s;
}

// ---- GET /v1/models

void ModelsAPI::listModels(http::ResponseWriter& w, http::Request& r) {
  const std::string group_by = r.query_value("group_by");
  const bool anthropic = wantsAnthropicModelShape(r);
  if (!group_by.empty() && (anthropic || (group_by != "provider" && group_by != "type"))) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST",
                  "group_by must be provider or type and requires the OpenAI response format.");
    return;
  }
  w.header().set("Cache-Control", "no-store");
  const ctx::Context& c = r.context;
  auto fail = [&] { httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to list models."); };
  auto catalogue = gatewayCatalogModels(c);
  if (!catalogue) return fail();
  auto selected = selectedDiscoveryModels(c, std::move(*catalogue));
  if (!selected) return fail();
  auto entries = modelDiscoveryEntries(c, *selected);
  if (!entries) return fail();
  if (anthropic) {
    auto body = anthropicModelListResponse(*entries, r);
    if (auto* refusal = std::get_if<modelListRefusal>(&body)) {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", refusal->Message, json::value(json::object{{"field", refusal->Field}}));
      return;
    }
    httpapi::writeJSON(w, 200, json::value(std::move(std::get<json::object>(body))));
    return;
  }
  json::object body =
      openAIModelListResponse(*entries, [&](const domain::Model& m) { return modelCapabilitySummary(c, m); });
  if (!group_by.empty()) {
    const std::string_view key = group_by == "provider" ? "provider_id" : "provider_type";
    json::object groups;
    for (const auto& item : body["data"].get_array()) {
      std::string group;
      if (const auto* v = item.get_object().if_contains(key); v && v->is_string()) group = v->get_string();
      auto& list = groups[group];
      if (!list.is_array()) list = json::array();
      list.get_array().push_back(item);
    }
    // The response writer puts object members, the groups among them, in byte order.
    json::object out;
    out["data"] = std::move(body["data"]);
    out["group_by"] = group_by;
    out["groups"] = std::move(groups);
    out["object"] = "list";
    httpapi::writeJSON(w, 200, json::value(std::move(out)));
    return;
  }
  httpapi::writeJSON(w, 200, json::value(std::move(body)));
}

}  // namespace halyx::modelsapi
