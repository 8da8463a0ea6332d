#include "internal/inferenceapi/resolution.h"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "internal/presetapply/presetapply.h"
#include "internal/httpapi/envelope.h"
#include "internal/httpapi/shared_tables.h"
#include "internal/inferenceapi/road_state.h"
#include "internal/inferenceext/decision_markers.h"
#include "internal/providers/adapters.h"
#include "internal/providers/kinds.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::inferenceapi {

namespace resolution_detail {

// The models of the store by id or alias, for a service whose store is not
// the router's.
class storeResolver final : public gatewayResolver {
 public:
  explicit storeResolver(std::shared_ptr<store::Store> st) : st_(std::move(st)) {}

  errs::Result<std::optional<domain::Provider>> catalogFindProvider(const ctx::Context& c,
                                                                    std::string_view id) override {
    return st_->FindProvider(c, id);
  }
  errs::Result<std::optional<domain::Service>> catalogFindService(const ctx::Context& c,
                                                                  std::string_view id) override {
    return st_->FindService(c, id);
  }

  errs::Result<std::optional<gateway::Resolution>> Resolve(const ctx::Context& c,
                                                           const gateway::Request& req) override {
    using Found = std::optional<gateway::Resolution>;
    if (req.Model.starts_with("@")) return Found();
    auto found = st_->FindModel(c, req.Model);
    if (!found) return errs::fail(found.error());
    std::optional<domain::Model> model = std::move(*found);
    if (!model) {
      auto all = st_->ListModels(c);
      if (!all) return errs::fail(all.error());
      for (auto& m : *all) {
        if (std::find(m.Aliases.begin(), m.Aliases.end(), req.Model) != m.Aliases.end()) {
          model = std::move(m);
          break;
        }
      }
    }
    if (!model) return Found();
    std::vector<std::string> families = model->EndpointFamilies;
    if (families.empty()) {
      auto provider = st_->FindProvider(c, model->ProviderID);
      if (!provider) return errs::fail(provider.error());
      if (*provider) families = providers::EndpointFamiliesForProviderModel(**provider, *model);
    }
    if (std::find(families.begin(), families.end(), req.Endpoint) == families.end()) {
      return errs::fail(errs::typed(gateway::EndpointNotSupportedError{.ModelID = model->ID, .Endpoint = req.Endpoint}));
    }
    gateway::Resolution res;
    res.Kind = std::string(gateway::ResolutionConcrete);
    res.Model = std::move(*model);
    res.Body = req.Body;
    return Found(std::move(res));
  }

  errs::Result<std::optional<domain::Model>> ResolveModel(const ctx::Context& c, std::string_view id) override {
    return st_->FindModel(c, id);
  }

 private:
  std::shared_ptr<store::Store> st_;
};

// The gateway router: presets, Smart Routes, pools, aliases and provider
// auto-proxy ids; its answers and refusals pass through as they are.
class routerResolver final : public gatewayResolver {
 public:
  explicit routerResolver(std::shared_ptr<gateway::Router> router) : router_(std::move(router)) {}

  errs::Result<std::optional<domain::Provider>> catalogFindProvider(const ctx::Context& c,
                                                                    std::string_view id) override {
    return router_->FindProvider(c, id);
  }
  errs::Result<std::optional<domain::Service>> catalogFindService(const ctx::Context& c,
                                                                  std::string_view id) override {
    return router_->FindService(c, id);
  }
  errs::Result<std::optional<gateway::Resolution>> Resolve(const ctx::Context& c,
                                                           const gateway::Request& req) override {
    return router_->Resolve(c, req);
  }
  errs::Result<std::optional<domain::Model>> ResolveModel(const ctx::Context& c, std::string_view id) override {
    return router_->ResolveModel(c, id);
  }

 private:
  std::shared_ptr<gateway::Router> router_;
};

// Kinds whose models node tokens may call: the ones served on this machine
// and other nodes.
bool node_role_kind_allowed(std::string_view kind) { return providers::IsLocalProviderKind(kind) || kind == "halyx"; }

// A receipt value is set trimmed, and dropped when empty, over 512 bytes or
// broken across lines.
void set_receipt(http::Header& headers, std::string_view name, std::string_view value) {
  std::string v(textfmt::trim_space(value));
  if (v.empty() || v.size() > 512 || v.find_first_of("\r\n") != std::string::npos) {
    headers.del(std::string(name));
    return;
  }
  headers.set(std::string(name), v);
}

void write_model_not_found(http::ResponseWriter& w, const http::Request& r, const std::string& model) {
  boost::json::object d;
  d["model"] = model;
  httpapi::writeAPIError(w, &r, 404, "MODEL_NOT_FOUND", "Model or preset was not found.",
                         boost::json::value(std::move(d)));
}

// The answer to a refusal of the router.
void write_resolution_error(http::ResponseWriter& w, const http::Request& r, const errs::Error& err,
                            inferenceext::gatewayRequestLogEntry& log) {
  if (const auto* de = errs::as<presetapply::DecisionError>(err)) {
    inferenceext::writeGatewayValidationError(w, r, inferenceext::gatewayValidationError{de->Field, de->Message});
  } else if (const auto* du = errs::as<gateway::DecisionModelUnavailableError>(err)) {
    boost::json::object d;
    d["model"] = du->ModelID;
    httpapi::writeAPIError(w, &r, 502, "PROVIDER_REQUEST_FAILED", "Provider request failed.",
                           boost::json::value(std::move(d)));
  } else if (const auto* ne = errs::as<gateway::EndpointNotSupportedError>(err)) {
    boost::json::object d;
    d["model"] = ne->ModelID;
    d["endpoint"] = ne->Endpoint;
    // A refusal met inside a Smart Route names the route and its choice.
    if (!ne->RoutePackSlug.empty()) {
      d["routePackSlug"] = ne->RoutePackSlug;
      log.RoutePackSlug = ne->RoutePackSlug;
    }
    if (const auto& decision = ne->RouteDecision) {
      d["routeFallback"] = decision->Fallback ? "true" : "false";
      if (!decision->SelectedRouteID.empty()) d["routeSelectedRouteId"] = decision->SelectedRouteID;
      if (!decision->Reason.empty()) d["routeFallbackReason"] = decision->Reason;
      log.RouteSelectedRouteID = decision->SelectedRouteID;
      log.RouteRuleID = decision->RuleID;
      log.RouteGuardID = decision->GuardID;
      log.RouteTargetID = decision->TargetID;
      log.RouteFallback = decision->Fallback;
      log.RouteFallbackReason = decision->Reason;
    }
    httpapi::writeAPIError(w, &r, 400, "MODEL_ENDPOINT_NOT_SUPPORTED", "Model does not support this gateway endpoint.",
                           boost::json::value(std::move(d)));
  } else if (errs::is(err, gateway::ErrPrivateTargetUnavailable)) {
    const auto* pe = errs::as<gateway::PrivateTargetUnavailableError>(err);
    writePrivateRouteTargetUnavailable(w, r, pe ? pe->Missing : std::vector<std::string>{});
  } else {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to resolve model.");
  }
}

}  // namespace resolution_detail

namespace rsd = resolution_detail;

std::shared_ptr<gatewayResolver> newStoreGatewayResolver(std::shared_ptr<store::Store> st) {
  return std::make_shared<rsd::storeResolver>(std::move(st));
}

std::shared_ptr<gatewayResolver> newRouterGatewayResolver(std::shared_ptr<gateway::Router> router) {
  return std::make_shared<rsd::routerResolver>(std::move(router));
}

std::string_view resolution_pool_slug(const gateway::Resolution& resolution) {
  return resolution.Pool ? std::string_view(resolution.Pool->Slug) : std::string_view();
}
std::string_view resolution_route_pack_slug(const gateway::Resolution& resolution) {
  return resolution.RoutePack ? std::string_view(resolution.RoutePack->Slug) : std::string_view();
}
std::string_view resolution_preset_slug(const gateway::Resolution& resolution) {
  return resolution.Preset ? std::string_view(resolution.Preset->Slug) : std::string_view();
}
bool resolution_is_fallback_decision(const gateway::Resolution& resolution) {
  return resolution.RoutePack && resolution.RouteDecision && resolution.RouteDecision->Fallback;
}

void writePrivateRouteTargetUnavailable(http::ResponseWriter& w, const http::Request& r,
                                        const std::vector<std::string>& missing) {
  std::vector<std::string> phrases;
  for (const auto& name : missing) {
    auto it = httpapi::privateRouteCapabilityPhrases().find(name);
    if (it != httpapi::privateRouteCapabilityPhrases().end()) phrases.push_back(it->second);
  }
  if (phrases.empty()) {
    httpapi::writeAPIError(w, &r, 503, "SMART_ROUTE_PRIVATE_TARGET_UNAVAILABLE",
                           "No model on this machine is available for this private conversation.");
    return;
  }
  std::string message = "No model on this machine can ";
  for (size_t i = 0; i < phrases.size(); ++i) {
    if (i > 0) message += " and ";
    message += phrases[i];
  }
  message += " for this private conversation.";
  boost::json::array names;
  for (const auto& name : missing) names.emplace_back(name);
  boost::json::object d;
  d["missingCapabilities"] = std::move(names);
  httpapi::writeAPIError(w, &r, 503, "SMART_ROUTE_PRIVATE_TARGET_UNAVAILABLE", message,
                         boost::json::value(std::move(d)));
}

void writeGatewayRouteReceiptHeaders(http::Header& headers, const gateway::Resolution& resolution) {
  std::string_view pack = resolution_route_pack_slug(resolution);
  if (pack.empty() || !resolution.RouteDecision) return;
  const gateway::RouteDecision& d = *resolution.RouteDecision;
  std::string affinity = d.AffinityOutcome();
  headers.set("X-Quav-Halyx-Route-Affinity", affinity.empty() ? std::string("no_key") : affinity);
  if (!d.RouteReason.empty()) headers.set("X-Quav-Halyx-Route-Reason", d.RouteReason);
  rsd::set_receipt(headers, "X-Quav-Halyx-Route-Pack", pack);
  rsd::set_receipt(headers, "X-Quav-Halyx-Route-Lane", d.SelectedRouteID);
  rsd::set_receipt(headers, "X-Quav-Halyx-Route-Rule", d.RuleID);
  rsd::set_receipt(headers, "X-Quav-Halyx-Route-Guard", d.GuardID);
  rsd::set_receipt(headers, "X-Quav-Halyx-Resolved-Model", resolution.Model.ID);
  headers.set("X-Quav-Halyx-Route-Fallback", d.Fallback ? "true" : "false");
  rsd::set_receipt(headers, "X-Quav-Halyx-Route-Fallback-Reason", d.Reason);
}

void writePresetAttributionHeaders(http::Header& headers, const gateway::Resolution& resolution) {
  std::string_view preset = resolution_preset_slug(resolution);
  if (preset.empty()) return;
  headers.set("X-Quav-Preset-Slug", preset);
  if (!resolution.PresetDropped.empty()) {
    std::string joined;
    for (size_t i = 0; i < resolution.PresetDropped.size(); ++i) {
      if (i > 0) joined += ",";
      joined += resolution.PresetDropped[i];
    }
    headers.set("X-Quav-Preset-Dropped", joined);
  }
}

// ---- the road's resolution steps

// A Smart Route classifies only until the fallback's reserve begins.
bool gatewayPipeline::resolve(requestState& st, http::Request& r) {
  http::ResponseWriter& w = *st.cur;
  if (!cfg_.Resolver) {
    rsd::write_model_not_found(w, r, st.model);
    return false;
  }
  gateway::Request req;
  req.Endpoint = st.endpoint;
  req.UpstreamPath = st.upstreamPath;
  req.Model = st.model;
  req.Body = st.callerBody.raw;
  req.ClassificationDeadline = st.routeBudget.classificationDeadline();
  if (const auto* preview = r.context.value(inferenceext::decisionPreviewKey)) req.DraftPreset = *preview;
  if (const auto* target = r.context.value(inferenceext::decisionTargetKey)) req.DecisionTarget = *target;
  auto resolved = cfg_.Resolver->Resolve(r.context, req);
  if (!resolved) {
    if (const auto* ne = errs::as<gateway::EndpointNotSupportedError>(resolved.error());
        ne && cfg_.Hooks.FailedRouteDecision) {
      cfg_.Hooks.FailedRouteDecision(st.endpoint, *ne);
    }
    rsd::write_resolution_error(w, r, resolved.error(), st.logEntry);
    return false;
  }
  if (!*resolved) {
    rsd::write_model_not_found(w, r, st.model);
    return false;
  }
  st.resolution = std::move(**resolved);
  st.logEntry.RequestedModel = st.model;
  return true;
}

// A node token calls only models served on machines of the network, and a
// token with an allow-list only the models it names.
bool gatewayPipeline::checkCallerRules(requestState& st, http::Request& r) {
  http::ResponseWriter& w = *st.cur;
  const httpapi::auditActor& caller = st.caller;
  if (caller.Role == "node") {
    if (st.resolution.Kind == gateway::ResolutionPool) {
      httpapi::writeAPIError(w, &r, 403, "FORBIDDEN", "Node tokens cannot invoke pools or Smart Routes.");
      return false;
    }
    auto provider = cfg_.Resolver->catalogFindProvider(r.context, st.resolution.Model.ProviderID);
    if (!provider) {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load model provider.");
      return false;
    }
    if (!*provider || !rsd::node_role_kind_allowed((*provider)->Kind)) {
      httpapi::writeAPIError(w, &r, 403, "FORBIDDEN", "Node tokens can invoke locally served models only.");
      return false;
    }
  }
  if (!caller.AllowedModels.empty()) {
    const auto& allowed = caller.AllowedModels;
    bool ok = std::find(allowed.begin(), allowed.end(), st.model) != allowed.end() ||
              (!st.resolution.Model.ID.empty() &&
               std::find(allowed.begin(), allowed.end(), st.resolution.Model.ID) != allowed.end());
    if (!ok) {
      boost::json::object d;
      d["modelId"] = st.model;
      httpapi::writeAPIError(w, &r, 404, "MODEL_NOT_FOUND", "Model was not found.", boost::json::value(std::move(d)));
      return false;
    }
  }
  return true;
}

// Admission and the trace need to know what the request asks for; a pool
// reads the whole body, a single target only "stream".
void gatewayPipeline::profileRequest(requestState& st) {
  auto [body, bodyErr] = st.callerBody.withRaw(st.resolution.Body);
  bool pool = st.resolution.Kind == gateway::ResolutionPool;
  st.profile =
      inferenceext::gatewayInferenceProfile(pool, st.endpoint, st.upstreamPath, st.resolution.Body, body, bodyErr);
}

}  // namespace halyx::inferenceapi
