// The road's invocation steps: one call of the resolved target, prepared
// and checked, timed when a Smart Route fallback stands behind it, and the
// fallback's answer when the call fails.
#include "internal/httpapi/envelope.h"
#include "internal/httpapi/shared_tables.h"
#include "internal/inferenceapi/road_state.h"
#include "internal/inferenceattempt/attempt.h"
#include "internal/inferenceext/smart_route_fallback.h"

namespace halyx::inferenceapi {

void gatewayPipeline::invokeSingleTarget(requestState& st, http::Request& r) {
  auto call = prepareTargetCall(st, r);
  if (!call) return;
  errs::Result<providers::Response> response = callTarget(st, r, *call);
  if (answerFromFallback(st, r, response)) return;
  if (!response) {
    writeCallFailure(st, r, call->provider, response.error());
    return;
  }
  answer(st, r, std::move(*response), call->provider);
}

// The provider, the checks of its kind, its adapter, the body it accepts and
// its secret: everything the call needs, or nullopt once answered.
std::optional<gatewayPipeline::targetCall> gatewayPipeline::prepareTargetCall(requestState& st, http::Request& r) {
  http::ResponseWriter& w = *st.cur;
  const domain::Model& target = st.resolution.Model;
  auto found = cfg_.Resolver->catalogFindProvider(r.context, target.ProviderID);
  if (!found) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load provider.");
    return std::nullopt;
  }
  std::optional<domain::Provider> provider = std::move(*found);
  std::string kind = provider ? provider->Kind : std::string();
  st.logEntry.ProviderKind = kind;

  auto [body, bodyErr] = bodyToSend(st);
  if (!validateForProviderKind(st, r, kind, body, bodyErr)) return std::nullopt;
  auto adapter = usableAdapter(st, r, provider);
  if (!adapter) return std::nullopt;
  auto normalized = normalizeForProvider(st, r, kind, body);
  if (!normalized) return std::nullopt;
  auto secret = invoker_.gatewayProviderSecret(w, r, *adapter, *provider, target, st.endpoint);
  if (!secret) return std::nullopt;
  providers::Request req = providerRequest(st, r, *provider, std::move(normalized->first), normalized->second);
  return targetCall{std::move(*provider), std::move(adapter), std::move(*secret), std::move(req)};
}

// The body sent on is the resolution's (no guard output limit in this
// build); the debug log and the request log see it as sent.
std::pair<inferenceext::gatewayJSONBody, errs::Error> gatewayPipeline::bodyToSend(requestState& st) {
  auto sent = st.callerBody.withRaw(st.retryInputBody);
  st.debugLog.captureUpstreamRequestBody(sent.first.raw);
  if (st.captureLogParams && !sent.second && sent.first.object) {
    st.logEntry.Params = inferenceext::gatewayRequestLogParamsFromBody(*sent.first.object);
  }
  return sent;
}

// The usage capture may ask a stream for its usage, and the prompt-cache
// directive is set last, on the request as it will be sent.
providers::Request gatewayPipeline::providerRequest(requestState& st, http::Request& r,
                                                    const domain::Provider& provider,
                                                    inferenceext::gatewayJSONBody body, const errs::Error& bodyErr) {
  auto [outRaw, outObject] = st.usage->beforeInvokeParsed(st.endpoint, st.upstreamPath, std::move(body.raw),
                                                          bodyErr ? nullptr : std::move(body.object));
  providers::Request req;
  req.ResponseModel = st.model;
  req.Endpoint = st.endpoint;
  req.Provider = provider;
  req.Model = st.resolution.Model;
  req.Body = std::move(outRaw);
  req.BodyObject = std::move(outObject);
  req.Headers = r.header;
  req.UpstreamPath = st.upstreamPath;
  req.RequestID = st.logEntry.RequestID;
  req.HopCount = st.hopCount;
  // The tuning in force comes from the request's settings snapshot.
  req.SuppressReasoning = inferenceext::suppressRuntimeReasoning(r.context, nullptr, provider.Kind);
  if (cfg_.Hooks.PromptCacheDirective) cfg_.Hooks.PromptCacheDirective(r.context, req, st.resolution);
  return req;
}

// A lane with a fallback behind it is cut where the fallback's reserve
// begins; any other call runs on this request's own task.
errs::Result<providers::Response> gatewayPipeline::callTarget(requestState& st, http::Request& r,
                                                              const targetCall& call) {
  const domain::Model& target = st.resolution.Model;
  domain::InferenceAttempt attempt;
  attempt.TargetID = target.ID;
  attempt.ProviderID = call.provider.ID;
  attempt.ModelID = target.ID;
  attempt.StartedAt = cfg_.Clock->now();
  int64_t attemptNumber = st.span ? st.span.AddAttempt(attempt) : 0;
  if (attemptNumber > 0) st.span.AttemptStarted(attemptNumber, target.ID);

  errs::Result<providers::Response> response = errs::fail(httpapi::errRouteTargetAttemptTimeout());
  bool primaryHasFallback = cfg_.Hooks.PrimaryHasFallback && !resolution_is_fallback_decision(st.resolution) &&
                            cfg_.Hooks.PrimaryHasFallback(st.resolution, st.endpoint);
  if (primaryHasFallback) {
    inferenceext::routeDuration timeout =
        st.routeBudget.enabled()
            ? st.routeBudget.primaryTimeout(cfg_.Clock->now(), cfg_.RouteBudget.targetAttemptTimeout)
            : cfg_.RouteBudget.targetAttemptTimeout;
    if (timeout.count() > 0) {
      // The call may outlive this wait, so it holds its own copies.
      auto timed = inferenceext::invokeRouteTargetWithTimeout(
          &r.context, timeout, cfg_.RouteAttempts, inferenceext::routeTargetAttemptKind::routeTargetAttemptPrimary,
          [invoker = invoker_, adapter = call.adapter, secret = call.secret, req = call.request](const ctx::Context& c) {
            return invoker.invokeProvider(c, *adapter, secret, req);
          });
      response = std::move(timed.response);
      // The call's context lives until the answer is written.
      st.deferred.push_back(std::move(timed.cancel));
    }
  } else if (auto loop = presetWebSearchInvoker(st, r, call)) {
    response = loop(r.context);
  } else {
    response = invoker_.invokeProvider(r.context, *call.adapter, call.secret, call.request);
  }
  if (!response && attemptNumber > 0) {
    st.span.AttemptFailed(attemptNumber, target.ID,
                          inferenceattempt::ClassifyInvokeError(&r.context, response.error()));
  }
  return response;
}

// A preset with web search on answers through the web tool loop. The body
// invoker holds its own copies: a streamed loop calls it from its own task.
std::function<errs::Result<providers::Response>(const ctx::Context&)> gatewayPipeline::presetWebSearchInvoker(
    requestState& st, http::Request& r, const targetCall& call) {
  if (!cfg_.Hooks.PresetWebSearch || !st.resolution.Preset) return {};
  auto send = [invoker = invoker_, adapter = call.adapter, secret = call.secret, req = call.request](
                  const ctx::Context& c, providers::Bytes body) {
    providers::Request one = req;
    one.Body = std::move(body);
    one.BodyObject = nullptr;
    return invoker.invokeProvider(c, *adapter, secret, one);
  };
  return cfg_.Hooks.PresetWebSearch(*st.cur, r, st.resolution, st.endpoint, st.upstreamPath, st.profile.Streaming,
                                    call.request.Body, std::move(send));
}

// A Smart Route lane that failed, or answered that it cannot serve now, may
// be replaced by the route's fallback; true once the fallback has answered.
bool gatewayPipeline::answerFromFallback(requestState& st, http::Request& r,
                                         errs::Result<providers::Response>& response) {
  bool retryable = response && !resolution_route_pack_slug(st.resolution).empty() &&
                   !resolution_is_fallback_decision(st.resolution) &&
                   (inferenceext::routePackTargetUnavailableStatus(response->StatusCode) ||
                    inferenceext::routePackTargetModelGoneResponse(&*response));
  if (response && !retryable) return false;
  errs::Error err = response ? errs::Error() : response.error();
  auto served = serveFallback(st, r, err, response ? &*response : nullptr);
  if (!served) {
    // A fallback refused by data protection or a privacy lock has answered
    // already; the lane's answer must not follow it.
    if (st.logW->recorded() == 0) return false;
    if (response && response->Body) (void)response->Body->close();
    return true;
  }
  if (response && response->Body) (void)response->Body->close();
  if (served->cancel) st.deferred.push_back(std::move(served->cancel));
  // The lane's resolution, re-aimed at the fallback and marked as one.
  st.resolution = std::move(served->resolution);
  writeGatewayRouteReceiptHeaders(st.cur->header(), st.resolution);
  st.logEntry.ResolvedModelID = st.resolution.Model.ID;
  st.logEntry.ProviderID = served->provider.ID;
  st.logEntry.ProviderKind = served->provider.Kind;
  st.logEntry.RouteFallback = true;
  st.logEntry.RouteFallbackReason = "route_unavailable";
  st.logEntry.RouteTargetID = served->routeTargetID;
  answer(st, r, std::move(served->response), served->provider);
  return true;
}

std::optional<gatewayFallbackResult> gatewayPipeline::serveFallback(requestState& st, http::Request& r,
                                                                    const errs::Error& err,
                                                                    const providers::Response* response) {
  if (!cfg_.Hooks.Fallback || resolution_route_pack_slug(st.resolution).empty()) return std::nullopt;
  gatewayFallbackInput in;
  in.request = &r;
  in.endpoint = st.endpoint;
  in.upstreamPath = st.upstreamPath;
  in.resolution = &st.resolution;
  in.retryInputBody = st.retryInputBody;
  in.profile = &st.profile;
  in.err = err;
  in.response = response;
  in.budget = st.routeBudget;
  in.traceSpan = st.span;
  in.hopCount = st.hopCount;
  in.writer = st.cur;
  in.protection = &st.protection;
  return cfg_.Hooks.Fallback(in);
}

// A failed call is answered once, unless something was already written; a
// local runtime that stopped is named as such.
void gatewayPipeline::writeCallFailure(requestState& st, http::Request& r, const domain::Provider& provider,
                                       const errs::Error& err) {
  http::ResponseWriter& w = *st.cur;
  if (st.logW->recorded() != 0) return;
  std::string code = inferenceext::providerRequestErrorCode(err);
  if (code == "PROVIDER_REQUEST_FAILED" && invoker_.stoppedLocalRuntimeAfterConnectFailure(r.context, provider, err)) {
    code = "SERVICE_NOT_RUNNING";
  }
  if (st.span) st.span.Fail(code);
  if (code == "SERVICE_NOT_RUNNING") {
    inferenceext::writeStoppedModelRuntimeError(w, r, provider.ID);
    return;
  }
  if (code == "PROVIDER_REQUEST_FAILED" && provider.Kind == "cluster" && errs::is(err, ctx::ErrDeadlineExceeded)) {
    httpapi::writeAPIError(w, &r, 504, "PROVIDER_REQUEST_FAILED",
                           "Cluster did not start a reply. Reload the cluster and try again.");
    return;
  }
  inferenceext::writeProviderRequestError(w, r, err);
}

}  // namespace halyx::inferenceapi
