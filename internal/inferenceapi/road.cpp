#include "internal/inferenceapi/road.h"

#include <algorithm>
#include <functional>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "internal/httpapi/envelope.h"
#include "internal/inferenceext/trace_context.h"
#include "internal/inferenceext/smart_route_fallback.h"
#include "internal/httpapi/shared_tables.h"
#include "internal/inferenceadmission/coordinator.h"
#include "internal/inferenceattempt/attempt.h"
#include "internal/providers/adapters.h"
#include "internal/providers/kinds.h"
#include "internal/requestid/requestid.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::inferenceapi {

namespace gateway_pipeline_detail {

bool gp_starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The router already chose the route's fallback: no second fallback is
// sought for it.
bool laneIsFallbackDecision(const gatewayResolution& resolution) {
  return resolution.RouteDecision && resolution.RouteDecision->Fallback;
}

// Kinds whose models node tokens may call: the ones served on this machine
// and other nodes.
bool gp_node_role_kind_allowed(std::string_view kind) {
  return providers::IsLocalProviderKind(kind) || kind == "halyx";
}

std::string gp_admission_error_code(const errs::Error& err) {
  if (errs::is(err, ctx::ErrCanceled) || errs::is(err, ctx::ErrDeadlineExceeded)) return "";
  if (errs::is(err, errInferenceSlotsNotAllocated)) return "INFERENCE_SLOTS_NOT_ALLOCATED";
  if (errs::is(err, inferenceadmission::ErrClientLimit)) return "INFERENCE_CLIENT_LIMIT_EXCEEDED";
  if (errs::is(err, inferenceadmission::ErrPoolSaturated)) return "INFERENCE_POOL_SATURATED";
  if (errs::is(err, inferenceadmission::ErrQueueTimeout)) return "INFERENCE_QUEUE_TIMEOUT";
  if (errs::is(err, inferenceadmission::ErrBusy)) return "INFERENCE_BUSY";
  return "INTERNAL_ERROR";
}

class gpStoreResolver : public gatewayResolver {
 public:
  explicit gpStoreResolver(std::shared_ptr<store::Store> st) : st_(std::move(st)) {}

  errs::Result<std::optional<domain::Provider>> catalogFindProvider(const ctx::Context& c,
                                                                    std::string_view id) override {
    return st_->FindProvider(c, id);
  }
  errs::Result<std::optional<domain::Service>> catalogFindService(const ctx::Context& c,
                                                                  std::string_view id) override {
    return st_->FindService(c, id);
  }

  errs::Result<std::optional<gatewayResolution>> Resolve(const ctx::Context& c,
                                                         const gatewayResolveRequest& req) override {
    if (gp_starts_with(req.Model, "@")) return std::optional<gatewayResolution>();
    auto found = st_->FindModel(c, req.Model);
    if (!found) return errs::fail(found.error());
    std::optional<domain::Model> model = std::move(*found);
    if (!model) {
      auto all = st_->ListModels(c);
      if (!all) return errs::fail(all.error());
      for (auto& m : *all) {
        if (std::find(m.Aliases.begin(), m.Aliases.end(), req.Model) != m.Aliases.end()) {
          model = std::move(m);
          break;
        }
      }
    }
    if (!model) return std::optional<gatewayResolution>();
    std::vector<std::string> families = model->EndpointFamilies;
    if (families.empty()) {
      auto provider = st_->FindProvider(c, model->ProviderID);
      if (!provider) return errs::fail(provider.error());
      if (*provider) families = providers::EndpointFamiliesForProviderModel(**provider, *model);
    }
    if (std::find(families.begin(), families.end(), req.Endpoint) == families.end()) {
      return errs::fail(newGatewayEndpointNotSupportedError(model->ID, req.Endpoint));
    }
    gatewayResolution res;
    res.Model = std::move(*model);
    res.Body = req.Body;
    return std::optional<gatewayResolution>(std::move(res));
  }

 private:
  std::shared_ptr<store::Store> st_;
};

}  // namespace gateway_pipeline_detail

using namespace gateway_pipeline_detail;

errs::Error newGatewayEndpointNotSupportedError(std::string modelID, std::string endpoint) {
  return errs::typed(gatewayEndpointNotSupportedError{std::move(modelID), std::move(endpoint)});
}

errs::Error newGatewayPrivateTargetUnavailableError(std::vector<std::string> missing) {
  return errs::typed(gatewayPrivateTargetUnavailableError{std::move(missing)}, {errGatewayPrivateTargetUnavailable});
}

void writePrivateRouteTargetUnavailable(http::ResponseWriter& w, const http::Request& r,
                                        const std::vector<std::string>& missing) {
  std::vector<std::string> phrases;
  for (const auto& name : missing) {
    auto it = httpapi::privateRouteCapabilityPhrases().find(name);
    if (it != httpapi::privateRouteCapabilityPhrases().end()) phrases.push_back(it->second);
  }
  if (phrases.empty()) {
    httpapi::writeAPIError(w, &r, 503, "SMART_ROUTE_PRIVATE_TARGET_UNAVAILABLE",
                  "No model on this machine is available for this private conversation.");
    return;
  }
  std::string message = "No model on this machine can ";
  for (size_t i = 0; i < phrases.size(); ++i) {
    if (i > 0) message += " and ";
    message += phrases[i];
  }
  message += " for this private conversation.";
  boost::json::array names;
  for (const auto& name : missing) names.emplace_back(name);
  boost::json::object d;
  d["missingCapabilities"] = std::move(names);
  httpapi::writeAPIError(w, &r, 503, "SMART_ROUTE_PRIVATE_TARGET_UNAVAILABLE", message, boost::json::value(std::move(d)));
}

namespace gateway_pipeline_detail {
// A receipt value is set trimmed, and dropped when empty, over 512 bytes or
// broken across lines.
void gp_set_receipt(http::Header& headers, std::string_view name, std::string_view value) {
  std::string v(textfmt::trim_space(value));
  if (v.empty() || v.size() > 512 || v.find_first_of("\r\n") != std::string::npos) {
    headers.del(std::string(name));
    return;
  }
  headers.set(std::string(name), v);
}
}  // namespace gateway_pipeline_detail

void writeGatewayRouteReceiptHeaders(http::Header& headers, const gatewayResolution& resolution) {
  if (resolution.RoutePackSlug.empty() || !resolution.RouteDecision) return;
  const gatewayRouteDecision& d = *resolution.RouteDecision;
  headers.set("X-Quav-Halyx-Route-Affinity", d.Affinity.empty() ? std::string("no_key") : d.Affinity);
  if (!d.RouteReason.empty()) headers.set("X-Quav-Halyx-Route-Reason", d.RouteReason);
  gp_set_receipt(headers, "X-Quav-Halyx-Route-Pack", resolution.RoutePackSlug);
  gp_set_receipt(headers, "X-Quav-Halyx-Route-Lane", d.LaneID);
  gp_set_receipt(headers, "X-Quav-Halyx-Route-Rule", d.RuleID);
  gp_set_receipt(headers, "X-Quav-Halyx-Route-Guard", d.GuardID);
  gp_set_receipt(headers, "X-Quav-Halyx-Resolved-Model", resolution.Model.ID);
  headers.set("X-Quav-Halyx-Route-Fallback", d.Fallback ? "true" : "false");
  gp_set_receipt(headers, "X-Quav-Halyx-Route-Fallback-Reason", d.FallbackReason);
}

void writePresetAttributionHeaders(http::Header& headers, const gatewayResolution& resolution) {
  if (resolution.PresetSlug.empty()) return;
  headers.set("X-Quav-Preset-Slug", resolution.PresetSlug);
  if (!resolution.PresetDropped.empty()) {
    std::string joined;
    for (size_t i = 0; i < resolution.PresetDropped.size(); ++i) {
      if (i > 0) joined += ",";
      joined += resolution.PresetDropped[i];
    }
    headers.set("X-Quav-Preset-Dropped", joined);
  }
}

std::shared_ptr<gatewayResolver> newStoreGatewayResolver(std::shared_ptr<store::Store> st) {
  return std::make_shared<gpStoreResolver>(std::move(st));
}

void writeInferenceAdmissionError(http::ResponseWriter& w, const http::Request& r, const errs::Error& err,
                                  std::string_view poolSlug) {
  if (errs::is(err, ctx::ErrCanceled) || errs::is(err, ctx::ErrDeadlineExceeded)) return;
  boost::json::object pool;
  pool["poolSlug"] = poolSlug;
  if (errs::is(err, errInferenceSlotsNotAllocated)) {
    boost::json::object d;
    d["reason"] = "not_allocated";
    httpapi::writeAPIError(w, &r, 403, "INFERENCE_SLOTS_NOT_ALLOCATED", "This machine has no inference slots assigned.",
                  boost::json::value(std::move(d)));
    return;
  }
  if (errs::is(err, inferenceadmission::ErrClientLimit)) {
    w.header().set("Retry-After", "1");
    httpapi::writeAPIError(w, &r, 429, "INFERENCE_CLIENT_LIMIT_EXCEEDED",
                  "This Halyx token has reached its inference request limit.");
    return;
  }
  if (errs::is(err, inferenceadmission::ErrPoolSaturated)) {
    w.header().set("Retry-After", "1");
    httpapi::writeAPIError(w, &r, 503, "INFERENCE_POOL_SATURATED", "Inference capacity is temporarily full.",
                  boost::json::value(pool));
    return;
  }
  if (errs::is(err, inferenceadmission::ErrQueueTimeout)) {
    httpapi::writeAPIError(w, &r, 504, "INFERENCE_QUEUE_TIMEOUT", "The inference request timed out while waiting to start.",
                  boost::json::value(pool));
    return;
  }
  if (errs::is(err, inferenceadmission::ErrBusy)) {
    int64_t secs = 1;
    if (const auto* busy = errs::as<inferenceadmission::BusyError>(err)) {
      secs = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(busy->RetryAfter).count());
    }
    w.header().set("Retry-After", std::to_string(secs));
    pool["retryAfterSeconds"] = secs;
    httpapi::writeAPIError(w, &r, 429, "INFERENCE_BUSY", "This model is busy. Try again shortly.", boost::json::value(pool));
    return;
  }
  httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to admit inference request.");
}

// ---- the handler

struct gatewayPipeline::requestState {
  std::string endpoint;
  std::string upstreamPath;
  std::chrono::steady_clock::time_point started;
  timex::Time startedAt;
  std::unique_ptr<inferenceext::gatewayLogResponseWriter> logW;
  std::unique_ptr<inferenceext::gatewayDebugBodyResponseWriter> debugW;
  http::ResponseWriter* cur = nullptr;
  inferenceext::gatewayDebugBodyLog debugLog;
  bool requestLoggingEnabled = false;
  bool captureLogParams = false;
  inferenceext::gatewayRequestLogEntry logEntry;
  std::shared_ptr<inferenceext::gatewayUsageCapture> usage;
  inferencetrace::Span span;
  int64_t hopCount = 0;
  inferenceext::gatewayJSONBody callerBody;
  std::string model;
  gatewayResolution resolution;
  inferenceprofile::InferenceRequestProfile profile;
  std::string retryInputBody;
  // The budget of a preset or Smart Route request, moved by the queue wait.
  inferenceext::routeInvocationBudget routeBudget;
  // The caller's OpenCode session (trimmed), read before its header is dropped.
  std::string openCodeSessionID;
  // Run at return, last registered first.
  std::vector<std::function<void()>> deferred;
};

gatewayPipeline::gatewayPipeline(GatewayPipelineConfig cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.Clock) cfg_.Clock = timex::system_clock();
  invoker_.serviceStarts = cfg_.ServiceStarts;
  invoker_.vault = cfg_.Vault;
  invoker_.catalog = cfg_.Resolver;
  if (!cfg_.RouteAttempts) {
    cfg_.RouteAttempts = std::make_shared<inferenceext::routeTargetAttemptLimiter>(cfg_.RouteBudget.attemptLimit,
                                                                     cfg_.RouteBudget.fallbackAttemptReserve);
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

  // 1. The settings this request sees, and its start.
  inferenceext::withGatewaySettingsSnapshot(r, cfg_.Settings);
  st.started = std::chrono::steady_clock::now();
  st.startedAt = cfg_.Clock->now();

  // 2. The writer chain, the logs and the usage capture.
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

  serve(st, r);
  for (auto it = st.deferred.rbegin(); it != st.deferred.rend(); ++it) (*it)();
  complete(st, r);
}

void gatewayPipeline::complete(requestState& st, http::Request& r) {
  int status = st.logW->statusCode();
  auto duration = std::chrono::steady_clock::now() - st.started;
  ctx::Context bg = ctx::without_cancel(r.context);
  if (st.span) st.span.CompleteHTTP(bg, status, duration);
  if (st.requestLoggingEnabled) {
    auto attrs = inferenceext::gatewayRequestLogAttrs(st.logEntry, status, duration);
    inferenceext::appendGatewayRequestLogParams(attrs, st.logEntry.Params);
    logging::info("gateway request", std::move(attrs));
  }
  inferenceext::recordGatewayUsage(cfg_.Usage, st.usage, st.logEntry, status, duration);
  st.debugLog.log(st.logEntry, status, duration, st.debugW.get());
}

void gatewayPipeline::serve(requestState& st, http::Request& r) {
  http::ResponseWriter& w = *st.cur;
  httpapi::auditActor caller = httpapi::auditActorFromContext(r.context);

  // 3. Hop counter.
  auto hop = takeGatewayHopCount(w, r, caller.Role);
  if (!hop) return;
  st.hopCount = *hop;

  // 4. Body.
  auto read = httpapi::readGatewayJSONBody(w, r);
  if (!read) {
    httpapi::writeGatewayBodyError(w, r, read.error());
    return;
  }
  st.callerBody.raw = std::move(read->bytes);
  st.callerBody.object = std::make_shared<const inferenceext::gatewayBodyObject>(std::move(read->fields));
  const inferenceext::gatewayBodyObject& object = *st.callerBody.object;

  // 5. Model.
  auto [model, modelErr] = inferenceext::gatewayRequestModel(object);
  if (modelErr) {
    inferenceext::writeGatewayValidationError(w, r, *modelErr);
    return;
  }
  if (model.empty()) {
    httpapi::writeAPIError(w, &r, 400, "MISSING_MODEL", "Request body must include a model.");
    return;
  }
  st.model = model;
  // The budget counts from the request's start.
  if (inferenceext::routeBudgetApplies(model) && cfg_.RouteBudget.requestBudget.count() > 0) {
    st.routeBudget =
        inferenceext::newRouteInvocationBudget(st.startedAt, cfg_.RouteBudget.requestBudget, cfg_.RouteBudget.fallbackReserve);
  }

  // 6. Node tokens reach virtual models only through presets of supported
  // local models, which this build does not serve.
  if (caller.Role == "node" && gp_starts_with(model, "@")) {
    httpapi::writeAPIError(w, &r, 403, "FORBIDDEN", "Node tokens can invoke concrete models and supported local presets only.");
    return;
  }

  // 10. The caller's body for the debug log (virtual models log only what is sent on).
  if (gp_starts_with(model, "@preset/") || gp_starts_with(model, "@route/") || gp_starts_with(model, "@pool/")) {
    st.debugLog.suppressIncomingRequestBody();
  } else {
    st.debugLog.captureIncomingRequestBytes(st.callerBody.raw);
  }

  // 11. The caller's identity facts; the OpenCode headers are never forwarded.
  st.usage->endUser = inferenceext::requestEndUser(object);
  st.openCodeSessionID = std::string(textfmt::trim_space(r.header.get("X-OpenCode-Session")));
  r.header.del("X-OpenCode-Session");
  r.header.del("X-OpenCode-Client");

  // 14. Resolution.
  if (!cfg_.Resolver) {
    boost::json::object d;
    d["model"] = model;
    httpapi::writeAPIError(w, &r, 404, "MODEL_NOT_FOUND", "Model or preset was not found.", boost::json::value(std::move(d)));
    return;
  }
  // A Smart Route classifies until the fallback's reserve begins.
  auto resolved = cfg_.Resolver->Resolve(r.context, {st.endpoint, st.upstreamPath, model, st.callerBody.raw,
                                                      st.routeBudget.classificationDeadline()});
  if (!resolved) {
    const errs::Error& err = resolved.error();
    if (const auto* de = errs::as<gatewayDecisionError>(err)) {
      inferenceext::writeGatewayValidationError(w, r, inferenceext::gatewayValidationError{de->Field, de->Message});
    } else if (const auto* du = errs::as<gatewayDecisionModelUnavailableError>(err)) {
      boost::json::object d;
      d["model"] = du->ModelID;
      httpapi::writeAPIError(w, &r, 502, "PROVIDER_REQUEST_FAILED", "Provider request failed.", boost::json::value(std::move(d)));
    } else if (const auto* ne = errs::as<gatewayEndpointNotSupportedError>(err)) {
      boost::json::object d;
      d["model"] = ne->ModelID;
      d["endpoint"] = ne->Endpoint;
      httpapi::writeAPIError(w, &r, 400, "MODEL_ENDPOINT_NOT_SUPPORTED", "Model does not support this gateway endpoint.",
                    boost::json::value(std::move(d)));
    } else if (errs::is(err, errGatewayPrivateTargetUnavailable)) {
      const auto* pe = errs::as<gatewayPrivateTargetUnavailableError>(err);
      writePrivateRouteTargetUnavailable(w, r, pe ? pe->Missing : std::vector<std::string>{});
    } else {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to resolve model.");
    }
    return;
  }
  if (!*resolved) {
    boost::json::object d;
    d["model"] = model;
    httpapi::writeAPIError(w, &r, 404, "MODEL_NOT_FOUND", "Model or preset was not found.", boost::json::value(std::move(d)));
    return;
  }
  st.resolution = std::move(**resolved);
  st.logEntry.RequestedModel = model;

  // 17. The caller's model rules.
  if (rejectCallerRules(st, r)) return;

  // 18. The body in both forms and the request profile.
  auto [body, bodyErr] = st.callerBody.withRaw(st.resolution.Body);
  bool pool = st.resolution.Kind == "pool";
  st.profile = inferenceext::gatewayInferenceProfile(pool, st.endpoint, st.upstreamPath, st.resolution.Body, body, bodyErr);

  // 19. Trace.
  if (cfg_.Trace) {
    domain::InferenceTrace trace;
    trace.RequestID = st.logEntry.RequestID;
    trace.TokenID = caller.ID;
    trace.TokenName = caller.Name;
    trace.ClientHeaders = inferenceext::traceClientHeaders(r.header);
    trace.RequestedModel = model;
    trace.PresetSlug = st.resolution.PresetSlug;
    trace.RoutePackSlug = st.resolution.RoutePackSlug;
    trace.PoolSlug = st.resolution.PoolSlug;
    trace.Endpoint = st.endpoint;
    trace.UpstreamPath = st.upstreamPath;
    trace.TelemetryConfidence = "unknown";
    trace.CreatedAt = st.startedAt;
    st.span = cfg_.Trace->Begin(std::move(trace));
  }

  // 21. Admission.
  if (cfg_.Admission) {
    auto lease = cfg_.Admission->Acquire(r.context, st.resolution, st.profile, caller);
    if (!lease) {
      const errs::Error& err = lease.error();
      std::string code = gp_admission_error_code(err);
      if (st.span && !code.empty()) st.span.Fail(code);
      st.logEntry.ResolvedModelID =
          st.resolution.Model.ID.empty() ? "@pool/" + st.resolution.PoolSlug : st.resolution.Model.ID;
      st.logEntry.ProviderID = st.resolution.Model.ProviderID;
      if (!st.logEntry.ProviderID.empty()) {
        auto p = cfg_.Resolver->catalogFindProvider(ctx::without_cancel(r.context), st.logEntry.ProviderID);
        if (p && *p) {
          st.logEntry.ProviderKind = (*p)->Kind;
        }
      }
      if (auto outcome = inferenceext::usageQueueOutcomeForAdmissionError(err); !outcome.empty()) {
        st.usage->admissionRefused(st.endpoint, st.upstreamPath, st.profile.Streaming, outcome);
      }
      writeInferenceAdmissionError(w, r, err, st.resolution.PoolSlug);
      return;
    }
    if (auto l = *lease) {
      st.deferred.push_back([l] { l->Release(); });
      st.logEntry.AdmissionWait = l->QueueDuration();
      st.logEntry.LineWait = l->WaitDuration();
      if (st.span) st.span.Admitted(l->QueueDuration());
      st.routeBudget = st.routeBudget.delayedBy(l->QueueDuration());
    }
  }

  // 22. Pools are served once the pool selector is part of the build.
  if (pool) {
    if (st.span) st.span.Fail("INFERENCE_POOL_UNAVAILABLE");
    boost::json::object d;
    d["poolSlug"] = st.resolution.PoolSlug;
    d["endpoint"] = st.endpoint;
    httpapi::writeAPIError(w, &r, 503, "INFERENCE_POOL_UNAVAILABLE", "No inference pool target is currently available.",
                  boost::json::value(std::move(d)));
    return;
  }

  // 23. The single target (no per-target capacity limits in this build).
  if (st.span) st.span.Selected(st.resolution.Model.ID, "", {"direct_model"}, "disabled");

  // Continuation: log fields, parameters, sibling checks.
  const domain::Model& resolvedModel = st.resolution.Model;
  st.logEntry.ResolvedModelID = resolvedModel.ID;
  st.logEntry.ProviderID = resolvedModel.ProviderID;
  st.retryInputBody = st.resolution.Body;
  writeGatewayRouteReceiptHeaders(w.header(), st.resolution);
  writePresetAttributionHeaders(w.header(), st.resolution);
  st.logEntry.PresetSlug = st.resolution.PresetSlug;
  st.logEntry.PresetDropped = st.resolution.PresetDropped;
  st.logEntry.RoutePackSlug = st.resolution.RoutePackSlug;
  if (st.captureLogParams) {
    auto [pb, perr] = st.callerBody.withRaw(st.retryInputBody);
    if (!perr && pb.object) st.logEntry.Params = inferenceext::gatewayRequestLogParamsFromBody(*pb.object);
  }
  inferenceext::gatewayValidation sibling;
  if (st.upstreamPath == "/responses/input_tokens") {
    sibling = inferenceext::validateUnaryResponsesSiblingRequestBody(st.retryInputBody, "Responses input-token");
  } else if (st.upstreamPath == "/responses/compact") {
    sibling = inferenceext::validateUnaryResponsesSiblingRequestBody(st.retryInputBody, "Responses compaction");
  } else if (st.upstreamPath == "/messages/count_tokens") {
    sibling = inferenceext::validateAnthropicMessagesCountTokensRequestBody(st.retryInputBody);
  }
  if (sibling) {
    inferenceext::writeGatewayValidationError(w, r, *sibling);
    return;
  }

  invokeSingleTarget(st, r);
}

bool gatewayPipeline::rejectCallerRules(requestState& st, http::Request& r) {
  http::ResponseWriter& w = *st.cur;
  httpapi::auditActor caller = httpapi::auditActorFromContext(r.context);
  if (caller.Role == "node") {
    if (st.resolution.Kind == "pool") {
      httpapi::writeAPIError(w, &r, 403, "FORBIDDEN", "Node tokens cannot invoke pools or Smart Routes.");
      return true;
    }
    auto provider = cfg_.Resolver->catalogFindProvider(r.context, st.resolution.Model.ProviderID);
    if (!provider) {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load model provider.");
      return true;
    }
    if (!*provider || !gp_node_role_kind_allowed((*provider)->Kind)) {
      httpapi::writeAPIError(w, &r, 403, "FORBIDDEN", "Node tokens can invoke locally served models only.");
      return true;
    }
  }
  if (!caller.AllowedModels.empty()) {
    const auto& allowed = caller.AllowedModels;
    bool ok = std::find(allowed.begin(), allowed.end(), st.model) != allowed.end() ||
              (!st.resolution.Model.ID.empty() &&
               std::find(allowed.begin(), allowed.end(), st.resolution.Model.ID) != allowed.end());
    if (!ok) {
      boost::json::object d;
      d["modelId"] = st.model;
      httpapi::writeAPIError(w, &r, 404, "MODEL_NOT_FOUND", "Model was not found.", boost::json::value(std::move(d)));
      return true;
    }
  }
  return false;
}

void gatewayPipeline::invokeSingleTarget(requestState& st, http::Request& r) {
  http::ResponseWriter& w = *st.cur;
  const domain::Model& resolved = st.resolution.Model;

  // 1. Catalogue.
  auto found = cfg_.Resolver->catalogFindProvider(r.context, resolved.ProviderID);
  if (!found) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load provider.");
    return;
  }
  std::optional<domain::Provider> provider = std::move(*found);
  std::string kind = provider ? provider->Kind : std::string();
  st.logEntry.ProviderKind = kind;

  // 2. The body to send (no guard output limit in this build).
  auto [body, bodyErr] = st.callerBody.withRaw(st.retryInputBody);
  st.debugLog.captureUpstreamRequestBody(body.raw);
  if (st.captureLogParams && !bodyErr && body.object) st.logEntry.Params = inferenceext::gatewayRequestLogParamsFromBody(*body.object);

  // 3. The body rules of the provider kind.
  if (st.upstreamPath != "/messages/count_tokens") {
    if (auto v = inferenceext::validateResolvedGatewayBody(st.endpoint, kind, body, bodyErr, body.raw)) {
      inferenceext::writeGatewayValidationError(w, r, *v);
      return;
    }
  }

  // 4. Provider checks.
  if (!provider || !provider->Enabled) {
    inferenceext::writeProviderNotConfigured(w, r, resolved, st.endpoint);
    return;
  }
  if (!invoker_.gatewayServiceEnabled(w, r, *provider)) return;
  auto ait = cfg_.Adapters.find(kind);
  if (ait == cfg_.Adapters.end() || !ait->second || !ait->second->SupportsEndpoint(st.endpoint)) {
    inferenceext::writeProviderNotConfigured(w, r, resolved, st.endpoint);
    return;
  }
  providers::Adapter& adapter = *ait->second;
  if (auto v = inferenceext::validateProviderGatewayHeaders(kind, r.header)) {
    inferenceext::writeGatewayValidationError(w, r, *v);
    return;
  }
  auto normalized = providers::NormalizeGatewayRequest(kind, st.endpoint, body.raw);
  if (!normalized) {
    if (const auto* pe = errs::as<providers::RequestParameterError>(normalized.error())) {
      boost::json::object d;
      d["field"] = pe->Field;
      d["allowed"] = pe->Allowed;
      d["providerKind"] = kind;
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", pe->Message, boost::json::value(std::move(d)));
    } else {
      httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be valid JSON.");
    }
    return;
  }
  auto [nbody, nbodyErr] = body.withRaw(*normalized);
  auto secret = invoker_.gatewayProviderSecret(w, r, adapter, *provider, resolved, st.endpoint);
  if (!secret) return;

  // 5. The provider request.
  auto [outRaw, outObject] = st.usage->beforeInvokeParsed(st.endpoint, st.upstreamPath, std::move(nbody.raw),
                                                          nbodyErr ? nullptr : std::move(nbody.object));
  providers::Request req;
  req.ResponseModel = st.model;
  req.Endpoint = st.endpoint;
  req.Provider = *provider;
  req.Model = resolved;
  req.Body = providers::Bytes(std::move(outRaw));
  req.BodyObject = std::move(outObject);
  req.Headers = r.header;
  req.UpstreamPath = st.upstreamPath;
  req.RequestID = st.logEntry.RequestID;
  req.HopCount = st.hopCount;

  applyPromptCacheDirective(st, r, req);

  // 8. The call.
  domain::InferenceAttempt attempt;
  attempt.TargetID = resolved.ID;
  attempt.ProviderID = provider->ID;
  attempt.ModelID = resolved.ID;
  attempt.StartedAt = cfg_.Clock->now();
  int64_t attemptNumber = st.span ? st.span.AddAttempt(attempt) : 0;
  if (attemptNumber > 0) st.span.AttemptStarted(attemptNumber, resolved.ID);
  errs::Result<providers::Response> response = errs::fail(httpapi::errRouteTargetAttemptTimeout());
  bool primaryHasFallback = cfg_.Hooks.PrimaryHasFallback && !laneIsFallbackDecision(st.resolution) &&
                            cfg_.Hooks.PrimaryHasFallback(st.resolution, st.endpoint);
  if (primaryHasFallback) {
    // A lane with a fallback behind it is cut where the fallback's reserve
    // begins; its call may outlive this wait, so it holds its own copies.
    inferenceext::routeDuration timeout = st.routeBudget.enabled()
                                ? st.routeBudget.primaryTimeout(cfg_.Clock->now(), cfg_.RouteBudget.targetAttemptTimeout)
                                : cfg_.RouteBudget.targetAttemptTimeout;
    if (timeout.count() > 0) {
      auto timed = inferenceext::invokeRouteTargetWithTimeout(
          &r.context, timeout, cfg_.RouteAttempts, inferenceext::routeTargetAttemptKind::routeTargetAttemptPrimary,
          [invoker = invoker_, adapter = ait->second, secret = *secret, req](const ctx::Context& c) {
            return invoker.invokeProvider(c, *adapter, secret, req);
          });
      response = std::move(timed.response);
      // The call's context lives until the answer is written.
      st.deferred.push_back(std::move(timed.cancel));
    }
  } else {
    response = invoker_.invokeProvider(r.context, adapter, *secret, req);
  }

  // 9. A Smart Route lane that failed, or answered that it cannot serve now,
  // may be replaced by the route's fallback.
  bool retryable = response && !st.resolution.RoutePackSlug.empty() && !laneIsFallbackDecision(st.resolution) &&
                   (inferenceext::routePackTargetUnavailableStatus(response->StatusCode) ||
                    inferenceext::routePackTargetModelGoneResponse(&*response));
  if (!response || retryable) {
    errs::Error err = response ? errs::Error() : response.error();
    if (!response && attemptNumber > 0) {
      st.span.AttemptFailed(attemptNumber, resolved.ID, inferenceattempt::ClassifyInvokeError(&r.context, err));
    }
    if (auto served = serveFallback(st, r, err, response ? &*response : nullptr)) {
      if (response && response->Body) (void)response->Body->close();
      if (served->cancel) st.deferred.push_back(std::move(served->cancel));
      st.resolution = std::move(served->resolution);
      // The merged decision: the lane's, now a fallback.
      if (st.resolution.RouteDecision) {
        st.resolution.RouteDecision->Fallback = true;
        st.resolution.RouteDecision->FallbackReason = "route_unavailable";
      }
      writeGatewayRouteReceiptHeaders(w.header(), st.resolution);
      st.logEntry.ResolvedModelID = st.resolution.Model.ID;
      st.logEntry.ProviderID = served->provider.ID;
      st.logEntry.ProviderKind = served->provider.Kind;
      st.logEntry.RouteFallback = true;
      st.logEntry.RouteFallbackReason = "route_unavailable";
      st.logEntry.RouteTargetID = served->routeTargetID;
      answer(st, r, std::move(served->response), served->provider);
      return;
    }
  }

  // 10. A call that failed.
  if (!response) {
    const errs::Error& err = response.error();
    if (st.logW->recorded() != 0) return;
    std::string code = inferenceext::providerRequestErrorCode(err);
    if (code == "PROVIDER_REQUEST_FAILED" && invoker_.stoppedLocalRuntimeAfterConnectFailure(r.context, *provider, err)) {
      code = "SERVICE_NOT_RUNNING";
    }
    if (st.span) st.span.Fail(code);
    if (code == "SERVICE_NOT_RUNNING") {
      inferenceext::writeStoppedModelRuntimeError(w, r, provider->ID);
      return;
    }
    if (code == "PROVIDER_REQUEST_FAILED" && kind == "cluster" && errs::is(err, ctx::ErrDeadlineExceeded)) {
      httpapi::writeAPIError(w, &r, 504, "PROVIDER_REQUEST_FAILED",
                    "Cluster did not start a reply. Reload the cluster and try again.");
      return;
    }
    inferenceext::writeProviderRequestError(w, r, err);
    return;
  }

  answer(st, r, std::move(*response), *provider);
}

void gatewayPipeline::applyPromptCacheDirective(requestState& st, const http::Request& r, providers::Request& req) {
  if (cfg_.Hooks.PromptCacheDirective) cfg_.Hooks.PromptCacheDirective(r.context, req, st.resolution);
}

std::optional<gatewayFallbackResult> gatewayPipeline::serveFallback(requestState& st, http::Request& r,
                                                                    const errs::Error& err,
                                                                    const providers::Response* response) {
  if (!cfg_.Hooks.Fallback || st.resolution.RoutePackSlug.empty()) return std::nullopt;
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
  return cfg_.Hooks.Fallback(in);
}

// The answer, in this order: reasoning filter, usage observation, writing.
// (Target observation and pseudonym restore join here when pools and data
// protection are part of the build.)
void gatewayPipeline::answer(requestState& st, http::Request& r, providers::Response response,
                             const domain::Provider& provider) {
  st.logEntry.UpstreamStatus = response.StatusCode;
  response = filterReasoning(st, std::move(response));
  providers::Response out = st.usage->observe(std::move(response), st.logEntry.ProviderID);
  writeAnswer(st, r, std::move(out), provider);
}

providers::Response gatewayPipeline::filterReasoning(requestState& st, providers::Response response) {
  if (!st.resolution.FilterReasoning || !st.upstreamPath.empty() || !cfg_.Hooks.ReasoningFilter) return response;
  return cfg_.Hooks.ReasoningFilter(st.endpoint, std::move(response));
}

void gatewayPipeline::writeAnswer(requestState& st, http::Request& r, providers::Response response,
                                  const domain::Provider& provider) {
  http::ResponseWriter& w = *st.cur;
  if (st.endpoint == "openai.responses" && st.upstreamPath.empty() && cfg_.Hooks.ResponsesWriter) {
    cfg_.Hooks.ResponsesWriter(w, r, std::move(response), st.resolution, provider, st.profile.Streaming,
                               st.openCodeSessionID);
    return;
  }
  writeProviderResponse(w, std::move(response));
}

}  // namespace halyx::inferenceapi
