// The JSON inference handler: one road for every JSON inference route, from
// the caller's body through resolution, the caller's model rules, admission
// and the provider call to the answer, with the request log, the usage event
// and the trace completed on every way out.
//
// The handler reaches its neighbours through narrow interfaces: the resolver
// (the gateway router and its catalogue), admission, the adapters, the vault,
// the service-start waiter, the usage sinks and the trace recorder. Missing
// neighbours have harmless defaults: every request is admitted, nothing is
// waited for, nothing is recorded.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <vector>

#include "internal/credentials/credentials.h"
#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"
#include "internal/errs/errs.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/inferenceapi/intake.h"
#include "internal/inferenceapi/reply_writing.h"
#include "internal/inferenceext/request_body.h"
#include "internal/inferenceext/request_checks.h"
#include "internal/inferenceext/request_log.h"
#include "internal/inferenceext/request_settings.h"
#include "internal/inferenceext/usage_metering.h"
#include "internal/inferenceext/provider_invoke.h"
#include "internal/inferenceext/smart_route_budget.h"
#include "internal/inferenceprofile/profile.h"
#include "internal/inferencetrace/recorder.h"
#include "internal/providers/adapter.h"
#include "internal/store/interfaces.h"
#include "internal/timex/timex.h"

namespace halyx::gateway {
class Router;
}
namespace halyx::inferenceadmission {
class Coordinator;
}

namespace halyx::inferenceapi {

// ---- resolution

struct gatewayResolveRequest {
  std::string Endpoint;
  std::string UpstreamPath;
  std::string Model;
  std::string Body;
  // Latest time by which Smart Route classification must finish (the
  // budget's deadline less the fallback reserve); zero for none.
  timex::Time ClassificationDeadline{};
};

// The Smart Route decision facts that the receipts name.
struct gatewayRouteDecision {
  // The selected lane's id.
  std::string LaneID;
  // The decision is itself a fallback, and why.
  bool Fallback = false;
  std::string FallbackReason;
  // "pinned", "switched", "classified" or "no_key".
  std::string Affinity;
  std::string RouteReason;
  std::string RuleID;
  std::string GuardID;
};

// What a requested model resolved to. Kind is "concrete" (one model) or
// "pool".
struct gatewayResolution {
  std::string Kind = "concrete";
  domain::Model Model;
  // The body to send on; equal to the caller's unless a resolution step
  // rewrote it.
  std::string Body;
  std::string PoolSlug;
  // The Smart Route that chose the model; its failed calls may fall back.
  std::string RoutePackSlug;
  // How the Smart Route chose; absent without a route pack.
  std::optional<gatewayRouteDecision> RouteDecision;
  // The preset applied on the way, and the request parameters it dropped.
  std::string PresetSlug;
  std::vector<std::string> PresetDropped;
  // The preset asks for reasoning to be taken out of the answer.
  bool FilterReasoning = false;
};

// The model exists but does not serve the endpoint family.
struct gatewayEndpointNotSupportedError {
  std::string ModelID;
  std::string Endpoint;
  std::string Error() const { return "model does not support this gateway endpoint"; }
};
errs::Error newGatewayEndpointNotSupportedError(std::string modelID, std::string endpoint);

// A decision preset's model that its provider no longer offers.
struct gatewayDecisionModelUnavailableError {
  std::string ModelID;
  std::string Error() const { return "decision model " + ModelID + " is not available from its provider"; }
};

// A private conversation with no target on this machine; Missing names the
// capabilities none of them offers.
inline const errs::Error& errGatewayPrivateTargetUnavailable =
    errs::sentinel("no on-machine target is available for this private conversation");
struct gatewayPrivateTargetUnavailableError {
  std::vector<std::string> Missing;
  std::string Error() const { return errGatewayPrivateTargetUnavailable.message(); }
};
// Matches errGatewayPrivateTargetUnavailable (errs::is).
errs::Error newGatewayPrivateTargetUnavailableError(std::vector<std::string> missing);
// 503 "SMART_ROUTE_PRIVATE_TARGET_UNAVAILABLE" naming what no local target can do.
void writePrivateRouteTargetUnavailable(http::ResponseWriter& w, const http::Request& r,
                                        const std::vector<std::string>& missing);

// The Smart Route receipts of the resolution's decision, in
// order: affinity, route reason (when not empty), pack, lane, rule, guard,
// resolved model, fallback ("true" or "false") and its reason; nothing
// without a route pack and a route decision.
void writeGatewayRouteReceiptHeaders(http::Header& headers, const gatewayResolution& resolution);

// Sets X-Quav-Preset-Slug and X-Quav-Preset-Dropped for a resolution through a preset.
void writePresetAttributionHeaders(http::Header& headers, const gatewayResolution& resolution);

// A refusal of the router that names the request field at fault.
struct gatewayDecisionError {
  std::string Field;
  std::string Message;
  std::string Error() const { return Message; }
};

class gatewayResolver : public inferenceext::gatewayCatalog {
 public:
  // nullopt when nothing of that name exists.
  virtual errs::Result<std::optional<gatewayResolution>> Resolve(const ctx::Context& c,
                                                                 const gatewayResolveRequest& req) = 0;
};

// A resolver over the store's models and providers: a model by id or alias,
// serving the family its record lists (or, with none listed, the families of
// its provider's kind). Virtual models ("@preset/", "@route/", "@pool/") are
// not found.
std::shared_ptr<gatewayResolver> newStoreGatewayResolver(std::shared_ptr<store::Store> st);
// The gateway router: presets, Smart Routes, pools, aliases and auto-proxy ids.
std::shared_ptr<gatewayResolver> newRouterGatewayResolver(std::shared_ptr<gateway::Router> router);

// ---- admission

class gatewayAdmissionLease {
 public:
  virtual ~gatewayAdmissionLease() = default;
  virtual void Release() = 0;
  virtual std::chrono::nanoseconds QueueDuration() const { return {}; }
  virtual std::chrono::nanoseconds WaitDuration() const { return {}; }
};

class gatewayAdmission {
 public:
  virtual ~gatewayAdmission() = default;
  // A lease (null: admitted without one) or the refusal.
  virtual errs::Result<std::shared_ptr<gatewayAdmissionLease>> Acquire(
      const ctx::Context& c, const gatewayResolution& resolution,
      const inferenceprofile::InferenceRequestProfile& profile, const httpapi::auditActor& caller) = 0;
};

// Admission through the inference coordinator: the caller's limits and the
// model's (or pool's) line.
std::shared_ptr<gatewayAdmission> newCoordinatorGatewayAdmission(
    std::shared_ptr<inferenceadmission::Coordinator> coordinator);

// This machine holds no inference slots (a node whose placement gave it none).
inline const errs::Error& errInferenceSlotsNotAllocated = errs::sentinel("inference slots are not allocated");

// Answers an admission refusal; nothing for a caller that went away.
void writeInferenceAdmissionError(http::ResponseWriter& w, const http::Request& r, const errs::Error& err,
                                  std::string_view poolSlug);

// ---- the handler

// A single-target call that failed (err set) or answered with a status a
// fallback may replace (response set), offered to the Smart Route fallback.
struct gatewayFallbackInput {
  const http::Request* request = nullptr;
  std::string_view endpoint;
  std::string_view upstreamPath;
  const gatewayResolution* resolution = nullptr;
  std::string_view retryInputBody;
  const inferenceprofile::InferenceRequestProfile* profile = nullptr;
  errs::Error err;
  const providers::Response* response = nullptr;
  // The request's budget (after the queue wait); the fallback runs within it.
  inferenceext::routeInvocationBudget budget;
  inferencetrace::Span traceSpan;
  int64_t hopCount = 0;
};
struct gatewayFallbackResult {
  providers::Response response;
  gatewayResolution resolution;
  domain::Provider provider;
  // Ends the fallback call's context; called once the answer is written.
  ctx::CancelFunc cancel;
  // The fallback id the Smart Route names for the family.
  std::string routeTargetID;
};

// Steps of the road that other features fill in. Each is optional; an empty
// one leaves the request as it is.
struct GatewayPipelineHooks {
  // Serves a failed single-target call from another target; nullopt when it
  // did not serve.
  std::function<std::optional<gatewayFallbackResult>(const gatewayFallbackInput&)> Fallback;
  // Whether a Smart Route lane has a fallback behind it for the family; such
  // a lane is called as a timed attempt that leaves the fallback its reserve.
  std::function<bool(const gatewayResolution&, std::string_view endpoint)> PrimaryHasFallback;
  // Adjusts the provider request (prompt-cache directive) right before the call.
  // The context is the request's: it carries the request's settings snapshot.
  std::function<void(const ctx::Context&, providers::Request&, const gatewayResolution&)> PromptCacheDirective;
  // Takes reasoning out of an answer; only for resolutions that ask for it,
  // on a family's main operation.
  std::function<providers::Response(std::string_view endpoint, providers::Response)> ReasoningFilter;
  // Writes the answer of "/v1/responses" (stored responses); without it the
  // provider writer answers. The resolution carries the preset slug; the
  // OpenCode session id is the caller's, trimmed (empty when none).
  std::function<void(http::ResponseWriter&, const http::Request&, providers::Response, const gatewayResolution&,
                     const domain::Provider&, bool streaming, std::string_view openCodeSessionID)>
      ResponsesWriter;
};

struct GatewayPipelineConfig {
  std::shared_ptr<gatewayResolver> Resolver;
  providers::AdapterMap Adapters;
  std::shared_ptr<credentials::Vault> Vault;
  std::shared_ptr<inferenceext::ServiceStartWaiter> ServiceStarts;
  std::shared_ptr<gatewayAdmission> Admission;
  inferenceext::gatewayUsageSinks Usage;
  std::shared_ptr<inferencetrace::Recorder> Trace;
  inferenceext::gatewaySettingsLoader Settings;
  std::shared_ptr<timex::Clock> Clock;
  GatewayPipelineHooks Hooks;
  // The budget of preset and Smart Route requests and the shared slots of
  // timed lane calls (made with the defaults when absent).
  inferenceext::routeBudgetSettings RouteBudget;
  std::shared_ptr<inferenceext::routeTargetAttemptLimiter> RouteAttempts;
};

class gatewayPipeline {
 public:
  explicit gatewayPipeline(GatewayPipelineConfig cfg);

  // The road of every JSON inference request.
  void handleGatewayRequestWithUpstreamPath(http::ResponseWriter& w, http::Request& r, std::string_view endpoint,
                                            std::string_view upstreamPath);

  // Whether the request log line is written for a request (its snapshot).
  static errs::Result<bool> gatewayRequestLoggingEnabled(const inferenceext::gatewaySettingsSnapshotPtr& snap);

 private:
  struct requestState;
  void serve(requestState& st, http::Request& r);
  bool rejectCallerRules(requestState& st, http::Request& r);
  void invokeSingleTarget(requestState& st, http::Request& r);
  // The steps of the single-target call and of the answer, in road order.
  void applyPromptCacheDirective(requestState& st, const http::Request& r, providers::Request& req);
  std::optional<gatewayFallbackResult> serveFallback(requestState& st, http::Request& r, const errs::Error& err,
                                                     const providers::Response* response);
  void answer(requestState& st, http::Request& r, providers::Response response, const domain::Provider& provider);
  providers::Response filterReasoning(requestState& st, providers::Response response);
  void writeAnswer(requestState& st, http::Request& r, providers::Response response, const domain::Provider& provider);
  void complete(requestState& st, http::Request& r);

  GatewayPipelineConfig cfg_;
  inferenceext::providerInvoker invoker_;
};

}  // namespace halyx::inferenceapi
