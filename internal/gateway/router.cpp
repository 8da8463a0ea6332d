#include "internal/gateway/router.h"

#include <algorithm>

#include "internal/egress/egress.h"
#include "internal/gateway/router_internal.h"
#include "internal/jsonsplice/jsonsplice.h"
#include "internal/jsontext/jsontext.h"
#include "internal/jsonx/jsonx.h"
#include "internal/providers/kinds.h"
#include "internal/rawjson/rawjson.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::gateway {

// ---- helpers shared by the router's files

bool contains_family(const std::vector<domain::EndpointFamily>& families, std::string_view endpoint) {
  return std::find(families.begin(), families.end(), endpoint) != families.end();
}

bool serves_endpoint(const domain::Model& model, const domain::Provider* provider, std::string_view endpoint) {
  if (contains_family(model.EndpointFamilies, endpoint)) return true;
  return endpoint == domain::EndpointOpenAIChatCompletions &&
         contains_family(model.EndpointFamilies, domain::EndpointAnthropicMessages) && provider != nullptr &&
         provider->Enabled && provider->Kind == domain::ProviderKindAnthropic;
}

bool served_provider(const domain::Provider& provider) {
  return provider.Enabled && providers::IsPublicProviderKind(provider.Kind);
}

// ---- records

std::string RouteDecision::AffinityOutcome() const {
  if (Pinned) return "pinned";
  if (Switched) return "switched";
  if (Identified) return "classified";
  return "no_key";
}

std::string AffinityOutcome(const RouteDecision* decision) {
  return decision == nullptr ? std::string() : decision->AffinityOutcome();
}

std::string EndpointNotSupportedError::Error() const {
  return "model " + textfmt::quote(ModelID) + " does not support endpoint " + textfmt::quote(Endpoint);
}

std::string PrivateTargetUnavailableError::Error() const {
  std::string out = ErrPrivateTargetUnavailable.message();
  if (Missing.empty()) return out;
  out += ": no target on this machine supports ";
  for (size_t i = 0; i < Missing.size(); ++i) {
    if (i > 0) out += " and ";
    out += Missing[i];
  }
  return out;
}

errs::Error private_target_unavailable(std::vector<std::string> missing) {
  return errs::typed(PrivateTargetUnavailableError{std::move(missing)}, {ErrPrivateTargetUnavailable});
}

Resolution Resolution::WithProtectedBody(std::string body) const {
  Resolution out = *this;
  if (out.Preset && out.Pool) out.presetInputBody = body;
  out.Body = std::move(body);
  return out;
}

std::optional<std::pair<domain::Model, domain::Provider>> Resolution::PoolTargetCatalog(
    std::string_view model_id) const {
  if (!poolTargetCatalog) return std::nullopt;
  auto it = poolTargetCatalog->find(model_id);
  if (it == poolTargetCatalog->end()) return std::nullopt;
  return std::make_pair(it->second.model, it->second.provider);
}

std::optional<domain::Preset> Resolution::PoolTargetCatalogPreset(std::string_view model_id) const {
  if (!poolTargetCatalog) return std::nullopt;
  auto it = poolTargetCatalog->find(model_id);
  if (it == poolTargetCatalog->end()) return std::nullopt;
  return it->second.preset;
}

// ---- construction

std::shared_ptr<Router> NewRouterWithOptions(std::shared_ptr<store::Reader> store, RouterOptions options) {
  return std::shared_ptr<Router>(new Router(std::move(store), std::move(options)));
}

Router::Router(std::shared_ptr<store::Reader> store, RouterOptions options)
    : store_(std::move(store)),
      classifier_(std::move(options.Classifier)),
      classificationTimeout_(options.ClassificationTimeout.count() > 0 ? options.ClassificationTimeout
                                                                      : defaultRouteClassificationTimeout),
      targetHealth_(std::move(options.TargetHealth)),
      lanePricer_(std::move(options.LanePricer)),
      now_(options.Now ? std::move(options.Now) : timex::system_clock()),
      lanePins_(defaultLanePinIdleTTL, defaultLanePinCapacity, now_),
      privacyLocks_(store::as<SmartRoutePrivacyLockStore>(store_), now_, privacyLockIdleTTL,
                    defaultPrivacyLockCapacity, defaultPrivacyLockOwnerCapacity) {
  if (auto versioner = store::as<store::CatalogVersioner>(store_)) {
    catalog_ = std::make_unique<CatalogCache>(store_, std::move(versioner));
  }
}

void Router::SetDecisionModelSource(DecisionModelSource source) { decisionModels_ = std::move(source); }

void Router::SetRouteFactSourceFactory(RouteFactSourceFactory factory) { factsFor_ = std::move(factory); }

// ---- catalogue lookups

Router::Found<domain::Model> Router::catalogFindModel(const ctx::Context& c, std::string_view id) {
  if (catalog_) return catalog_->findModel(c, id);
  return store_->FindModel(c, id);
}

Router::Found<domain::Provider> Router::catalogFindProvider(const ctx::Context& c, std::string_view id) {
  if (catalog_) return catalog_->findProvider(c, id);
  return store_->FindProvider(c, id);
}

Router::Found<domain::Service> Router::catalogFindService(const ctx::Context& c, std::string_view id) {
  if (catalog_) return catalog_->findService(c, id);
  return store_->FindService(c, id);
}

Router::Found<domain::Preset> Router::catalogFindPresetBySlug(const ctx::Context& c, std::string_view slug) {
  if (catalog_) return catalog_->findPresetBySlug(c, slug);
  return store_->FindPresetBySlug(c, slug);
}

errs::Result<std::shared_ptr<const domain::RoutePack>> Router::FindRoutePack(const ctx::Context& c,
                                                                          std::string_view slug) {
  return catalogFindRoutePackBySlug(c, slug);
}

errs::Result<std::shared_ptr<const domain::RoutePack>> Router::catalogFindRoutePackBySlug(const ctx::Context& c,
                                                                                          std::string_view slug) {
  if (catalog_) return catalog_->findRoutePackBySlug(c, slug);
  auto pack = store_->FindRoutePackBySlug(c, slug);
  if (!pack) return errs::fail(pack.error());
  if (!*pack) return std::shared_ptr<const domain::RoutePack>();
  return std::make_shared<const domain::RoutePack>(std::move(**pack));
}

Router::Found<domain::InferencePool> Router::catalogFindInferencePoolBySlug(const ctx::Context& c,
                                                                            std::string_view slug) {
  if (catalog_) return catalog_->findInferencePoolBySlug(c, slug);
  auto pools = store::as<store::InferencePoolReader>(store_);
  if (!pools) return std::optional<domain::InferencePool>();
  return pools->FindInferencePoolBySlug(c, slug);
}

errs::Result<std::optional<domain::Provider>> Router::FindProvider(const ctx::Context& c, std::string_view id) {
  return catalogFindProvider(c, id);
}

errs::Result<std::optional<domain::Service>> Router::FindService(const ctx::Context& c, std::string_view id) {
  return catalogFindService(c, id);
}

// ---- concrete resolution

errs::Result<CatalogCache::AliasAnswer> Router::resolveAliasModel(const ctx::Context& c, std::string_view alias) {
  if (catalog_) return catalog_->resolveAlias(c, alias);
  auto models = store_->ListModels(c);
  if (!models) return errs::fail(models.error());
  CatalogCache::AliasAnswer answer;
  for (auto& m : *models) {
    if (std::find(m.Aliases.begin(), m.Aliases.end(), alias) == m.Aliases.end()) continue;
    if (m.Hidden) return CatalogCache::AliasAnswer{std::nullopt, true};
    if (!answer.model) answer.model = std::move(m);
  }
  return answer;
}

errs::Result<std::optional<domain::Provider>> Router::normalizeResolvedProviderModelWithProvider(
    const ctx::Context& c, domain::Model& model) {
  auto provider = catalogFindProvider(c, model.ProviderID);
  if (!provider) return errs::fail(provider.error());
  if (*provider) model.EndpointFamilies = providers::EndpointFamiliesForProviderModel(**provider, model);
  return std::move(*provider);
}

Router::Found<Router::ModelWithProvider> Router::resolveModelWithProvider(const ctx::Context& c,
                                                                          std::string_view id) {
  auto found = catalogFindModel(c, id);
  if (!found) return errs::fail(found.error());
  std::optional<domain::Model> model;
  if (*found) {
    // A hidden model cannot be addressed by its id.
    if ((*found)->Hidden) return std::optional<ModelWithProvider>();
    model = std::move(*found);
  } else {
    auto alias = resolveAliasModel(c, id);
    if (!alias) return errs::fail(alias.error());
    if (alias->blocked) return std::optional<ModelWithProvider>();
    if (!alias->model) return resolveAutoProxyModelWithProvider(c, id);
    model = std::move(alias->model);
  }
  auto provider = normalizeResolvedProviderModelWithProvider(c, *model);
  if (!provider) return errs::fail(provider.error());
  return std::optional<ModelWithProvider>(ModelWithProvider{std::move(*model), std::move(*provider)});
}

errs::Result<std::optional<domain::Model>> Router::ResolveModel(const ctx::Context& c, std::string_view id_or_alias) {
  auto r = resolveModelWithProvider(c, id_or_alias);
  if (!r) return errs::fail(r.error());
  if (!*r) return std::optional<domain::Model>();
  return std::optional<domain::Model>(std::move((*r)->model));
}

Router::Found<Router::ModelWithProvider> Router::resolveAutoProxyModelWithProvider(const ctx::Context& c,
                                                                                   std::string_view id) {
  const std::optional<ModelWithProvider> none;
  if (!domain::IsValidModelID(id)) return none;
  const size_t slash = id.find('/');
  if (slash == std::string_view::npos) return none;
  std::string_view provider_id = id.substr(0, slash);
  std::string_view upstream = id.substr(slash + 1);
  if (provider_id.empty() || textfmt::trim_space(upstream).empty()) return none;
  auto provider = catalogFindProvider(c, provider_id);
  if (!provider) return errs::fail(provider.error());
  if (!*provider) return none;
  const domain::Provider& p = **provider;
  if (!p.Enabled || !p.AutoProxyModels || !providers::IsPublicProviderKind(p.Kind)) return none;
  domain::Model m;
  m.ID = std::string(id);
  m.ProviderID = p.ID;
  m.Name = std::string(upstream);
  m.Scope = p.Scope.empty() ? std::string(domain::ScopeLocal) : p.Scope;
  m.EndpointFamilies = providers::EndpointFamiliesForModel(p.Kind, upstream);
  m.IsLocal = providers::ProviderLocality(p) == domain::ProviderLocalityLocal;
  m.Metadata["modelSource"] = "provider_auto_proxy";
  m.Metadata["providerAutoProxy"] = true;
  m.Metadata["providerId"] = p.ID;
  m.Metadata["providerKind"] = p.Kind;
  m.Metadata["upstreamModelId"] = std::string(upstream);
  m.Metadata["providerDiscoveredModel"] = true;
  return std::optional<ModelWithProvider>(ModelWithProvider{std::move(m), std::move(*provider)});
}

// ---- body rewriting

errs::Result<std::string> rewriteRequestModel(std::string_view body, std::string_view model_id) {
  std::string value;
  jsontext::append_string(value, model_id);
  // Every "model" member is set, not only the first: a repeated key must not
  // carry a model of the caller's own choosing past the resolution.
  auto out = rawjson::set_member(body, "model", value);
  if (out) return out;
  auto decoded = rawjson::parse(body);
  if (!decoded) return errs::fail(decoded.error());
  if (!decoded->is_object()) return errs::fail(jsonx::type_error(jsonx::kind_name(*decoded), "object", ""));
  return errs::fail(jsonsplice::ErrMalformed);
}

// ---- resolution

namespace {

bool smart_route_endpoint(std::string_view endpoint) {
  return endpoint == domain::EndpointOpenAIChatCompletions || endpoint == domain::EndpointOpenAIResponses ||
         endpoint == domain::EndpointAnthropicMessages || endpoint == domain::EndpointOpenAIImages;
}

errs::Error endpoint_not_supported(std::string model_id, std::string_view endpoint, std::string slug,
                                   std::shared_ptr<RouteDecision> decision) {
  return errs::typed(EndpointNotSupportedError{std::move(model_id), std::string(endpoint), std::move(slug),
                                               std::move(decision)});
}

}  // namespace

errs::Result<std::optional<Resolution>> Router::Resolve(const ctx::Context& c, const Request& request) {
  const std::optional<Resolution> not_found;
  std::string model = request.Model;
  providers::Bytes body = request.Body;
  std::optional<domain::Preset> preset;
  std::shared_ptr<const domain::RoutePack> pack;
  SnapshotPtr snapshot;
  DecisionPtr decision;

  if (is_preset_id(model)) {
    auto found = catalogFindPresetBySlug(c, std::string_view(model).substr(domain::PresetModelPrefix.size()));
    if (!found) return errs::fail(found.error());
    if (!*found) return not_found;
    if (!request.DecisionTarget.empty()) {
      if (!DecisionPresetLists(**found, request.DecisionTarget)) return not_found;
      model = request.DecisionTarget;
    } else {
      model = (*found)->ModelID;
    }
    preset = std::move(*found);
  } else {
    preset = request.DraftPreset;
  }

  if (is_route_id(model)) {
    std::string slug = model.substr(domain::RouteModelPrefix.size());
    if (!request.UpstreamPath.empty() || !smart_route_endpoint(request.Endpoint)) {
      return errs::fail(endpoint_not_supported(model, request.Endpoint, slug, nullptr));
    }
    auto found = catalogFindRoutePackBySlug(c, slug);
    if (!found) return errs::fail(found.error());
    if (!*found || !(*found)->Enabled) return not_found;
    pack = std::move(*found);
    auto lane = routePackTargetModelID(c, request, pack, body);
    if (!lane) return errs::fail(lane.error());
    auto rewritten = rewriteRequestModel(body, lane->target);
    if (!rewritten) return errs::fail(rewritten.error());
    body = std::move(*rewritten);
    model = lane->target;
    snapshot = lane->snapshot;
    decision = lane->decision;

    if (is_preset_id(model)) {
      auto lp = catalogFindPresetBySlug(c, std::string_view(model).substr(domain::PresetModelPrefix.size()));
      if (!lp) return errs::fail(lp.error());
      if (!*lp || IsVirtualModelID((*lp)->ModelID)) return not_found;
      // The lane's snapshot must be the preset's model (named by id or alias).
      if (snapshot && snapshot->model.ID != (*lp)->ModelID &&
          std::find(snapshot->model.Aliases.begin(), snapshot->model.Aliases.end(), (*lp)->ModelID) ==
              snapshot->model.Aliases.end()) {
        return not_found;
      }
      model = (*lp)->ModelID;
      preset = mergePresetDefaults(preset, *lp);
      auto again = rewriteRequestModel(body, model);
      if (!again) return errs::fail(again.error());
      body = std::move(*again);
    }
  }

  const std::string pack_slug = pack ? pack->Slug : std::string();

  if (is_pool_id(model)) {
    auto pr = resolveInferencePool(c, std::string_view(model).substr(domain::PoolModelPrefix.size()));
    if (!pr) return errs::fail(pr.error());
    if (!*pr) return not_found;
    PoolResolution& pool = **pr;
    if (!contains_family(pool.logical.EndpointFamilies, request.Endpoint)) {
      return errs::fail(endpoint_not_supported(model, request.Endpoint, pack_slug, decision));
    }
    providers::Bytes input_body = body;
    if (preset) {
      presetapply::Input in;
      in.Preset = &*preset;
      in.Endpoint = request.Endpoint;
      in.Body = body;
      auto applied = presetapply::Apply(in);
      if (!applied) return errs::fail(applied.error());
      body = std::move(applied->Body);
    }
    Resolution r;
    r.Kind = std::string(ResolutionPool);
    r.Model = pool.logical;
    r.LogicalModel = pool.logical;
    r.Preset = std::move(preset);
    r.RoutePack = pack;
    r.RouteDecision = decision;
    r.Body = std::move(body);
    r.presetInputBody = std::move(input_body);
    r.PoolTargetDataProtection = poolTargetPresetProtection(*pool.catalog, request.Endpoint, pool.pool);
    r.Pool = std::move(pool.pool);
    r.poolTargetCatalog = std::move(pool.catalog);
    return std::optional<Resolution>(std::move(r));
  }

  std::optional<ModelWithProvider> mp;
  if (snapshot) {
    mp = ModelWithProvider{snapshot->model, snapshot->provider};
  } else {
    auto found = (preset && !pack) ? resolvePresetModelWithProvider(c, model) : resolveModelWithProvider(c, model);
    if (!found) return errs::fail(found.error());
    if (!*found) return not_found;
    mp = std::move(*found);
  }
  const domain::Provider* provider = mp->provider ? &*mp->provider : nullptr;
  const bool decision_preset = preset && preset->Decision;
  if (request.Endpoint == domain::EndpointEvaluationSystemOne || decision_preset) {
    if (!withDiscoveredDecision(c, mp->model, provider)) {
      return errs::fail(errs::typed(DecisionModelUnavailableError{mp->model.ID}));
    }
  }
  const bool serves =
      serves_endpoint(mp->model, provider, request.Endpoint) ||
      (decision_preset && provider != nullptr && request.Endpoint == domain::EndpointOpenAIChatCompletions &&
       contains_family(mp->model.EndpointFamilies, domain::EndpointEvaluationSystemOne));
  if (!serves) return errs::fail(endpoint_not_supported(mp->model.ID, request.Endpoint, pack_slug, decision));

  Resolution r;
  r.Kind = std::string(ResolutionConcrete);
  r.Model = std::move(mp->model);
  r.Provider = std::move(mp->provider);
  r.RoutePack = pack;
  r.RouteDecision = decision;
  r.Body = std::move(body);
  if (preset) {
    auto applied = applyPresetDefaults(*preset, request.Endpoint, r.Model, r.Provider ? &*r.Provider : nullptr, r.Body);
    if (!applied) return errs::fail(applied.error());
    r.Body = std::move(applied->Body);
    r.PresetDropped = std::move(applied->Dropped);
    r.PresetWarnings = std::move(applied->Warnings);
    r.PresetFilterReasoning = applied->FilterReasoning;
  }
  r.Preset = std::move(preset);
  return std::optional<Resolution>(std::move(r));
}

// ---- conversation helpers

std::string Router::UpstreamSessionID(std::string_view provider_id, std::string_view conversation_key) {
  if (provider_id.empty() || conversation_key.empty()) return {};
  privacyLocks_.ensureLoaded();
  return privacyLocks_.digest({"upstream-session", provider_id, conversation_key}).substr(0, 32);
}

void Router::ForgetRoutePackPins(std::string_view slug) {
  std::string prefix(slug);
  prefix.push_back('\0');
  lanePins_.forgetScopes(prefix);
  privacyLocks_.forgetPack(slug);
}

// ---- off-machine test

bool Router::TargetCanLeaveMachine(const ctx::Context& c, std::string_view model_id) {
  return targetCanLeaveMachine(c, textfmt::trim_space(model_id), 0);
}

bool Router::targetCanLeaveMachine(const ctx::Context& c, std::string_view id, int depth) {
  // Preset chains are followed at most three steps.
  if (depth > 2) return true;
  if (is_pool_id(id)) {
    auto pr = resolveInferencePool(c, id.substr(domain::PoolModelPrefix.size()));
    if (!pr || !*pr) return true;
    return poolCanLeaveMachine((*pr)->pool, (*pr)->catalog.get());
  }
  if (is_preset_id(id)) {
    auto preset = catalogFindPresetBySlug(c, id.substr(domain::PresetModelPrefix.size()));
    if (!preset || !*preset) return true;
    if (IsVirtualModelID((*preset)->ModelID)) {
      return targetCanLeaveMachine(c, textfmt::trim_space((*preset)->ModelID), depth + 1);
    }
    auto mp = resolvePresetModelWithProvider(c, (*preset)->ModelID);
    if (!mp || !*mp || !(*mp)->provider) return true;
    return egress::CanLeaveMachine((*mp)->model, &*(*mp)->provider);
  }
  // A Smart Route may pick any lane.
  if (id.size() >= domain::RouteModelPrefix.size() && id.starts_with(domain::RouteModelPrefix)) return true;
  auto mp = resolveModelWithProvider(c, id);
  if (!mp || !*mp || !(*mp)->provider) return true;
  return egress::CanLeaveMachine((*mp)->model, &*(*mp)->provider);
}

bool Router::poolCanLeaveMachine(const domain::InferencePool& pool, const PoolTargetCatalogMap* catalog) {
  bool any = false;
  for (const auto& t : pool.Targets) {
    if (!t.Enabled) continue;
    any = true;
    if (catalog == nullptr) return true;
    auto it = catalog->find(t.ModelID);
    if (it == catalog->end() || !it->second.model.IsLocal || egress::ProviderCanLeaveMachine(it->second.provider)) {
      return true;
    }
  }
  return !any;
}

bool Router::ResolutionCanLeaveMachine(const ctx::Context& c, const Resolution& resolution) {
  if (resolution.Pool) return poolCanLeaveMachine(*resolution.Pool, resolution.poolTargetCatalog.get());
  if (!resolution.Provider) return TargetCanLeaveMachine(c, resolution.Model.ID);
  return egress::CanLeaveMachine(resolution.Model, &*resolution.Provider);
}

bool Router::snapshotCanLeaveMachine(const ctx::Context& c, std::string_view model_id, const SnapshotPtr& snapshot) {
  if (!snapshot || !snapshot->provider) return TargetCanLeaveMachine(c, model_id);
  return egress::CanLeaveMachine(snapshot->model, &*snapshot->provider);
}

}  // namespace halyx::gateway
