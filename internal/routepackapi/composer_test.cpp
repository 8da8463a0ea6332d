// The route composer over HTTP: the options it offers, the checks of a
// composition request, and the generator exchange — first request, one
// repair, and the answers when the generator fails — with a scripted
// generator behind the real in-process transport.
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/inprocess/inprocess.h"
#include "internal/routepackapi/fixture_test.h"

namespace halyx::routepackapi {
namespace {

using httpapi::testing::Reply;
using testing::RoutePackFixture;

// A chat completion whose content is the given text.
std::string completion(const std::string& content) {
  json::object message{{"role", "assistant"}, {"content", content}};
  return boost::json::serialize(json::object{{"choices", json::array{json::object{{"message", message}}}}});
}

const std::string kCleanDraft =
    R"({"name":"Work helper","fallbackModelId":"cloud/chat","routes":[)"
    R"({"id":"code","name":"Code","description":"Questions about code.","targetModelId":"cloud/both"}],)"
    R"("examples":[{"id":"example-1","text":"fix my loop","expectedRouteId":"code"},)"
    R"({"id":"example-2","text":"hello","expectedRouteId":""}]})";

// The gateway's chat completions route as the composer sees it: scripted
// replies in order, every request body kept.
struct ScriptedGenerator {
  std::mutex mu;
  std::deque<std::pair<int, std::string>> replies;
  std::vector<std::string> bodies;
  std::vector<std::string> paths;

  http::Handler handler() {
    return [this](http::ResponseWriter& w, http::Request& r) {
      auto body = http::read_all(*r.body);
      std::pair<int, std::string> reply{500, "{}"};
      {
        std::lock_guard lock(mu);
        bodies.push_back(body ? *body : "");
        paths.push_back(r.path);
        if (!replies.empty()) {
          reply = replies.front();
          replies.pop_front();
        }
      }
      w.header().set("Content-Type", "application/json");
      w.write_header(reply.first);
      (void)w.write(reply.second);
    };
  }
};

class RouteComposer : public RoutePackFixture {
 protected:
  void SetUp() override {
    RoutePackFixture::SetUp();
    cloud_models();
    transport = std::make_unique<inprocess::Transport>(generator.handler(), "self-token");
    RoutePackDeps deps;
    deps.SelfRequests = [this]() -> httpclient::Doer* { return transport.get(); };
    start(std::move(deps));
  }
  void TearDown() override {
    RoutePackFixture::TearDown();
    transport.reset();
  }
  Reply compose(const std::string& body) { return call("POST", "/v1/route-packs/compose", body); }
  json::object sent(size_t i) { return boost::json::parse(generator.bodies.at(i)).as_object(); }

  ScriptedGenerator generator;
  std::unique_ptr<inprocess::Transport> transport;
};

const std::string kRequest =
    R"({"description":"Code goes to the coder.","modelId":"cloud/chat","candidateModelIds":["cloud/chat"," cloud/both "]})";

TEST_F(RouteComposer, RepairMendsATargetOutsideTheCandidates) {
  // A second lane whose target is no candidate: the draft parses, with a problem.
  std::string bad = kCleanDraft;
  bad.insert(bad.find(R"({"id":"code")"),
             R"({"id":"chat","name":"Chat","description":"Small talk.","targetModelId":"gpt-9"},)");
  generator.replies = {{200, completion("Sure!\n" + bad)}, {200, completion("<think>fixing</think>" + kCleanDraft)}};
  auto reply = compose(kRequest);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto out = reply.json().as_object();
  EXPECT_EQ(out.at("object"), "quav.halyx.route_composition");
  EXPECT_EQ(out.at("modelId"), "cloud/chat");
  const auto& draft = out.at("draft").as_object();
  std::string slug(draft.at("slug").as_string());
  EXPECT_TRUE(RE2::FullMatch(slug, "draft-[0-9a-f]{16}")) << slug;
  EXPECT_EQ(draft.at("id"), draft.at("slug"));
  EXPECT_EQ(draft.at("followUps"), "switch");
  EXPECT_EQ(draft.at("enabled"), true);
  EXPECT_EQ(draft.at("routes").as_array().at(0).as_object().at("targetModelId"), "cloud/both");
  EXPECT_EQ(out.at("examples").as_array().size(), 2u);

  ASSERT_EQ(generator.bodies.size(), 2u);
  EXPECT_EQ(generator.paths.at(0), "/v1/chat/completions");
  auto first = sent(0);
  EXPECT_EQ(first.at("model"), "cloud/chat");
  EXPECT_EQ(first.at("max_completion_tokens"), 4096);
  EXPECT_EQ(first.at("stream"), false);
  EXPECT_EQ(first.at("messages").as_array().size(), 1u);
  auto second = sent(1);
  const auto& messages = second.at("messages").as_array();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1].as_object().at("role"), "assistant");
  std::string repair(messages[2].as_object().at("content").as_string());
  EXPECT_NE(repair.find(R"(route "Chat" uses targetModelId "gpt-9", which is not a candidate model ID)"),
            std::string::npos)
      << repair;
  EXPECT_FALSE(second.contains("chat_template_kwargs"));  // an openai generator takes no template arguments
  // The generator's own text never reaches the caller.
  EXPECT_EQ(reply.body.find("Sure!"), std::string::npos);
}

TEST_F(RouteComposer, RequestRefusals) {
  struct Case {
    std::string name, body;
    int status;
    std::string code, message;
  };
  std::string many = "[";
  for (int i = 0; i < 25; ++i) many += std::string(i ? "," : "") + "\"cloud/chat\"";
  many += "]";
  const std::string candidates_msg = "Route candidates must be unique, configurable chat models.";
  std::vector<Case> cases = {
      {"unknown key", R"({"description":"x","modelId":"cloud/chat","candidateModelIds":["cloud/chat"],"extra":1})", 400,
       "INVALID_JSON", "Request body must be a valid Smart Route composition object."},
      {"too large", R"({"description":")" + std::string(16400, 'x') + "\"}", 413, "INVALID_REQUEST",
       "Route composition request exceeds the supported size."},
      {"mode case", R"({"mode":"Models","modelId":"cloud/chat","candidateModelIds":["cloud/chat"]})", 400,
       "INVALID_REQUEST", "Route composition mode is not supported."},
      {"no brief", R"({"description":"  ","modelId":"cloud/chat","candidateModelIds":["cloud/chat"]})", 400,
       "INVALID_REQUEST", "Route composition needs a bounded description."},
      {"long brief",
       R"({"description":")" + std::string(4097, 'x') + R"(","modelId":"cloud/chat","candidateModelIds":["cloud/chat"]})",
       400, "INVALID_REQUEST", "Route composition needs a bounded description."},
      {"preset generator", R"({"description":"x","modelId":"@preset/p","candidateModelIds":["cloud/chat"]})", 400,
       "INVALID_REQUEST", "The selected generator model is not available for chat."},
      {"25 candidates", R"({"description":"x","modelId":"cloud/chat","candidateModelIds":)" + many + "}", 400,
       "INVALID_REQUEST", candidates_msg},
      {"repeated after trim", R"({"description":"x","modelId":"cloud/chat","candidateModelIds":["cloud/chat"," cloud/chat"]})",
       400, "INVALID_REQUEST", candidates_msg},
      {"preset candidate", R"({"description":"x","modelId":"cloud/chat","candidateModelIds":["@preset/p"]})", 400,
       "INVALID_REQUEST", candidates_msg},
      {"no candidates", R"({"description":"x","modelId":"cloud/chat","candidateModelIds":[]})", 400, "INVALID_REQUEST",
       candidates_msg},
  };
  for (const auto& c : cases) {
    auto reply = compose(c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    EXPECT_EQ(testing::reply_error_code(reply), c.code) << c.name;
    EXPECT_EQ(testing::reply_error_message(reply), c.message) << c.name;
  }
  EXPECT_TRUE(generator.bodies.empty());
  // A brief of exactly 4096 bytes, and any brief in mode "models", are taken.
  generator.replies = {{200, completion(kCleanDraft)}, {200, completion(kCleanDraft)}};
  EXPECT_EQ(compose(R"({"description":")" + std::string(4096, 'x') +
                    R"(","modelId":"cloud/chat","candidateModelIds":["cloud/chat","cloud/both"]})")
                .status,
            200);
  EXPECT_EQ(compose(R"({"mode":"models","modelId":"cloud/chat","candidateModelIds":["cloud/chat","cloud/both"]})").status,
            200);
  EXPECT_NE(generator.bodies.at(1).find("No written brief was given."), std::string::npos);
}

TEST_F(RouteComposer, GeneratorFailuresAreNotPassedOn) {
  struct Case {
    std::string name;
    std::deque<std::pair<int, std::string>> replies;
    int status;
    size_t calls;
  };
  std::vector<Case> cases = {
      {"upstream error", {{500, R"({"error":{"message":"secret upstream text"}})"}}, 502, 1},
      {"reply too large", {{200, completion(std::string(99000, 'x'))}}, 502, 1},
      {"no content", {{200, R"({"choices":[]})"}}, 502, 1},
      {"unreadable twice", {{200, completion("not json")}, {200, completion("still not json")}}, 422, 2},
      {"unreadable then failed repair", {{200, completion("no json here")}, {500, "{}"}}, 422, 2},
  };
  for (const auto& c : cases) {
    generator.bodies.clear();
    generator.replies = c.replies;
    auto reply = compose(kRequest);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    EXPECT_EQ(generator.bodies.size(), c.calls) << c.name;
    EXPECT_EQ(reply.body.find("secret upstream text"), std::string::npos) << c.name;
  }
}

TEST_F(RouteComposer, RepairWinsOnlyWithNoMoreProblems) {
  // The first draft misses its no-route example (one problem); a repair with
  // two problems loses, one with one problem wins.
  std::string one_problem = kCleanDraft;
  one_problem.replace(one_problem.find(R"(,{"id":"example-2")"), std::string(R"(,{"id":"example-2","text":"hello","expectedRouteId":""})").size(), "");
  std::string two_problems = one_problem;
  two_problems.replace(two_problems.find(R"("name":"Work helper")"), 20, R"("name":"")");
  std::string tie = one_problem;
  tie.replace(tie.find("Work helper"), 11, "Tie breaker");
  struct Case {
    std::string repaired, want_name;
  };
  for (const auto& c : std::vector<Case>{{two_problems, "Work helper"}, {tie, "Tie breaker"}}) {
    generator.replies = {{200, completion(one_problem)}, {200, completion(c.repaired)}};
    auto reply = compose(kRequest);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json().as_object().at("draft").as_object().at("name"), json::value(c.want_name));
  }
}

TEST_F(RouteComposer, OptionsListComposableModelsAndPresets) {
  put_model("cloud/embed", "cloud", {"openai.embeddings"});
  put_provider("off", "openai", false);
  put_model("off/chat", "off");
  domain::Preset plain;
  plain.ID = "writer";
  plain.Slug = "writer";
  plain.Name = " ";
  plain.ModelID = "cloud/chat";
  ASSERT_TRUE(st->PutPreset(ctx::background(), plain).has_value());
  domain::Preset decision = plain;
  decision.ID = "decider";
  decision.Slug = "decider";
  decision.Decision = domain::DecisionPreset{};
  ASSERT_TRUE(st->PutPreset(ctx::background(), decision).has_value());
  auto reply = call("GET", "/v1/smart-route/composer-options");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto out = reply.json().as_object();
  EXPECT_EQ(out.at("object"), "quav.halyx.route_composer_options");
  std::vector<std::string> models;
  for (const auto& m : out.at("models").as_array()) models.emplace_back(m.as_object().at("id").as_string());
  EXPECT_EQ(models, (std::vector<std::string>{"cloud/both", "cloud/chat"}));
  const auto& presets = out.at("presets").as_array();
  ASSERT_EQ(presets.size(), 1u);
  EXPECT_EQ(presets[0].as_object().at("id"), "@preset/writer");
  EXPECT_EQ(presets[0].as_object().at("name"), "writer");
  EXPECT_EQ(presets[0].as_object().at("available"), true);
}

}  // namespace
}  // namespace halyx::routepackapi
