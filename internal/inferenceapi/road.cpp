// The road itself: its parts, the start of a request, and the order of the
// steps. Each step lives in the file named for it.
#include "internal/inferenceapi/road.h"

#include "internal/inferenceapi/road_state.h"
#include "internal/requestid/requestid.h"

namespace halyx::inferenceapi {

gatewayPipeline::gatewayPipeline(GatewayPipelineConfig cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.Clock) cfg_.Clock = timex::system_clock();
  invoker_.serviceStarts = cfg_.ServiceStarts;
  invoker_.vault = cfg_.Vault;
  invoker_.catalog = cfg_.Resolver;
  if (!cfg_.RouteAttempts) {
    cfg_.RouteAttempts = std::make_shared<inferenceext::routeTargetAttemptLimiter>(
        cfg_.RouteBudget.attemptLimit, cfg_.RouteBudget.fallbackAttemptReserve);
  }
  if (!cfg_.Usage.now) {
    auto clock = cfg_.Clock;
    cfg_.Usage.now = [clock] { return clock->now(); };
  }
}

errs::Result<bool> gatewayPipeline::gatewayRequestLoggingEnabled(const inferenceext::gatewaySettingsSnapshotPtr& snap) {
  if (!snap) return false;
  if (snap->err) return errs::fail(snap->err);
  if (!snap->found || !snap->settings) return false;
  return snap->settings->GatewayRequestLoggingEnabled;
}

void gatewayPipeline::handleGatewayRequestWithUpstreamPath(http::ResponseWriter& w, http::Request& r,
                                                           std::string_view endpoint, std::string_view upstreamPath) {
  requestState st;
  st.endpoint = std::string(endpoint);
  st.upstreamPath = std::string(upstreamPath);
  begin(st, w, r);
  serve(st, r);
  for (auto it = st.deferred.rbegin(); it != st.deferred.rend(); ++it) (*it)();
  if (!st.handedOff) complete(st, r);
}

void gatewayPipeline::begin(requestState& st, http::ResponseWriter& w, http::Request& r) {
  // Every step of this request reads the same settings.
  inferenceext::withGatewaySettingsSnapshot(r, cfg_.Settings);
  st.started = std::chrono::steady_clock::now();
  st.startedAt = cfg_.Clock->now();

  st.callerW = &w;
  st.logW = std::make_unique<inferenceext::gatewayLogResponseWriter>(w);
  st.debugLog = inferenceext::gatewayDebugBodyLog::newGatewayDebugBodyLog(r);
  auto logging = gatewayRequestLoggingEnabled(inferenceext::gatewaySettingsSnapshotFromContext(r.context));
  st.requestLoggingEnabled = logging && *logging;
  st.captureLogParams = st.debugLog.enabled() || st.requestLoggingEnabled;
  st.logEntry.RequestID = requestid::FromContext(r.context);
  st.logEntry.Method = r.method;
  st.logEntry.Path = r.path;
  st.logEntry.Endpoint = st.endpoint;
  st.logEntry.UpstreamPath = st.upstreamPath;
  st.usage = inferenceext::newGatewayUsageCapture(r, static_cast<bool>(cfg_.Usage.tagger));
  if (st.debugLog.enabled()) {
    st.debugW = std::make_unique<inferenceext::gatewayDebugBodyResponseWriter>(*st.logW, st.debugLog.maxBytes());
    st.cur = st.debugW.get();
  } else {
    st.cur = st.logW.get();
  }
}

void gatewayPipeline::serve(requestState& st, http::Request& r) {
  st.caller = httpapi::auditActorFromContext(r.context);

  // Intake: what the caller sent, before anything is looked up.
  if (!takeHopCount(st, r) || !readCallerBody(st, r) || !readRequestedModel(st, r)) return;
  if (!nodeMayRequestModel(st, r)) return;
  // A decision preset with fallback models is served attempt by attempt,
  // each attempt a road of its own.
  if (cfg_.Hooks.DecisionFallback && st.model.starts_with(domain::PresetModelPrefix) &&
      cfg_.Hooks.DecisionFallback(*st.callerW, r, st.endpoint, st.upstreamPath, st.model, st.callerBody.raw)) {
    st.handedOff = true;
    return;
  }
  captureCallerBody(st);
  takeCallerIdentity(st, r);

  // Resolution: what the model names, and whether this caller may use it.
  if (!resolve(st, r)) return;
  st.deferred.push_back([this, &st] { observeFinalRouteDecision(st); });
  if (!checkCallerRules(st, r)) return;
  if (cfg_.Hooks.RequestStarted) {
    if (auto ended = cfg_.Hooks.RequestStarted(st.resolution)) st.deferred.push_back(std::move(ended));
  }
  // Data protection sees the resolved body before anything is sent or admitted.
  if (cfg_.Hooks.DataProtection) {
    bool go = cfg_.Hooks.DataProtection(*st.cur, r, st.endpoint, st.upstreamPath, st.resolution, st.protection);
    if (st.protection.finish) st.deferred.push_back([&st] { st.protection.finish(st.resolution); });
    if (!go) return;
  }
  profileRequest(st);

  // Admission: whether the request may run now.
  beginTrace(st, r);
  if (!admit(st, r) || !poolTargetAvailable(st, r)) return;

  // Validation of the resolved request against its route's rules; the
  // provider's own rules follow once the provider is known.
  recordTarget(st);
  if (!validateSiblingRoute(st, r)) return;

  // Invocation; the reply is written on its way out.
  invokeSingleTarget(st, r);
}

void gatewayPipeline::observeFinalRouteDecision(requestState& st) {
  if (st.finalDecisionObserved || !cfg_.Hooks.FinalRouteDecision) return;
  st.finalDecisionObserved = true;
  std::optional<inferenceext::gatewayProtectionReading> reading;
  if (st.protection.reading) reading = st.protection.reading();
  cfg_.Hooks.FinalRouteDecision(st.endpoint, st.resolution, reading ? &*reading : nullptr);
}

}  // namespace halyx::inferenceapi
