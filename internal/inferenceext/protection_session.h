// What the data-protection step of a gateway request leaves the rest of the
// request: the work at its end, the restore of the answer, the body a route
// pack's fallback gets after its lane failed, and what the live view shows
// of the request. Each part may be empty; an empty part changes nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/domain/route_decision_evidence.h"
#include "internal/gateway/router.h"
#include "internal/http/header.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/providers/types.h"

namespace halyx::inferenceext {

// The data-protection facts of one Smart Route decision.
struct gatewayProtectionReading {
  // The lane's target as chosen before data protection moved the request.
  std::string selectedTargetID;
  domain::RouteDecisionDataProtection evidence;
};

// (model id to resolve, body it receives) of a route pack's fallback.
using gatewayFallbackTarget = std::pair<std::string, std::string>;

struct gatewayProtectionSession {
  // Runs when the request ends, with the final resolution.
  std::function<void(const gateway::Resolution&)> finish;
  // Rewrites the provider's answer on a family's main operation and marks
  // the client's headers.
  std::function<providers::Response(std::string_view endpoint, providers::Response, http::Header& clientHeader)>
      restore;
  // The fallback's target and body after the lane (primary) failed with
  // attemptBody; nullopt stops, after a refusal on w when w is given.
  std::function<std::optional<gatewayFallbackTarget>(
      http::ResponseWriter* w, const http::Request&, std::string_view endpoint, std::string_view upstreamPath,
      const gateway::Resolution& primary, std::string_view fallbackID, std::string_view attemptBody)>
      prepareFallback;
  std::function<gatewayProtectionReading()> reading;
};

}  // namespace halyx::inferenceext
