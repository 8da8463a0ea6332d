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
#include "internal/http/request.h"
#include "internal/inferenceext/prompt_cache.h"
#include "internal/inferenceext/provider_invoke.h"
#include "internal/inferenceext/smart_route_budget.h"
#include "internal/inferencetrace/recorder.h"
#include "internal/providers/adapter.h"
#include "internal/providers/types.h"

namespace halyx::inferenceext {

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
                                            std::shared_ptr<routeTargetAttemptLimiter> limiter, std::shared_ptr<directInferenceAttempt> attempt,
                                            routeTargetCall call, timex::Time now);

// What the fallback call needs of the request and of the server.
struct routePackFallbackAttempt {
  const http::Request* request = nullptr;
  std::string endpoint;
  std::string upstreamPath;
  routeInvocationBudget budget;
  inferencetrace::Span traceSpan;
  int64_t hopCount = 0;
  std::string cacheKey;
  // The OpenCode and upstream session ids to forward to a provider; empty
  // functions forward none.
  std::function<std::string(const domain::Provider&)> openCodeSessionID;
  std::function<std::string(const domain::Provider&)> upstreamSessionID;
  // The body about to be sent, as the usage capture adjusts it; empty: as is.
  std::function<std::string(std::string body)> beforeInvoke;
  // The admin guard's output limit on the body; empty: none.
  std::function<errs::Result<std::string>(const domain::Provider&, const domain::Model&, std::string body)>
      outputLimit;
};

struct routePackFallbackServer {
  std::function<errs::Result<std::optional<domain::Provider>>(const ctx::Context&, std::string_view id)> findProvider;
  providers::AdapterMap adapters;
  providerInvoker invoker;
  std::shared_ptr<routeTargetAttemptLimiter> limiter;
  promptCacheSettingsRead promptCacheSettings;
  // Whether the runtime's reasoning is suppressed for the provider kind.
  std::function<bool(std::string_view kind)> suppressReasoning;
};

// A fallback that answered: its response (any status), the provider, the
// cancel function of its call and its attempt record.
struct routePackFallbackInvocation {
  providers::Response response;
  domain::Provider provider;
  ctx::CancelFunc cancel;
  std::shared_ptr<directInferenceAttempt> attempt;
};

// Calls the resolved fallback once. Every refusal of the provider, its
// service, adapter, headers, output limit, body, normalisation or credential,
// and every failed call, gives nullopt with nothing written. The result's
// failure, when the call was made and failed, is in failure.
std::optional<routePackFallbackInvocation> invokeRoutePackFallback(const routePackFallbackServer& server,
                                                                   const routePackFallbackAttempt& attempt,
                                                                   const routePackFallbackResolved& resolved,
                                                                   directInferenceAttemptFailure* failure = nullptr);

// One warning for a lane choice that failed (none for a cancelled one).
// fallbackModelID is set when the fallback answered.
void logRouteChoiceFailure(std::string_view requestID, const gateway::Resolution& resolution,
                           const domain::Model& target, const directInferenceAttemptFailure& failure,
                           const std::optional<std::string>& fallbackModelID);

}  // namespace halyx::inferenceext
