#include "internal/inferenceapi/intake.h"

#include <charconv>
#include <initializer_list>

#include "internal/httpapi/envelope.h"
#include "internal/inferenceapi/road_state.h"
#include "internal/inferenceext/image_capture.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::inferenceapi {

bool isMultipartRequest(const http::Request& r) {
  std::string ct = r.header.get("Content-Type");
  std::string_view media = ct;
  if (auto semi = media.find(';'); semi != std::string_view::npos) media = media.substr(0, semi);
  media = textfmt::trim_space(media);
  auto slash = media.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == media.size()) return false;
  return textfmt::ascii_lower(media) == "multipart/form-data";
}

std::optional<int64_t> takeGatewayHopCount(http::ResponseWriter& w, http::Request& r, std::string_view callerRole) {
  std::string hop(textfmt::trim_space(r.header.get("X-Quav-Halyx-Hop")));
  r.header.del("X-Quav-Halyx-Hop");
  if (callerRole != "node" || hop.empty()) return int64_t{0};
  int64_t n = -1;
  auto [p, ec] = std::from_chars(hop.data(), hop.data() + hop.size(), n, 10);
  if (ec != std::errc() || p != hop.data() + hop.size() || n < 0 || n > 3) {
    httpapi::writeAPIError(w, &r, 508, "INFERENCE_ROUTE_LOOP", "Managed Halyx hop limit was exceeded.");
    return std::nullopt;
  }
  return n;
}


// ---- the road's intake steps

namespace intake_detail {

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

}  // namespace intake_detail

// Only another node may say how far a request has come; a loop ends here.
bool gatewayPipeline::takeHopCount(requestState& st, http::Request& r) {
  auto hop = takeGatewayHopCount(*st.cur, r, st.caller.Role);
  if (!hop) return false;
  st.hopCount = *hop;
  return true;
}

// The body is read once, whole, and kept in both forms for every later step.
bool gatewayPipeline::readCallerBody(requestState& st, http::Request& r) {
  auto read = httpapi::readGatewayJSONBody(*st.cur, r);
  if (!read) {
    httpapi::writeGatewayBodyError(*st.cur, r, read.error());
    return false;
  }
  st.callerBody.raw = providers::Bytes(std::move(read->bytes));
  st.callerBody.object = std::make_shared<const inferenceext::gatewayBodyObject>(std::move(read->fields));
  return true;
}

// Without a model there is nothing to resolve; a preset or Smart Route
// request starts its time budget here.
bool gatewayPipeline::readRequestedModel(requestState& st, http::Request& r) {
  http::ResponseWriter& w = *st.cur;
  auto [model, modelErr] = inferenceext::gatewayRequestModel(*st.callerBody.object);
  if (modelErr) {
    inferenceext::writeGatewayValidationError(w, r, *modelErr);
    return false;
  }
  if (model.empty()) {
    httpapi::writeAPIError(w, &r, 400, "MISSING_MODEL", "Request body must include a model.");
    return false;
  }
  st.model = std::move(model);
  inferenceext::captureImageGalleryJSONRequest(r.context, st.model, *st.callerBody.object);
  if (inferenceext::routeBudgetApplies(st.model) && cfg_.RouteBudget.requestBudget.count() > 0) {
    st.routeBudget = inferenceext::newRouteInvocationBudget(st.startedAt, cfg_.RouteBudget.requestBudget,
                                                            cfg_.RouteBudget.fallbackReserve);
  }
  return true;
}

// Node tokens reach virtual models only through presets of supported local
// models, which this build does not serve.
bool gatewayPipeline::nodeMayRequestModel(requestState& st, http::Request& r) {
  if (st.caller.Role == "node" && st.model.starts_with("@")) {
    httpapi::writeAPIError(*st.cur, &r, 403, "FORBIDDEN",
                           "Node tokens can invoke concrete models and supported local presets only.");
    return false;
  }
  return true;
}

// Virtual models log only what is sent on, never the caller's own body.
void gatewayPipeline::captureCallerBody(requestState& st) {
  if (intake_detail::starts_with_any(st.model, {"@preset/", "@route/", "@pool/"})) {
    st.debugLog.suppressIncomingRequestBody();
  } else {
    st.debugLog.captureIncomingRequestBytes(st.callerBody.raw);
  }
}

// Who the request is for is read before the OpenCode headers, which are
// never forwarded, are dropped.
void gatewayPipeline::takeCallerIdentity(requestState& st, http::Request& r) {
  st.usage->endUser = inferenceext::requestEndUser(*st.callerBody.object);
  st.openCodeSessionID = std::string(textfmt::trim_space(r.header.get("X-OpenCode-Session")));
  r.header.del("X-OpenCode-Session");
  r.header.del("X-OpenCode-Client");
}

}  // namespace halyx::inferenceapi
