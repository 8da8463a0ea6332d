#include "internal/httpapi/gateway_routes.h"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include <boost/json/object.hpp>

#include "internal/httpapi/envelope.h"
#include "internal/netutil/netutil.h"
#include "internal/rawjson/rawjson.h"
#include "internal/security/security.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::httpapi {

namespace gateway_routes_detail {

bool gw_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view gw_trim(std::string_view s) {
  while (!s.empty() && gw_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && gw_space(s.back())) s.remove_suffix(1);
  return s;
}

bool gw_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const std::string* gw_member(const gatewayBodyObject& o, std::string_view name) {
  auto it = o.find(name);
  return it == o.end() ? nullptr : &it->second;
}

// Present and not null.
const std::string* gw_present(const gatewayBodyObject& o, std::string_view name) {
  const std::string* v = gw_member(o, name);
  if (!v || isJSONNull(*v)) return nullptr;
  return v;
}

// The raw texts of the elements of an array text; nullopt when the text is
// not one well-formed array.
std::optional<std::vector<std::string_view>> gw_array_elements(std::string_view text) {
  text = gw_trim(text);
  if (text.empty() || text.front() != '[') return std::nullopt;
  std::vector<std::string_view> out;
  size_t pos = 1;
  auto skip = [&] {
    while (pos < text.size() && gw_space(text[pos])) ++pos;
  };
  skip();
  if (pos < text.size() && text[pos] == ']') {
    ++pos;
    skip();
    if (pos != text.size()) return std::nullopt;
    return out;
  }
  while (true) {
    skip();
    auto rest = text.substr(pos);
    auto p = rawjson::parse_prefix(rest);
    if (!p) return std::nullopt;
    out.push_back(gw_trim(rest.substr(0, p->end)));
    pos += p->end;
    skip();
    if (pos >= text.size()) return std::nullopt;
    if (text[pos] == ',') {
      ++pos;
      continue;
    }
    if (text[pos] != ']') return std::nullopt;
    ++pos;
    skip();
    if (pos != text.size()) return std::nullopt;
    return out;
  }
}

bool gw_is_array(std::string_view raw) {
  auto t = gw_trim(raw);
  if (t.empty() || t.front() != '[') return false;
  return rawjson::valid(t);
}

bool gw_is_object(std::string_view raw) {
  auto t = gw_trim(raw);
  if (t.empty() || t.front() != '{') return false;
  return rawjson::valid(t);
}

gatewayValidationError gw_refuse(std::string_view field, std::string message) {
  return gatewayValidationError{std::string(field), std::move(message)};
}

}  // namespace gateway_routes_detail

using namespace gateway_routes_detail;

// ---- intake

errs::Result<gatewayBodyObject> gatewayRequestObject(std::string_view raw) {
  auto t = gw_trim(raw);
  if (t.empty() || t.front() != '{') return errs::fail(errInvalidGatewayJSONObject);
  auto members = rawjson::object_members(t);
  if (!members) return errs::fail(errInvalidGatewayJSONObject);
  gatewayBodyObject out;
  for (const auto& m : *members) out[m.key] = std::string(m.value.of(t));
  return out;
}

std::pair<gatewayJSONBody, errs::Error> newGatewayJSONBody(std::string raw) {
  gatewayJSONBody body;
  auto obj = gatewayRequestObject(raw);
  body.raw = std::move(raw);
  if (!obj) return {std::move(body), obj.error()};
  body.object = std::make_shared<const gatewayBodyObject>(std::move(*obj));
  return {std::move(body), errs::Error()};
}

std::pair<gatewayJSONBody, errs::Error> gatewayJSONBody::withRaw(std::string_view next) const {
  if (next.size() == raw.size() && next == raw) {
    return {*this, object ? errs::Error() : errInvalidGatewayJSONObject};
  }
  return newGatewayJSONBody(std::string(next));
}

errs::Result<gatewayBodyObject> guardedGatewayRequestObject(std::string_view raw) {
  auto t = gw_trim(raw);
  if (t.empty() || t.front() != '{' || !rawjson::valid(t)) return errs::fail(errInvalidGatewayJSONObject);
  auto members = rawjson::object_members(t);
  if (!members) return errs::fail(errInvalidGatewayJSONObject);
  gatewayBodyObject out;
  for (const auto& m : *members) {
    if (!out.emplace(m.key, std::string(m.value.of(t))).second) return errs::fail(errGatewayDuplicateField);
  }
  return out;
}

boost::json::value gatewayValidationError::Details() const {
  boost::json::object o;
  o["field"] = Field;
  return o;
}

void writeGatewayValidationError(http::ResponseWriter& w, const http::Request& r, const gatewayValidationError& err) {
  writeAPIError(w, &r, 400, "INVALID_REQUEST", err.Message, err.Details());
}

std::pair<std::string, gatewayValidation> gatewayRequestModel(const gatewayBodyObject& object) {
  const std::string* v = gw_member(object, "model");
  if (!v || isJSONNull(*v)) return {"", std::nullopt};
  auto t = gw_trim(*v);
  if (t.empty() || t.front() != '"') return {"", gw_refuse("model", "Gateway request model must be a string.")};
  auto s = rawjson::decode_string(t);
  if (!s) return {"", gw_refuse("model", "Gateway request model must be a string.")};
  if (textfmt::trim_space(*s).empty()) return {"", std::nullopt};
  return {std::move(*s), std::nullopt};
}

namespace gateway_routes_detail {

// A positive integer token, or nullopt.
std::optional<int64_t> gw_positive_int(std::string_view raw) {
  auto t = gw_trim(raw);
  if (!rawjson::valid_number(t)) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  if (ec != std::errc() || p != t.data() + t.size() || v <= 0) return std::nullopt;
  return v;
}

}  // namespace gateway_routes_detail

int64_t gatewayRequestedOutputTokens(const gatewayBodyObject& object, std::string_view endpoint,
                                     std::string_view upstreamPath) {
  if (upstreamPath == "/responses/input_tokens" || upstreamPath == "/messages/count_tokens") return 0;
  auto read = [&](std::string_view name) -> int64_t {
    const std::string* v = gw_present(object, name);
    if (!v) return 0;
    return gw_positive_int(*v).value_or(0);
  };
  if (endpoint == "openai.responses") return read("max_output_tokens");
  if (endpoint == "anthropic.messages") return read("max_tokens");
  if (endpoint == "openai.chat_completions") return std::max(read("max_tokens"), read("max_completion_tokens"));
  return 0;
}

inferenceprofile::InferenceRequestProfile gatewayInferenceProfile(bool pool, std::string_view endpoint,
                                                                  std::string_view upstreamPath, std::string_view raw,
                                                                  const gatewayJSONBody& body,
                                                                  const errs::Error& bodyErr) {
  inferenceprofile::InferenceRequestProfile profile;
  if (pool || bodyErr || !body.object) {
    auto full = inferenceprofile::FromJSON(endpoint, upstreamPath, raw);
    if (full) {
      profile = std::move(*full);
    } else {
      profile.Endpoint = std::string(endpoint);
      profile.UpstreamPath = std::string(upstreamPath);
      profile.BodyBytes = static_cast<int64_t>(raw.size());
    }
  } else {
    profile = inferenceprofile::FromDirectGatewayObject(endpoint, upstreamPath, static_cast<int64_t>(raw.size()),
                                                        body.object.get());
  }
  if (!bodyErr && body.object) {
    profile.RequestedOutputTokens = gatewayRequestedOutputTokens(*body.object, endpoint, upstreamPath);
  }
  return profile;
}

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
    writeAPIError(w, &r, 508, "INFERENCE_ROUTE_LOOP", "Managed Halyx hop limit was exceeded.");
    return std::nullopt;
  }
  return n;
}

// ---- request checks

bool isJSONNull(std::string_view raw) { return gw_trim(raw) == "null"; }

optionalBool optionalBooleanField(const gatewayBodyObject& object, std::string_view name) {
  optionalBool out;
  const std::string* v = gw_member(object, name);
  if (!v || isJSONNull(*v)) return out;
  out.present = true;
  auto t = gw_trim(*v);
  if (t == "true") {
    out.value = true;
  } else if (t != "false") {
    out.valid = false;
  }
  return out;
}

bool isAPIVersionDate(std::string_view v) {
  if (v.size() != 10 || v[4] != '-' || v[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (v[i] < '0' || v[i] > '9') return false;
  }
  int y = std::atoi(std::string(v.substr(0, 4)).c_str());
  int m = (v[5] - '0') * 10 + (v[6] - '0');
  int d = (v[8] - '0') * 10 + (v[9] - '0');
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int limit = days[m - 1];
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) limit = 29;
  return d <= limit;
}

gatewayValidation validateProviderGatewayHeaders(std::string_view kind, const http::Header& headers) {
  std::string_view name;
  if (kind == "openai") {
    name = "X-Client-Request-Id";
  } else if (kind == "anthropic") {
    name = "anthropic-version";
  } else if (kind == "openrouter") {
    name = "X-OpenRouter-Experimental-Metadata";
  } else {
    return std::nullopt;
  }
  for (const auto& raw : headers.values(name)) {
    std::string_view v = textfmt::trim_space(raw);
    if (v.empty()) continue;
    if (kind == "openai") {
      bool ascii = v.size() <= 512;
      for (unsigned char c : v) ascii = ascii && c < 0x80;
      if (!ascii) {
        return gw_refuse(name, "X-Client-Request-Id must contain only ASCII characters and be at most 512 bytes.");
      }
    } else if (kind == "anthropic") {
      if (!isAPIVersionDate(v)) return gw_refuse(name, "anthropic-version must use YYYY-MM-DD format.");
    } else if (v != "enabled" && v != "disabled") {
      return gw_refuse(name, "X-OpenRouter-Experimental-Metadata must be either enabled or disabled.");
    }
  }
  return std::nullopt;
}

namespace gateway_routes_detail {

gatewayValidation gw_require_present(const gatewayBodyObject& o, std::string_view name, std::string_view msg) {
  if (!gw_present(o, name)) return gw_refuse(name, std::string(msg));
  return std::nullopt;
}

gatewayValidation gw_require_array(const gatewayBodyObject& o, std::string_view name, std::string_view msg) {
  const std::string* v = gw_present(o, name);
  if (!v || !gw_is_array(*v)) return gw_refuse(name, std::string(msg));
  return std::nullopt;
}

gatewayValidation gw_require_object_array(const gatewayBodyObject& o, std::string_view name,
                                          std::string_view arrayMsg, std::string_view elemMsg) {
  const std::string* v = gw_present(o, name);
  if (!v) return gw_refuse(name, std::string(arrayMsg));
  auto elems = gw_array_elements(*v);
  if (!elems) return gw_refuse(name, std::string(arrayMsg));
  for (auto e : *elems) {
    if (e.empty() || e.front() != '{') return gw_refuse(name, std::string(elemMsg));
  }
  return std::nullopt;
}

// A member name token (with quotes) naming want: as written, or after
// resolving \" \/ and \\; any other escape never matches.
bool gw_key_token_matches(std::string_view token, std::string_view want) {
  if (token.size() < 2) return false;
  std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == want;
  std::string decoded;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\\') {
      decoded.push_back(inner[i]);
      continue;
    }
    if (i + 1 >= inner.size()) return false;
    char e = inner[++i];
    if (e != '"' && e != '/' && e != '\\') return false;
    decoded.push_back(e);
  }
  return decoded == want;
}

bool gw_anthropic_message_object(std::string_view elem) {
  auto members = rawjson::object_members(elem);
  if (!members) return false;
  const rawjson::MemberSpan* role = nullptr;
  const rawjson::MemberSpan* content = nullptr;
  for (const auto& m : *members) {
    auto token = m.key_token.of(elem);
    if (!role && gw_key_token_matches(token, "role")) role = &m;
    if (!content && gw_key_token_matches(token, "content")) content = &m;
  }
  if (!role || !content) return false;
  auto rv = gw_trim(role->value.of(elem));
  if (rv.empty() || rv.front() != '"') return false;
  return !isJSONNull(content->value.of(elem));
}

gatewayValidation gw_require_message_elements(const gatewayBodyObject& o, std::string_view name,
                                              std::string_view msg) {
  const std::string* v = gw_member(o, name);
  auto elems = v ? gw_array_elements(*v) : std::nullopt;
  if (!elems) return gw_refuse(name, std::string(msg));
  for (auto e : *elems) {
    if (e.empty() || e.front() != '{' || !gw_anthropic_message_object(e)) return gw_refuse(name, std::string(msg));
  }
  return std::nullopt;
}

gatewayValidation gw_stream_flag(const gatewayBodyObject& o, std::string_view api) {
  if (!optionalBooleanField(o, "stream").valid) {
    return gw_refuse("stream", fmt::format("{} stream must be a boolean when provided.", api));
  }
  return std::nullopt;
}

gatewayValidation gw_stream_options(const gatewayBodyObject& o, std::string_view api) {
  const std::string* v = gw_present(o, "stream_options");
  if (!v) return std::nullopt;
  if (!gw_is_object(*v)) {
    return gw_refuse("stream_options", fmt::format("OpenAI {} stream_options must be an object when provided.", api));
  }
  auto stream = optionalBooleanField(o, "stream");
  if (!(stream.present && stream.valid && stream.value)) {
    return gw_refuse("stream_options", fmt::format("OpenAI {} stream_options may only be set when stream is true.", api));
  }
  return std::nullopt;
}

std::mutex& gw_evaluation_mu() {
  static std::mutex mu;
  return mu;
}
evaluationBodyValidator& gw_evaluation_validator() {
  static evaluationBodyValidator v;
  return v;
}

}  // namespace gateway_routes_detail

void setEvaluationBodyValidator(evaluationBodyValidator v) {
  std::lock_guard lock(gw_evaluation_mu());
  gw_evaluation_validator() = std::move(v);
}

gatewayValidation validateGatewayRequestObjectForProvider(std::string_view endpoint, std::string_view kind,
                                                          const gatewayBodyObject* object) {
  if (!object) return gw_refuse("body", "Gateway request body must be a JSON object.");
  const auto& o = *object;
  gatewayValidation err;
  if (endpoint == "openai.chat_completions") {
    if ((err = gw_require_object_array(o, "messages", "OpenAI chat completions requests must include messages as an array.",
                                       "OpenAI chat completions messages must be objects.")))
      return err;
    if ((err = gw_stream_flag(o, "OpenAI Chat Completions"))) return err;
    return gw_stream_options(o, "Chat Completions");
  }
  if (endpoint == "openai.responses") {
    if (gw_present(o, "conversation") && gw_present(o, "previous_response_id")) {
      return gw_refuse("conversation",
                       "OpenAI Responses requests must not include conversation when previous_response_id is provided.");
    }
    if ((err = gw_stream_flag(o, "OpenAI Responses"))) return err;
    return gw_stream_options(o, "Responses");
  }
  if (endpoint == "openai.embeddings") return gw_require_present(o, "input", "OpenAI embeddings requests must include input.");
  if (endpoint == "openai.images") {
    if ((err = gw_require_present(o, "prompt", "Image generation requests must include prompt."))) return err;
    return gw_stream_flag(o, "Image generation");
  }
  if (endpoint == "openai.audio_speech") return gw_require_present(o, "input", "Audio speech requests must include input.");
  if (endpoint == "openai.audio_transcriptions") {
    return gw_require_present(o, "input_audio", "JSON transcription requests must include input_audio.");
  }
  if (endpoint == "rerank.documents") {
    if ((err = gw_require_present(o, "query", "Rerank requests must include query."))) return err;
    return gw_require_array(o, "documents", "Rerank requests must include documents as an array.");
  }
  if (endpoint == "anthropic.messages" && kind == "openrouter") {
    const std::string* messages = gw_member(o, "messages");
    if (!messages || !(isJSONNull(*messages) || gw_is_array(*messages))) {
      return gw_refuse("messages", "OpenRouter Anthropic Messages requests must include messages as an array or null.");
    }
    if (!isJSONNull(*messages)) {
      if ((err = gw_require_message_elements(o, "messages", "Anthropic Messages entries must include role and content.")))
        return err;
    }
    if (const std::string* mt = gw_member(o, "max_tokens"); mt && !gw_positive_int(*mt)) {
      return gw_refuse("max_tokens", "OpenRouter Anthropic Messages max_tokens must be a positive integer when provided.");
    }
    return gw_stream_flag(o, "OpenRouter Anthropic Messages");
  }
  if (endpoint == "anthropic.messages") {
    if ((err = gw_require_array(o, "messages", "Anthropic Messages requests must include messages as an array."))) return err;
    if ((err = gw_require_message_elements(o, "messages", "Anthropic Messages entries must include role and content.")))
      return err;
    const std::string* mt = gw_present(o, "max_tokens");
    if (!mt || !gw_positive_int(*mt)) {
      return gw_refuse("max_tokens", "Anthropic Messages requests must include max_tokens as a positive integer.");
    }
    return gw_stream_flag(o, "Anthropic Messages");
  }
  if (endpoint == "evaluation.systemone") {
    evaluationBodyValidator v;
    {
      std::lock_guard lock(gw_evaluation_mu());
      v = gw_evaluation_validator();
    }
    if (v) return v(o);
  }
  return std::nullopt;
}

gatewayValidation validateGatewayRequestBodyForProvider(std::string_view endpoint, std::string_view kind,
                                                        std::string_view raw) {
  auto obj = gatewayRequestObject(raw);
  if (!obj) return gw_refuse("body", "Gateway request body must be a JSON object.");
  return validateGatewayRequestObjectForProvider(endpoint, kind, &*obj);
}

gatewayValidation validateResolvedGatewayBody(std::string_view endpoint, std::string_view kind,
                                              const gatewayJSONBody& body, const errs::Error& bodyErr,
                                              std::string_view raw) {
  if (bodyErr || !body.object) return validateGatewayRequestBodyForProvider(endpoint, kind, raw);
  return validateGatewayRequestObjectForProvider(endpoint, kind, body.object.get());
}

gatewayValidation validateAnthropicMessagesCountTokensRequestBody(std::string_view raw) {
  auto obj = gatewayRequestObject(raw);
  if (!obj) return gw_refuse("body", "Request body must be a JSON object.");
  gatewayValidation err;
  if ((err = gw_require_array(*obj, "messages", "Anthropic Messages count-token requests must include messages as an array.")))
    return err;
  if ((err = gw_require_message_elements(*obj, "messages", "Anthropic Messages entries must include role and content.")))
    return err;
  if (gw_present(*obj, "stream")) {
    return gw_refuse("stream", "Anthropic Messages count-token requests do not support streaming.");
  }
  return std::nullopt;
}

gatewayValidation validateUnaryResponsesSiblingRequestBody(std::string_view raw, std::string_view label) {
  auto obj = gatewayRequestObject(raw);
  if (!obj) return gw_refuse("body", "Request body must be a JSON object.");
  if (gw_member(*obj, "stream")) return gw_refuse("stream", fmt::format("{} requests do not support streaming.", label));
  if (gw_member(*obj, "stream_options")) {
    return gw_refuse("stream_options", fmt::format("{} requests do not support streaming options.", label));
  }
  return std::nullopt;
}

// ---- writing the provider's reply

std::unique_ptr<char[]> gatewayBufferPool::get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  allocated_.fetch_add(1);
  return std::make_unique<char[]>(gatewayResponseBufferSize);
}

void gatewayBufferPool::put(std::unique_ptr<char[]> buf) {
  if (!buf) return;
  std::lock_guard lock(mu_);
  free_.push_back(std::move(buf));
}

gatewayBufferPool& gatewayResponseBufferPool() {
  static gatewayBufferPool pool;
  return pool;
}

bool isHalyxOwnedResponseHeader(std::string_view name) {
  static constexpr std::string_view owned[] = {
      "X-OpenCode-Session",
      "X-OpenCode-Client",
      "X-Quav-Halyx-Pool",
      "X-Quav-Halyx-Pool-Target",
      "X-Quav-Halyx-Pool-Strategy",
      "X-Quav-Halyx-Selection-Reasons",
      "X-Quav-Halyx-Affinity",
      "X-Quav-Halyx-Resolved-Model",
      "X-Quav-Preset-Slug",
      "X-Quav-Preset-Dropped",
      "X-Quav-Halyx-Route-Pack",
      "X-Quav-Halyx-Route-Lane",
      "X-Quav-Halyx-Route-Rule",
      "X-Quav-Halyx-Route-Guard",
      "X-Quav-Halyx-Route-Reason",
      "X-Quav-Halyx-Route-Affinity",
      "X-Quav-Halyx-Route-Fallback",
      "X-Quav-Halyx-Route-Fallback-Reason",
      "X-Quav-Halyx-Data-Protection",
      "X-Quav-Halyx-Data-Protection-Redactions",
      "X-Quav-Halyx-Data-Protection-Categories",
      "X-Quav-Halyx-Data-Protection-Processor",
      "X-Quav-Halyx-Data-Protection-Restored",
  };
  for (auto o : owned) {
    if (gw_iequal(o, name)) return true;
  }
  return false;
}

bool isCORSResponseHeader(std::string_view name) {
  static constexpr std::string_view prefix = "Access-Control-";
  return name.size() >= prefix.size() && gw_iequal(name.substr(0, prefix.size()), prefix);
}

bool isHopByHopHeader(std::string_view name) {
  static constexpr std::string_view hop[] = {"Connection",          "Keep-Alive", "Proxy-Authenticate",
                                             "Proxy-Authorization", "TE",         "Trailer",
                                             "Transfer-Encoding",   "Upgrade"};
  for (auto h : hop) {
    if (gw_iequal(h, name)) return true;
  }
  return false;
}

bool shouldDropProviderResponseHeader(std::string_view name) {
  return gw_iequal(name, "Location") || isHopByHopHeader(name) || isCORSResponseHeader(name) ||
         isHalyxOwnedResponseHeader(name) || security::IsCredentialHeaderName(name);
}

std::string compatibleRequestIDHeader(std::string_view name) {
  if (gw_iequal(name, "X-Request-Id")) return "X-Request-Id";
  if (gw_iequal(name, "Request-Id")) return "Request-Id";
  return "";
}

bool setProviderRequestIDHeader(http::Header& out, std::string_view name, const std::vector<std::string>& values) {
  std::string target = compatibleRequestIDHeader(name);
  if (target.empty()) return false;
  std::vector<const std::string*> kept;
  for (const auto& v : values) {
    if (!textfmt::trim_space(v).empty()) kept.push_back(&v);
  }
  if (kept.empty()) return true;
  out.del(target);
  for (const auto* v : kept) out.add(target, *v);
  return true;
}

void copyResponseBody(http::ResponseWriter& w, http::Body& body) {
  auto& pool = gatewayResponseBufferPool();
  auto buf = pool.get();
  while (true) {
    auto n = body.read(buf.get(), gatewayResponseBufferSize);
    if (!n || *n == 0) break;
    if (!w.write(std::string_view(buf.get(), *n))) break;
    (void)w.flush();
  }
  pool.put(std::move(buf));
}

void writeProviderResponse(http::ResponseWriter& w, providers::Response response) {
  http::Header& out = w.header();
  for (const auto& name : response.Headers.keys()) {
    if (gw_iequal(name, "X-Quav-Halyx-Request-Id")) continue;
    if (shouldDropProviderResponseHeader(name)) continue;
    auto values = response.Headers.values(name);
    if (setProviderRequestIDHeader(out, name, values)) continue;
    for (const auto& v : values) out.add(name, v);
  }
  if (out.get("Content-Type").empty()) out.set("Content-Type", "application/json");
  w.write_header(response.StatusCode);
  if (!response.Body) return;
  copyResponseBody(w, *response.Body);
  (void)response.Body->close();
}

// ---- request log records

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

namespace gateway_routes_detail {

std::string gw_join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    out += v[i];
  }
  return out;
}

std::optional<int64_t> gw_array_length(const gatewayBodyObject& o, std::string_view name) {
  const std::string* v = gw_present(o, name);
  if (!v) return std::nullopt;
  auto elems = gw_array_elements(*v);
  if (!elems) return std::nullopt;
  return static_cast<int64_t>(elems->size());
}

std::optional<std::string> gw_number_text(const gatewayBodyObject& o, std::string_view name) {
  const std::string* v = gw_present(o, name);
  if (!v) return std::nullopt;
  auto t = gw_trim(*v);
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
  const std::string* v = gw_present(o, name);
  if (!v) return std::nullopt;
  auto t = gw_trim(*v);
  if (t == "true") return true;
  if (t == "false") return false;
  return std::nullopt;
}

// The trimmed string under inner of the object under name, else "".
std::string gw_object_string(const gatewayBodyObject& o, std::string_view name, std::string_view inner) {
  const std::string* v = gw_present(o, name);
  if (!v || !gw_is_object(*v)) return "";
  auto members = gatewayRequestObject(*v);
  if (!members) return "";
  const std::string* iv = gw_present(*members, inner);
  if (!iv) return "";
  auto t = gw_trim(*iv);
  if (t.empty() || t.front() != '"') return "";
  auto s = rawjson::decode_string(t);
  if (!s) return "";
  return std::string(textfmt::trim_space(*s));
}

}  // namespace gateway_routes_detail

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
  const std::string* v = gw_present(members, "messages");
  if (!v) return std::nullopt;
  auto elems = gw_array_elements(*v);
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
    if (const std::string* rv = gw_present(*obj, "role")) {
      auto t = gw_trim(*rv);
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
  if (gw_present(o, "stop")) p.StopCount = gw_array_length(o, "stop").value_or(1);
  p.InputPresent = gw_present(o, "input") != nullptr;
  p.PromptPresent = gw_present(o, "prompt") != nullptr;
  p.Stream = gw_bool_field(o, "stream");
  if (const std::string* so = gw_present(o, "stream_options"); so && gw_is_object(*so)) {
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
  if (gw_iequal(host, "localhost")) return true;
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

}  // namespace halyx::httpapi
