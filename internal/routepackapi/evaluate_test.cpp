// Draft evaluation over HTTP: labelled examples through the real lane
// decision with a scripted router model, the availability pass, and the
// refusals of drafts, examples and pretend facts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/routepackapi/fixture_test.h"
#include "internal/smartroute/classifier.h"

namespace halyx::routepackapi {
namespace {

using httpapi::testing::Reply;
using testing::RoutePackFixture;

// The router model: picks the lane whose id the text names, fails on
// "explode", and otherwise chooses no lane.
class KeywordClassifier : public smartroute::Classifier {
 public:
  errs::Result<smartroute::ClassificationResult> Classify(const ctx::Context&,
                                                          const smartroute::ClassificationRequest& req) override {
    if (req.Text.find("explode") != std::string::npos) return errs::fail(errs::New("router model crashed"));
    for (const auto& lane : req.Routes) {
      if (req.Text.find(lane.ID) != std::string::npos) return smartroute::ClassificationResult{.RouteID = lane.ID};
    }
    return smartroute::ClassificationResult{};
  }
  smartroute::RouterModelStatus Status(const ctx::Context&) override { return std::string(smartroute::RouterModelReady); }
};

json::object error_of(const Reply& r) { return r.json().as_object().at("error").as_object(); }

const std::string kDraft =
    R"({"id":"x","slug":"x","name":" Work ","fallbackModelId":"cloud/chat","routes":[)"
    R"({"id":"code","name":"Code","description":"Code questions.","targetModelId":"cloud/both"},)"
    R"({"id":"local","name":"Local","description":"Private notes.","targetModelId":"home/llama"}]})";

std::string examples_json(const std::vector<std::tuple<std::string, std::string, std::string>>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& [id, text, expected] = list[i];
    out += (i ? "," : "") + std::string(R"({"id":")") + id + R"(","text":")" + text + R"(","expectedRouteId":")" +
           expected + R"("})";
  }
  return out + "]";
}

class DraftEvaluation : public RoutePackFixture {
 protected:
  void SetUp() override {
    RoutePackFixture::SetUp();
    classifier = std::make_shared<KeywordClassifier>();
    cloud_models();
    put_provider("home", "ollama");
    put_model("home/llama", "home");
    put_service("home", "ollama", true, "running");
    start();
  }
  Reply evaluate(const std::string& draft, const std::string& examples, const std::string& extra = "") {
    return call("POST", "/v1/route-packs/evaluate",
                R"({"draft":)" + draft + R"(,"examples":)" + examples + extra + "}");
  }
};

TEST_F(DraftEvaluation, DecisionsMatchesAndAStoppedTarget) {
  put_service("home", "ollama", true, "stopped");
  auto reply = evaluate(kDraft, examples_json({{"e1", "fix this code", "code"},
                                               {"e2", "hello there", ""},
                                               {"e3", "keep this local please", "local"},
                                               {"e4", "more code", "local"},
                                               {"e5", "please explode", "code"}}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto out = reply.json().as_object();
  EXPECT_EQ(out.at("object"), "quav.halyx.route_evaluation");
  EXPECT_EQ(out.at("total"), 5);
  EXPECT_EQ(out.at("matched"), 2);
  EXPECT_EQ(out.at("mismatched"), 0);
  EXPECT_EQ(out.at("failed"), 3);
  std::string observed(out.at("observedAt").as_string());
  EXPECT_EQ(observed.back(), 'Z');
  const auto& results = out.at("results").as_array();
  ASSERT_EQ(results.size(), 5u);
  auto res = [&](size_t i) { return results[i].as_object(); };
  EXPECT_EQ(res(0).at("id"), "e1");
  EXPECT_EQ(res(0).at("routeId"), "code");
  EXPECT_EQ(res(0).at("targetModelId"), "cloud/both");
  EXPECT_EQ(res(0).at("matched"), true);
  EXPECT_EQ(res(1).at("fallback"), true);
  EXPECT_EQ(res(1).at("fallbackReason"), "no_route_matched");
  EXPECT_EQ(res(1).at("matched"), true);
  // The right lane, but its runtime is stopped.
  EXPECT_EQ(res(2).at("errorCode"), "ROUTE_DRAFT_TARGET_UNAVAILABLE");
  EXPECT_EQ(res(2).at("unavailableTargetModelId"), "home/llama");
  EXPECT_EQ(res(2).at("unavailableTargetReason"), "runtime_stopped");
  // A wrong lane whose expected target is down is reported by that target.
  EXPECT_EQ(res(3).at("errorCode"), "ROUTE_DRAFT_TARGET_UNAVAILABLE");
  EXPECT_EQ(res(3).at("unavailableTargetModelId"), "home/llama");
  EXPECT_EQ(res(4).at("errorCode"), "SMART_ROUTE_NO_COMPATIBLE_RUNTIME");
  EXPECT_EQ(res(4).at("matched"), false);
}

TEST_F(DraftEvaluation, RulesMatchByModelAndPretendFactsWin) {
  std::string draft = kDraft;
  draft.insert(draft.size() - 1,
               R"(,"rules":[{"id":"long","name":"Long","when":[{"fact":"request.promptTokens","op":"gt","value":1000}],)"
               R"("then":{"target":"cloud/both"}}],"guards":[{"id":"g","name":"G","target":"cloud/both",)"
               R"("when":[{"fact":"target.errorPenalty","op":"gt","value":0.5}],"then":{"target":"fallback"}}])");
  auto reply = evaluate(draft, examples_json({{"e1", "short", "code"}, {"e2", "also short", ""}}),
                        R"(,"facts":{"request.promptTokens":5000})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto out = reply.json().as_object();
  const auto& results = out.at("results").as_array();
  for (const auto& r : results) {
    const auto& o = r.as_object();
    EXPECT_EQ(o.at("ruleId"), "long");
    EXPECT_EQ(o.at("targetModelId"), "cloud/both");
    EXPECT_EQ(o.at("classifyMs"), 0);
    EXPECT_EQ(o.at("facts").as_object().at("request.promptTokens"), 5000);
  }
  // The rule sent e1 to its lane's model: matched though no lane was chosen.
  EXPECT_EQ(results[0].as_object().at("matched"), true);
  EXPECT_EQ(results[1].as_object().at("matched"), false);
  EXPECT_EQ(out.at("mismatched"), 1);
}

TEST_F(DraftEvaluation, Refusals) {
  struct Case {
    std::string name, draft, examples, extra;
    int status;
    std::string message;
    json::object details;
  };
  const std::string limit = "Route evaluation needs up to twelve bounded, labelled examples.";
  const std::string shape = "The route draft must contain only configurable concrete chat models and bounded lanes.";
  const std::string ok = examples_json({{"e1", "code", "code"}});
  std::vector<std::tuple<std::string, std::string, std::string>> many;
  for (int i = 0; i < 25; ++i) many.emplace_back("e" + std::to_string(i), "text", "");
  auto with = [&](const std::string& member) {
    std::string d = kDraft;
    d.insert(d.size() - 1, "," + member);
    return d;
  };
  std::vector<Case> cases = {
      {"25 examples", kDraft, examples_json(many), "", 400, limit, {}},
      {"empty text", kDraft, examples_json({{"e1", "  ", ""}}), "", 400, limit, {}},
      {"long text", kDraft, examples_json({{"e1", std::string(16385, 'x'), ""}}), "", 400, limit, {}},
      {"same id", kDraft, examples_json({{"e1", "a", ""}, {"e1", "b", ""}}), "", 400, limit, {}},
      {"id with space", kDraft, examples_json({{"e 1", "a", ""}}), "", 400, limit, {}},
      {"no examples", kDraft, "[]", "", 400, limit, {}},
      {"route in other case", kDraft, examples_json({{"e1", "a", "CODE"}}), "", 400,
       "An example names a route that is not in the draft.", json::object{{"exampleId", "e1"}}},
      {"metadata", with(R"("metadata":{"a":"b"})"), ok, "", 400, shape, {}},
      {"hidden target", R"({"name":"W","fallbackModelId":"nobody","routes":[{"id":"a","name":"A","description":"d","targetModelId":"cloud/chat"}]})",
       ok, "", 400, shape, {}},
      {"zero budget", with(R"("budget":{"monthUsd":0})"), ok, "", 400,
       "Route Pack budget must be more than zero and at most 10,000,000 US dollars a month.",
       json::object{{"field", "budget.monthUsd"}, {"reason", "invalid_value"}}},
      {"weekly budget", with(R"("budget":{"monthUsd":5,"resets":"weekly"})"), ok, "", 400,
       "Route Pack budget can only reset each calendar month.",
       json::object{{"field", "budget.resets"}, {"reason", "invalid_value"}}},
      {"budget zone", with(R"("budget":{"monthUsd":5,"timeZone":"Mars/Base"})"), ok, "", 400,
       "Route Pack budget time zone must be an IANA time zone such as America/Los_Angeles.",
       json::object{{"field", "budget.timeZone"}, {"reason", "invalid_value"}}},
      {"pretend text tokens", kDraft, ok, R"(,"facts":{"request.promptTokens":"many"})", 400,
       "A pretend fact names an unknown fact or has a value of the wrong type.",
       json::object{{"field", "facts.request.promptTokens"}, {"reason", "invalid_value"}}},
      {"pretend unknown", kDraft, ok, R"(,"facts":{"moon.phase":1})", 400,
       "A pretend fact names an unknown fact or has a value of the wrong type.",
       json::object{{"field", "facts.moon.phase"}, {"reason", "unknown_fact"}}},
      {"unknown key", kDraft, ok, R"(,"extra":1)", 400, "Request body must be a valid Smart Route evaluation object.", {}},
      {"too large", kDraft, examples_json({{"e1", std::string(262144, 'x'), ""}}), "", 413,
       "Route evaluation request exceeds the supported size.", {}},
  };
  for (const auto& c : cases) {
    auto reply = evaluate(c.draft, c.examples, c.extra);
    ASSERT_EQ(reply.status, c.status) << c.name << ": " << reply.body.substr(0, 300);
    auto e = error_of(reply);
    EXPECT_EQ(e.at("message"), json::value(c.message)) << c.name;
    if (!c.details.empty()) EXPECT_EQ(e.at("details"), json::value(c.details)) << c.name;
  }
  // A budget of exactly ten million dollars is fine.
  EXPECT_EQ(evaluate(with(R"("budget":{"monthUsd":10000000})"), ok).status, 200);
}

}  // namespace
}  // namespace halyx::routepackapi
