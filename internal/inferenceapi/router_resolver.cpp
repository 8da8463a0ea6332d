// The gateway router as the JSON road's resolver: presets, Smart Routes,
// pools, aliases and provider auto-proxy ids, with the router's refusals
// turned into the road's own error types.
#include "internal/gateway/router.h"
#include "internal/gateway/presetapply.h"
#include "internal/inferenceapi/road.h"

namespace halyx::inferenceapi {

namespace gateway_router_resolver_detail {

class grRouterResolver final : public gatewayResolver {
 public:
  explicit grRouterResolver(std::shared_ptr<gateway::Router> router) : router_(std::move(router)) {}

  errs::Result<std::optional<domain::Provider>> catalogFindProvider(const ctx::Context& c,
                                                                    std::string_view id) override {
    return router_->FindProvider(c, id);
  }
  errs::Result<std::optional<domain::Service>> catalogFindService(const ctx::Context& c,
                                                                  std::string_view id) override {
    return router_->FindService(c, id);
  }

  errs::Result<std::optional<gatewayResolution>> Resolve(const ctx::Context& c,
                                                         const gatewayResolveRequest& req) override {
    gateway::Request request;
    request.Endpoint = req.Endpoint;
    request.UpstreamPath = req.UpstreamPath;
    request.Model = req.Model;
    request.Body = req.Body;
    request.ClassificationDeadline = req.ClassificationDeadline;
    auto resolved = router_->Resolve(c, request);
    if (!resolved) return errs::fail(translate(resolved.error()));
    if (!*resolved) return std::optional<gatewayResolution>();
    // The router's answer is ours alone: its model and body move across.
    gateway::Resolution& in = **resolved;
    gatewayResolution out;
    out.Kind = in.Kind;
    out.Model = std::move(in.Model);
    out.Body = std::move(in.Body);
    if (in.Pool) out.PoolSlug = in.Pool->Slug;
    if (in.RoutePack) out.RoutePackSlug = in.RoutePack->Slug;
    if (in.RoutePack && in.RouteDecision) {
      const gateway::RouteDecision& d = *in.RouteDecision;
      gatewayRouteDecision decision;
      decision.LaneID = d.SelectedRouteID;
      decision.Fallback = d.Fallback;
      decision.FallbackReason = d.Reason;
      decision.Affinity = d.AffinityOutcome();
      decision.RouteReason = d.RouteReason;
      decision.RuleID = d.RuleID;
      decision.GuardID = d.GuardID;
      out.RouteDecision = std::move(decision);
    }
    if (in.Preset) out.PresetSlug = in.Preset->Slug;
    out.PresetDropped = std::move(in.PresetDropped);
    out.FilterReasoning = in.PresetFilterReasoning;
    return std::optional<gatewayResolution>(std::move(out));
  }

 private:
  static errs::Error translate(const errs::Error& err) {
    if (const auto* e = errs::as<gateway::DecisionError>(err)) {
      return errs::typed(gatewayDecisionError{e->Field, e->Message}, {err});
    }
    if (const auto* e = errs::as<gateway::DecisionModelUnavailableError>(err)) {
      return errs::typed(gatewayDecisionModelUnavailableError{e->ModelID}, {err});
    }
    if (const auto* e = errs::as<gateway::EndpointNotSupportedError>(err)) {
      return newGatewayEndpointNotSupportedError(e->ModelID, e->Endpoint);
    }
    if (errs::is(err, gateway::ErrPrivateTargetUnavailable)) {
      const auto* e = errs::as<gateway::PrivateTargetUnavailableError>(err);
      return newGatewayPrivateTargetUnavailableError(e ? e->Missing : std::vector<std::string>{});
    }
    return err;
  }

  std::shared_ptr<gateway::Router> router_;
};

}  // namespace gateway_router_resolver_detail

std::shared_ptr<gatewayResolver> newRouterGatewayResolver(std::shared_ptr<gateway::Router> router) {
  return std::make_shared<gateway_router_resolver_detail::grRouterResolver>(std::move(router));
}

}  // namespace halyx::inferenceapi
