// Decision evaluation, the TypeSafe adapter and the local image adapter in
// their smallest working form; the full versions (limits, image references,
// job polling) replace this file.
#include "internal/providers/adapters.h"
#include "internal/providers/decision_chat.h"

namespace halyx::providers {

namespace {

constexpr size_t kEvaluationAnswerLimit = 2 * 1024 * 1024;

std::string chat_state(const JSON& body) {
  std::string state;
  if (const JSON* messages = member(body, "messages"); messages && messages->is_array()) {
    for (const JSON& m : messages->items()) {
      if (stringValue(member(m, "role")) != "user") continue;
      const JSON* content = member(m, "content");
      if (content && content->is_string()) state = content->text();
    }
  }
  return state;
}

errs::Result<seams::DecisionResult> read_result(std::string_view raw) {
  auto parsed = decodeProviderJSONObject(raw);
  if (!parsed) return errs::fail("invalid evaluation response");
  const JSON* doc = objectValue(member(*parsed, "result")) ? member(*parsed, "result") : &*parsed;
  seams::DecisionResult result;
  result.Model = stringValue(member(doc, "model"));
  if (const JSON* answers = objectValue(member(doc, "answers"))) {
    for (const auto& m : answers->members()) {
      auto v = jsonx::parse(rawjson::write(m.value));
      if (v) result.Answers[m.key] = *v;
    }
  }
  if (const JSON* usage = objectValue(member(doc, "usage")))
    result.Usage = seams::DecisionUsage{int64Value(member(usage, "input_tokens")).value_or(0),
                                        int64Value(member(usage, "output_tokens")).value_or(0)};
  return result;
}

}  // namespace

std::vector<JSON> rawBase64Images(const std::vector<std::string>& images) {
  std::vector<JSON> out;
  for (const auto& image : images) out.push_back(JSON::string(image));
  return out;
}

errs::Result<Response> invokeSystemOne(const ctx::Context& c, const std::shared_ptr<HTTPDoer>& client,
                                       const Request& request, const SystemOneUpstream& upstream) {
  bool chat = request.Endpoint == domain::EndpointOpenAIChatCompletions;
  if (!chat && request.Endpoint != domain::EndpointEvaluationSystemOne)
    return errs::fail(fmt::format("endpoint {} does not serve decisions", request.Endpoint));
  if (chat && !request.Decision) return errs::fail("chat evaluation requires a decision preset");
  auto body = decodeProviderJSONObject(request.Body.view());
  if (!body) return errs::fail(body.error());

  JSON evaluation = JSON::object();
  if (chat) {
    JSON questions = JSON::object();
    for (const auto& q : request.Decision->Questions) {
      auto v = rawjson::parse(jsonx::encode(q));
      if (v) questions.set(q.ID, std::move(*v));
    }
    if (questions.members().empty()) return errs::fail("missing evaluation questions");
    evaluation.set("questions", std::move(questions));
    evaluation.set("state", JSON::string(chat_state(*body)));
  } else {
    const JSON* questions = objectValue(member(*body, "questions"));
    if (!questions) return errs::fail("missing evaluation questions");
    evaluation.set("questions", *questions);
    if (const JSON* state = member(*body, "state")) evaluation.set("state", *state);
  }
  for (const auto& [key, value] : upstream.fields) evaluation.set(key, value);

  Request call = request;
  call.Body = encodeProviderJSON(evaluation);
  call.BodyObject.reset();
  auto response = invokeJSON(c, client, call, upstream.baseURL, upstream.path, upstream.auth, nullptr);
  if (!response || response->StatusCode < 200 || response->StatusCode > 299) return response;
  if (!response->Body) return errs::fail("invalid evaluation response");
  auto raw = http::read_all(*response->Body, kEvaluationAnswerLimit);
  (void)response->Body->close();
  if (!raw) return errs::fail("invalid evaluation response");
  auto result = read_result(*raw);
  if (!result) return errs::fail(result.error());
  if (chat) return decisionChatResponse(request, *body, *result, &response->Headers);
  Response out;
  out.StatusCode = 200;
  out.Headers = response->Headers;
  for (auto name : {"Content-Length", "Content-Encoding", "ETag"}) out.Headers.del(name);
  out.Headers.set("Content-Type", "application/json");
  out.Body = http::string_body(result->json());
  return out;
}

// ---- TypeSafe

std::shared_ptr<TypeSafeAdapter> NewTypeSafeAdapter(std::shared_ptr<HTTPDoer> client) {
  return std::make_shared<TypeSafeAdapter>(providerHTTPDoer(std::move(client)));
}

bool TypeSafeAdapter::SupportsEndpoint(std::string_view family) const {
  return family == domain::EndpointEvaluationSystemOne || family == domain::EndpointOpenAIChatCompletions;
}

errs::Result<Response> TypeSafeAdapter::Invoke(const ctx::Context& c, const credentials::Secret& secret,
                                               const Request& request) {
  auto base = localCompatibilityBaseURL("", request.Provider);
  if (!base) return errs::fail(base.error());
  SystemOneUpstream upstream;
  upstream.baseURL = *base;
  upstream.path = "/systemone";
  upstream.auth = [&](HTTPRequest& out) { out.Header.set("Authorization", "Bearer " + secret.Value()); };
  return invokeSystemOne(c, client_, request, upstream);
}

// ---- local images

std::shared_ptr<stableDiffusionAdapter> NewStableDiffusionAdapter(std::shared_ptr<HTTPDoer> client) {
  return std::make_shared<stableDiffusionAdapter>(providerHTTPDoer(std::move(client)));
}

errs::Result<Response> stableDiffusionAdapter::Invoke(const ctx::Context& c, const credentials::Secret&,
                                                      const Request& request) {
  if (!SupportsEndpoint(request.Endpoint))
    return errs::fail(fmt::format("endpoint {} is not supported by images adapter", request.Endpoint));
  auto base = localCompatibilityBaseURL("", request.Provider);
  if (!base) return errs::fail(base.error());
  return invokeJSON(c, client_, request, *base, "/images/generations", nullptr, nullptr);
}

}  // namespace halyx::providers
