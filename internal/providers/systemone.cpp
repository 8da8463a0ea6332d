// The decision call shared by every adapter that reaches a decision model.
#include "internal/providers/systemone.h"

#include "internal/jsonx/jsonx.h"
#include "internal/providers/adapters.h"
#include "internal/providers/decision_chat.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::providers {

namespace {

std::string message_key(std::string_view code) {
  std::string key = "error.";
  for (char c : textfmt::ascii_lower(code)) key.push_back(c == '_' ? '.' : c);
  return key;
}

// An empty answers member, whatever its form: absent, null, {} or [].
bool empty_answers(const JSON* answers) {
  if (!answers || answers->is_null()) return true;
  if (answers->is_object()) return answers->members().empty();
  if (answers->is_array()) return answers->items().empty();
  return false;
}

http::Header without_entity_headers(const http::Header& in) {
  http::Header out = in;
  for (auto name : {"Content-Length", "Content-Encoding", "ETag"}) out.del(name);
  return out;
}

}  // namespace

Response decisionError(int status, std::string_view code, std::string_view errorType, std::string_view message,
                       std::string_view field) {
  std::string body;
  jsonx::Writer w(body);
  w.begin_object();
  w.key("type");
  w.string("error");
  w.key("error");
  w.begin_object();
  w.key("code");
  w.string(code);
  w.key("message");
  w.string(message);
  w.key("type");
  w.string(errorType);
  w.key("param");
  if (field.empty()) {
    w.null();
  } else {
    w.string(field);
  }
  w.key("messageKey");
  w.string(message_key(code));
  w.key("details");
  if (field.empty()) {
    w.null();
  } else {
    w.begin_object();
    w.key("field");
    w.string(field);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  Response out;
  out.StatusCode = status;
  out.Headers.set("Content-Type", "application/json");
  out.Body = http::string_body(std::move(body));
  return out;
}

Response decisionErrorResponse(const errs::Error& err) {
  if (const auto* d = errs::as<decision::Error>(err))
    return decisionError(400, "INVALID_REQUEST", "invalid_request_error", d->Message, d->Field);
  return decisionError(400, "INVALID_REQUEST", "invalid_request_error", err.message(), "");
}

std::optional<Response> systemOneBodyError(std::string_view reply) {
  auto doc = decode_provider_json_value(reply);
  if (!doc || !doc->is_object()) return std::nullopt;
  const JSON* error = doc->find("error");
  if (!error || error->is_null() || !error->is_object()) return std::nullopt;
  if (!empty_answers(doc->find("answers"))) return std::nullopt;
  const JSON* message = error->find("message");
  const JSON* type = error->find("type");
  if ((message && !message->is_null() && !message->is_string()) || (type && !type->is_null() && !type->is_string()))
    return std::nullopt;
  std::string text(textfmt::trim_space(stringValue(message)));
  if (text.empty()) text = "The decision model could not answer.";
  if (stringValue(type) == "invalid_request_error")
    return decisionError(400, "INVALID_REQUEST", "invalid_request_error", text, "");
  return decisionError(502, "PROVIDER_REQUEST_FAILED", "api_error", text, "");
}

std::string_view unwrapSystemOneEnvelope(std::string_view reply) {
  auto members = rawjson::object_members(reply);
  if (!members) return reply;
  std::optional<std::string_view> result;
  for (const auto& m : *members) {
    if (m.key == "answers") {
      auto answers = decode_provider_json_value(m.value.of(reply));
      if (!answers || !empty_answers(&*answers)) return reply;
    } else if (m.key == "result") {
      result = m.value.of(reply);
    }
  }
  if (!result) return reply;
  std::string_view inner = textfmt::trim_space(*result);
  if (inner.empty() || inner.front() != '{') return reply;
  return inner;
}

std::vector<JSON> rawBase64Images(const std::vector<decision::Image>& images) {
  std::vector<JSON> out;
  out.reserve(images.size());
  for (const auto& image : images) out.push_back(JSON::string(image.Base64));
  return out;
}

errs::Result<Response> invokeSystemOne(const ctx::Context& c, const std::shared_ptr<httpclient::Doer>& client,
                                       const Request& request, const SystemOneUpstream& upstream) {
  auto body = decodeProviderJSONObject(request.Body.view());
  if (!body) return errs::fail(body.error());
  const JSON* questions = objectValue(body->find("questions"));
  if (!questions) return errs::fail("missing evaluation questions");

  JSON state;
  std::vector<decision::Image> images;
  bool chat = false;
  if (request.Endpoint == domain::EndpointEvaluationSystemOne) {
    if (const JSON* s = body->find("state")) state = *s;
    auto parsed = decision::ParseImages(*body);
    if (!parsed) return decisionErrorResponse(parsed.error());
    images = std::move(*parsed);
  } else if (request.Endpoint == domain::EndpointOpenAIChatCompletions) {
    if (!request.Decision) return errs::fail("chat evaluation requires a decision preset");
    auto chat_state = decision::ChatState(*body, request.Decision->InputMode);
    if (!chat_state) return errs::fail(chat_state.error());
    state = std::move(*chat_state);
    chat = true;
  } else {
    return errs::fail(fmt::format("endpoint {} does not serve decisions", request.Endpoint));
  }

  if (auto capability = domain::ModelDecisionCapability(request.Model)) {
    if (auto st = decision::CheckCapability(*body, *capability, images); !st) {
      if (const auto* d = errs::as<decision::Error>(st.error()))
        return decisionError(400, "DECISION_MODEL_LIMIT", "invalid_request_error", d->Message, d->Field);
      return decisionErrorResponse(st.error());
    }
  }

  JSON evaluation = JSON::object();
  evaluation.set("state", std::move(state));
  evaluation.set("questions", *questions);
  for (const auto& [key, value] : upstream.fields) evaluation.set(key, value);
  if (!images.empty()) {
    JSON list = JSON::array();
    if (upstream.images) {
      list.items() = upstream.images(images);
    } else {
      for (const auto& image : images) list.items().push_back(JSON::string(image.DataURL()));
    }
    evaluation.set("images", std::move(list));
  }

  Request call = request;
  call.Body = encodeProviderJSON(evaluation);
  call.BodyObject.reset();
  auto response = invokeJSON(c, client, call, upstream.baseURL, upstream.path, upstream.auth, nullptr);
  if (!response || response->StatusCode < 200 || response->StatusCode > 299) return response;

  errs::Result<std::string> raw = std::string();
  if (response->Body) {
    raw = http::read_all(*response->Body, maxSystemOneResponseBytes);
    (void)response->Body->close();
  }
  if (!raw) return errs::fail("invalid evaluation response");
  if (auto refusal = systemOneBodyError(*raw)) return std::move(*refusal);

  auto result = decision::ParseResult(unwrapSystemOneEnvelope(*raw), *questions);
  if (!result) return errs::fail(result.error());
  decision::NormalizeConfidence(*result, *questions);

  if (chat) return decisionChatResponse(request, *body, *result, &response->Headers);
  Response out;
  out.StatusCode = 200;
  out.Headers = without_entity_headers(response->Headers);
  out.Headers.set("Content-Type", "application/json");
  out.Body = http::string_body(result->json());
  return out;
}

}  // namespace halyx::providers
