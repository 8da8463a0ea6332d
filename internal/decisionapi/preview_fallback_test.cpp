// The preview route and the decision fallback against a scripted gateway:
// what the gateway is handed (body, markers), which candidates are tried and
// what reaches the caller.
#include <map>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "internal/decisionapi/decision_api.h"
#include "internal/http/fakes.h"
#include "internal/httpapi/testutil_test.h"
#include "internal/inferenceext/decision_markers.h"

namespace halyx::decisionapi {
namespace {

namespace json = boost::json;
using namespace httpapi::testing;

const std::string kPreviewToken = "decision-preview-secret";

// A reply the scripted gateway gives for one candidate.
struct Scripted {
  int status = 0;  // 0: writes the body without setting a status
  std::string body;
  std::string header;
};

class ScriptedGateway {
 public:
  std::map<std::string, Scripted> replies;
  // What each call was handed: the candidate (or "preview:<model>") and the body.
  std::vector<std::pair<std::string, std::string>> calls;
  std::mutex mu;

  void serve(http::ResponseWriter& w, http::Request& r, std::string_view endpoint, std::string_view) {
    auto body = http::read_all(*r.body, http::kNoLimit);
    std::string who;
    if (const auto* t = r.context.value(inferenceext::decisionTargetKey)) who = *t;
    if (const auto* p = r.context.value(inferenceext::decisionPreviewKey)) who = "preview:" + p->ModelID;
    {
      std::lock_guard lock(mu);
      calls.emplace_back(who + "@" + std::string(endpoint), body ? *body : "<unreadable>");
    }
    Scripted s = replies.count(who) ? replies[who] : Scripted{200, R"({"ok":true})", ""};
    if (!s.header.empty()) w.header().set("X-Attempt", s.header);
    if (s.status) w.write_header(s.status);
    (void)w.write(s.body);
  }
};

class DecisionPreviewFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    st = open_store(dir);
    httpapi::ServerConfig cfg;
    cfg.AuthToken = kPreviewToken;
    server = httpapi::Server::NewServer(cfg, st);
    Deps deps;
    deps.Store = st;
    deps.Gateway = [this](http::ResponseWriter& w, http::Request& r, std::string_view e, std::string_view u) {
      gateway.serve(w, r, e, u);
    };
    deps.DecisionCandidates = [this](const ctx::Context&, std::string_view model) -> errs::Result<std::vector<std::string>> {
      if (model == "@preset/judge") return candidates;
      return std::vector<std::string>{};
    };
    api = std::make_shared<DecisionAPI>(*server, std::move(deps));
    auto registered = server->registerRoutes("decisions", routes(api));
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    live = std::make_unique<LiveServer>(server->Handler());
  }
  void TearDown() override {
    live.reset();
    api.reset();
    if (server) (void)server->Close(ctx::background());
    if (st) (void)st->Close();
  }

  Reply preview(const std::string& body) {
    return live->send("POST", "/v1/decisions/preview", {{"Authorization", "Bearer " + kPreviewToken}}, body);
  }

  // Runs the fallback as the road would for a request to model.
  std::pair<bool, http::RecordingWriter*> fallback(const std::string& model, const std::string& body,
                                                   ctx::Context c = ctx::background()) {
    auto req = http::RequestBuilder("POST", "/v1/chat/completions").body(body).context(c).build();
    recorder = std::make_unique<http::RecordingWriter>();
    bool served = api->serveDecisionFallback(*recorder, req, "openai.chat_completions", "", model, providers::Bytes(body));
    return {served, recorder.get()};
  }

  std::vector<std::string> tried() {
    std::vector<std::string> out;
    for (const auto& c : gateway.calls) out.push_back(c.first);
    return out;
  }

  TempDir dir;
  std::shared_ptr<store::SQLiteStore> st;
  std::shared_ptr<httpapi::Server> server;
  std::shared_ptr<DecisionAPI> api;
  std::unique_ptr<LiveServer> live;
  std::unique_ptr<http::RecordingWriter> recorder;
  ScriptedGateway gateway;
  std::vector<std::string> candidates{"a", "b", "c"};
};

const std::string kDecision =
    R"({"questions":[{"id":"q1","type":"noul","instructions":"Is it about cats?"}]})";

TEST_F(DecisionPreviewFallback, PreviewRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string code, message;
  };
  for (const auto& tc : std::vector<Case>{
           {"", 400, "INVALID_JSON", "Provide a decision preset and an example."},
           {R"({"modelId":"m","decision":)" + kDecision + R"(,"text":"x","extra":1})", 400, "INVALID_JSON",
            "Provide a decision preset and an example."},
           {R"({"modelId":"m","decision":)" + kDecision + R"(,"text":"x","inputs":[1]})", 400, "INVALID_JSON",
            "Provide a decision preset and an example."},
           {R"({"modelId":"m","text":"x"})", 400, "INVALID_REQUEST", "Choose an evaluation model and add questions."},
           {R"({"modelId":"@preset/judge","decision":)" + kDecision + R"(,"text":"x"})", 400, "INVALID_REQUEST",
            "Choose an evaluation model and add questions."},
       }) {
    auto r = preview(tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body << " " << r.body;
    auto doc = r.json();
    EXPECT_EQ(doc.at("error").at("code").as_string(), tc.code) << tc.body;
    EXPECT_EQ(doc.at("error").at("message").as_string(), tc.message) << tc.body;
  }
  // A decision the rules refuse answers with the rule's own message.
  auto bad = preview(R"({"modelId":"m","decision":{"questions":[]},"text":"x"})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(bad.json().at("error").at("code").as_string(), "INVALID_REQUEST");
  EXPECT_TRUE(gateway.calls.empty());
}

TEST_F(DecisionPreviewFallback, PreviewHandsTheGatewayAChatWithInputsOnlyWhenSent) {
  struct Case {
    std::string extra;
    bool inputs;
  };
  for (const auto& tc : std::vector<Case>{{"", false}, {R"(,"inputs":null)", false}, {R"(,"inputs":{})", true}}) {
    gateway.calls.clear();
    auto r = preview(R"({"modelId":"ollama/judge","decision":)" + kDecision + R"(,"text":"a \"cat\"")" + tc.extra + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(gateway.calls.size(), 1u);
    EXPECT_EQ(gateway.calls[0].first, "preview:ollama/judge@openai.chat_completions");
    auto sent = jsonx::parse(gateway.calls[0].second);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->at("model").as_string(), "ollama/judge");
    EXPECT_EQ(sent->at("messages").at(0).at("content").as_string(), "a \"cat\"");
    EXPECT_EQ(sent->as_object().contains("preset_inputs"), tc.inputs) << tc.extra;
  }
}

TEST_F(DecisionPreviewFallback, FallbackMovesOnOnlyForUnavailableReplies) {
  struct Case {
    const char* name;
    std::map<std::string, Scripted> replies;
    std::vector<std::string> tried;
    int status;
    std::string body;
  };
  const std::string limit = R"({"error":{"code":"DECISION_MODEL_LIMIT"}})";
  for (const auto& tc : std::vector<Case>{
           {"busy, too small, then served",
            {{"a", {503, "down", ""}}, {"b", {400, limit, ""}}, {"c", {200, "C-answer", "c"}}},
            {"a", "b", "c"},
            200,
            "C-answer"},
           {"a plain invalid request stops at once",
            {{"a", {400, R"({"error":{"code":"INVALID_REQUEST"}})", "a"}}},
            {"a"},
            400,
            R"({"error":{"code":"INVALID_REQUEST"}})"},
           {"the last candidate is not judged",
            {{"a", {429, "slow", ""}}, {"b", {404, "gone", ""}}, {"c", {500, "C-failed", "c"}}},
            {"a", "b", "c"},
            500,
            "C-failed"},
           {"a buffered reply without a status is relayed as 200", {{"a", {0, "implicit", "a"}}}, {"a"}, 200, "implicit"},
           {"timeouts move on", {{"a", {408, "t", ""}}, {"b", {200, "B", "b"}}}, {"a", "b"}, 200, "B"},
       }) {
    SCOPED_TRACE(tc.name);
    gateway.calls.clear();
    gateway.replies = tc.replies;
    auto [served, w] = fallback("@preset/judge", R"({"model":"@preset/judge","messages":[]})");
    EXPECT_TRUE(served);
    std::vector<std::string> want;
    for (const auto& t : tc.tried) want.push_back(t + "@openai.chat_completions");
    EXPECT_EQ(tried(), want);
    EXPECT_EQ(w->code(), tc.status);
    EXPECT_EQ(w->body(), tc.body);
    if (tc.status != 503) {
      EXPECT_EQ(w->sent_header().get("X-Attempt"), tc.tried.back());
    }
    // Every attempt replays the caller's body unchanged.
    for (const auto& c : gateway.calls) EXPECT_EQ(c.second, R"({"model":"@preset/judge","messages":[]})");
  }
}

TEST_F(DecisionPreviewFallback, FallbackLeavesOtherRequestsToTheRoad) {
  auto [plain, w1] = fallback("@preset/other", "{}");
  EXPECT_FALSE(plain);
  candidates = {"a"};
  auto [single, w2] = fallback("@preset/judge", "{}");
  EXPECT_FALSE(single);
  candidates = {"a", "b"};
  auto attempt = ctx::with_value(ctx::background(), inferenceext::decisionTargetKey, std::string("a"));
  auto [nested, w3] = fallback("@preset/judge", "{}", attempt);
  EXPECT_FALSE(nested);
  EXPECT_TRUE(gateway.calls.empty());
  // A caller that went away gets the attempt it was waiting for; nothing more is tried.
  auto [c, cancel] = ctx::with_cancel(ctx::background());
  cancel();
  gateway.replies = {{"a", {503, "down", ""}}};
  auto [served, w4] = fallback("@preset/judge", "{}", c);
  EXPECT_TRUE(served);
  EXPECT_EQ(tried(), (std::vector<std::string>{"a@openai.chat_completions"}));
  EXPECT_EQ(w4->code(), 503);
}

}  // namespace
}  // namespace halyx::decisionapi
