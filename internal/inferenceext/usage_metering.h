// Metering of gateway requests: the per-request capture that collects the
// facts of one usage event while the request runs (caller, end user, queue
// outcome, token usage read from the provider's reply) and the recording
// step that turns it into the event when the request ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/domain/telemetry_records.h"
#include "internal/errs/errs.h"
#include "internal/inferenceext/request_checks.h"
#include "internal/inferenceext/request_log.h"
#include "internal/inferenceext/request_settings.h"
#include "internal/httpapi/server.h"
#include "internal/providers/types.h"
#include "internal/usage/extract.h"
#include "internal/usage/usage.h"

namespace halyx::inferenceext {

// Whether usage is tracked and tasks tagged: from the context's snapshot, or
// (without one) the given row; both on when no row is readable.
std::pair<bool, bool> gatewayUsageSettings(const gatewaySettingsSnapshotPtr& snap);

// The route is metered.
bool gatewayShouldTrackRoute(std::string_view endpoint, std::string_view upstreamPath);
// The rule task label of a route ("" when the tagger decides).
std::string gatewayRuleTask(std::string_view endpoint, std::string_view upstreamPath);
// The queue outcome of an admission refusal; "" when it is none.
std::string usageQueueOutcomeForAdmissionError(const errs::Error& err);
// The end user a body names: "user", "safety_identifier", then
// metadata.user_id, each normalised; "" when none.
std::string requestEndUser(const gatewayBodyObject& object);

class gatewayUsageCapture : public std::enable_shared_from_this<gatewayUsageCapture> {
 public:
  bool enabled = false;
  std::string queueOutcome;
  bool tracked = false;
  httpapi::auditActor actor;
  std::shared_ptr<usage::Extractor> extractor;
  bool injected = false;
  bool invoked = false;
  bool stream = false;
  bool observed = false;
  usage::Result result;
  bool tagTasks = false;
  // The caller's body for the task tagger: the request's own buffer, shared.
  providers::Bytes taskBody;
  bool decision = false;
  std::string endpoint;
  std::string endUser;

  // The body about to be sent: a streaming chat completion is made to ask
  // for usage in its stream when it does not already.
  std::pair<providers::Bytes, std::shared_ptr<const gatewayBodyObject>> beforeInvokeParsed(
      std::string_view endpoint, std::string_view upstreamPath, providers::Bytes raw,
      std::shared_ptr<const gatewayBodyObject> object);
  void admissionRefused(std::string_view endpoint, std::string_view upstreamPath, bool stream,
                        std::string_view outcome);
  // Wraps the reply body so its usage is read while the caller receives it.
  providers::Response observe(providers::Response response, std::string_view providerID);
};

// The recorders the completion step hands events to.
struct gatewayUsageSinks {
  // The usage recorder; null: events go nowhere.
  std::shared_ptr<usage::Recorder> recorder;
  // The task tagger's submission; empty without a tagger.
  std::function<void(std::string_view body, domain::UsageEvent event)> tagger;
  // Observes the output throughput of a target; empty: none.
  std::function<void(const std::string& providerID, const std::string& modelID, const std::string& endpoint,
                     const std::string& upstreamPath, int64_t outputTokens, std::chrono::nanoseconds duration,
                     std::string_view source)>
      throughput;
  std::function<timex::Time()> now;
};

std::shared_ptr<gatewayUsageCapture> newGatewayUsageCapture(const http::Request& r, bool haveTagger);

// The event of a finished request (nullopt when none is recorded).
std::optional<domain::UsageEvent> gatewayUsageEvent(const gatewayUsageCapture& capture,
                                                    const gatewayRequestLogEntry& entry, int clientStatus,
                                                    std::chrono::nanoseconds duration, timex::Time now);
void recordGatewayUsage(const gatewayUsageSinks& sinks, const std::shared_ptr<gatewayUsageCapture>& capture,
                        const gatewayRequestLogEntry& entry, int clientStatus, std::chrono::nanoseconds duration);

}  // namespace halyx::inferenceext
