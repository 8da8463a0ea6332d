// The request log of the inference road: the writers that see the reply's
// status and bytes, the log line of a finished request with the request's
// parameters, and the debug body log of loopback callers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/inferenceext/request_body.h"
#include "internal/logging/logging.h"

namespace halyx::inferenceext {


class gatewayLogResponseWriter : public http::WrappedWriter {
 public:
  explicit gatewayLogResponseWriter(http::ResponseWriter& inner) : http::WrappedWriter(inner) {}
  void write_header(int status) override;
  errs::Status write(std::string_view data) override;
  // The first status written; 200 when nothing was.
  int statusCode() const { return status_ == 0 ? 200 : status_; }
  int recorded() const { return status_; }

 private:
  int status_ = 0;
};

class gatewayDebugBodyResponseWriter : public http::WrappedWriter {
 public:
  gatewayDebugBodyResponseWriter(http::ResponseWriter& inner, int64_t maxBytes)
      : http::WrappedWriter(inner), maxBytes_(maxBytes) {}
  errs::Status write(std::string_view data) override;
  void capture(std::string_view data);
  const std::string& body() const { return body_; }
  int64_t totalBytes() const { return totalBytes_; }
  bool truncated() const { return truncated_; }

 private:
  int64_t maxBytes_ = 0;
  std::string body_;
  int64_t totalBytes_ = 0;
  bool truncated_ = false;
};

struct gatewayRequestLogRoleCounts {
  int64_t System = 0, Developer = 0, User = 0, Assistant = 0, Tool = 0, Other = 0;
};

struct gatewayRequestLogParams {
  std::optional<int64_t> MessageCount;
  std::optional<gatewayRequestLogRoleCounts> MessageRoleCounts;
  std::optional<int64_t> ToolCount;
  std::optional<int64_t> StopCount;
  bool InputPresent = false;
  bool PromptPresent = false;
  std::optional<bool> Stream;
  std::optional<bool> StreamIncludeUsage;
  std::string ResponseFormatType;
  std::optional<int64_t> MaxTokens;
  std::optional<int64_t> MaxCompletionTokens;
  std::optional<double> Temperature;
  std::optional<double> TopP;
  std::optional<int64_t> TopK;
  std::optional<double> MinP;
  std::optional<double> RepetitionPenalty;
  std::optional<int64_t> RepetitionContextSize;
  std::optional<int64_t> Seed;
};

struct gatewayRequestLogEntry {
  std::string RequestID;
  std::string Method;
  std::string Path;
  std::string Endpoint;
  std::string UpstreamPath;
  std::string RequestedModel;
  std::string ResolvedModelID;
  std::string PresetSlug;
  std::vector<std::string> PresetDropped;
  std::string RoutePackSlug;
  std::string RouteSelectedRouteID;
  bool RouteFallback = false;
  std::string RouteFallbackReason;
  std::string RouteRuleID;
  std::string RouteGuardID;
  std::string RouteTargetID;
  std::string InferencePoolSlug;
  std::string InferenceTargetID;
  std::string InferenceStrategy;
  std::vector<std::string> InferenceReasons;
  std::string ProviderID;
  std::string ProviderKind;
  int64_t UpstreamStatus = 0;
  std::string AccelerationMode;
  std::string AccelerationDraftModelID;
  std::chrono::nanoseconds AdmissionWait{0};
  std::chrono::nanoseconds LineWait{0};
  gatewayRequestLogParams Params;
};

std::vector<logging::Attr> gatewayRequestLogAttrs(const gatewayRequestLogEntry& entry, int status,
                                                  std::chrono::nanoseconds duration);
void appendGatewayRequestLogParams(std::vector<logging::Attr>& attrs, const gatewayRequestLogParams& params);
gatewayRequestLogParams gatewayRequestLogParamsFromBody(const gatewayBodyObject& members);
std::optional<gatewayRequestLogRoleCounts> gatewayMessageRoleCounts(const gatewayBodyObject& members);

struct gatewayDebugCapturedBody {
  std::string Body;
  int64_t Bytes = 0;
  bool Truncated = false;
};
inline constexpr int64_t gatewayDebugBodyLogMax = 16777216;

bool gatewayDebugBodyLogEnvEnabled(std::string_view value);
int64_t gatewayDebugBodyLogMaxBytes();
bool gatewayDebugBodyLogLocalRequest(const http::Request& r);
gatewayDebugCapturedBody gatewayDebugCaptureBody(std::string_view raw, int64_t maxBytes);

// Marks the Smart Route composer's own requests: no debug body log.
inline const ctx::Key<bool> routeComposerRequestKey{"route-composer-request"};

class gatewayDebugBodyLog {
 public:
  static gatewayDebugBodyLog newGatewayDebugBodyLog(const http::Request& r);
  bool enabled() const { return enabled_; }
  int64_t maxBytes() const { return maxBytes_; }
  void captureIncomingRequestBytes(std::string_view raw);
  void suppressIncomingRequestBody();
  void captureUpstreamRequestBody(std::string_view raw);
  void log(const gatewayRequestLogEntry& entry, int status, std::chrono::nanoseconds duration,
           const gatewayDebugBodyResponseWriter* writer) const;
  const gatewayDebugCapturedBody& requestBody() const { return requestBody_; }
  const gatewayDebugCapturedBody& upstreamBody() const { return upstreamBody_; }

 private:
  bool enabled_ = false;
  int64_t maxBytes_ = 0;
  gatewayDebugCapturedBody requestBody_;
  gatewayDebugCapturedBody upstreamBody_;
  bool upstreamBodyOK_ = false;
};

}  // namespace halyx::inferenceext
