#include "internal/presetsearch/presetsearch.h"

#include <deque>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/presetsearch/loop_internal.h"
#include "internal/rawjson/rawjson.h"

namespace halyx::presetsearch {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Upstream answers in order; every body sent is kept.
struct ScriptedTarget {
  struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
  };
  std::mutex mu;
  std::deque<Answer> answers;
  std::vector<std::string> sent;

  Invoke invoke() {
    return [this](const ctx::Context&, providers::Bytes body) -> errs::Result<providers::Response> {
      std::lock_guard lock(mu);
      sent.emplace_back(body.view());
      if (answers.empty()) return errs::fail(std::string("no answer left"));
      Answer a = std::move(answers.front());
      answers.pop_front();
      providers::Response r;
      r.StatusCode = a.status;
      r.Headers.set("Content-Type", a.contentType);
      r.Headers.set("Content-Length", std::to_string(a.body.size()));
      r.Body = http::string_body(std::move(a.body));
      return r;
    };
  }
};

struct FakeTools : Tools {
  std::vector<std::string> searched;
  std::vector<std::string> fetched;
  std::vector<Source> results = {{"Result [one]", "https://a.example/1"}, {"", "https://a.example/2"}};

  std::pair<std::string, std::optional<Source>> Fetch(const ctx::Context&, std::string_view url) override {
    fetched.emplace_back(url);
    return {"page text of " + std::string(url), Source{" Page ", std::string(url)}};
  }
  std::pair<std::string, std::vector<Source>> Search(const ctx::Context&, std::string_view query,
                                                     std::string_view freshness) override {
    searched.push_back(std::string(query) + "|" + std::string(freshness));
    return {"results for " + std::string(query), results};
  }
};

rawjson::Value parse(std::string_view text) {
  auto v = rawjson::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : rawjson::Value();
}

std::string readAll(providers::Response& r) {
  auto body = http::read_all(*r.Body);
  EXPECT_TRUE(body.has_value());
  return body ? *body : std::string();
}

std::string webCall(std::string_view id, std::string_view name, std::string_view args) {
  return R"({"id":")" + std::string(id) + R"(","type":"function","function":{"name":")" + std::string(name) +
         R"(","arguments":)" + std::string(rawjson::write(rawjson::Value::string(std::string(args)))) + "}}";
}

std::string chatAnswer(std::string_view content, std::string_view toolCalls, std::string_view finish,
                       std::string_view usage) {
  std::string calls = toolCalls.empty() ? "" : R"(,"tool_calls":[)" + std::string(toolCalls) + "]";
  return R"({"id":"chatcmpl-1","object":"chat.completion","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":)" +
         std::string(content) + calls + R"(},"finish_reason":")" + std::string(finish) + R"("}],"usage":)" +
         std::string(usage) + "}";
}

struct LoopFixture : ::testing::Test {
  ScriptedTarget target;
  std::shared_ptr<FakeTools> tools = std::make_shared<FakeTools>();
  taskgroup::Group tasks;

  Options options(bool stream) {
    Options o;
    o.Endpoint = "openai.chat_completions";
    o.Stream = stream;
    o.ShowSources = true;
    o.tools = tools;
    o.invoke = target.invoke();
    o.Tasks = &tasks;
    return o;
  }
};

TEST_F(LoopFixture, JsonChatRunsTheSearchAndAnswersOnce) {
  target.answers.push_back({200, chatAnswer("null", webCall("c1", "web_search", R"({"query":"halyx news"})"),
                                            "tool_calls", R"({"prompt_tokens":10,"completion_tokens":2,"details":{"cached":1}})")});
  target.answers.push_back(
      {200, chatAnswer(R"("It shipped.")", "", "stop", R"({"prompt_tokens":30,"completion_tokens":5,"details":{"cached":2}})")});
  auto r = RunToolLoop(ctx::background(), options(false),
                       R"({"model":"@preset/p","messages":[{"role":"user","content":"news?"}],"temperature":0.70})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(r->Headers.get("Content-Type"), "application/json");
  EXPECT_EQ(r->Headers.get("Content-Length"), "");
  auto answer = parse(readAll(*r));
  const auto& choice = answer.find("choices")->items().front();
  EXPECT_EQ(choice.find("finish_reason")->text(), "stop");
  EXPECT_EQ(choice.find("message")->find("tool_calls"), nullptr);
  EXPECT_EQ(choice.find("message")->find("content")->text(),
            "It shipped.\n\nSources:\n- [Result (one)](https://a.example/1)\n- [https://a.example/2](https://a.example/2)");
  EXPECT_EQ(rawjson::write(*answer.find("usage"), {.sort_keys = true}),
            R"({"completion_tokens":7,"details":{"cached":3},"prompt_tokens":40})");
  EXPECT_EQ(rawjson::write(*answer.find("halyx"), {.sort_keys = true}),
            R"({"webSearch":{"owner":"halyx","sources":[{"title":"Result [one]","url":"https://a.example/1"},)"
            R"({"title":"","url":"https://a.example/2"}]}})");
  ASSERT_EQ(target.sent.size(), 2u);
  EXPECT_EQ(tools->searched, std::vector<std::string>{"halyx news|"});

  auto first = parse(target.sent[0]);
  EXPECT_EQ(first.find("temperature")->text(), "0.70");  // number text kept
  EXPECT_EQ(first.find("tool_choice"), nullptr);
  const auto& msgs = first.find("messages")->items();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].find("role")->text(), "system");
  EXPECT_THAT(msgs[0].find("content")->text(), HasSubstr("You can search the web with the web_search tool"));
  const auto& tools0 = first.find("tools")->items();
  ASSERT_EQ(tools0.size(), 2u);
  EXPECT_EQ(tools0[0].find("function")->find("name")->text(), "web_search");
  EXPECT_EQ(tools0[1].find("function")->find("name")->text(), "web_fetch");

  auto second = parse(target.sent[1]);
  const auto& m2 = second.find("messages")->items();
  ASSERT_EQ(m2.size(), 4u);
  EXPECT_EQ(m2[2].find("role")->text(), "assistant");
  EXPECT_TRUE(m2[2].find("content")->is_null());
  EXPECT_EQ(m2[2].find("tool_calls")->items().size(), 1u);
  EXPECT_EQ(m2[3].find("role")->text(), "tool");
  EXPECT_EQ(m2[3].find("tool_call_id")->text(), "c1");
  EXPECT_EQ(m2[3].find("content")->text(), "results for halyx news");
}

TEST_F(LoopFixture, BudgetLimitsCallsAndTheLastRequestForbidsTools) {
  std::string five;
  for (int i = 0; i < 5; ++i) {
    if (i) five += ",";
    five += webCall("c" + std::to_string(i), "web_search", R"({"query":"q)" + std::to_string(i) + R"("})");
  }
  target.answers.push_back({200, chatAnswer("null", five, "tool_calls", "{}")});
  target.answers.push_back({200, chatAnswer(R"("done")", "", "stop", "{}")});
  auto o = options(false);
  o.MaxCalls = 0;  // the default of 3
  auto r = RunToolLoop(ctx::background(), o, R"({"messages":[{"role":"system","content":"be brief"}]})");
  ASSERT_TRUE(r.has_value());
  (void)readAll(*r);
  EXPECT_EQ(tools->searched.size(), 3u);
  ASSERT_EQ(target.sent.size(), 2u);
  auto second = parse(target.sent[1]);
  EXPECT_EQ(second.find("tool_choice")->text(), "none");
  const auto& msgs = second.find("messages")->items();
  ASSERT_EQ(msgs.size(), 7u);  // system, assistant, five tool results
  EXPECT_EQ(msgs[0].find("content")->text().rfind("be brief\n\nYou can search the web", 0), 0u);
  EXPECT_EQ(msgs[6].find("content")->text(), "Search limit reached for this answer. Answer with what you have.");
  EXPECT_EQ(msgs[5].find("content")->text(), "Search limit reached for this answer. Answer with what you have.");
  EXPECT_EQ(msgs[4].find("content")->text(), "results for q2");
}

TEST_F(LoopFixture, ClientToolsStayAndAForeignCallEndsTheLoop) {
  target.answers.push_back(
      {200, chatAnswer("null",
                       webCall("w", "web_search", R"({"query":"x"})") + "," + webCall("k", "lookup", "{}"),
                       "tool_calls", "{}")});
  auto r = RunToolLoop(ctx::background(), options(false),
                       R"({"messages":[],"tools":[{"type":"function","function":{"name":"lookup"}}]})");
  ASSERT_TRUE(r.has_value());
  auto answer = parse(readAll(*r));
  EXPECT_TRUE(tools->searched.empty());
  const auto& choice = answer.find("choices")->items().front();
  EXPECT_EQ(choice.find("finish_reason")->text(), "tool_calls");
  const auto& calls = choice.find("message")->find("tool_calls")->items();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].find("function")->find("name")->text(), "lookup");
  EXPECT_EQ(answer.find("halyx"), nullptr);
  auto first = parse(target.sent[0]);
  EXPECT_EQ(first.find("tools")->items().size(), 3u);
  EXPECT_EQ(first.find("tools")->items()[0].find("function")->find("name")->text(), "lookup");
}

TEST_F(LoopFixture, RefusalsAndFailedAnswersPassThrough) {
  auto o = options(false);
  auto taken = RunToolLoop(ctx::background(), o,
                           R"({"messages":[],"tools":[{"type":"function","function":{"name":"web_fetch"}}]})");
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(errs::is(taken.error(), ErrToolNameTaken));
  o.Endpoint = "openai.embeddings";
  auto unsupported = RunToolLoop(ctx::background(), o, "{}");
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_TRUE(errs::is(unsupported.error(), ErrUnsupported));
  o.Endpoint = "openai.chat_completions";
  auto notObject = RunToolLoop(ctx::background(), o, "[1]");
  ASSERT_FALSE(notObject.has_value());
  EXPECT_EQ(notObject.error().message(), "the request body is not a JSON object");
  EXPECT_TRUE(target.sent.empty());

  // A later failed answer comes back unchanged; the earlier rounds are dropped.
  target.answers.push_back({200, chatAnswer("null", webCall("c", "web_fetch", R"({"url":"https://x.example"})"),
                                            "tool_calls", "{}")});
  target.answers.push_back({429, R"({"error":"slow down"})"});
  auto r = RunToolLoop(ctx::background(), o, R"({"messages":[]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->StatusCode, 429);
  EXPECT_EQ(readAll(*r), R"({"error":"slow down"})");
  EXPECT_EQ(tools->fetched, std::vector<std::string>{"https://x.example"});
}

TEST_F(LoopFixture, FixedTextsForCallsThatRunNothing) {
  std::string calls = webCall("a", "web_search", "not json") + "," + webCall("b", "web_search", R"({"query":"  "})") +
                      "," + webCall("c", "web_fetch", R"({"url":""})");
  target.answers.push_back({200, chatAnswer("null", calls, "tool_calls", "{}")});
  target.answers.push_back({200, chatAnswer(R"("ok")", "", "stop", "{}")});
  auto r = RunToolLoop(ctx::background(), options(false), R"({"messages":[]})");
  ASSERT_TRUE(r.has_value());
  auto answer = parse(readAll(*r));
  EXPECT_EQ(answer.find("choices")->items()[0].find("message")->find("content")->text(), "ok");  // no sources
  auto sentSecond = parse(target.sent[1]);
  const auto& msgs = sentSecond.find("messages")->items();
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[2].find("content")->text(), "The tool arguments were not valid JSON.");
  EXPECT_EQ(msgs[3].find("content")->text(), "web_search needs a query.");
  EXPECT_EQ(msgs[4].find("content")->text(), "web_fetch needs a url.");
  // Every one of them counted: the budget of 3 is spent.
  EXPECT_EQ(parse(target.sent[1]).find("tool_choice")->text(), "none");
}

std::string sse(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& e : events) out += "data: " + e + "\r\n\r\n";
  return out;
}

std::vector<std::string> dataLines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\n\n", pos);
    if (end == std::string::npos) break;
    out.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

TEST_F(LoopFixture, StreamedChatKeepsOneIdOneRoleAndSumsUsage) {
  target.answers.push_back(
      {200,
       sse({R"({"id":"chatcmpl-A","created":1,"model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})",
            R"({"id":"chatcmpl-A","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"Let me look. "}}]})",
            R"({"id":"chatcmpl-A","created":1,"model":"m","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"web_search","arguments":""}}]}}]})",
            R"({"id":"chatcmpl-A","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"query\":"}}]}}]})",
            R"({"id":"chatcmpl-A","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"x\"}"}}]}}]})",
            R"({"id":"chatcmpl-A","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
            R"({"id":"chatcmpl-A","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":1}})", "[DONE]"}),
       "text/event-stream"});
  target.answers.push_back(
      {200,
       sse({R"({"id":"chatcmpl-B","created":2,"model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"Found it."}}]})",
            R"({"id":"chatcmpl-B","created":2,"model":"m","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":2}})"}),
       "text/event-stream"});
  auto r = RunToolLoop(ctx::background(), options(true), R"({"stream":true,"messages":[]})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(r->Headers.get("Content-Type"), "text/event-stream");
  std::string text = readAll(*r);
  tasks.close();
  EXPECT_EQ(tools->searched, std::vector<std::string>{"x|"});
  auto events = dataLines(text);
  ASSERT_EQ(events.size(), 8u) << text;
  EXPECT_EQ(events[0], R"(data: {"choices":[{"delta":{"content":"","role":"assistant"},"finish_reason":null,"index":0}],"created":1,"id":"chatcmpl-A","model":"m"})");
  EXPECT_EQ(events[1], R"(data: {"choices":[{"delta":{"content":"Let me look. "},"index":0}],"created":1,"id":"chatcmpl-A","model":"m"})");
  EXPECT_EQ(events[2], ": quav-halyx: searching the web");
  EXPECT_EQ(events[3], R"(data: {"choices":[{"delta":{"content":"Found it."},"index":0}],"created":1,"id":"chatcmpl-A","model":"m"})");
  EXPECT_THAT(events[4], HasSubstr(R"("delta":{"content":"\n\nSources:\n- [Result (one)](https://a.example/1))"));
  EXPECT_THAT(events[5], HasSubstr(R"("finish_reason":"stop")"));
  EXPECT_THAT(events[5], HasSubstr(R"("halyx":{"webSearch":{"owner":"halyx")"));
  EXPECT_EQ(events[6], R"(data: {"choices":[],"created":1,"id":"chatcmpl-A","model":"m","object":"chat.completion.chunk","usage":{"completion_tokens":3,"prompt_tokens":12}})");
  EXPECT_EQ(events[7], "data: [DONE]");
  EXPECT_THAT(text, Not(HasSubstr("web_search")));
  // The rebuilt web call went back upstream with its joined arguments.
  auto sentSecond = parse(target.sent[1]);
  const auto& msgs = sentSecond.find("messages")->items();
  EXPECT_EQ(msgs[1].find("content")->text(), "Let me look. ");
  EXPECT_EQ(msgs[1].find("tool_calls")->items()[0].find("function")->find("arguments")->text(), R"({"query":"x"})");
}

TEST_F(LoopFixture, StreamedFailureAfterTheSearchIsOneErrorEvent) {
  target.answers.push_back(
      {200,
       sse({R"({"id":"c","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"web_search","arguments":"{\"query\":\"x\"}"}}]},"finish_reason":"tool_calls"}]})"}),
       "text/event-stream"});
  target.answers.push_back({429, "  rate limited\n"});
  auto r = RunToolLoop(ctx::background(), options(true), R"({"stream":true,"messages":[]})");
  ASSERT_TRUE(r.has_value());
  std::string text = readAll(*r);
  tasks.close();
  EXPECT_EQ(text,
            ": quav-halyx: searching the web\n\n"
            R"(data: {"error":{"message":"The model answered HTTP 429 after the web search: rate limited","type":"server_error"}})"
            "\n\ndata: [DONE]\n\n");
}

TEST_F(LoopFixture, StreamedUpstreamErrorIsForwardedThenFailed) {
  target.answers.push_back({200, sse({R"({"error":{"message":"boom"}})"}), "text/event-stream"});
  auto r = RunToolLoop(ctx::background(), options(true), R"({"stream":true,"messages":[]})");
  ASSERT_TRUE(r.has_value());
  std::string text = readAll(*r);
  tasks.close();
  EXPECT_EQ(text, "data: {\"error\":{\"message\":\"boom\"}}\n\n"
                  R"(data: {"error":{"message":"The answer stopped early: the model sent an error","type":"server_error"}})"
                  "\n\ndata: [DONE]\n\n");
}

TEST(PresetSearchSources, DeduplicatedFetchFirstAtMostEightHiddenStillListed) {
  ScriptedTarget target;
  auto tools = std::make_shared<FakeTools>();
  tools->results.clear();
  for (int i = 0; i < 10; ++i) tools->results.push_back({"T" + std::to_string(i), "https://s.example/" + std::to_string(i)});
  tools->results.push_back({"dup", "https://s.example/0"});
  tools->results.push_back({"no url", ""});
  target.answers.push_back({200, chatAnswer("null", webCall("a", "web_search", R"({"query":"q","freshness":"week"})") +
                                                       "," + webCall("b", "web_fetch", R"({"url":"https://s.example/3"})"),
                                            "tool_calls", "{}")});
  target.answers.push_back({200, R"({"choices":[{"message":{"content":"A"},"finish_reason":"stop"}],"halyx":{"keep":1}})"});
  taskgroup::Group tasks;
  Options o;
  o.Endpoint = "openai.chat_completions";
  o.ShowSources = false;
  o.tools = tools;
  o.invoke = target.invoke();
  o.Tasks = &tasks;
  auto r = RunToolLoop(ctx::background(), o, R"({"messages":[]})");
  ASSERT_TRUE(r.has_value());
  auto answer = parse(readAll(*r));
  EXPECT_EQ(answer.find("choices")->items()[0].find("message")->find("content")->text(), "A");
  EXPECT_EQ(tools->searched, std::vector<std::string>{"q|week"});
  const auto& halyx = *answer.find("halyx");
  EXPECT_EQ(halyx.find("keep")->text(), "1");
  const auto& listed = halyx.find("webSearch")->find("sources")->items();
  ASSERT_EQ(listed.size(), 8u);
  EXPECT_EQ(listed[0].find("url")->text(), "https://s.example/3");  // the fetched page first
  EXPECT_EQ(listed[0].find("title")->text(), "Page");
  EXPECT_EQ(listed[1].find("url")->text(), "https://s.example/0");
  EXPECT_EQ(listed[3].find("url")->text(), "https://s.example/2");
  EXPECT_EQ(listed[4].find("url")->text(), "https://s.example/4");
}

TEST(PresetSearchEvents, ReaderJoinsDataLinesAndSkipsComments) {
  auto body = http::string_body(": hello\r\nevent: x\r\ndata: a\r\ndata:b\r\n\r\n\r\ndata: tail");
  detail::SSEReader reader(*body);
  auto one = reader.next();
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->name, "x");
  EXPECT_EQ((*one)->data, "a\nb");
  auto two = reader.next();
  ASSERT_TRUE(two && *two);
  EXPECT_EQ((*two)->data, "tail");
  auto end = reader.next();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

}  // namespace
}  // namespace halyx::presetsearch

namespace halyx::presetsearch {
namespace {

std::string named(const std::vector<std::pair<std::string, std::string>>& events) {
  std::string out;
  for (const auto& [name, data] : events) out += "event: " + name + "\ndata: " + data + "\n\n";
  return out;
}

// The "index" / "output_index" and "sequence_number" of every client event.
std::vector<std::pair<std::string, rawjson::Value>> clientEvents(const std::string& text) {
  std::vector<std::pair<std::string, rawjson::Value>> out;
  auto body = http::string_body(text);
  detail::SSEReader reader(*body);
  while (true) {
    auto ev = reader.next();
    if (!ev || !*ev) break;
    auto v = rawjson::parse((*ev)->data);
    out.emplace_back((*ev)->name, v ? *v : rawjson::Value());
  }
  return out;
}

TEST_F(LoopFixture, MessagesStreamRenumbersBlocksWithoutGaps) {
  target.answers.push_back(
      {200,
       named({{"message_start", R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":5}}})"},
              {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"},
              {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})"},
              {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig"}})"},
              {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
              {"content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})"},
              {"content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Looking."}})"},
              {"content_block_stop", R"({"type":"content_block_stop","index":1})"},
              {"content_block_start", R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"tu1","name":"web_search","input":{}}})"},
              {"content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"query\":"}})"},
              {"content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"\"x\"}"}})"},
              {"content_block_stop", R"({"type":"content_block_stop","index":2})"},
              {"message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":3}})"},
              {"message_stop", R"({"type":"message_stop"})"}}),
       "text/event-stream"});
  target.answers.push_back(
      {200,
       named({{"message_start", R"({"type":"message_start","message":{"id":"msg_2","usage":{"input_tokens":7}}})"},
              {"ping", R"({"type":"ping"})"},
              {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
              {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Found."}})"},
              {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
              {"message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})"},
              {"message_stop", R"({"type":"message_stop"})"}}),
       "text/event-stream"});
  auto o = options(true);
  o.Endpoint = "anthropic.messages";
  o.MaxCalls = 1;
  auto r = RunToolLoop(ctx::background(), o, R"({"stream":true,"system":"Be kind.","messages":[]})");
  ASSERT_TRUE(r.has_value());
  std::string text = readAll(*r);
  tasks.close();
  auto events = clientEvents(text);
  std::vector<std::string> names;
  std::vector<int64_t> indexes;
  for (const auto& [name, v] : events) {
    names.push_back(name);
    if (const auto* i = v.find("index")) indexes.push_back(*i->to_int64());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                             "content_block_delta", "content_block_stop", "content_block_start",
                                             "content_block_delta", "content_block_stop", "ping",
                                             "content_block_start", "content_block_delta", "content_block_stop",
                                             "content_block_start", "content_block_delta", "content_block_stop",
                                             "message_delta", "message_stop"}));
  EXPECT_EQ(indexes, (std::vector<int64_t>{0, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3}));
  const auto& final = events[15].second;
  EXPECT_EQ(final.find("delta")->find("stop_reason")->text(), "end_turn");
  EXPECT_TRUE(final.find("delta")->find("stop_sequence")->is_null());
  EXPECT_EQ(rawjson::write(*final.find("usage"), {.sort_keys = true}), R"({"input_tokens":12,"output_tokens":5})");
  EXPECT_NE(final.find("halyx"), nullptr);
  EXPECT_THAT(text, HasSubstr(": quav-halyx: searching the web\n\n"));
  EXPECT_EQ(tools->searched, std::vector<std::string>{"x|"});

  auto first = parse(target.sent[0]);
  EXPECT_EQ(first.find("system")->text().rfind("Be kind.\n\nYou can search the web", 0), 0u);
  EXPECT_EQ(first.find("tools")->items()[0].find("input_schema")->find("required")->items()[0].text(), "query");
  auto second = parse(target.sent[1]);
  const auto& msgs = second.find("messages")->items();
  ASSERT_EQ(msgs.size(), 2u);
  const auto& blocks = msgs[0].find("content")->items();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].find("signature")->text(), "sig");
  EXPECT_EQ(rawjson::write(*blocks[2].find("input")), R"({"query":"x"})");
  EXPECT_EQ(msgs[1].find("content")->items()[0].find("tool_use_id")->text(), "tu1");
  EXPECT_EQ(rawjson::write(*second.find("tool_choice")), R"({"type":"none"})");
}

TEST_F(LoopFixture, MessagesJsonKeepsEarlierTextAndMendsTheStopReason) {
  target.answers.push_back({200, R"({"id":"m1","content":[{"type":"text","text":"First."},{"type":"tool_use","id":"t","name":"web_fetch","input":{"url":"https://p.example"}}],"stop_reason":"tool_use","usage":{"input_tokens":1}})"});
  target.answers.push_back({200, R"({"id":"m2","content":[{"type":"text","text":"Second."}],"stop_reason":"tool_use","usage":{"input_tokens":2}})"});
  auto o = options(false);
  o.Endpoint = "anthropic.messages";
  o.MaxCalls = 1;
  auto r = RunToolLoop(ctx::background(), o, R"({"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(r.has_value());
  auto answer = parse(readAll(*r));
  EXPECT_EQ(answer.find("id")->text(), "m2");
  EXPECT_EQ(answer.find("stop_reason")->text(), "end_turn");
  const auto& content = answer.find("content")->items();
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[0].find("text")->text(), "First.");
  EXPECT_EQ(content[1].find("text")->text(), "Second.");
  EXPECT_EQ(content[2].find("text")->text(), "\n\nSources:\n- [Page](https://p.example)");
  EXPECT_EQ(tools->fetched, std::vector<std::string>{"https://p.example"});
}

TEST_F(LoopFixture, ResponsesStreamRenumbersIndexesAndSequenceWithoutGaps) {
  auto ev = [](std::string payload) { return std::pair<std::string, std::string>{"x", std::move(payload)}; };
  target.answers.push_back(
      {200,
       named({ev(R"({"type":"response.created","sequence_number":0,"response":{"id":"r1","instructions":"Mine.\n\nYou can search the web with the web_search tool...","tools":[{"type":"function","name":"web_search"},{"type":"web_search"}]}})"),
              ev(R"({"type":"response.in_progress","sequence_number":1,"response":{"id":"r1"}})"),
              ev(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"reasoning","id":"rs1"}})"),
              ev(R"({"type":"response.output_item.done","output_index":0,"item":{"type":"reasoning","id":"rs1"}})"),
              ev(R"({"type":"response.output_item.added","output_index":1,"item":{"type":"message","id":"m1"}})"),
              ev(R"({"type":"response.output_text.delta","output_index":1,"delta":"A"})"),
              ev(R"({"type":"response.output_item.done","output_index":1,"item":{"type":"message","id":"m1","content":[{"type":"output_text","text":"A"}]}})"),
              ev(R"({"type":"response.output_item.added","output_index":2,"item":{"type":"function_call","name":"web_search","call_id":"fc1"}})"),
              ev(R"({"type":"response.function_call_arguments.delta","output_index":2,"delta":"{}"})"),
              ev(R"({"type":"response.output_item.done","output_index":2,"item":{"type":"function_call","name":"web_search","call_id":"fc1","arguments":"{\"query\":\"x\"}"}})"),
              ev(R"({"type":"response.completed","response":{"id":"r1","output":[{"type":"reasoning","id":"rs1"},{"type":"message","id":"m1","content":[{"type":"output_text","text":"A"}]},{"type":"function_call","name":"web_search","call_id":"fc1","arguments":"{\"query\":\"x\"}"}],"usage":{"input_tokens":1}}})")}),
       "text/event-stream"});
  target.answers.push_back(
      {200,
       named({ev(R"({"type":"response.created","response":{"id":"r2"}})"),
              ev(R"({"type":"response.in_progress","response":{"id":"r2"}})"),
              ev(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"m2"}})"),
              ev(R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"m2","content":[{"type":"output_text","text":"B"}]}})"),
              ev(R"({"type":"response.completed","response":{"id":"r2","output":[{"type":"message","id":"m2","content":[{"type":"output_text","text":"B"}]}],"usage":{"input_tokens":2}}})")}),
       "text/event-stream"});
  auto o = options(true);
  o.Endpoint = "openai.responses";
  auto r = RunToolLoop(ctx::background(), o, R"({"stream":true,"store":false,"input":"hi","instructions":"Mine."})");
  ASSERT_TRUE(r.has_value());
  std::string text = readAll(*r);
  tasks.close();
  auto events = clientEvents(text);
  std::vector<int64_t> sequence, outputs;
  std::vector<std::string> kinds;
  for (const auto& [name, v] : events) {
    kinds.push_back(name);
    sequence.push_back(*v.find("sequence_number")->to_int64());
    if (const auto* i = v.find("output_index")) outputs.push_back(*i->to_int64());
  }
  ASSERT_EQ(events.size(), 16u) << text;
  for (size_t i = 0; i < sequence.size(); ++i) EXPECT_EQ(sequence[i], static_cast<int64_t>(i));
  EXPECT_EQ(outputs, (std::vector<int64_t>{0, 0, 1, 1, 1, 2, 2, 3, 3, 3, 3, 3, 3}));
  EXPECT_EQ(kinds.front(), "response.created");
  EXPECT_EQ(kinds.back(), "response.completed");
  const auto& created = *events[0].second.find("response");
  EXPECT_EQ(created.find("instructions")->text(), "Mine.");
  EXPECT_EQ(created.find("tools")->items().size(), 1u);  // the hosted tool stays
  const auto& done = *events.back().second.find("response");
  const auto& output = done.find("output")->items();
  ASSERT_EQ(output.size(), 4u);
  EXPECT_EQ(output[3].find("id")->text(), "msg_halyx_sources");
  EXPECT_EQ(rawjson::write(*done.find("usage")), R"({"input_tokens":3})");
  EXPECT_NE(done.find("halyx"), nullptr);
  EXPECT_THAT(text, Not(HasSubstr("fc1")));

  // The next request carries the string input as a message, the round's
  // items (reasoning without encrypted content left out) and the output.
  auto second = parse(target.sent[1]);
  const auto& input = second.find("input")->items();
  ASSERT_EQ(input.size(), 4u);
  EXPECT_EQ(input[0].find("content")->text(), "hi");
  EXPECT_EQ(input[1].find("id")->text(), "m1");
  EXPECT_EQ(input[3].find("type")->text(), "function_call_output");
  EXPECT_EQ(input[3].find("call_id")->text(), "fc1");
}

TEST_F(LoopFixture, ResponsesJsonKeepsMessagesOfEarlierRounds) {
  target.answers.push_back({200, R"({"id":"r1","instructions":"You can search the web with the web_search tool","output":[{"type":"reasoning","id":"a"},{"type":"message","id":"ma","content":[{"type":"output_text","text":"A"}]},{"type":"function_call","name":"web_search","call_id":"c","arguments":"{\"query\":\"q\"}"}]})"});
  target.answers.push_back({200, R"({"id":"r2","instructions":"You can search the web with the web_search tool","output":[{"type":"reasoning","id":"b"},{"type":"message","id":"mb","content":[{"type":"output_text","text":"B"}]}]})"});
  auto o = options(false);
  o.Endpoint = "openai.responses";
  auto r = RunToolLoop(ctx::background(), o, R"({"input":[]})");
  ASSERT_TRUE(r.has_value());
  auto answer = parse(readAll(*r));
  std::vector<std::string> ids;
  for (const auto& item : answer.find("output")->items()) ids.push_back(item.find("id")->text());
  EXPECT_EQ(ids, (std::vector<std::string>{"ma", "b", "mb", "msg_halyx_sources"}));
  EXPECT_TRUE(answer.find("instructions")->is_null());
  EXPECT_EQ(parse(target.sent[0]).find("instructions")->text().rfind("You can search the web", 0), 0u);
}

}  // namespace
}  // namespace halyx::presetsearch
