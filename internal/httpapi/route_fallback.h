// The Smart Route fallback: when a lane target fails, runs out of time or
// says its model is gone, the request gets one more chance on the route
// pack's fallback model. These are the tests that tell a lane failed, the
// rules that resolve and check the fallback, the budgeted fallback call and
// the warning line of a failed lane choice.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"
#include "internal/domain/route_pack.h"
#include "internal/errs/errs.h"
#include "internal/gateway/router.h"
#include "internal/httpapi/route_budget.h"
#include "internal/providers/types.h"

namespace halyx::httpapi {

// 502, 503 or 504.
bool routePackTargetUnavailableStatus(int status);

// A 404, or a 400 whose first 4,096 bytes name a missing model. The body of a
// 400 is replaced by one that replays what was read, so the caller still gets
// all of it.
bool routePackTargetModelGoneResponse(providers::Response* response);

// The pack's fallback model for the family: the family's entry trimmed, else
// the pack's general fallback as stored.
std::string routePackFallbackModelID(const domain::RoutePack& pack, std::string_view endpoint);

// The resolution came from a lane choice (not itself a fallback) whose pack
// has a fallback other than the lane's model.
bool routePackPrimaryHasFallback(const gateway::Resolution& resolution, std::string_view endpoint);

// A fallback id that may be tried: not empty, not the lane's model, and a
// concrete model (no "@route/", "@pool/" or "@preset/").
bool routePackFallbackIDUsable(std::string_view id, std::string_view primaryModelID);

// The caller's model allow-list (empty: any model) holds the requested id,
// the model's id or one of its aliases.
bool routePackFallbackAllowedForToken(const std::vector<std::string>& allowedModels, std::string_view requestedID,
                                      const domain::Model& model);

// The primary resolution re-aimed at the fallback: its model, provider and
// body, and a copy of the decision marked as a fallback for
// "route_unavailable".
gateway::Resolution mergeRoutePackFallback(const gateway::Resolution& primary, const gateway::Resolution& fallback,
                                           std::string body);

// The steps of resolving a fallback that belong to other parts of the
// service; each may be left empty where the part is absent.
struct routePackFallbackChecks {
  // Data protection of the fallback: the model id to resolve and the body to
  // send; nullopt refuses (and may have answered).
  std::function<std::optional<std::pair<std::string, std::string>>(std::string fallbackID, std::string body)> prepare;
  // The router.
  std::function<errs::Result<std::optional<gateway::Resolution>>(const gateway::Request&)> resolve;
  // A privacy-locked conversation must stay on this machine; true refuses
  // (and may have answered).
  std::function<bool(const gateway::Resolution& primary, const gateway::Resolution& retarget)> refusePrivacyLocked;
  // The admin guard's verdict on the model; false refuses.
  std::function<bool(const domain::Model&)> adminGuardAllows;
  // The caller's model allow-list.
  std::vector<std::string> allowedModels;
};

struct routePackFallbackResolved {
  gateway::Resolution resolution;
  std::string body;
};

std::optional<routePackFallbackResolved> resolvedRoutePackFallback(const gateway::Resolution& primary,
                                                                   std::string_view endpoint,
                                                                   std::string_view upstreamPath, std::string body,
                                                                   const routePackFallbackChecks& checks);

// The fallback call under the request's budget: with a budget it runs as a
// timed call on the slots kept for fallbacks and is not made at all once the
// budget is spent; without one it runs directly. The attempt is begun on the
// task that makes the call.
routeTargetCallResult callRoutePackFallback(const ctx::Context& c, const routeInvocationBudget& budget,
                                            routeTargetAttemptLimiter* limiter, directInferenceAttempt& attempt,
                                            routeTargetCall call, timex::Time now);

// One warning for a lane choice that failed (none for a cancelled one).
// fallbackModelID is set when the fallback answered.
void logRouteChoiceFailure(std::string_view requestID, const gateway::Resolution& resolution,
                           const domain::Model& target, const directInferenceAttemptFailure& failure,
                           const std::optional<std::string>& fallbackModelID);

}  // namespace halyx::httpapi
