#include "internal/inferenceext/request_log.h"

#include <charconv>
#include <cstdlib>

#include "internal/netutil/netutil.h"
#include "internal/rawjson/rawjson.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::inferenceext {

void gatewayLogResponseWriter::write_header(int status) {
  if (status_ != 0) return;
  status_ = status;
  inner_.write_header(status);
}

errs::Status gatewayLogResponseWriter::write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  return inner_.write(data);
}

errs::Status gatewayDebugBodyResponseWriter::write(std::string_view data) {
  capture(data);
  return inner_.write(data);
}

void gatewayDebugBodyResponseWriter::capture(std::string_view data) {
  totalBytes_ += static_cast<int64_t>(data.size());
  if (maxBytes_ == 0) {
    body_.append(data);
    return;
  }
  int64_t room = maxBytes_ - static_cast<int64_t>(body_.size());
  if (room <= 0) {
    if (!data.empty()) truncated_ = true;
    return;
  }
  if (room < static_cast<int64_t>(data.size())) {
    body_.append(data.substr(0, static_cast<size_t>(room)));
    truncated_ = true;
    return;
  }
  body_.append(data);
}

namespace request_log_detail {

using namespace body_members;

std::string gw_join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    out += v[i];
  }
  return out;
}

std::optional<int64_t> gw_array_length(const gatewayBodyObject& o, std::string_view name) {
  const rawjson::MemberText* v = present(o, name);
  if (!v) return std::nullopt;
  auto elems = array_elements(*v);
  if (!elems) return std::nullopt;
  return static_cast<int64_t>(elems->size());
}

std::optional<std::string> gw_number_text(const gatewayBodyObject& o, std::string_view name) {
  const rawjson::MemberText* v = present(o, name);
  if (!v) return std::nullopt;
  auto t = rawjson::trim_space(*v);
  if (rawjson::valid_number(t)) return std::string(t);
  if (!t.empty() && t.front() == '"') {
    auto s = rawjson::decode_string(t);
    if (s && rawjson::valid_number(*s)) return *s;
  }
  return std::nullopt;
}

std::optional<int64_t> gw_int_field(const gatewayBodyObject& o, std::string_view name) {
  auto t = gw_number_text(o, name);
  if (!t) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), v, 10);
  if (ec != std::errc() || p != t->data() + t->size()) return std::nullopt;
  return v;
}

std::optional<double> gw_float_field(const gatewayBodyObject& o, std::string_view name) {
  auto t = gw_number_text(o, name);
  if (!t) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
  if (ec != std::errc() || p != t->data() + t->size()) return std::nullopt;
  return v;
}

std::optional<bool> gw_bool_field(const gatewayBodyObject& o, std::string_view name) {
  const rawjson::MemberText* v = present(o, name);
  if (!v) return std::nullopt;
  auto t = rawjson::trim_space(*v);
  if (t == "true") return true;
  if (t == "false") return false;
  return std::nullopt;
}

// The trimmed string under inner of the object under name, else "".
std::string gw_object_string(const gatewayBodyObject& o, std::string_view name, std::string_view inner) {
  const rawjson::MemberText* v = present(o, name);
  if (!v || !is_object(*v)) return "";
  auto members = gatewayRequestObject(*v);
  if (!members) return "";
  const rawjson::MemberText* iv = present(*members, inner);
  if (!iv) return "";
  auto t = rawjson::trim_space(*iv);
  if (t.empty() || t.front() != '"') return "";
  auto s = rawjson::decode_string(t);
  if (!s) return "";
  return std::string(textfmt::trim_space(*s));
}

}  // namespace request_log_detail

using namespace request_log_detail;

std::vector<logging::Attr> gatewayRequestLogAttrs(const gatewayRequestLogEntry& e, int status,
                                                  std::chrono::nanoseconds duration) {
  std::vector<logging::Attr> a;
  a.emplace_back("requestId", e.RequestID);
  a.emplace_back("method", e.Method);
  a.emplace_back("path", e.Path);
  a.emplace_back("endpoint", e.Endpoint);
  a.emplace_back("status", static_cast<int64_t>(status));
  a.emplace_back("durationMs", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()));
  auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) a.emplace_back(key, v);
  };
  text("upstreamPath", e.UpstreamPath);
  text("model", e.RequestedModel);
  text("resolvedModelId", e.ResolvedModelID);
  text("presetSlug", e.PresetSlug);
  if (!e.PresetDropped.empty()) a.emplace_back("presetDropped", gw_join(e.PresetDropped));
  text("routePackSlug", e.RoutePackSlug);
  text("routeSelectedRouteId", e.RouteSelectedRouteID);
  if (e.RouteFallback) a.emplace_back("routeFallback", true);
  text("routeFallbackReason", e.RouteFallbackReason);
  text("inferencePoolSlug", e.InferencePoolSlug);
  text("inferenceTargetId", e.InferenceTargetID);
  text("inferenceStrategy", e.InferenceStrategy);
  // The logger has no list values: the codes are written joined by ",".
  if (!e.InferenceReasons.empty()) a.emplace_back("inferenceReasonCodes", gw_join(e.InferenceReasons));
  text("providerId", e.ProviderID);
  text("providerKind", e.ProviderKind);
  if (e.UpstreamStatus != 0) a.emplace_back("upstreamStatus", e.UpstreamStatus);
  return a;
}

void appendGatewayRequestLogParams(std::vector<logging::Attr>& a, const gatewayRequestLogParams& p) {
  if (p.MessageCount) a.emplace_back("messageCount", *p.MessageCount);
  if (p.MessageRoleCounts) {
    const auto& c = *p.MessageRoleCounts;
    if (c.System > 0) a.emplace_back("systemMessageCount", c.System);
    if (c.Developer > 0) a.emplace_back("developerMessageCount", c.Developer);
    if (c.User > 0) a.emplace_back("userMessageCount", c.User);
    if (c.Assistant > 0) a.emplace_back("assistantMessageCount", c.Assistant);
    if (c.Tool > 0) a.emplace_back("toolMessageCount", c.Tool);
    if (c.Other > 0) a.emplace_back("otherMessageCount", c.Other);
  }
  if (p.ToolCount) a.emplace_back("toolCount", *p.ToolCount);
  if (p.StopCount) a.emplace_back("stopCount", *p.StopCount);
  if (p.InputPresent) a.emplace_back("inputPresent", true);
  if (p.PromptPresent) a.emplace_back("promptPresent", true);
  if (p.Stream) a.emplace_back("stream", *p.Stream);
  if (p.StreamIncludeUsage) a.emplace_back("streamIncludeUsage", *p.StreamIncludeUsage);
  if (!p.ResponseFormatType.empty()) a.emplace_back("responseFormatType", p.ResponseFormatType);
  if (p.MaxTokens) a.emplace_back("maxTokens", *p.MaxTokens);
  if (p.MaxCompletionTokens) a.emplace_back("maxCompletionTokens", *p.MaxCompletionTokens);
  if (p.Temperature) a.emplace_back("temperature", *p.Temperature);
  if (p.TopP) a.emplace_back("topP", *p.TopP);
  if (p.TopK) a.emplace_back("topK", *p.TopK);
  if (p.MinP) a.emplace_back("minP", *p.MinP);
  if (p.RepetitionPenalty) a.emplace_back("repetitionPenalty", *p.RepetitionPenalty);
  if (p.RepetitionContextSize) a.emplace_back("repetitionContextSize", *p.RepetitionContextSize);
  if (p.Seed) a.emplace_back("seed", *p.Seed);
}

std::optional<gatewayRequestLogRoleCounts> gatewayMessageRoleCounts(const gatewayBodyObject& members) {
  const rawjson::MemberText* v = present(members, "messages");
  if (!v) return std::nullopt;
  auto elems = array_elements(*v);
  if (!elems) return std::nullopt;
  gatewayRequestLogRoleCounts c;
  for (auto e : *elems) {
    if (e == "null") {
      ++c.Other;
      continue;
    }
    if (e.empty() || e.front() != '{') return std::nullopt;
    auto obj = gatewayRequestObject(e);
    if (!obj) return std::nullopt;
    std::string role;
    if (const rawjson::MemberText* rv = present(*obj, "role")) {
      auto t = rawjson::trim_space(*rv);
      if (!t.empty() && t.front() == '"') {
        if (auto s = rawjson::decode_string(t)) role = std::string(textfmt::trim_space(*s));
      }
    }
    if (role == "system") {
      ++c.System;
    } else if (role == "developer") {
      ++c.Developer;
    } else if (role == "user") {
      ++c.User;
    } else if (role == "assistant") {
      ++c.Assistant;
    } else if (role == "tool" || role == "function") {
      ++c.Tool;
    } else {
      ++c.Other;
    }
  }
  return c;
}

gatewayRequestLogParams gatewayRequestLogParamsFromBody(const gatewayBodyObject& o) {
  gatewayRequestLogParams p;
  p.MessageCount = gw_array_length(o, "messages");
  p.MessageRoleCounts = gatewayMessageRoleCounts(o);
  p.ToolCount = gw_array_length(o, "tools");
  if (present(o, "stop")) p.StopCount = gw_array_length(o, "stop").value_or(1);
  p.InputPresent = present(o, "input") != nullptr;
  p.PromptPresent = present(o, "prompt") != nullptr;
  p.Stream = gw_bool_field(o, "stream");
  if (const rawjson::MemberText* so = present(o, "stream_options"); so && is_object(*so)) {
    if (auto inner = gatewayRequestObject(*so)) p.StreamIncludeUsage = gw_bool_field(*inner, "include_usage");
  }
  std::string rf = gw_object_string(o, "response_format", "type");
  if (rf == "text" || rf == "json_object" || rf == "json_schema") p.ResponseFormatType = rf;
  p.MaxTokens = gw_int_field(o, "max_tokens");
  p.MaxCompletionTokens = gw_int_field(o, "max_completion_tokens");
  p.Temperature = gw_float_field(o, "temperature");
  p.TopP = gw_float_field(o, "top_p");
  p.TopK = gw_int_field(o, "top_k");
  p.MinP = gw_float_field(o, "min_p");
  p.RepetitionPenalty = gw_float_field(o, "repetition_penalty");
  p.RepetitionContextSize = gw_int_field(o, "repetition_context_size");
  p.Seed = gw_int_field(o, "seed");
  return p;
}

// ---- debug body log

bool gatewayDebugBodyLogEnvEnabled(std::string_view value) {
  std::string v = textfmt::ascii_lower(textfmt::trim_space(value));
  return v == "1" || v == "t" || v == "y" || v == "on" || v == "yes" || v == "true";
}

int64_t gatewayDebugBodyLogMaxBytes() {
  const char* env = std::getenv("QUAV_HALYX_DEBUG_GATEWAY_BODY_LOG_MAX_BYTES");
  if (!env) return gatewayDebugBodyLogMax;
  std::string_view t = textfmt::trim_space(env);
  if (t.empty()) return gatewayDebugBodyLogMax;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  if (ec != std::errc() || p != t.data() + t.size() || v < 0) return gatewayDebugBodyLogMax;
  return v;
}

bool gatewayDebugBodyLogLocalRequest(const http::Request& r) {
  std::string_view addr = textfmt::trim_space(r.remote_addr);
  if (addr.empty()) return false;
  std::string host;
  if (auto hp = netutil::split_host_port(addr)) {
    host = hp->first;
  } else {
    std::string_view h = addr;
    while (!h.empty() && h.front() == '[') h.remove_prefix(1);
    while (!h.empty() && h.back() == ']') h.remove_suffix(1);
    host = std::string(h);
  }
  if (textfmt::ascii_lower(host) == "localhost") return true;
  if (host.find('%') != std::string::npos) return false;
  auto ip = netutil::IP::parse(host);
  return ip && ip->is_loopback();
}

gatewayDebugCapturedBody gatewayDebugCaptureBody(std::string_view raw, int64_t maxBytes) {
  gatewayDebugCapturedBody out;
  out.Bytes = static_cast<int64_t>(raw.size());
  if (maxBytes > 0 && static_cast<int64_t>(raw.size()) > maxBytes) {
    out.Body = std::string(raw.substr(0, static_cast<size_t>(maxBytes)));
    out.Truncated = true;
  } else {
    out.Body = std::string(raw);
  }
  return out;
}

gatewayDebugBodyLog gatewayDebugBodyLog::newGatewayDebugBodyLog(const http::Request& r) {
  gatewayDebugBodyLog log;
  if (const bool* composer = r.context.value(routeComposerRequestKey); composer && *composer) return log;
  const char* env = std::getenv("QUAV_HALYX_DEBUG_GATEWAY_BODY_LOG");
  if (!env || !gatewayDebugBodyLogEnvEnabled(env)) return log;
  if (!gatewayDebugBodyLogLocalRequest(r)) return log;
  log.enabled_ = true;
  log.maxBytes_ = gatewayDebugBodyLogMaxBytes();
  return log;
}

void gatewayDebugBodyLog::captureIncomingRequestBytes(std::string_view raw) {
  if (enabled_) requestBody_ = gatewayDebugCaptureBody(raw, maxBytes_);
}

void gatewayDebugBodyLog::suppressIncomingRequestBody() { requestBody_ = gatewayDebugCapturedBody{}; }

void gatewayDebugBodyLog::captureUpstreamRequestBody(std::string_view raw) {
  if (!enabled_) return;
  upstreamBody_ = gatewayDebugCaptureBody(raw, maxBytes_);
  upstreamBodyOK_ = true;
}

void gatewayDebugBodyLog::log(const gatewayRequestLogEntry& entry, int status, std::chrono::nanoseconds duration,
                              const gatewayDebugBodyResponseWriter* writer) const {
  if (!enabled_) return;
  auto attrs = gatewayRequestLogAttrs(entry, status, duration);
  appendGatewayRequestLogParams(attrs, entry.Params);
  attrs.emplace_back("requestBodyBytes", requestBody_.Bytes);
  attrs.emplace_back("requestBodyTruncated", requestBody_.Truncated);
  attrs.emplace_back("requestBody", requestBody_.Body);
  if (upstreamBodyOK_) {
    attrs.emplace_back("upstreamRequestBodyBytes", upstreamBody_.Bytes);
    attrs.emplace_back("upstreamRequestBodyTruncated", upstreamBody_.Truncated);
    attrs.emplace_back("upstreamRequestBody", upstreamBody_.Body);
  }
  if (writer) {
    attrs.emplace_back("responseBodyBytes", writer->totalBytes());
    attrs.emplace_back("responseBodyTruncated", writer->truncated());
    attrs.emplace_back("responseBody", writer->body());
  }
  logging::warn("gateway debug body", std::move(attrs));
}

}  // namespace halyx::inferenceext
