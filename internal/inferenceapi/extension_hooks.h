// The gateway road's optional steps filled in: Smart Route fallback,
// prompt-cache directive, reasoning filter and the stored-responses writer;
// and the stored-response follow-up routes over the same parts.
#pragma once

#include <memory>

#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/inferenceapi/road.h"
#include "internal/inferenceext/provider_invoke.h"
#include "internal/inferenceext/smart_route_budget.h"
#include "internal/inferenceext/stored_responses.h"
#include "internal/providers/adapter.h"
#include "internal/store/interfaces.h"

namespace halyx::inferenceapi {

struct gatewayExtensionParts {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<gatewayResolver> resolver;
  providers::AdapterMap adapters;
  std::shared_ptr<credentials::Vault> vault;
  std::shared_ptr<providers::ServiceStartWaiter> serviceStarts;
  // The shared slots of timed Smart Route calls; made with the defaults
  // when absent.
  std::shared_ptr<inferenceext::routeTargetAttemptLimiter> attempts;
  // A conversation locked to this machine must not move to a fallback that
  // could leave it: true once refused (and answered on the writer).
  std::function<bool(http::ResponseWriter&, const http::Request&, const gateway::Resolution& primary,
                     const gateway::Resolution& retarget)>
      refusePrivacyLocked;
};

GatewayPipelineHooks newGatewayExtensionHooks(gatewayExtensionParts parts);

// The four stored-response routes (get, delete, input items, cancel).
inferenceext::responseRouteFollowUp newResponseRouteFollowUp(const gatewayExtensionParts& parts);

}  // namespace halyx::inferenceapi
