// Resolution on the inference road: what a requested model names (one model,
// a preset, a Smart Route lane or a pool), as the gateway router answers it,
// and the receipts a resolution leaves on the reply.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/gateway/router.h"
#include "internal/http/header.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/inferenceext/provider_invoke.h"
#include "internal/store/interfaces.h"

namespace halyx::inferenceapi {

class gatewayResolver : public inferenceext::gatewayCatalog {
 public:
  // nullopt when nothing of that name exists. Refusals are the router's own
  // errors (presetapply::DecisionError, gateway::EndpointNotSupportedError, …).
  virtual errs::Result<std::optional<gateway::Resolution>> Resolve(const ctx::Context& c,
                                                                   const gateway::Request& req) = 0;
  // One concrete model by id, alias or auto-proxy id, the way a gateway call
  // naming it resolves; nullopt when it names none.
  virtual errs::Result<std::optional<domain::Model>> ResolveModel(const ctx::Context& c, std::string_view id) = 0;
};

// A resolver over the store's models and providers: a model by id or alias,
// serving the family its record lists (or, with none listed, the families of
// its provider's kind). Virtual models ("@preset/", "@route/", "@pool/") are
// not found.
std::shared_ptr<gatewayResolver> newStoreGatewayResolver(std::shared_ptr<store::Store> st);
// The gateway router: presets, Smart Routes, pools, aliases and auto-proxy ids.
std::shared_ptr<gatewayResolver> newRouterGatewayResolver(std::shared_ptr<gateway::Router> router);

// The slugs a resolution came through; "" where it came through none.
std::string_view resolution_pool_slug(const gateway::Resolution& resolution);
std::string_view resolution_route_pack_slug(const gateway::Resolution& resolution);
std::string_view resolution_preset_slug(const gateway::Resolution& resolution);
// The router already chose the Smart Route's fallback: no second fallback is
// sought for it.
bool resolution_is_fallback_decision(const gateway::Resolution& resolution);

// 503 "SMART_ROUTE_PRIVATE_TARGET_UNAVAILABLE" naming what no local target can do.
void writePrivateRouteTargetUnavailable(http::ResponseWriter& w, const http::Request& r,
                                        const std::vector<std::string>& missing);

// The Smart Route receipts of the resolution's decision, in
// order: affinity, route reason (when not empty), pack, lane, rule, guard,
// resolved model, fallback ("true" or "false") and its reason; nothing
// without a route pack and a route decision.
void writeGatewayRouteReceiptHeaders(http::Header& headers, const gateway::Resolution& resolution);

// Sets X-Quav-Preset-Slug and X-Quav-Preset-Dropped for a resolution through a preset.
void writePresetAttributionHeaders(http::Header& headers, const gateway::Resolution& resolution);

}  // namespace halyx::inferenceapi
