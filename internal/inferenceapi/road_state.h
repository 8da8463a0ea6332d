// What the road knows of one request while it travels, shared by the files
// of its steps.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/httpapi/auth.h"
#include "internal/inferenceapi/road.h"

namespace halyx::inferenceapi {

struct gatewayPipeline::requestState {
  std::string endpoint;
  std::string upstreamPath;
  std::chrono::steady_clock::time_point started;
  timex::Time startedAt;
  std::unique_ptr<inferenceext::gatewayLogResponseWriter> logW;
  std::unique_ptr<inferenceext::gatewayDebugBodyResponseWriter> debugW;
  // The writer every step answers through: the log writers above the caller's.
  http::ResponseWriter* cur = nullptr;
  // The caller's own writer.
  http::ResponseWriter* callerW = nullptr;
  // The request was answered by attempts of its own (decision fallback), each
  // with its own log, usage and trace.
  bool handedOff = false;
  inferenceext::gatewayDebugBodyLog debugLog;
  bool requestLoggingEnabled = false;
  bool captureLogParams = false;
  inferenceext::gatewayRequestLogEntry logEntry;
  std::shared_ptr<inferenceext::gatewayUsageCapture> usage;
  inferencetrace::Span span;
  // The authenticated caller, read once.
  httpapi::auditActor caller;
  int64_t hopCount = 0;
  inferenceext::gatewayJSONBody callerBody;
  std::string model;
  gateway::Resolution resolution;
  inferenceprofile::InferenceRequestProfile profile;
  // The body a retry starts from: the resolution's, shared.
  providers::Bytes retryInputBody;
  // The budget of a preset or Smart Route request, moved by the queue wait.
  inferenceext::routeInvocationBudget routeBudget;
  // The caller's OpenCode session (trimmed), read before its header is dropped.
  std::string openCodeSessionID;
  // What data protection left for the rest of the request; may be empty.
  inferenceext::gatewayProtectionSession protection;
  // The final route decision was reported.
  bool finalDecisionObserved = false;
  // Run at return, last registered first.
  std::vector<std::function<void()>> deferred;
};

// Everything one provider call needs, checked and ready.
struct gatewayPipeline::targetCall {
  domain::Provider provider;
  std::shared_ptr<providers::Adapter> adapter;
  credentials::Secret secret;
  providers::Request request;
};

}  // namespace halyx::inferenceapi
