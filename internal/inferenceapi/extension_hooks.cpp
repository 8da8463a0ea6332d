#include "internal/inferenceapi/extension_hooks.h"

#include "internal/httpapi/envelope.h"
#include "internal/inferenceapi/reply_writing.h"
#include "internal/inferenceext/prompt_cache.h"
#include "internal/inferenceext/reasoning_filter.h"
#include "internal/inferenceext/smart_route_fallback.h"
#include "internal/httpapi/server.h"
#include "internal/requestid/requestid.h"

namespace halyx::inferenceapi {

namespace extension_hooks_detail {

inferenceext::providerInvoker invokerOf(const gatewayExtensionParts& parts) {
  inferenceext::providerInvoker inv;
  inv.serviceStarts = parts.serviceStarts;
  inv.vault = parts.vault;
  inv.catalog = parts.resolver;
  return inv;
}

inferenceext::promptCacheSettingsRead settingsReadOf(std::shared_ptr<store::Store> st) {
  return [st](const ctx::Context& c) -> errs::Result<std::optional<domain::SettingsOverride>> {
    if (!st) return std::optional<domain::SettingsOverride>();
    return st->GetSettingsOverride(c);
  };
}

// The lane as the fallback rules see it: a choice of the pack that is not
// itself a fallback.
gateway::Resolution laneOf(const std::shared_ptr<const domain::RoutePack>& pack, const domain::Model& model) {
  gateway::Resolution lane;
  lane.Kind = std::string(gateway::ResolutionConcrete);
  lane.Model = model;
  lane.RoutePack = pack;
  lane.RouteDecision = std::make_shared<gateway::RouteDecision>();
  lane.RouteDecision->RoutePackSlug = pack->Slug;
  return lane;
}

std::optional<gatewayFallbackResult> serveFallback(const gatewayExtensionParts& parts,
                                                   const std::shared_ptr<inferenceext::routeTargetAttemptLimiter>& attempts,
                                                   const gatewayFallbackInput& in) {
  if (!in.request || !in.resolution || !in.resolution->RoutePack || !parts.resolver) return std::nullopt;
  const http::Request& r = *in.request;
  const ctx::Context& c = r.context;
  const gateway::Resolution& primary = *in.resolution;
  gateway::Resolution lane = laneOf(primary.RoutePack, primary.Model);
  lane.Body = primary.Body;

  std::string body(in.retryInputBody.empty() ? primary.Body.view() : in.retryInputBody);
  inferenceext::routePackFallbackChecks checks;
  checks.allowedModels = httpapi::auditActorFromContext(c).AllowedModels;
  checks.resolve = [&](const gateway::Request& req) { return parts.resolver->Resolve(c, req); };
  // Data protection decides what the fallback receives (and may send it to
  // the pack's private-data target instead, or refuse).
  if (in.protection && in.protection->prepareFallback) {
    checks.prepare = [&](std::string fallbackID, std::string attemptBody) {
      return in.protection->prepareFallback(in.writer, r, in.endpoint, in.upstreamPath, primary, fallbackID,
                                            attemptBody);
    };
  }
  if (parts.refusePrivacyLocked && in.writer) {
    // The lock is the primary decision's, which the lane view does not carry.
    checks.refusePrivacyLocked = [&](const gateway::Resolution&, const gateway::Resolution& retarget) {
      return parts.refusePrivacyLocked(*in.writer, r, primary, retarget);
    };
  }

  inferenceext::directInferenceAttempt laneAttempt({}, lane.Model);
  inferenceext::directInferenceAttemptFailure laneFailure =
      laneAttempt.fail(c, in.err, in.response ? in.response->StatusCode : 0);

  auto resolved = inferenceext::resolvedRoutePackFallback(lane, in.endpoint, in.upstreamPath, body, checks);
  std::optional<inferenceext::routePackFallbackInvocation> invocation;
  if (resolved) {
    inferenceext::routePackFallbackServer server;
    server.findProvider = [&](const ctx::Context& cc, std::string_view id) {
      return parts.resolver->catalogFindProvider(cc, id);
    };
    server.adapters = parts.adapters;
    server.invoker = invokerOf(parts);
    server.limiter = attempts;
    server.promptCacheSettings = settingsReadOf(parts.store);
    inferenceext::routePackFallbackAttempt attempt;
    attempt.request = &r;
    attempt.endpoint = std::string(in.endpoint);
    attempt.upstreamPath = std::string(in.upstreamPath);
    attempt.budget = in.budget;
    attempt.traceSpan = in.traceSpan;
    attempt.hopCount = in.hopCount;
    invocation = inferenceext::invokeRoutePackFallback(server, attempt, *resolved);
  }
  std::optional<std::string> servedBy;
  if (invocation) servedBy = resolved->resolution.Model.ID;
  inferenceext::logRouteChoiceFailure(requestid::FromContext(c), lane, lane.Model, laneFailure, servedBy);
  if (!invocation) return std::nullopt;

  gatewayFallbackResult out;
  out.response = std::move(invocation->response);
  // The lane's resolution re-aimed at the fallback: it stays a choice of the
  // same Smart Route (and preset), now on the fallback's model, and its
  // decision is marked as a fallback.
  out.resolution = inferenceext::mergeRoutePackFallback(primary, resolved->resolution, resolved->body);
  out.resolution.Kind = resolved->resolution.Kind;
  out.provider = std::move(invocation->provider);
  out.cancel = std::move(invocation->cancel);
  out.routeTargetID = inferenceext::routePackFallbackModelID(*primary.RoutePack, in.endpoint);
  return out;
}

bool primaryHasFallback(const gateway::Resolution& resolution, std::string_view endpoint) {
  if (!resolution.RoutePack) return false;
  return inferenceext::routePackPrimaryHasFallback(laneOf(resolution.RoutePack, resolution.Model), endpoint);
}

const domain::Preset* presetOf(const gateway::Resolution& resolution) {
  return resolution.Preset ? &*resolution.Preset : nullptr;
}

}  // namespace extension_hooks_detail

namespace ehd = extension_hooks_detail;

GatewayPipelineHooks newGatewayExtensionHooks(gatewayExtensionParts parts) {
  auto attempts = parts.attempts ? parts.attempts
                                 : std::make_shared<inferenceext::routeTargetAttemptLimiter>(inferenceext::defaultRouteTargetAttemptLimit,
                                                                               inferenceext::defaultRouteFallbackAttemptReserve);
  auto shared = std::make_shared<const gatewayExtensionParts>(std::move(parts));
  GatewayPipelineHooks hooks;
  hooks.Fallback = [shared, attempts](const gatewayFallbackInput& in) {
    return ehd::serveFallback(*shared, attempts, in);
  };
  hooks.PrimaryHasFallback = [](const gateway::Resolution& resolution, std::string_view endpoint) {
    return ehd::primaryHasFallback(resolution, endpoint);
  };
  hooks.PromptCacheDirective = [shared](const ctx::Context& c, providers::Request& req,
                                        const gateway::Resolution& resolution) {
    inferenceext::lazyBool candidate([&] { return inferenceext::promptCacheCandidate(req.BodyObject.get()); });
    req.PromptCache = inferenceext::promptCacheDirective(c, req.Provider.Kind, &candidate, req.Model,
                                                         ehd::presetOf(resolution), ehd::settingsReadOf(shared->store));
  };
  hooks.ReasoningFilter = [](std::string_view endpoint, providers::Response response) {
    return inferenceext::filterReasoningFromProviderResponse(endpoint, std::move(response));
  };
  hooks.ResponsesWriter = [shared](http::ResponseWriter& w, const http::Request& r, providers::Response response,
                                   const gateway::Resolution& resolution, const domain::Provider& provider, bool streaming,
                                   std::string_view openCodeSessionID) {
    inferenceext::responsesCreateWriter writer;
    writer.routes = shared->store;
    writer.writeResponse = [](http::ResponseWriter& ww, providers::Response resp) {
      writeProviderResponse(ww, std::move(resp));
    };
    writer.write(w, r, std::move(response), resolution.Model, provider, streaming, openCodeSessionID,
                 ehd::presetOf(resolution), httpapi::auditActorFromContext(r.context).ID);
  };
  return hooks;
}

inferenceext::responseRouteFollowUp newResponseRouteFollowUp(const gatewayExtensionParts& parts) {
  inferenceext::responseRouteFollowUp f;
  f.st = parts.store;
  auto resolver = parts.resolver;
  auto st = parts.store;
  f.resolveModel = inferenceext::newResponseRouteModelResolver(
      st,
      [resolver](const ctx::Context& c, const domain::Preset& preset) -> errs::Result<std::optional<domain::Model>> {
        if (!resolver) return std::optional<domain::Model>();
        gateway::Request req;
        req.Endpoint = "openai.responses";
        req.Model = "@preset/" + preset.Slug;
        req.Body = "{}";
        auto got = resolver->Resolve(c, req);
        if (!got) return errs::fail(got.error());
        if (!*got || (*got)->Kind != "concrete") return std::optional<domain::Model>();
        return std::optional<domain::Model>((*got)->Model);
      },
      // The model as the creating call resolved it: aliases and the
      // auto-proxy ids of providers are not stored records.
      [resolver, st](const ctx::Context& c, std::string_view id) -> errs::Result<std::optional<domain::Model>> {
        if (resolver) return resolver->ResolveModel(c, id);
        return st->FindModel(c, id);
      });
  f.adapters = parts.adapters;
  f.invoker = ehd::invokerOf(parts);
  f.writeResponse = [](http::ResponseWriter& w, providers::Response resp) { writeProviderResponse(w, std::move(resp)); };
  // The caller's model allow-list holds the id it asked for or the model's.
  f.checkToken = [](http::ResponseWriter& w, const http::Request& r, const domain::Model& model,
                    const domain::Preset*, std::string_view requested) {
    const auto& allowed = httpapi::auditActorFromContext(r.context).AllowedModels;
    if (allowed.empty() || std::find(allowed.begin(), allowed.end(), requested) != allowed.end() ||
        std::find(allowed.begin(), allowed.end(), model.ID) != allowed.end())
      return true;
    httpapi::writeAPIError(w, &r, 404, "MODEL_NOT_FOUND", "Model was not found.",
                  boost::json::value(boost::json::object{{"modelId", requested}}));
    return false;
  };
  f.caller = [](const http::Request& r) {
    httpapi::auditActor a = httpapi::auditActorFromContext(r.context);
    return inferenceext::responseRouteCaller{a.ID, a.Role.empty() || a.Role == "admin"};
  };
  return f;
}

}  // namespace halyx::inferenceapi
