// Decision calls through the TypeSafe, OpenRouter and local adapters against a
// loopback fake of a decision model.
#include "internal/providers/systemone.h"

#include <gtest/gtest.h>

#include "internal/base64/base64.h"
#include "internal/jsonx/jsonx.h"
#include "internal/providers/adapters.h"
#include "testing/fakesystemone/fakesystemone.h"
#include "testing/imagefixtures/imagefixtures.h"

namespace halyx::providers {
namespace systemone_test {

using halyx::testing::EvaluationReply;
using halyx::testing::FakeSystemOne;

credentials::Secret secret(std::string v) { return *credentials::NewSecret(std::move(v)); }

const std::string kQuestions =
    R"({"q1":{"type":"choice","instructions":"Which team?","criteria":{"billing":"money","support":"help"}},"q2":{"type":"noul","instructions":"Urgent?"}})";

Request evaluation(std::string kind, std::string base, std::string body) {
  Request r;
  r.Endpoint = "evaluation.systemone";
  r.Provider.ID = "ts";
  r.Provider.Kind = std::move(kind);
  r.Provider.BaseURL = std::move(base);
  r.Model.ID = "ts/decider-v1";
  r.Model.ProviderID = "ts";
  r.Body = std::move(body);
  r.RequestID = "req-1";
  return r;
}

std::string body_of(Response& r) {
  auto all = http::read_all(*r.Body);
  (void)r.Body->close();
  return all ? *all : "read error: " + all.error().message();
}

std::string field_of(const std::string& json, std::string_view key) {
  auto doc = rawjson::parse(json);
  if (!doc) return "<not json>";
  const JSON* v = doc->find(key);
  return v ? encodeProviderJSON(*v) : "<absent>";
}

TEST(Decision, TypeSafeEvaluation) {
  FakeSystemOne fake;
  auto adapter = NewTypeSafeAdapter(nullptr);
  auto resp = adapter->Invoke(
      ctx::background(), secret("ts-key"),
      evaluation("typesafe", fake.base_url() + "/v1", R"({"state":"Refund please","questions":)" + kQuestions + "}"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(resp->Headers.get("Content-Type"), "application/json");
  EXPECT_EQ(resp->Headers.get("X-Evaluation-Id"), "ev-1");
  EXPECT_FALSE(resp->Headers.has("ETag"));
  EXPECT_FALSE(resp->Headers.has("Content-Length"));
  EXPECT_EQ(body_of(*resp),
            R"({"model":"decider-v1","answers":{"q1":{"type":"choice","choice":"billing","probabilities":{"billing":0.7,"support":0.3},"confidence":0.4},"q2":{"type":"noul","noul":0.8}},"usage":{"input_tokens":21,"output_tokens":4}})");
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/systemone");
  EXPECT_EQ(seen[0].header.get("Authorization"), "Bearer ts-key");
  EXPECT_EQ(seen[0].header.get("X-Quav-Halyx-Request-Id"), "req-1");
  EXPECT_EQ(seen[0].body, R"({"model":"decider-v1","questions":{"q1":{"criteria":{"billing":"money","support":"help"},"instructions":"Which team?","type":"choice"},"q2":{"instructions":"Urgent?","type":"noul"}},"state":"Refund please"})");
}

// Records the request and answers nothing.
class RecordingDoer : public httpclient::Doer {
 public:
  errs::Result<httpclient::Response> Do(const ctx::Context&, httpclient::Request r) override {
    urls.push_back(r.url);
    return errs::fail("offline");
  }
  std::vector<std::string> urls;
};

TEST(Decision, TypeSafeEndpointsAndFamilies) {
  auto doer = std::make_shared<RecordingDoer>();
  auto adapter = NewTypeSafeAdapter(doer);
  EXPECT_TRUE(adapter->RequiresCredential());
  EXPECT_TRUE(adapter->SupportsEndpoint("evaluation.systemone"));
  EXPECT_TRUE(adapter->SupportsEndpoint("openai.chat_completions"));
  EXPECT_FALSE(adapter->SupportsEndpoint("openai.embeddings"));

  std::string body = R"({"state":"s","questions":)" + kQuestions + "}";
  (void)adapter->Invoke(ctx::background(), secret("k"), evaluation("typesafe", "", body));
  (void)adapter->Invoke(ctx::background(), secret("k"), evaluation("typesafe", "https://eu.typesafe.example/v2/", body));
  EXPECT_EQ(doer->urls, (std::vector<std::string>{"https://api.typesafe.ai/v1/systemone",
                                                  "https://eu.typesafe.example/v2/systemone"}));

  auto embeddings = evaluation("typesafe", "", body);
  embeddings.Endpoint = "openai.embeddings";
  auto refused = adapter->Invoke(ctx::background(), secret("k"), embeddings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported evaluation endpoint");
  auto with_query = adapter->Invoke(ctx::background(), secret("k"), evaluation("typesafe", "https://h/v1?x=1", body));
  ASSERT_FALSE(with_query);
  EXPECT_EQ(with_query.error().message(), "provider base URL must not include username, password, query, or fragment");
  EXPECT_EQ(doer->urls.size(), 2u);
}

TEST(Decision, ChatStateFollowsTheInputMode) {
  const std::string chat_body =
      R"({"model":"@preset/triage","stream":false,"questions":)" + kQuestions +
      R"(,"messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"first"},{"role":"assistant","content":"ok"},{"role":"user","content":[{"type":"text","text":"second"}]}]})";
  struct Case {
    std::string mode, state;
  } cases[] = {
      {"conversation",
       R"([{"content":"Be brief.","role":"system"},{"content":"first","role":"user"},{"content":"ok","role":"assistant"},{"content":"second\n","role":"user"}])"},
      {"latest_user", R"("second\n")"},
  };
  for (const auto& c : cases) {
    FakeSystemOne fake;
    auto r = evaluation("openrouter", fake.base_url() + "/api/v1", chat_body);
    r.Endpoint = "openai.chat_completions";
    r.ResponseModel = "@preset/triage";
    auto preset = std::make_shared<domain::DecisionPreset>();
    preset->InputMode = c.mode;
    preset->Questions = {domain::DecisionQuestion{.ID = "q1", .Name = "Team", .Type = "choice"},
                         domain::DecisionQuestion{.ID = "q2", .Type = "noul"}};
    r.Decision = preset;
    auto resp = NewOpenRouterAdapter(nullptr)->Invoke(ctx::background(), secret("or-key"), r);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->StatusCode, 200);
    std::string out = body_of(*resp);
    EXPECT_EQ(field_of(out, "model"), R"("@preset/triage")");
    EXPECT_NE(out.find(R"("content":"**Team:** billing · confidence 0.40\n**q2:** 80.0% probability of yes")"),
              std::string::npos)
        << out;
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/api/v1/systemone");
    EXPECT_EQ(field_of(seen[0].body, "state"), c.state) << c.mode;
    EXPECT_EQ(field_of(seen[0].body, "messages"), "<absent>");
  }
}

TEST(Decision, ImagesAndFieldsByAdapter) {
  std::string png64 = base64::encode(halyx::testing::tiny_png());
  std::string body = R"({"state":"s","questions":)" + kQuestions + R"(,"images":["data:image/png;base64,)" + png64 +
                     R"(",{"content_type":"IMAGE/PNG","base64":")" + png64 + R"("}]})";
  struct Case {
    std::string kind;
    std::shared_ptr<Adapter> adapter;
    std::string images, truncate;
  } cases[] = {
      {"ollama", NewOllamaAdapter(nullptr), R"([")" + png64 + R"(",")" + png64 + R"("])", "<absent>"},
      {"llamacpp", NewLlamaCppAdapter(nullptr),
       R"(["data:image/png;base64,)" + png64 + R"(","data:image/png;base64,)" + png64 + R"("])", "<absent>"},
      {"mlx", NewMLXAdapter(nullptr),
       R"(["data:image/png;base64,)" + png64 + R"(","data:image/png;base64,)" + png64 + R"("])", "false"},
  };
  for (auto& c : cases) {
    FakeSystemOne fake;
    auto resp = c.adapter->Invoke(ctx::background(), credentials::Secret(), evaluation(c.kind, fake.base_url(), body));
    ASSERT_TRUE(resp) << c.kind << ": " << resp.error().message();
    EXPECT_EQ(resp->StatusCode, 200) << c.kind << ": " << body_of(*resp);
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/systemone");
    EXPECT_EQ(field_of(seen[0].body, "images"), c.images) << c.kind;
    EXPECT_EQ(field_of(seen[0].body, "truncate"), c.truncate) << c.kind;
  }
}

TEST(Decision, ClientFaultsAreAnsweredWithoutACall) {
  std::string two = R"({"state":"s","questions":)" + kQuestions + "}";
  std::string png64 = base64::encode(halyx::testing::tiny_png());
  std::string jpeg_as_png = R"({"state":"s","questions":{"q2":{"type":"noul"}},"images":["data:image/png;base64,)" +
                            base64::encode(halyx::testing::tiny_jpeg()) + R"("]})";
  std::string with_image = R"({"state":"s","questions":{"q2":{"type":"noul"}},"images":[")" + png64 + R"("]})";
  struct Case {
    std::string name, body, capability;
    int status;
    std::string reply;
  } cases[] = {
      {"too many questions", two, R"({"maxQuestions":1})", 400,
       R"({"type":"error","error":{"code":"DECISION_MODEL_LIMIT","message":"This decision model answers up to 1 questions per request.","type":"invalid_request_error","param":"questions","messageKey":"error.decision.model.limit","details":{"field":"questions"}}})"},
      {"too many choices", two, R"({"maxOptions":1})", 400,
       R"({"type":"error","error":{"code":"DECISION_MODEL_LIMIT","message":"This decision model scores up to 1 choices per question.","type":"invalid_request_error","param":"questions.q1.criteria","messageKey":"error.decision.model.limit","details":{"field":"questions.q1.criteria"}}})"},
      {"blind model", with_image, R"({"maxQuestions":4})", 400,
       R"({"type":"error","error":{"code":"DECISION_MODEL_LIMIT","message":"This decision model does not read images. Choose a model that does, or remove the images.","type":"invalid_request_error","param":"images","messageKey":"error.decision.model.limit","details":{"field":"images"}}})"},
      {"declared type differs", jpeg_as_png, "", 400,
       R"({"type":"error","error":{"code":"INVALID_REQUEST","message":"Send each image as a PNG, JPEG, or WebP data URL or base64 string.","type":"invalid_request_error","param":"images.0","messageKey":"error.invalid.request","details":{"field":"images.0"}}})"},
  };
  for (const auto& c : cases) {
    FakeSystemOne fake;
    auto r = evaluation("typesafe", fake.base_url(), c.body);
    if (!c.capability.empty()) {
      r.Model.EndpointFamilies = {"evaluation.systemone"};
      r.Model.Metadata["decision"] = *jsonx::parse(c.capability);
    }
    auto resp = NewTypeSafeAdapter(nullptr)->Invoke(ctx::background(), secret("k"), r);
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().message();
    EXPECT_EQ(resp->StatusCode, c.status) << c.name;
    EXPECT_EQ(resp->Headers.get("Content-Type"), "application/json");
    EXPECT_EQ(body_of(*resp), c.reply) << c.name;
    EXPECT_TRUE(fake.requests().empty()) << c.name;
  }
}

TEST(Decision, ModelRepliesThatAreNotResults) {
  std::string body = R"({"state":"s","questions":)" + kQuestions + "}";
  std::string expected_eval = halyx::testing::evaluation_for(R"({"model":"decider-v1","questions":)" + kQuestions + "}");
  struct Case {
    std::string name;
    EvaluationReply reply;
    int status;
    std::string want;  // the answer body, or the error text when status is 0
  } cases[] = {
      {"server error without message", {200, R"({"error":{"message":"  ","type":"server_error"}})"}, 502,
       R"({"type":"error","error":{"code":"PROVIDER_REQUEST_FAILED","message":"The decision model could not answer.","type":"api_error","param":null,"messageKey":"error.provider.request.failed","details":null}})"},
      {"refused state", {200, R"({"answers":{},"error":{"message":" state too long ","type":"invalid_request_error"}})"},
       400,
       R"({"type":"error","error":{"code":"INVALID_REQUEST","message":"state too long","type":"invalid_request_error","param":null,"messageKey":"error.invalid.request","details":null}})"},
      {"upstream refusal passes", {503, "overloaded"}, 503, "overloaded"},
      {"result and answers read as a whole",
       {200, R"({"result":{"model":"other"},)" + expected_eval.substr(1)}, 200, "decider-v1"},
      {"too large", {200, R"({"model":")" + std::string(2 * 1024 * 1024, 'm') + R"("})"}, 0,
       "invalid evaluation response"},
      {"probabilities off",
       {200, R"({"model":"m","answers":{"q1":{"type":"choice","choice":"billing","probabilities":{"billing":0.5,"support":0.4},"confidence":0.2},"q2":{"type":"noul","noul":0.1}}})"},
       0, "invalid probability total"},
      {"unknown choice",
       {200, R"({"model":"m","answers":{"q1":{"type":"choice","choice":"sales","probabilities":{"billing":0.5,"support":0.5},"confidence":0.2},"q2":{"type":"noul","noul":0.1}}})"},
       0, "invalid choice"},
      {"missing answer", {200, R"({"model":"m","answers":{"q1":{"type":"noul","noul":0.1}}})"}, 0,
       "invalid evaluation response"},
  };
  for (const auto& c : cases) {
    FakeSystemOne fake;
    fake.queue(c.reply);
    auto resp = NewTypeSafeAdapter(nullptr)->Invoke(ctx::background(), secret("k"),
                                                    evaluation("typesafe", fake.base_url(), body));
    if (c.status == 0) {
      ASSERT_FALSE(resp) << c.name;
      EXPECT_EQ(resp.error().message(), c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().message();
    EXPECT_EQ(resp->StatusCode, c.status) << c.name;
    std::string out = body_of(*resp);
    if (c.status == 200) {
      EXPECT_EQ(field_of(out, "model"), "\"" + c.want + "\"") << c.name;
    } else {
      EXPECT_EQ(out, c.want) << c.name;
    }
  }

  FakeSystemOne enveloped;
  enveloped.set_envelope(true);
  auto resp = NewTypeSafeAdapter(nullptr)->Invoke(ctx::background(), secret("k"),
                                                  evaluation("typesafe", enveloped.base_url(), body));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(field_of(body_of(*resp), "model"), R"("decider-v1")");
}

TEST(Decision, RequestsThatCannotBeSent) {
  auto doer = std::make_shared<RecordingDoer>();
  auto chat = evaluation("typesafe", "http://h", R"({"questions":)" + kQuestions + R"(,"messages":[]})");
  chat.Endpoint = "openai.chat_completions";
  auto chat_with_preset = chat;
  chat_with_preset.Decision = std::make_shared<domain::DecisionPreset>();
  auto embeddings = evaluation("typesafe", "http://h", R"({"questions":{}})");
  embeddings.Endpoint = "openai.embeddings";
  struct Case {
    std::string name;
    Request request;
    std::string error;
  } cases[] = {
      {"not an object", evaluation("typesafe", "http://h", "[]"), "decode provider request body: expected JSON object"},
      {"no questions", evaluation("typesafe", "http://h", R"({"state":"s","questions":[]})"),
       "missing evaluation questions"},
      {"chat without preset", chat, "chat evaluation requires a decision preset"},
      {"chat without messages", chat_with_preset, "Send a message to evaluate."},
      {"other family", embeddings, "endpoint openai.embeddings does not serve decisions"},
  };
  for (const auto& c : cases) {
    SystemOneUpstream upstream{"http://h", "/systemone", nullptr, nullptr, {}};
    auto resp = invokeSystemOne(ctx::background(), doer, c.request, upstream);
    ASSERT_FALSE(resp) << c.name;
    EXPECT_EQ(resp.error().message(), c.error) << c.name;
  }
  EXPECT_TRUE(doer->urls.empty());
}

TEST(Decision, EnvelopeUnwrapping) {
  EXPECT_EQ(unwrapSystemOneEnvelope(R"({"result": {"model":"m"} })"), R"({"model":"m"})");
  EXPECT_EQ(unwrapSystemOneEnvelope(R"({"result":{"model":"m"},"answers":{}})"), R"({"model":"m"})");
  for (auto whole : {R"({"result":"{\"model\":1}"})", R"({"result":{"a":1},"answers":{"q":1}})", R"({"result":[1]})",
                     R"({"model":"m"})", "not json"})
    EXPECT_EQ(unwrapSystemOneEnvelope(whole), whole);
}

}  // namespace systemone_test
}  // namespace halyx::providers
