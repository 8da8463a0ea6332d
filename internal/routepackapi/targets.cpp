// Targets named by a route pack: resolution to a model, and the two tests on
// it. "Configurable" (may be chosen when a pack is saved) reads the store and
// asks for an enabled runtime; "available" (can serve now) reads the router's
// catalogue cache and asks for a running one.
#include <algorithm>
#include <string>
#include <string_view>

#include "internal/modelsapi/models_api.h"
#include "internal/providers/kinds.h"
#include "internal/routepackapi/route_pack_api.h"
#include "internal/smartroute/identity.h"

namespace halyx::routepackapi {

namespace {

bool service_backed_kind(std::string_view kind) {
  return kind == "mlx" || kind == "ollama" || kind == "cluster" || kind == "cliproxy" || kind == "llamacpp";
}

bool provider_synced(const domain::Model& m) {
  const json::value* v = m.Metadata.if_contains("providerSync");
  return v && v->is_bool() && v->get_bool();
}

bool is_pool_model(std::string_view id) { return id.starts_with(domain::PoolModelPrefix); }

std::vector<std::string> generation_families(const domain::Model& m) {
  std::vector<std::string> out;
  for (const auto& fam : routePackGenerationEndpointFamilies()) {
    if (std::find(m.EndpointFamilies.begin(), m.EndpointFamilies.end(), fam) != m.EndpointFamilies.end()) {
      out.push_back(fam);
    }
  }
  return out;
}

}  // namespace

errs::Result<std::optional<domain::Model>> RoutePackAPI::resolveRoutePackTargetModel(const ctx::Context& c,
                                                                                     std::string_view id) {
  using Found = std::optional<domain::Model>;
  if (is_pool_model(id)) {
    auto pool = deps_.Router->ResolveInferencePoolModel(c, id);
    if (!pool) return errs::fail(pool.error());
    if (!*pool) return Found();
    return Found((*pool)->Model);
  }
  std::string target(id);
  if (auto slug = modelsapi::presetModelSlug(id)) {
    auto preset = deps_.Store->FindPresetBySlug(c, *slug);
    if (!preset) return errs::fail(preset.error());
    if (!*preset || gateway::IsVirtualModelID((*preset)->ModelID)) return Found();
    target = (*preset)->ModelID;
  } else if (gateway::IsVirtualModelID(id)) {
    return Found();
  }
  return deps_.Router->ResolveModel(c, target);
}

errs::Result<LiveModelIndex> RoutePackAPI::routePackLiveModelIndex(const ctx::Context& c) {
  LiveModelIndex index;
  if (!deps_.LiveModels) return index;
  auto models = deps_.LiveModels(c);
  if (!models) return errs::fail(models.error());
  for (auto& m : *models) {
    std::string id = m.ID;
    index.emplace(std::move(id), std::move(m));
  }
  return index;
}

bool RoutePackAPI::routePackTargetModelConfigurable(const ctx::Context& c, const domain::Model& model) {
  if (model.Hidden || smartroute::IsRouterModel(model)) return false;
  if (is_pool_model(model.ID)) return true;
  auto provider = deps_.Store->FindProvider(c, model.ProviderID);
  if (!provider || !*provider || !(*provider)->Enabled || !providers::IsPublicProviderKind((*provider)->Kind)) {
    return false;
  }
  if (!service_backed_kind((*provider)->Kind)) return true;
  auto service = deps_.Store->FindService(c, (*provider)->ID);
  if (!service) return false;
  if (!*service || (*service)->Kind != (*provider)->Kind) return true;
  return (*service)->Enabled;
}

std::pair<bool, std::string> routePackTargetModelAvailability(const ctx::Context& c, gateway::Router& router,
                                                              const domain::Model& model) {
  if (model.Hidden || smartroute::IsRouterModel(model)) return {false, "model_hidden"};
  if (is_pool_model(model.ID)) return {true, ""};
  auto provider = router.FindProvider(c, model.ProviderID);
  if (!provider || !*provider || !(*provider)->Enabled || !providers::IsPublicProviderKind((*provider)->Kind)) {
    return {false, "provider_unavailable"};
  }
  // Another runtime of the inference network answers for itself when called;
  // this machine keeps no health of its own for it.
  if (!service_backed_kind((*provider)->Kind)) return {true, ""};
  auto service = router.FindService(c, (*provider)->ID);
  if (!service) return {false, "model_unavailable"};
  if (!*service || (*service)->Kind != (*provider)->Kind) return {true, ""};
  if (!(*service)->Enabled) return {false, "runtime_disabled"};
  if ((*service)->State != domain::ServiceStateRunning) return {false, "runtime_stopped"};
  return {true, ""};
}

std::pair<bool, std::string> RoutePackAPI::routePackTargetModelAvailability(const ctx::Context& c,
                                                                            const domain::Model& model) {
  return routepackapi::routePackTargetModelAvailability(c, *deps_.Router, model);
}

errs::Result<std::optional<ResolvedTarget>> RoutePackAPI::resolveAvailableRoutePackTarget(const ctx::Context& c,
                                                                                          std::string_view id,
                                                                                          const LiveModelIndex& live) {
  using Found = std::optional<ResolvedTarget>;
  auto model = resolveRoutePackTargetModel(c, id);
  if (!model) return errs::fail(model.error());
  if (!*model) return Found();
  if (provider_synced(**model)) {
    auto it = live.find((*model)->ID);
    if (it == live.end()) return Found();
    *model = it->second;
  }
  if (!routePackTargetModelAvailability(c, **model).first) return Found();
  auto families = generation_families(**model);
  if (families.empty()) return Found();
  return Found(ResolvedTarget{std::move(**model), std::move(families)});
}

errs::Result<std::optional<std::vector<std::string>>> RoutePackAPI::routePackConfiguredTargetEndpointFamiliesWithModels(
    const ctx::Context& c, std::string_view id, const LiveModelIndex& live) {
  using Found = std::optional<std::vector<std::string>>;
  auto model = resolveRoutePackTargetModel(c, id);
  if (!model) return errs::fail(model.error());
  if (!*model) return Found();
  if (auto it = live.find((*model)->ID); it != live.end()) *model = it->second;
  if (!routePackTargetModelConfigurable(c, **model)) return Found();
  auto families = generation_families(**model);
  if (families.empty()) return Found();
  return Found(std::move(families));
}

}  // namespace halyx::routepackapi
