#include "internal/inferenceext/reasoning_filter.h"

#include <cstring>

#include <gtest/gtest.h>

#include "internal/http/body.h"
#include "internal/httpapi/testutil_test.h"

namespace halyx::inferenceext {
namespace {

using TrickleBody = httpapi::testing::SteppedBody;

providers::Response respond(int status, std::string contentType, std::string body, size_t step = 7) {
  providers::Response r;
  r.StatusCode = status;
  if (!contentType.empty()) r.Headers.set("Content-Type", contentType);
  r.Headers.set("Content-Length", std::to_string(body.size()));
  r.Body = std::make_shared<TrickleBody>(std::move(body), step);
  return r;
}

std::string drain(providers::Response& r) {
  auto all = http::read_all(*r.Body);
  EXPECT_TRUE(all.has_value());
  return all ? *all : std::string();
}

TEST(ReasoningFilter, AnswersOutsideItsReachPassUnchanged) {
  const std::string withReasoning = R"({"choices":[{"message":{"reasoning_content":"x","content":"y"}}]})";
  struct Case {
    const char* name;
    std::string endpoint;
    int status;
    std::string contentType;
    std::string encoding;
  } cases[] = {
      {"client error", "openai.chat_completions", 400, "application/json", ""},
      {"server error", "openai.chat_completions", 503, "application/json", ""},
      {"encoded", "openai.chat_completions", 200, "application/json", "gzip"},
      {"no content type", "openai.chat_completions", 200, "", ""},
      {"responses family", "openai.responses", 200, "application/json", ""},
      {"embeddings family", "openai.embeddings", 200, "application/json", ""},
      {"plain text", "openai.chat_completions", 200, "text/plain", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = respond(c.status, c.contentType, withReasoning);
    if (!c.encoding.empty()) r.Headers.set("Content-Encoding", c.encoding);
    auto original = r.Body;
    auto out = filterReasoningFromProviderResponse(c.endpoint, r);
    EXPECT_EQ(out.Body, original);
    EXPECT_EQ(out.StatusCode, c.status);
    EXPECT_TRUE(out.Headers.has("Content-Length"));
  }
}

TEST(ReasoningFilter, OpenAIJSONLosesReasoningAndKeepsNumbersAsWritten) {
  auto r = respond(200, "application/json; charset=utf-8",
                   R"({"z":1.0,"id":"a<b>&c","choices":[{"index":0,"message":{"role":"assistant",)"
                   R"("reasoning_content":"hmm","reasoning":"r","content":"hi"}}],"usage":{"n":12345678901234567890}})");
  auto out = filterReasoningFromProviderResponse("openai.chat_completions", r);
  EXPECT_EQ(out.StatusCode, 200);
  EXPECT_FALSE(out.Headers.has("Content-Length"));
  EXPECT_EQ(out.Headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(drain(out),
            R"({"choices":[{"index":0,"message":{"content":"hi","role":"assistant"}}],)"
            R"("id":"a\u003cb\u003e\u0026c","usage":{"n":12345678901234567890},"z":1.0})");
}

TEST(ReasoningFilter, JSONWithoutReasoningLeavesByteForByte) {
  struct Case {
    std::string endpoint;
    std::string body;
  } cases[] = {
      {"openai.chat_completions", R"({ "choices" : [{"message":{"content":"plain"}}], "n": 1.50 })"},
      {"openai.chat_completions", R"({"choices":[{"message":{"content":"about thinking"}}]})"},
      {"anthropic.messages", R"({ "content": [ {"type":"text","text":"hi"} ], "n": 1e3 })"},
      {"anthropic.messages", R"(not json at all)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto out = filterReasoningFromProviderResponse(c.endpoint, respond(200, "application/json", c.body));
    EXPECT_TRUE(out.Headers.has("Content-Length"));
    EXPECT_EQ(drain(out), c.body);
  }
}

TEST(ReasoningFilter, AnthropicJSONKeepsOnlyNonThinkingBlocks) {
  auto out = filterReasoningFromProviderResponse(
      "anthropic.messages",
      respond(200, "application/json",
              R"({"content":[{"type":"thinking","thinking":"…"},{"type":"redacted_thinking","data":"x"},)"
              R"("str",{"type":"text","text":"hi"}],"usage":{"output_tokens":7},"usage":{"output_tokens":8}})"));
  EXPECT_FALSE(out.Headers.has("Content-Length"));
  // A repeated member decodes as its last occurrence.
  EXPECT_EQ(drain(out), R"({"content":["str",{"text":"hi","type":"text"}],"usage":{"output_tokens":8}})");
}

TEST(ReasoningFilter, OpenAIStreamEmptiesReasoningDeltasAndKeepsDone) {
  std::string stream =
      "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"mm\"}}]}\n\n"
      "data:{\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n"
      ": keep-alive\n\n"
      "data: [DONE]\n\n";
  auto out = filterReasoningFromProviderResponse("openai.chat_completions",
                                                 respond(200, "text/event-stream", stream, 5));
  EXPECT_TRUE(out.Headers.has("Content-Length"));  // streams keep their headers
  EXPECT_EQ(drain(out),
            "data: {\"choices\":[{\"delta\":{}}]}\n\n"
            "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n"
            ": keep-alive\n\n"
            "data: [DONE]\n\n");
}

std::string anthropicEvent(std::string_view name, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, data);
}

TEST(ReasoningFilter, AnthropicStreamDropsThinkingAndRenumbersBlocks) {
  struct Case {
    const char* name;
    std::vector<std::string> blocks;  // block types in provider order
    std::vector<int> expected;        // new indexes of the kept blocks
  } cases[] = {
      {"thinking first", {"thinking", "text", "tool_use"}, {0, 1}},
      {"thinking between", {"text", "thinking", "text"}, {0, 1}},
      {"redacted only", {"redacted_thinking"}, {}},
      {"no thinking", {"text", "text"}, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string in = anthropicEvent("message_start", R"({"type":"message_start","message":{"id":"m"}})");
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      in += anthropicEvent("content_block_start",
                           fmt::format(R"({{"type":"content_block_start","index":{},"content_block":{{"type":"{}"}}}})",
                                       i, c.blocks[i]));
      in += anthropicEvent("content_block_delta",
                           fmt::format(R"({{"type":"content_block_delta","index":{},"delta":{{"text":"b{}"}}}})", i, i));
      in += anthropicEvent("content_block_stop", fmt::format(R"({{"type":"content_block_stop","index":{}}})", i));
    }
    in += anthropicEvent("message_delta", R"({"type":"message_delta","usage":{"output_tokens":1.0}})");
    in += anthropicEvent("message_stop", R"({"type":"message_stop"})");

    std::string want = anthropicEvent("message_start", R"({"type":"message_start","message":{"id":"m"}})");
    size_t kept = 0;
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      if (c.blocks[i].find("thinking") != std::string::npos) continue;
      int idx = c.expected[kept++];
      bool renumbered = idx != static_cast<int>(i);
      // A renumbered event is re-encoded with sorted members.
      want += anthropicEvent(
          "content_block_start",
          renumbered ? fmt::format(R"({{"content_block":{{"type":"{}"}},"index":{},"type":"content_block_start"}})",
                                   c.blocks[i], idx)
                     : fmt::format(R"({{"type":"content_block_start","index":{},"content_block":{{"type":"{}"}}}})", i,
                                   c.blocks[i]));
      want += anthropicEvent(
          "content_block_delta",
          renumbered ? fmt::format(R"({{"delta":{{"text":"b{}"}},"index":{},"type":"content_block_delta"}})", i, idx)
                     : fmt::format(R"({{"type":"content_block_delta","index":{},"delta":{{"text":"b{}"}}}})", i, i));
      want += anthropicEvent("content_block_stop",
                             renumbered ? fmt::format(R"({{"index":{},"type":"content_block_stop"}})", idx)
                                        : fmt::format(R"({{"type":"content_block_stop","index":{}}})", i));
    }
    EXPECT_EQ(kept, c.expected.size());
    want += anthropicEvent("message_delta", R"({"type":"message_delta","usage":{"output_tokens":1.0}})");
    want += anthropicEvent("message_stop", R"({"type":"message_stop"})");

    auto out = filterReasoningFromProviderResponse("anthropic.messages", respond(200, "text/event-stream", in, 3));
    EXPECT_EQ(drain(out), want);
  }
}

TEST(ReasoningFilter, EventLinesKeepTheirFormExceptDataLines) {
  std::string in =
      "id: 1\r\nevent: content_block_delta\r\ndata:{\"type\":\"ping\"}\r\n\r\n"
      "\r\n"
      "retry: 10\r\ndata:\r\n\r\n";
  auto out = filterReasoningFromProviderResponse("anthropic.messages", respond(200, "text/event-stream", in, 4));
  EXPECT_EQ(drain(out),
            "id: 1\r\nevent: content_block_delta\r\ndata: {\"type\":\"ping\"}\n\r\n"
            "\r\n"
            "retry: 10\r\ndata:\n\r\n");
}

TEST(ReasoningFilter, CutOffEventAndSourceErrors) {
  const errs::Error broken = errs::New("connection reset");
  // An event without its blank line passes unfiltered; the error after
  // collected bytes ends the stream quietly.
  {
    sseFilterBody body(std::make_shared<TrickleBody>("data:{\"a\":1}\n\ndata:{\"thinking\":1}", 4, broken),
                       filterOpenAIChatReasoningEvent);
    auto all = http::read_all(body);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(*all, "data: {\"a\":1}\n\ndata:{\"thinking\":1}");
  }
  // Nothing collected: the reader sees the failure.
  {
    sseFilterBody body(std::make_shared<TrickleBody>("", 4, broken), filterOpenAIChatReasoningEvent);
    auto r = body.read(nullptr, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errs::is(r.error(), broken));
    char b[8];
    EXPECT_EQ(body.read(b, sizeof b).value(), 0u);
  }
}

TEST(ReasoningFilter, OversizedEventPassesAsReceived) {
  std::string big(300, 'x');
  std::string in = "data: {\"choices\":[{\"delta\":{\"reasoning\":\"" + big +
                   "\"}}]}\r\n\r\n"
                   "data:{\"choices\":[{\"delta\":{\"reasoning\":\"r\"}}]}\n\n";
  sseFilterBody body(std::make_shared<TrickleBody>(in, 9), filterOpenAIChatReasoningEvent, 100);
  auto all = http::read_all(body);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, "data: {\"choices\":[{\"delta\":{\"reasoning\":\"" + big +
                      "\"}}]}\r\n\r\n"
                      "data: {\"choices\":[{\"delta\":{}}]}\n\n");
}

TEST(ReasoningFilter, JSONBodyBeyondTheBoundPassesAsReceived) {
  std::string body = R"({"choices":[{"message":{"reasoning":"r"}}],"pad":")" +
                     std::string(reasoningFilterMaxJSONBytes, 'p') + "\"}";
  auto in = respond(200, "application/json", body, 1 << 20);
  auto out = filterReasoningFromProviderResponse("openai.chat_completions", in);
  EXPECT_TRUE(out.Headers.has("Content-Length"));
  auto all = http::read_all(*out.Body);
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(*all == body);
}

TEST(ReasoningFilter, ReadFailureReplaysWhatArrivedThenTheError) {
  const errs::Error broken = errs::New("connection reset");
  providers::Response r;
  r.StatusCode = 200;
  r.Headers.set("Content-Type", "application/json");
  auto src = std::make_shared<TrickleBody>(R"({"choices":[{"message":{"reasoning":)", 6, broken);
  r.Body = src;
  auto out = filterReasoningFromProviderResponse("openai.chat_completions", r);
  EXPECT_TRUE(src->closed);
  std::string got;
  char b[64];
  errs::Error err;
  for (;;) {
    auto n = out.Body->read(b, sizeof b);
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    got.append(b, *n);
  }
  EXPECT_EQ(got, R"({"choices":[{"message":{"reasoning":)");
  EXPECT_TRUE(errs::is(err, broken));
}

TEST(ReasoningFilter, NumberHelpers) {
  EXPECT_EQ(jsonNumberInt(rawjson::parse("42").value()), 42);
  EXPECT_EQ(jsonNumberInt(rawjson::parse("-9223372036854775808").value()), INT64_MIN);
  EXPECT_FALSE(jsonNumberInt(rawjson::parse("1.0").value()));
  EXPECT_FALSE(jsonNumberInt(rawjson::parse("1e2").value()));
  EXPECT_FALSE(jsonNumberInt(rawjson::parse("12345678901234567890").value()));
  EXPECT_FALSE(jsonNumberInt(rawjson::parse("\"1\"").value()));
  EXPECT_TRUE(decodeJSONObjectPreservingNumbers(R"( {"a":1} trailing)").has_value());
  EXPECT_FALSE(decodeJSONObjectPreservingNumbers("null").has_value());
  EXPECT_FALSE(decodeJSONObjectPreservingNumbers("[1]").has_value());
  EXPECT_EQ(encodeFilteredJSON(rawjson::parse("{\"s\":\"\xe2\x80\xa8\"}").value()), R"({"s":"\u2028"})");
}

}  // namespace
}  // namespace halyx::inferenceext
