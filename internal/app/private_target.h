// How data protection moves a route pack request with findings to the pack's
// private-data target or fallback: the router's retarget, the caller's model
// list and whether the target can serve the endpoint now (its runtime
// running); and the refusal of a move that would take a conversation locked
// to this machine off it.
#pragma once

#include <memory>

#include "internal/gateway/router.h"
#include "internal/gatewayprotection/gatewayprotection.h"
#include "internal/providers/adapter.h"

namespace halyx::app {

decltype(gatewayprotection::Deps::Retarget) privateTargetRetarget(std::shared_ptr<gateway::Router> router,
                                                                  providers::AdapterMap adapters);
decltype(gatewayprotection::Deps::RefusePrivacyLocked) privacyLockedRetargetRefusal(
    std::shared_ptr<gateway::Router> router);

}  // namespace halyx::app
