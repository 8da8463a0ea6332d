#include "internal/capabilitycheck/capabilitycheck.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/base64/base64.h"
#include "internal/http/body.h"
#include "testing/loopback/loopback.h"

namespace halyx::capabilitycheck {
namespace {

namespace json = boost::json;

std::string completion(std::string_view content, std::string_view finish = "stop") {
  return json::serialize(json::object{
      {"id", "x"},
      {"choices", json::array{{{"index", 0},
                               {"message", {{"role", "assistant"}, {"content", content}}},
                               {"finish_reason", finish}}}}});
}

std::string tool_call(std::string_view name, std::string_view arguments, std::string_view id = "") {
  json::object call{{"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
  if (!id.empty()) call["id"] = id;
  return json::serialize(json::object{
      {"choices", json::array{{{"message", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}}},
                               {"finish_reason", "tool_calls"}}}}});
}

// Which probe a request belongs to, from what it asks.
std::string probe_of(const json::object& body) {
  const auto& messages = body.at("messages").as_array();
  if (body.contains("tools")) return messages.size() == 1 ? "tools1" : "tools2";
  if (body.contains("response_format")) return "json";
  if (messages.front().as_object().at("content").is_array()) return "vision";
  return "long";
}

// A chat-completion upstream answering each probe from a script; requests are
// kept for inspection.
struct FakeModel {
  struct Reply {
    int status = 200;
    std::string body;
  };
  std::mutex mu;
  std::map<std::string, Reply> script;
  std::vector<std::pair<std::string, json::object>> requests;
  std::vector<std::string> paths;
  std::vector<std::string> content_types;
  testing::LoopbackServer server{[this](http::ResponseWriter& w, http::Request& r) {
    auto text = http::read_all(*r.body);
    auto body = json::parse(*text).as_object();
    std::string probe = probe_of(body);
    Reply reply;
    {
      std::lock_guard lock(mu);
      requests.emplace_back(probe, body);
      paths.push_back(r.path);
      content_types.push_back(r.header.get("Content-Type"));
      reply = script.count(probe) ? script[probe] : script["*"];
    }
    w.header().set("Content-Type", "application/json");
    w.write_header(reply.status);
    (void)w.write(reply.body);
  }};
};

TEST(CapabilityCheck, AllFourProbesPassAgainstAModelThatDoesWhatItClaims) {
  FakeModel model;
  model.script = {
      {"tools1", {200, tool_call("get_weather", R"({"city": "Paris, France"})")}},
      {"tools2", {200, completion("It is 23 degrees with light rain.")}},
      {"json", {200, completion(R"({"city": " PARIS ", "country": "France", "extra": 1})")}},
      {"vision", {200, completion("<think>looks warm</think>Reddish.")}},
      {"long", {200, completion("7341")}},
  };
  httpclient::Client client;
  std::vector<std::string> asked;
  Input input{.Client = &client,
              .BaseURL = model.server.base_url() + "/v1//",
              .Model = "org/model",
              .Vision = true,
              .ContextTokens = LongContextTokens,
              .Before = [&](std::string_view probe) -> errs::Status {
                asked.emplace_back(probe);
                return {};
              },
              .Now = [] { return timex::Time::from_unix(1700000000, 500000000); }};
  auto result = capabilitycheck::Run(ctx::background(), input);
  ASSERT_TRUE(result) << result.error().message();
  for (const Outcome* o : {&result->Tools, &result->JSON, &result->Vision, &result->LongContext}) {
    EXPECT_EQ(o->Status, "pass");
    EXPECT_EQ(o->Reason, "");
  }
  EXPECT_EQ(result->LongContextTokens, LongContextTokens);
  EXPECT_EQ(asked, (std::vector<std::string>{"tools", "json", "vision", "longContext"}));
  auto encoded = json::parse(jsonx::encode(*result)).as_object();
  EXPECT_EQ(encoded.at("checkedAt"), "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(encoded.at("tools").at("status"), "pass");
  EXPECT_FALSE(encoded.at("tools").as_object().contains("reason"));

  std::lock_guard lock(model.mu);
  ASSERT_EQ(model.requests.size(), 5u);
  for (size_t i = 0; i < model.requests.size(); ++i) {
    const auto& [probe, body] = model.requests[i];
    EXPECT_EQ(model.paths[i], "/v1/chat/completions");
    EXPECT_EQ(model.content_types[i], "application/json");
    EXPECT_EQ(body.at("model"), "org/model");
    EXPECT_EQ(body.at("stream"), false);
    EXPECT_EQ(body.at("temperature").to_number<double>(), 0);
    EXPECT_EQ(body.at("max_tokens").to_number<int64_t>(), probe == "long" ? 1536 : 512) << probe;
  }
  // The tool turn replays the model's call (with the ids it left empty filled
  // in) and answers it with the fixed weather record.
  const auto& second = model.requests[1].second;
  EXPECT_FALSE(second.contains("tool_choice"));
  const auto& messages = second.at("messages").as_array();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_FALSE(messages[1].as_object().contains("content"));
  EXPECT_EQ(messages[1].at("tool_calls").at(0).at("id"), "call_capability_check");
  EXPECT_EQ(messages[1].at("tool_calls").at(0).at("type"), "function");
  EXPECT_EQ(messages[2].at("tool_call_id"), "call_capability_check");
  EXPECT_EQ(messages[2].at("content"), R"({"temperature_c": 23, "condition": "light rain"})");
  // The vision probe sends a real PNG.
  std::string url(model.requests[3].second.at("messages").at(0).at("content").at(1).at("image_url").at("url").as_string());
  ASSERT_TRUE(url.starts_with("data:image/png;base64,"));
  auto png = base64::decode(url.substr(22));
  ASSERT_TRUE(png);
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
}

TEST(CapabilityCheck, AnswersBecomeOutcomesByReason) {
  struct Case {
    std::string name;
    std::map<std::string, FakeModel::Reply> script;
    Outcome tools, json, longContext;
  } cases[] = {
      {"refused", {{"*", {400, R"({"error":{}})"}}}, {"fail", "refused"}, {"fail", "refused"}, {"fail", "refused"}},
      {"server error",
       {{"*", {503, "busy"}}},
       {"inconclusive", "request_failed"},
       {"inconclusive", "request_failed"},
       {"inconclusive", "request_failed"}},
      {"no choices",
       {{"*", {200, R"({"choices":[]})"}}},
       {"inconclusive", "unreadable_reply"},
       {"inconclusive", "unreadable_reply"},
       {"inconclusive", "unreadable_reply"}},
      {"not a completion",
       {{"*", {200, R"({"choices":"x"})"}}},
       {"inconclusive", "unreadable_reply"},
       {"inconclusive", "unreadable_reply"},
       {"inconclusive", "unreadable_reply"}},
      {"fenced json and thinking only",
       {{"tools1", {200, completion("I cannot call tools.")}},
        {"json", {200, completion("```json\n{\"city\": \"Paris\"}\n```")}},
        {"long", {200, completion("<think>the code is 7341</think>I do not know.")}}},
       {"fail", "no_tool_call"},
       {"fail", "not_json"},
       {"fail", "missed_fact"}},
      {"cut off",
       {{"tools1", {200, completion("Let me", "length")}},
        {"json", {200, completion("{\"city\": \"Pa", "length")}},
        {"long", {200, completion("<think> still thinking 7341", "length")}}},
       {"inconclusive", "cut_off"},
       {"inconclusive", "cut_off"},
       {"inconclusive", "cut_off"}},
      {"wrong tool and wrong city",
       {{"tools1", {200, tool_call("get_time", R"({"city":"Paris"})")}},
        {"json", {200, completion(R"({"city": "Lyon", "country": "France"})")}},
        {"long", {200, completion("1234")}}},
       {"fail", "wrong_tool"},
       {"fail", "wrong_answer"},
       {"fail", "missed_fact"}},
      {"bad arguments",
       {{"tools1", {200, tool_call("get_weather", R"({"place":"Paris"})", "c1")}},
        {"json", {200, completion(R"({"city": 7})")}},
        {"long", {200, completion("7341")}}},
       {"fail", "bad_arguments"},
       {"fail", "not_json"},
       {"pass", ""}},
      {"ignored tool result",
       {{"tools1", {200, tool_call("get_weather", R"({"City":"paris"})", "c1")}},
        {"tools2", {200, completion("It is raining.")}},
        {"*", {200, completion("{}")}}},
       {"fail", "ignored_tool_result"},
       {"fail", "wrong_answer"},
       {"fail", "missed_fact"}},
  };
  for (const auto& c : cases) {
    FakeModel model;
    model.script = c.script;
    httpclient::Client client;
    std::vector<std::string> asked;
    Input input{.Client = &client,
                .BaseURL = model.server.base_url(),
                .Model = "m",
                .ContextTokens = LongContextTokens,
                .Before = [&](std::string_view probe) -> errs::Status {
                  asked.emplace_back(probe);
                  return {};
                }};
    auto result = capabilitycheck::Run(ctx::background(), input);
    ASSERT_TRUE(result) << c.name;
    auto strip = [](Outcome o) {
      o.DurationMs = 0;
      return o;
    };
    EXPECT_EQ(strip(result->Tools), c.tools) << c.name << ": " << result->Tools.Reason;
    EXPECT_EQ(strip(result->JSON), c.json) << c.name << ": " << result->JSON.Reason;
    EXPECT_EQ(strip(result->LongContext), c.longContext) << c.name << ": " << result->LongContext.Reason;
    EXPECT_EQ(result->Vision, (Outcome{"skipped", "no_vision_claim", 0})) << c.name;
    EXPECT_EQ(result->LongContextTokens, LongContextTokens) << c.name;
    EXPECT_EQ(asked, (std::vector<std::string>{"tools", "json", "longContext"})) << c.name;
  }
}

TEST(CapabilityCheck, SkipsWhatTheModelDoesNotClaimAndStopsWhenAskedOrCancelled) {
  FakeModel model;
  model.script = {{"*", {200, completion("{}")}}};
  httpclient::Client client;
  Input input{.Client = &client, .BaseURL = model.server.base_url(), .Model = "m", .ContextTokens = 32767};
  auto short_context = capabilitycheck::Run(ctx::background(), input);
  ASSERT_TRUE(short_context);
  EXPECT_EQ(short_context->LongContext, (Outcome{"skipped", "context_too_short", 0}));
  EXPECT_EQ(short_context->LongContextTokens, 0);
  EXPECT_FALSE(json::parse(jsonx::encode(*short_context)).as_object().contains("longContextTokens"));

  // A refusal before the second probe keeps the first outcome and both errors.
  const auto& busy = errs::sentinel("the machine is busy");
  input.Before = [&](std::string_view probe) -> errs::Status {
    if (probe == "json") return errs::fail(busy);
    return {};
  };
  Result partial;
  auto stopped = capabilitycheck::Run(ctx::background(), input, &partial);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(errs::is(stopped.error(), ErrStopped));
  EXPECT_TRUE(errs::is(stopped.error(), busy));
  EXPECT_EQ(partial.Tools.Status, "fail");
  EXPECT_EQ(partial.JSON.Status, "");

  // Cancelling the run ends the request in flight: that probe is a timeout
  // and the run stops after it.
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false;
  bool release = false;
  testing::LoopbackServer slow([&](http::ResponseWriter& w, http::Request&) {
    std::unique_lock lock(mu);
    arrived = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    w.write_header(200);
  });
  auto [c, cancel] = ctx::with_cancel(ctx::background());
  input.BaseURL = slow.base_url();
  input.Before = nullptr;
  Result cut;
  std::thread canceller([&, cancel = cancel] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return arrived; });
    cancel();
  });
  auto cancelled = capabilitycheck::Run(c, input, &cut);
  canceller.join();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(errs::is(cancelled.error(), ErrStopped));
  EXPECT_TRUE(errs::is(cancelled.error(), ctx::ErrCanceled));
  EXPECT_EQ(cut.Tools.Status, "inconclusive");
  EXPECT_EQ(cut.Tools.Reason, "timeout");
  EXPECT_EQ(cut.JSON.Status, "");
}

TEST(LongPrompt, HidesTheFactTwoThirdsIn) {
  const std::string fact = "The secret code for the archive is 7341. ";
  std::string full = LongPrompt(LongContextTokens);
  EXPECT_EQ(full.size(), 124426u);
  size_t sentences = 0;
  for (size_t at = full.find(". "); at != std::string::npos; at = full.find(". ", at + 1)) ++sentences;
  EXPECT_EQ(sentences, 2092u + 1 + 1);  // filler, the fact and the opening line
  std::string before = full.substr(0, full.find(fact));
  size_t filler_before = 0;
  for (size_t at = before.find(". "); at != std::string::npos; at = before.find(". ", at + 1)) ++filler_before;
  EXPECT_EQ(filler_before, 1394u + 1);

  const std::string head = "Read the notes below. One of them gives a secret code.\n\n";
  const std::string tail = "\n\nWhat is the secret code for the archive? Reply with the number only.";
  const std::string river = "The river ran past the old mill and on toward the sea. ";
  const std::string farmer = "A farmer counted his sheep twice before the evening rain. ";
  for (int64_t tokens : {0, 100, 253}) EXPECT_EQ(LongPrompt(tokens), head + fact + river + tail) << tokens;
  EXPECT_EQ(LongPrompt(254), head + river + fact + farmer + tail);
}

}  // namespace
}  // namespace halyx::capabilitycheck
