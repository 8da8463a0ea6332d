#include "internal/inferenceext/smart_route_fallback.h"

#include "internal/inferenceext/request_checks.h"
#include "internal/inferenceext/replay_body.h"
#include "internal/httpapi/shared_tables.h"
#include "internal/providers/adapters.h"
#include "internal/requestid/requestid.h"
#include "internal/logging/logging.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::inferenceext {

namespace route_fallback_detail {

constexpr size_t kModelGoneRead = 4097;
constexpr size_t kModelGoneScan = 4096;

bool decisionAllowsFallback(const gateway::Resolution& r) {
  return r.RoutePack && r.RouteDecision && !r.RouteDecision->Fallback;
}

}  // namespace route_fallback_detail

namespace rfb = route_fallback_detail;

bool routePackTargetUnavailableStatus(int status) { return status == 502 || status == 503 || status == 504; }

bool routePackTargetModelGoneResponse(providers::Response* response) {
  if (!response) return false;
  if (response->StatusCode == 404) return true;
  if (response->StatusCode != 400 || !response->Body) return false;
  std::string head;
  errs::Error readErr;
  char buf[4097];
  while (head.size() < rfb::kModelGoneRead) {
    auto n = response->Body->read(buf, rfb::kModelGoneRead - head.size());
    if (!n) {
      readErr = n.error();
      break;
    }
    if (*n == 0) break;
    head.append(buf, *n);
  }
  std::string lowered = textfmt::ascii_lower(std::string_view(head).substr(0, rfb::kModelGoneScan));
  response->Body = std::make_shared<replayBody>(std::move(head), response->Body);
  if (readErr) return false;
  static constexpr std::string_view phrases[] = {"model is unavailable", "model not found", "model_not_found",
                                                 "model does not exist", "no such model",   "unknown model"};
  for (auto p : phrases) {
    if (lowered.find(p) != std::string::npos) return true;
  }
  return false;
}

std::string routePackFallbackModelID(const domain::RoutePack& pack, std::string_view endpoint) {
  if (auto it = pack.EndpointFallbackModelIDs.find(std::string(endpoint)); it != pack.EndpointFallbackModelIDs.end()) {
    std::string_view trimmed = textfmt::trim_space(it->second);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return pack.FallbackModelID;
}

bool routePackPrimaryHasFallback(const gateway::Resolution& resolution, std::string_view endpoint) {
  if (!rfb::decisionAllowsFallback(resolution)) return false;
  std::string id = routePackFallbackModelID(*resolution.RoutePack, endpoint);
  return !id.empty() && id != resolution.Model.ID;
}

bool routePackFallbackIDUsable(std::string_view id, std::string_view primaryModelID) {
  if (id.empty() || id == primaryModelID) return false;
  return !id.starts_with("@route/") && !id.starts_with("@pool/") && !id.starts_with("@preset/");
}

bool routePackFallbackAllowedForToken(const std::vector<std::string>& allowedModels, std::string_view requestedID,
                                      const domain::Model& model) {
  if (allowedModels.empty()) return true;
  for (const auto& allowed : allowedModels) {
    if (allowed == requestedID || allowed == model.ID) return true;
    for (const auto& alias : model.Aliases) {
      if (allowed == alias) return true;
    }
  }
  return false;
}

gateway::Resolution mergeRoutePackFallback(const gateway::Resolution& primary, const gateway::Resolution& fallback,
                                           std::string body) {
  gateway::Resolution merged = primary;
  merged.Model = fallback.Model;
  merged.Provider = fallback.Provider;
  merged.Body = std::move(body);
  if (primary.RouteDecision) {
    auto decision = std::make_shared<gateway::RouteDecision>(*primary.RouteDecision);
    decision->Fallback = true;
    decision->Reason = "route_unavailable";
    merged.RouteDecision = std::move(decision);
  }
  return merged;
}

std::optional<routePackFallbackResolved> resolvedRoutePackFallback(const gateway::Resolution& primary,
                                                                   std::string_view endpoint,
                                                                   std::string_view upstreamPath, std::string body,
                                                                   const routePackFallbackChecks& checks) {
  if (!rfb::decisionAllowsFallback(primary)) return std::nullopt;
  std::string fallbackID = routePackFallbackModelID(*primary.RoutePack, endpoint);
  std::string id = fallbackID;
  if (checks.prepare) {
    auto prepared = checks.prepare(fallbackID, body);
    if (!prepared) return std::nullopt;
    id = std::move(prepared->first);
    body = std::move(prepared->second);
  }
  if (!routePackFallbackIDUsable(id, primary.Model.ID)) return std::nullopt;
  if (!checks.resolve) return std::nullopt;
  gateway::Request req;
  req.Endpoint = std::string(endpoint);
  req.UpstreamPath = std::string(upstreamPath);
  req.Model = id;
  req.Body = body;
  auto resolved = checks.resolve(req);
  if (!resolved || !*resolved) return std::nullopt;
  const gateway::Resolution& next = **resolved;
  if (next.Kind != "concrete" || next.Pool || next.RoutePack || next.Preset) return std::nullopt;
  if (next.Model.ID == primary.Model.ID) return std::nullopt;
  if (checks.refusePrivacyLocked && checks.refusePrivacyLocked(primary, next)) return std::nullopt;
  if (checks.adminGuardAllows && !checks.adminGuardAllows(next.Model)) return std::nullopt;
  if (!routePackFallbackAllowedForToken(checks.allowedModels, id, next.Model)) return std::nullopt;
  routePackFallbackResolved out{mergeRoutePackFallback(primary, next, body), body};
  return out;
}

routeTargetCallResult callRoutePackFallback(const ctx::Context& c, const routeInvocationBudget& budget,
                                            std::shared_ptr<routeTargetAttemptLimiter> limiter,
                                            std::shared_ptr<directInferenceAttempt> attempt, routeTargetCall call,
                                            timex::Time now) {
  if (!budget.enabled()) {
    attempt->begin();
    return {invokeRouteTargetSafely(c, call), [] {}};
  }
  routeDuration left = budget.fallbackTimeout(now);
  if (left.count() <= 0) return {errs::fail(httpapi::errRouteTargetAttemptTimeout()), [] {}};
  return invokeRouteTargetWithTimeout(&c, left, std::move(limiter), routeTargetAttemptKind::routeTargetAttemptFallback,
                                      [attempt, call = std::move(call)](const ctx::Context& callCtx) {
                                        attempt->begin();
                                        return call(callCtx);
                                      });
}

std::optional<routePackFallbackInvocation> invokeRoutePackFallback(const routePackFallbackServer& server,
                                                                   const routePackFallbackAttempt& attempt,
                                                                   const routePackFallbackResolved& resolved,
                                                                   directInferenceAttemptFailure* failure) {
  if (!attempt.request) return std::nullopt;
  const http::Request& r = *attempt.request;
  const ctx::Context& c = r.context;
  const domain::Model& model = resolved.resolution.Model;

  if (!server.findProvider) return std::nullopt;
  auto found = server.findProvider(c, model.ProviderID);
  if (!found || !*found || !(*found)->Enabled) return std::nullopt;
  domain::Provider provider = **found;
  auto routable = server.invoker.localServiceRoutable(c, provider);
  if (!routable || !*routable) return std::nullopt;
  auto adapterIt = server.adapters.find(provider.Kind);
  if (adapterIt == server.adapters.end() || !adapterIt->second || !adapterIt->second->SupportsEndpoint(attempt.endpoint))
    return std::nullopt;
  std::shared_ptr<providers::Adapter> adapter = adapterIt->second;
  if (validateProviderGatewayHeaders(provider.Kind, r.header)) return std::nullopt;

  std::string body = resolved.body;
  if (attempt.outputLimit) {
    auto limited = attempt.outputLimit(provider, model, body);
    if (!limited) return std::nullopt;
    body = std::move(*limited);
  }
  if (attempt.upstreamPath != "/messages/count_tokens" &&
      validateGatewayRequestBodyForProvider(attempt.endpoint, provider.Kind, body))
    return std::nullopt;
  auto normalized = providers::NormalizeGatewayRequest(provider.Kind, attempt.endpoint, body);
  if (!normalized) return std::nullopt;
  auto secret = server.invoker.resolveGatewayProviderSecret(c, *adapter, provider);
  if (!secret) return std::nullopt;

  if (*normalized) body = std::move(**normalized);
  std::string outgoing = attempt.beforeInvoke ? attempt.beforeInvoke(std::move(body)) : std::move(body);
  // The members are read in place from the body that is sent.
  gatewayJSONBody sent = newGatewayJSONBody(providers::Bytes(std::move(outgoing))).first;
  std::shared_ptr<const providers::BodyObject> object = std::move(sent.object);

  auto fallbackAttempt = newDirectInferenceAttempt(attempt.traceSpan, model);
  // The request is built on the task that makes the call, which may outlive
  // this function after a timeout: it holds copies of all it reads.
  providers::Request base;
  base.Endpoint = attempt.endpoint;
  base.Provider = provider;
  base.Model = model;
  base.Body = std::move(sent.raw);
  base.Headers = r.header;
  base.UpstreamPath = attempt.upstreamPath;
  base.RequestID = requestid::FromContext(c);
  base.CacheKey = attempt.cacheKey;
  if (attempt.openCodeSessionID) base.OpenCodeSessionID = attempt.openCodeSessionID(provider);
  if (attempt.upstreamSessionID) base.HalyxSessionID = attempt.upstreamSessionID(provider);
  base.SuppressReasoning = server.suppressReasoning ? server.suppressReasoning(provider.Kind) : false;
  base.HopCount = attempt.hopCount;
  std::optional<domain::Preset> preset = resolved.resolution.Preset;
  auto call = [base = std::move(base), object, preset, adapter, secret = *secret, invoker = server.invoker,
               settings = server.promptCacheSettings](const ctx::Context& callCtx) -> errs::Result<providers::Response> {
    providers::Request req = base;
    lazyBool candidate([&] { return promptCacheCandidate(object.get()); });
    req.PromptCache = promptCacheDirective(callCtx, req.Provider.Kind, &candidate, req.Model,
                                           preset ? &*preset : nullptr, settings);
    return invoker.invokeProvider(callCtx, *adapter, secret, req);
  };

  auto result = callRoutePackFallback(c, attempt.budget, server.limiter, fallbackAttempt, std::move(call), timex::now());
  if (!result.response) {
    result.cancel();
    auto f = fallbackAttempt->fail(c, result.response.error(), 0);
    if (failure) *failure = f;
    return std::nullopt;
  }
  if (attempt.traceSpan) attempt.traceSpan.Selected(model.ID, "", {"direct_model"}, "disabled");
  return routePackFallbackInvocation{std::move(*result.response), std::move(provider), result.cancel,
                                     std::move(fallbackAttempt)};
}

void logRouteChoiceFailure(std::string_view requestID, const gateway::Resolution& resolution,
                           const domain::Model& target, const directInferenceAttemptFailure& failure,
                           const std::optional<std::string>& fallbackModelID) {
  if (!rfb::decisionAllowsFallback(resolution) || failure.outcome == "cancelled") return;
  std::vector<logging::Attr> attrs{{"requestId", std::string(requestID)},
                                   {"routePackSlug", resolution.RoutePack->Slug},
                                   {"routeId", resolution.RouteDecision->SelectedRouteID},
                                   {"modelId", target.ID},
                                   {"providerId", target.ProviderID},
                                   {"outcome", failure.outcome},
                                   {"statusCode", failure.statusCode}};
  if (fallbackModelID) {
    attrs.emplace_back("fallbackModelId", *fallbackModelID);
    logging::warn("Smart Route choice failed; the fallback answered", std::move(attrs));
    return;
  }
  logging::warn("Smart Route choice failed; no fallback answered", std::move(attrs));
}

}  // namespace halyx::inferenceext
