#include "internal/inferenceext/request_checks.h"

#include <cstdlib>
#include <mutex>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "internal/rawjson/rawjson.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::inferenceext {

namespace request_checks_detail {

using namespace body_members;

gatewayValidationError gw_refuse(std::string_view field, std::string message) {
  return gatewayValidationError{std::string(field), std::move(message)};
}

}  // namespace request_checks_detail

using namespace request_checks_detail;

boost::json::value gatewayValidationError::Details() const {
  boost::json::object o;
  o["field"] = Field;
  return o;
}

void writeGatewayValidationError(http::ResponseWriter& w, const http::Request& r, const gatewayValidationError& err) {
  httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", err.Message, err.Details());
}

std::pair<std::string, gatewayValidation> gatewayRequestModel(const gatewayBodyObject& object) {
  const rawjson::MemberText* v = member(object, "model");
  if (!v || isJSONNull(*v)) return {"", std::nullopt};
  auto t = rawjson::trim_space(*v);
  if (t.empty() || t.front() != '"') return {"", gw_refuse("model", "Gateway request model must be a string.")};
  auto s = rawjson::decode_string(t);
  if (!s) return {"", gw_refuse("model", "Gateway request model must be a string.")};
  if (textfmt::trim_space(*s).empty()) return {"", std::nullopt};
  return {std::move(*s), std::nullopt};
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

namespace request_checks_detail {

gatewayValidation gw_require_present(const gatewayBodyObject& o, std::string_view name, std::string_view msg) {
  if (!present(o, name)) return gw_refuse(name, std::string(msg));
  return std::nullopt;
}

gatewayValidation gw_require_array(const gatewayBodyObject& o, std::string_view name, std::string_view msg) {
  const rawjson::MemberText* v = present(o, name);
  if (!v || !is_array(*v)) return gw_refuse(name, std::string(msg));
  return std::nullopt;
}

gatewayValidation gw_require_object_array(const gatewayBodyObject& o, std::string_view name,
                                          std::string_view arrayMsg, std::string_view elemMsg) {
  const rawjson::MemberText* v = present(o, name);
  if (!v) return gw_refuse(name, std::string(arrayMsg));
  auto elems = array_elements(*v);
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
  auto rv = rawjson::trim_space(role->value.of(elem));
  if (rv.empty() || rv.front() != '"') return false;
  return !isJSONNull(content->value.of(elem));
}

gatewayValidation gw_require_message_elements(const gatewayBodyObject& o, std::string_view name,
                                              std::string_view msg) {
  const rawjson::MemberText* v = member(o, name);
  auto elems = v ? array_elements(*v) : std::nullopt;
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
  const rawjson::MemberText* v = present(o, "stream_options");
  if (!v) return std::nullopt;
  if (!is_object(*v)) {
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

}  // namespace request_checks_detail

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
    if (present(o, "conversation") && present(o, "previous_response_id")) {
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
    const rawjson::MemberText* messages = member(o, "messages");
    if (!messages || !(isJSONNull(*messages) || is_array(*messages))) {
      return gw_refuse("messages", "OpenRouter Anthropic Messages requests must include messages as an array or null.");
    }
    if (!isJSONNull(*messages)) {
      if ((err = gw_require_message_elements(o, "messages", "Anthropic Messages entries must include role and content.")))
        return err;
    }
    if (const rawjson::MemberText* mt = member(o, "max_tokens"); mt && !positive_int(*mt)) {
      return gw_refuse("max_tokens", "OpenRouter Anthropic Messages max_tokens must be a positive integer when provided.");
    }
    return gw_stream_flag(o, "OpenRouter Anthropic Messages");
  }
  if (endpoint == "anthropic.messages") {
    if ((err = gw_require_array(o, "messages", "Anthropic Messages requests must include messages as an array."))) return err;
    if ((err = gw_require_message_elements(o, "messages", "Anthropic Messages entries must include role and content.")))
      return err;
    const rawjson::MemberText* mt = present(o, "max_tokens");
    if (!mt || !positive_int(*mt)) {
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
  if (present(*obj, "stream")) {
    return gw_refuse("stream", "Anthropic Messages count-token requests do not support streaming.");
  }
  return std::nullopt;
}

gatewayValidation validateUnaryResponsesSiblingRequestBody(std::string_view raw, std::string_view label) {
  auto obj = gatewayRequestObject(raw);
  if (!obj) return gw_refuse("body", "Request body must be a JSON object.");
  if (member(*obj, "stream")) return gw_refuse("stream", fmt::format("{} requests do not support streaming.", label));
  if (member(*obj, "stream_options")) {
    return gw_refuse("stream_options", fmt::format("{} requests do not support streaming options.", label));
  }
  return std::nullopt;
}

}  // namespace halyx::inferenceext
