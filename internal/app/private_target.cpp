#include "internal/app/private_target.h"

#include "internal/httpapi/auth.h"
#include "internal/inferenceapi/resolution.h"
#include "internal/inferenceext/smart_route_fallback.h"
#include "internal/routepackapi/route_pack_api.h"

namespace halyx::app {

decltype(gatewayprotection::Deps::Retarget) privateTargetRetarget(std::shared_ptr<gateway::Router> router,
                                                                  providers::AdapterMap adapters) {
  return [router, adapters](const http::Request& r, std::string_view endpoint, std::string_view upstreamPath,
                            const gateway::Resolution& primary, std::string_view modelID,
                            std::string_view body) -> std::optional<gateway::Resolution> {
    gateway::Request req;
    req.Endpoint = std::string(endpoint);
    req.UpstreamPath = std::string(upstreamPath);
    req.Model = std::string(modelID);
    req.Body = providers::Bytes(std::string(body));
    auto alternate = router->RetargetRoutePack(r.context, primary, req);
    if (!alternate || !*alternate) return std::nullopt;
    const gateway::Resolution& next = **alternate;
    auto actor = httpapi::auditActorFromContext(r.context);
    if (!inferenceext::routePackFallbackAllowedForToken(actor.AllowedModels, modelID, next.Model)) return std::nullopt;
    // Pool targets cannot be probed for a free slot in this build: they count
    // as unavailable rather than taking a request they may not serve.
    if (next.Kind == gateway::ResolutionPool || !next.Provider) return std::nullopt;
    // A model behind a stopped or disabled runtime cannot take the request now.
    if (!routepackapi::routePackTargetModelAvailability(r.context, *router, next.Model).first) return std::nullopt;
    auto adapter = adapters.find(next.Provider->Kind);
    if (adapter == adapters.end() || !adapter->second || !adapter->second->SupportsEndpoint(endpoint)) {
      return std::nullopt;
    }
    return next;
  };
}

decltype(gatewayprotection::Deps::RefusePrivacyLocked) privacyLockedRetargetRefusal(
    std::shared_ptr<gateway::Router> router) {
  return [router](http::ResponseWriter& w, const http::Request& r, const gateway::Resolution& primary,
                  const gateway::Resolution& alternate) {
    if (!primary.RouteDecision || !primary.RouteDecision->PrivacyLocked) return false;
    if (!router->ResolutionCanLeaveMachine(r.context, alternate)) return false;
    inferenceapi::writePrivateRouteTargetUnavailable(w, r, {});
    return true;
  };
}

}  // namespace halyx::app
