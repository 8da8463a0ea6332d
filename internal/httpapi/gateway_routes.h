// The JSON inference road of the runtime API: reading a request body,
// checking it for the chosen provider, answering with the provider's reply,
// and the request log records. The handler itself (gatewayPipeline) joins
// these with target resolution, admission, the provider call and metering.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/credentials/credentials.h"
#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/inferenceprofile/profile.h"
#include "internal/logging/logging.h"
#include "internal/providers/types.h"
#include "internal/timex/timex.h"

namespace halyx::httpapi {

// ---- request intake

// A body's top-level members: name → raw JSON text of the value.
using gatewayBodyObject = providers::BodyObject;

// A request body in both forms: the bytes sent on and their top-level
// members (absent when the bytes are not a JSON object).
struct gatewayJSONBody {
  std::string raw;
  std::shared_ptr<const gatewayBodyObject> object;

  // The same body when raw holds the same bytes (no second parse); else a
  // new body over raw. The error is that of the object parse.
  std::pair<gatewayJSONBody, errs::Error> withRaw(std::string_view raw) const;
};

inline const errs::Error& errGatewayDuplicateField = errs::sentinel("gateway request body contains a duplicate field");

// The top-level members of an object text (a repeated member keeps its last
// value); errInvalidGatewayJSONObject for anything that is not a JSON object.
errs::Result<gatewayBodyObject> gatewayRequestObject(std::string_view raw);
std::pair<gatewayJSONBody, errs::Error> newGatewayJSONBody(std::string raw);
// The strict reader of the guard steps: refuses repeated members
// (errGatewayDuplicateField) and anything after the object.
errs::Result<gatewayBodyObject> guardedGatewayRequestObject(std::string_view raw);

// One refusal of a request check: 400 "INVALID_REQUEST" with the message and
// {"field": Field}.
struct gatewayValidationError {
  std::string Field;
  std::string Message;
  boost::json::value Details() const;
  friend bool operator==(const gatewayValidationError&, const gatewayValidationError&) = default;
};
using gatewayValidation = std::optional<gatewayValidationError>;
void writeGatewayValidationError(http::ResponseWriter& w, const http::Request& r, const gatewayValidationError& err);

// The requested model: "" for none (absent, null, blank); passed on untrimmed.
std::pair<std::string, gatewayValidation> gatewayRequestModel(const gatewayBodyObject& object);

// The profile of the resolved request: the full read of the body for pools
// and for bodies that are not objects, else only "stream".
inferenceprofile::InferenceRequestProfile gatewayInferenceProfile(bool pool, std::string_view endpoint,
                                                                  std::string_view upstreamPath, std::string_view raw,
                                                                  const gatewayJSONBody& body,
                                                                  const errs::Error& bodyErr);
// Output tokens the body asks for (0 when absent or invalid).
int64_t gatewayRequestedOutputTokens(const gatewayBodyObject& object, std::string_view endpoint,
                                     std::string_view upstreamPath);

// Content-Type is multipart/form-data (parameters ignored, any case).
bool isMultipartRequest(const http::Request& r);

// Takes the hop counter off the request: only node callers may say how far a
// request has come (0 for everyone else). A node's count outside 0..3 is
// answered 508 "INFERENCE_ROUTE_LOOP" and gives nullopt.
std::optional<int64_t> takeGatewayHopCount(http::ResponseWriter& w, http::Request& r, std::string_view callerRole);

// ---- request checks

// A member's raw text is the literal null (surrounding white space ignored).
bool isJSONNull(std::string_view raw);
// (value, present and not null, valid: absent, null or a JSON boolean).
struct optionalBool {
  bool value = false;
  bool present = false;
  bool valid = true;
};
optionalBool optionalBooleanField(const gatewayBodyObject& object, std::string_view name);

// YYYY-MM-DD naming a real calendar day, written exactly so.
bool isAPIVersionDate(std::string_view value);

gatewayValidation validateProviderGatewayHeaders(std::string_view providerKind, const http::Header& headers);
gatewayValidation validateGatewayRequestBodyForProvider(std::string_view endpoint, std::string_view providerKind,
                                                        std::string_view raw);
gatewayValidation validateGatewayRequestObjectForProvider(std::string_view endpoint, std::string_view providerKind,
                                                          const gatewayBodyObject* object);
gatewayValidation validateAnthropicMessagesCountTokensRequestBody(std::string_view raw);
gatewayValidation validateUnaryResponsesSiblingRequestBody(std::string_view raw, std::string_view label);
gatewayValidation validateResolvedGatewayBody(std::string_view endpoint, std::string_view providerKind,
                                              const gatewayJSONBody& body, const errs::Error& bodyErr,
                                              std::string_view raw);
// The check of a direct-evaluation body; installed by the evaluation routes.
// Without one, every body passes.
using evaluationBodyValidator = std::function<gatewayValidation(const gatewayBodyObject&)>;
void setEvaluationBodyValidator(evaluationBodyValidator v);

// ---- writing the provider's reply

inline constexpr size_t gatewayResponseBufferSize = 32768;

// Reusable copy buffers of gatewayResponseBufferSize bytes.
class gatewayBufferPool {
 public:
  std::unique_ptr<char[]> get();
  void put(std::unique_ptr<char[]> buf);
  // Buffers made so far (for tests and benchmarks).
  int64_t allocated() const { return allocated_.load(); }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;
  std::atomic<int64_t> allocated_{0};
};
gatewayBufferPool& gatewayResponseBufferPool();

bool isHalyxOwnedResponseHeader(std::string_view name);
bool isCORSResponseHeader(std::string_view name);
bool isHopByHopHeader(std::string_view name);
bool shouldDropProviderResponseHeader(std::string_view name);
// "X-Request-Id", "Request-Id" or "".
std::string compatibleRequestIDHeader(std::string_view name);
bool setProviderRequestIDHeader(http::Header& out, std::string_view name, const std::vector<std::string>& values);
// Copies the body to w, flushing after every chunk; closes nothing.
void copyResponseBody(http::ResponseWriter& w, http::Body& body);
// Headers (less those a gateway must not pass), status, then the body,
// which it closes.
void writeProviderResponse(http::ResponseWriter& w, providers::Response response);

// ---- request log records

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

}  // namespace halyx::httpapi
