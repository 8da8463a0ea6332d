// The JSON inference handler: one road for every JSON inference route, from
// the caller's body through resolution, the caller's model rules, admission
// and the provider call to the answer, with the request log, the usage event
// and the trace completed on every way out. Each step lives in the file
// named for it (intake, resolution, admission, validation, invocation, reply
// writing, completion); road.cpp holds their order.
//
// The handler reaches its neighbours through narrow interfaces: the resolver
// (the gateway router and its catalogue), admission, the adapters, the vault,
// the service-start waiter, the usage sinks and the trace recorder. Missing
// neighbours have harmless defaults: every request is admitted, nothing is
// waited for, nothing is recorded.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/credentials/credentials.h"
#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"
#include "internal/errs/errs.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/inferenceapi/admission.h"
#include "internal/inferenceapi/intake.h"
#include "internal/inferenceapi/reply_writing.h"
#include "internal/inferenceapi/resolution.h"
#include "internal/inferenceext/request_body.h"
#include "internal/inferenceext/request_checks.h"
#include "internal/inferenceext/request_log.h"
#include "internal/inferenceext/protection_session.h"
#include "internal/inferenceext/provider_invoke.h"
#include "internal/inferenceext/request_settings.h"
#include "internal/inferenceext/smart_route_budget.h"
#include "internal/inferenceext/usage_metering.h"
#include "internal/inferenceprofile/profile.h"
#include "internal/inferencetrace/recorder.h"
#include "internal/providers/adapter.h"
#include "internal/store/interfaces.h"
#include "internal/timex/timex.h"

namespace halyx::inferenceapi {

// A single-target call that failed (err set) or answered with a status a
// fallback may replace (response set), offered to the Smart Route fallback.
struct gatewayFallbackInput {
  const http::Request* request = nullptr;
  std::string_view endpoint;
  std::string_view upstreamPath;
  const gateway::Resolution* resolution = nullptr;
  std::string_view retryInputBody;
  const inferenceprofile::InferenceRequestProfile* profile = nullptr;
  errs::Error err;
  const providers::Response* response = nullptr;
  // The request's budget (after the queue wait); the fallback runs within it.
  inferenceext::routeInvocationBudget budget;
  inferencetrace::Span traceSpan;
  int64_t hopCount = 0;
  // Where a refusal of the fallback is written; may be absent.
  http::ResponseWriter* writer = nullptr;
  // The request's data protection; absent when the step did not run.
  const inferenceext::gatewayProtectionSession* protection = nullptr;
};
struct gatewayFallbackResult {
  providers::Response response;
  gateway::Resolution resolution;
  domain::Provider provider;
  // Ends the fallback call's context; called once the answer is written.
  ctx::CancelFunc cancel;
  // The fallback id the Smart Route names for the family.
  std::string routeTargetID;
};

// Data protection of a resolved request: may give the resolution a new body,
// or answer the request itself (false: the road stops). What it leaves for
// the rest of the request (the finisher, the answer's restore, the fallback's
// body, the live view's reading) it sets on the session.
using GatewayAnswerRestore = decltype(inferenceext::gatewayProtectionSession::restore);
using GatewayDataProtectionStep =
    std::function<bool(http::ResponseWriter&, const http::Request&, std::string_view endpoint,
                       std::string_view upstreamPath, gateway::Resolution&, inferenceext::gatewayProtectionSession&)>;

// Steps of the road that other features fill in. Each is optional; an empty
// one leaves the request as it is.
struct GatewayPipelineHooks {
  // Serves a failed single-target call from another target; nullopt when it
  // did not serve.
  std::function<std::optional<gatewayFallbackResult>(const gatewayFallbackInput&)> Fallback;
  // Whether a Smart Route lane has a fallback behind it for the family; such
  // a lane is called as a timed attempt that leaves the fallback its reserve.
  std::function<bool(const gateway::Resolution&, std::string_view endpoint)> PrimaryHasFallback;
  // Adjusts the provider request (prompt-cache directive) right before the call.
  // The context is the request's: it carries the request's settings snapshot.
  std::function<void(const ctx::Context&, providers::Request&, const gateway::Resolution&)> PromptCacheDirective;
  // Takes reasoning out of an answer; only for resolutions that ask for it,
  // on a family's main operation.
  std::function<providers::Response(std::string_view endpoint, providers::Response)> ReasoningFilter;
  // Writes the answer of "/v1/responses" (stored responses); without it the
  // provider writer answers. The resolution carries the preset slug; the
  // OpenCode session id is the caller's, trimmed (empty when none).
  std::function<void(http::ResponseWriter&, const http::Request&, providers::Response, const gateway::Resolution&,
                     const domain::Provider&, bool streaming, std::string_view openCodeSessionID)>
      ResponsesWriter;
  // Data protection of the resolved request, before admission and the call.
  GatewayDataProtectionStep DataProtection;
  // A resolved request begins; the returned function (may be empty) runs
  // when it ends (the live view's count of requests in flight).
  std::function<std::function<void()>(const gateway::Resolution&)> RequestStarted;
  // The route decision a resolved request ended with, once: as soon as the
  // answering target's response arrived, else on the way out. The reading is
  // data protection's, absent when it did not run.
  std::function<void(std::string_view endpoint, const gateway::Resolution&,
                     const inferenceext::gatewayProtectionReading*)>
      FinalRouteDecision;
  // The router refused a Smart Route's chosen target for the endpoint.
  std::function<void(std::string_view endpoint, const gateway::EndpointNotSupportedError&)> FailedRouteDecision;
  // Serves a request to a decision preset with fallback models, one
  // candidate after another; true when it answered. Called with the caller's
  // writer for every "@preset/" request before resolution.
  std::function<bool(http::ResponseWriter&, http::Request&, std::string_view endpoint, std::string_view upstreamPath,
                     std::string_view model, const providers::Bytes& raw)>
      DecisionFallback;
  // A preset with web search on: an invoker that answers through the web tool
  // loop instead of the one plain call, or empty when the loop does not
  // apply. It is handed the body invoker, which sends one body to the
  // resolved target and outlives the caller's task.
  std::function<std::function<errs::Result<providers::Response>(const ctx::Context&)>(
      http::ResponseWriter&, const http::Request&, const gateway::Resolution&, std::string_view endpoint,
      std::string_view upstreamPath, bool stream, const providers::Bytes& body,
      std::function<errs::Result<providers::Response>(const ctx::Context&, providers::Bytes)> invoke)>
      PresetWebSearch;
};

struct GatewayPipelineConfig {
  std::shared_ptr<gatewayResolver> Resolver;
  providers::AdapterMap Adapters;
  std::shared_ptr<credentials::Vault> Vault;
  std::shared_ptr<providers::ServiceStartWaiter> ServiceStarts;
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
  struct targetCall;

  // The writer chain, the logs and the usage capture that every way out
  // completes (road.cpp).
  void begin(requestState& st, http::ResponseWriter& w, http::Request& r);
  // The steps below in the order a request meets them (road.cpp). A step
  // that returns bool gives false once it has answered the request.
  void serve(requestState& st, http::Request& r);

  // Intake (intake.cpp): what the caller sent, before anything is looked up.
  bool takeHopCount(requestState& st, http::Request& r);
  bool readCallerBody(requestState& st, http::Request& r);
  bool readRequestedModel(requestState& st, http::Request& r);
  bool nodeMayRequestModel(requestState& st, http::Request& r);
  void captureCallerBody(requestState& st);
  void takeCallerIdentity(requestState& st, http::Request& r);

  // Resolution (resolution.cpp): what the model names, and whether this
  // caller may use it.
  bool resolve(requestState& st, http::Request& r);
  // The live view's report of the request's route decision, once.
  void observeFinalRouteDecision(requestState& st);
  bool checkCallerRules(requestState& st, http::Request& r);
  void profileRequest(requestState& st);

  // Admission (admission.cpp): whether the request may run now.
  void beginTrace(requestState& st, http::Request& r);
  bool admit(requestState& st, http::Request& r);
  bool poolTargetAvailable(requestState& st, http::Request& r);

  // Validation (validation.cpp): the resolved request against the rules of
  // its route, its provider's kind and its provider's headers.
  void recordTarget(requestState& st);
  bool validateSiblingRoute(requestState& st, http::Request& r);
  bool validateForProviderKind(requestState& st, http::Request& r, std::string_view kind,
                               const inferenceext::gatewayJSONBody& body, const errs::Error& bodyErr);
  std::shared_ptr<providers::Adapter> usableAdapter(requestState& st, http::Request& r,
                                                    const std::optional<domain::Provider>& provider);
  std::optional<std::pair<inferenceext::gatewayJSONBody, errs::Error>> normalizeForProvider(
      requestState& st, http::Request& r, std::string_view kind, const inferenceext::gatewayJSONBody& body);

  // Invocation (invocation.cpp): one call of the resolved target, and the
  // Smart Route fallback when that call fails.
  void invokeSingleTarget(requestState& st, http::Request& r);
  std::optional<targetCall> prepareTargetCall(requestState& st, http::Request& r);
  std::pair<inferenceext::gatewayJSONBody, errs::Error> bodyToSend(requestState& st);
  providers::Request providerRequest(requestState& st, http::Request& r, const domain::Provider& provider,
                                     inferenceext::gatewayJSONBody body, const errs::Error& bodyErr);
  errs::Result<providers::Response> callTarget(requestState& st, http::Request& r, const targetCall& call);
  std::function<errs::Result<providers::Response>(const ctx::Context&)> presetWebSearchInvoker(
      requestState& st, http::Request& r, const targetCall& call);
  bool answerFromFallback(requestState& st, http::Request& r, errs::Result<providers::Response>& response);
  std::optional<gatewayFallbackResult> serveFallback(requestState& st, http::Request& r, const errs::Error& err,
                                                     const providers::Response* response);
  void writeCallFailure(requestState& st, http::Request& r, const domain::Provider& provider,
                        const errs::Error& err);

  // Reply writing (reply_writing.cpp): the provider's answer to the caller.
  void answer(requestState& st, http::Request& r, providers::Response response, const domain::Provider& provider);
  providers::Response filterReasoning(requestState& st, providers::Response response);
  void writeAnswer(requestState& st, http::Request& r, providers::Response response, const domain::Provider& provider);

  // Completion (completion.cpp): the trace, the request log and the usage
  // event of a finished request.
  void complete(requestState& st, http::Request& r);

  GatewayPipelineConfig cfg_;
  inferenceext::providerInvoker invoker_;
};

}  // namespace halyx::inferenceapi
