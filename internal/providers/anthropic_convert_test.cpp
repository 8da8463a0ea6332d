#include "internal/providers/anthropic_convert.h"

#include <gtest/gtest.h>

namespace halyx::providers {
namespace {

std::string convert(std::string_view chat, std::string_view cache_key = "") {
  auto r = anthropicMessagesBodyFromOpenAIChat(chat, cache_key, 1700000000);
  if (!r) return "error: " + r.error().message();
  return r->body;
}

TEST(ChatToMessages, Members) {
  struct Case {
    std::string name, chat, cache_key, want;
  } cases[] = {
      {"defaults and dropped members",
       R"({"model":"x","messages":[{"role":"user","content":"hi <b>"}],"n":2,"seed":1,"user":"u","stream_options":{"include_usage":true}})",
       "", R"({"max_tokens":4096,"messages":[{"content":"hi \u003cb\u003e","role":"user"}]})"},
      {"max tokens fallbacks and number text kept",
       R"({"messages":[],"max_tokens":null,"max_completion_tokens":900,"temperature":0.50,"top_k":1e2})", "",
       R"({"max_tokens":900,"messages":[],"temperature":0.50,"top_k":1e2})"},
      {"max tokens as a string is carried", R"({"messages":[],"max_tokens":"12"})", "",
       R"({"max_tokens":"12","messages":[]})"},
      {"stream only for boolean true", R"({"messages":[],"stream":"true"})", "", R"({"max_tokens":4096,"messages":[]})"},
      {"system texts joined", R"({"messages":[{"role":"system","content":" A "},{"role":"user","content":"q"},{"role":"developer","content":[{"type":"text","text":"B"},{"type":"text","text":"C"}]}]})",
       "", R"({"max_tokens":4096,"messages":[{"content":"q","role":"user"}],"system":"A\n\nB\nC"})"},
      {"system blocks when one is marked",
       R"({"messages":[{"role":"system","content":" A "},{"role":"developer","content":[{"type":"text","text":"B"},{"type":"text","text":"C","cache_control":{"type":"ephemeral"}}]}]})",
       "",
       R"({"max_tokens":4096,"messages":[],"system":[{"text":"A","type":"text"},{"text":"B","type":"text"},{"cache_control":{"type":"ephemeral"},"text":"C","type":"text"}]})"},
      {"roles", R"({"messages":[{"role":" user ","content":null},{"role":"critic","content":"x"},{"content":7}]})", "",
       R"({"max_tokens":4096,"messages":[{"content":"","role":"user"},{"content":"x","role":"user"},{"content":7,"role":"user"}]})"},
      {"images: data URL converts, web address stays",
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAA"}}]},{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x/y.png"}}]},{"role":"user","content":[{"type":"text","text":"t"},{"type":"image_url","image_url":{"url":"https://x/y.png"}}]}]})",
       "",
       R"({"max_tokens":4096,"messages":[{"content":[{"source":{"data":"AAA","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"},{"content":[{"image_url":{"url":"https://x/y.png"},"type":"image_url"}],"role":"user"},{"content":[{"text":"t","type":"text"}],"role":"user"}]})"},
      {"tool calls and results",
       R"({"messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"not json"}},{"id":"c2","function":{"name":"g","arguments":" {\"id\":12345678901234567890,\"x\":1.50} "}},{"id":"c3","function":{"name":"h","arguments":{"a":1}}}]},{"role":"tool","tool_call_id":"c1","content":"done"}]})",
       "",
       R"({"max_tokens":4096,"messages":[{"content":[{"id":"c1","input":{},"name":"f","type":"tool_use"},{"id":"c2","input":{"id":12345678901234567890,"x":1.50},"name":"g","type":"tool_use"},{"id":"c3","input":{},"name":"h","type":"tool_use"}],"role":"assistant"},{"content":[{"content":"done","tool_use_id":"c1","type":"tool_result"}],"role":"user"}]})"},
      {"assistant text beside tool calls comes first",
       R"({"messages":[{"role":"assistant","content":"let me look","tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{}"}}]}]})",
       "",
       R"({"max_tokens":4096,"messages":[{"content":[{"text":"let me look","type":"text"},{"id":"c1","input":{},"name":"f","type":"tool_use"}],"role":"assistant"}]})"},
      {"tools and choice",
       R"({"messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d"}},{"type":"function","function":{"name":" "}},{"type":"function","function":{"name":"g","parameters":{"type":"object","properties":{}}},"cache_control":{"type":"ephemeral"}}],"tool_choice":"none"})",
       "",
       R"({"max_tokens":4096,"messages":[],"tools":[{"description":"d","input_schema":{"type":"object"},"name":"f"},{"cache_control":{"type":"ephemeral"},"input_schema":{"properties":{},"type":"object"},"name":"g"}]})"},
      {"tool choice function", R"({"messages":[],"tool_choice":{"type":"function","function":{"name":"f"}}})", "",
       R"({"max_tokens":4096,"messages":[],"tool_choice":{"name":"f","type":"tool"}})"},
      {"tool choice required", R"({"messages":[],"tool_choice":"required"})", "",
       R"({"max_tokens":4096,"messages":[],"tool_choice":{"type":"any"}})"},
      {"cache key becomes user id", R"({"messages":[]})", "key-1",
       R"({"max_tokens":4096,"messages":[],"metadata":{"user_id":"key-1"}})"},
      {"caller user id wins", R"({"messages":[],"metadata":{"user_id":"me","x":1}})", "key-1",
       R"({"max_tokens":4096,"messages":[],"metadata":{"user_id":"me","x":1}})"},
      {"over-long cache key is not used", R"({"messages":[]})", std::string(257, 'k'),
       R"({"max_tokens":4096,"messages":[]})"},
      {"effort and output config", R"({"messages":[],"effort":"high","output_config":{"format":{"type":"json"}}})", "",
       R"({"max_tokens":4096,"messages":[],"output_config":{"effort":"high","format":{"type":"json"}}})"},
      {"null effort removes it", R"({"messages":[],"effort":null,"output_config":{"effort":"low"}})", "",
       R"({"max_tokens":4096,"messages":[]})"},
      {"stop", R"({"messages":[],"stop":"END"})", "", R"({"max_tokens":4096,"messages":[],"stop_sequences":["END"]})"},
      {"text after the body is not read", R"({"messages": []} trailing garbage)", "",
       R"({"max_tokens":4096,"messages":[]})"},
      {"not an object", "[1]", "", "error: decode provider request body: expected JSON object"},
      {"messages missing", "{}", "", "error: decode OpenAI chat request body: messages must be an array"},
      {"messages holding a string", R"({"messages":["x"]})", "",
       "error: decode OpenAI chat request body: messages must contain objects"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.chat, c.cache_key), c.want) << c.name;
}

TEST(ChatToMessages, Bridge) {
  auto r = anthropicMessagesBodyFromOpenAIChat(
      R"({"messages":[],"stream":true,"stream_options":{"include_usage":true}})", "", 1700000000);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->bridge.stream);
  EXPECT_TRUE(r->bridge.includeUsage);
  EXPECT_EQ(r->bridge.created, 1700000000);
  EXPECT_EQ(r->body, R"({"max_tokens":4096,"messages":[],"stream":true})");
}

TEST(MessagesToChat, PlainAnswer) {
  anthropicOpenAIChatBridge bridge{.requestID = "req-1", .model = "claude-x", .created = 42};
  struct Case {
    std::string name, answer, want;
  } cases[] = {
      {"text and tool use",
       R"({"id":"msg_1","model":"claude-up","content":[{"type":"text","text":"Hi"},{"type":"tool_use","id":"t1","name":"f","input":{"b":1.50,"a":"<"}}],"stop_reason":"tool_use","usage":{"input_tokens":10,"output_tokens":20,"cache_read_input_tokens":100,"cache_creation_input_tokens":5}})",
       R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":"Hi","role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":\"\\u003c\",\"b\":1.50}","name":"f"},"id":"t1","index":1,"type":"function"}]}}],"created":42,"id":"msg_1","model":"claude-up","object":"chat.completion","usage":{"completion_tokens":20,"prompt_tokens":115,"prompt_tokens_details":{"cache_write_tokens":5,"cached_tokens":100},"total_tokens":135}})"},
      {"only tool use gives null content",
       R"({"content":[{"type":"tool_use","id":"t1","name":"f"}],"stop_reason":"max_tokens","usage":{"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":7}})",
       R"({"choices":[{"finish_reason":"length","index":0,"message":{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"null","name":"f"},"id":"t1","index":0,"type":"function"}]}}],"created":42,"id":"req-1","model":"claude-x","object":"chat.completion","usage":{"completion_tokens":2,"prompt_tokens":8,"prompt_tokens_details":{"cache_write_tokens":7,"cached_tokens":0},"total_tokens":10}})"},
      {"no content, thinking, refusal",
       R"({"content":[{"type":"thinking","thinking":"hmm"}],"stop_reason":" refusal "})",
       R"({"choices":[{"finish_reason":"refusal","index":0,"message":{"content":"","reasoning_content":"hmm","role":"assistant"}}],"created":42,"id":"req-1","model":"claude-x","object":"chat.completion"})"},
  };
  for (const auto& c : cases) {
    auto r = anthropicMessageResponseToOpenAIChat(c.answer, bridge);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.want) << c.name;
  }
  anthropicOpenAIChatBridge anonymous;
  auto r = anthropicMessageResponseToOpenAIChat(R"({"content":[],"usage":{"input_tokens":3,"output_tokens":4}})", anonymous);
  ASSERT_TRUE(r);
  EXPECT_NE(r->find(R"("id":"chatcmpl_anthropic")"), std::string::npos);
  EXPECT_NE(r->find(R"("usage":{"completion_tokens":4,"prompt_tokens":3,"total_tokens":7})"), std::string::npos);
  EXPECT_EQ(anthropicMessageResponseToOpenAIChat("null", bridge).error().message(),
            "decode provider request body: expected JSON object");
}

// Feeds the stream in small pieces to exercise line joining across reads.
std::string convert_stream(const std::string& sse, const anthropicOpenAIChatBridge& bridge, errs::Error* err = nullptr,
                           size_t piece = 7) {
  size_t pos = 0;
  StreamReader reader = [&](char* buf, size_t n) -> errs::Result<size_t> {
    size_t k = std::min({n, piece, sse.size() - pos});
    std::copy_n(sse.data() + pos, k, buf);
    pos += k;
    return k;
  };
  std::string out;
  StreamWriter writer = [&](std::string_view d) -> errs::Status {
    out.append(d);
    return {};
  };
  auto st = convertAnthropicStreamToOpenAIChat(reader, writer, bridge);
  if (err) *err = st ? errs::Error() : st.error();
  return out;
}

const char kTypicalStream[] =
    "event: message_start\r\n"
    "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_9\",\"model\":\"claude-up\",\"usage\":{\"input_tokens\":11,\"output_tokens\":1}}}\r\n\r\n"
    ": comment\n"
    "event: content_block_start\n"
    "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hel\"}}\n\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"lo\"}}\n\n"
    "data: {\"type\":\"ping\"}\n\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"!\"}}\n\n"
    "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":3}}\n\n"
    "data: {\"type\":\"message_stop\"}\n\n";

std::string chunk(std::string_view choices, std::string_view extra = "") {
  return std::string(R"(data: {"choices":)") + std::string(choices) +
         R"(,"created":7,"id":"msg_9","model":"claude-up","object":"chat.completion.chunk")" + std::string(extra) +
         "}\n\n";
}
std::string delta(std::string_view d) {
  return chunk(std::string(R"([{"delta":)") + std::string(d) + R"(,"finish_reason":null,"index":0}])");
}

TEST(MessagesToChat, TypicalStream) {
  anthropicOpenAIChatBridge bridge{.stream = true, .includeUsage = true, .requestID = "req", .model = "m", .created = 7};
  std::string want = delta(R"({"role":"assistant"})") + delta(R"({"content":"Hel"})") + delta(R"({"content":"lo"})") +
                     delta(R"({"content":"!"})") +
                     chunk(R"([{"delta":{},"finish_reason":"stop","index":0}])") +
                     chunk("[]", R"(,"usage":{"completion_tokens":3,"prompt_tokens":11,"total_tokens":14})") +
                     "data: [DONE]\n\n";
  EXPECT_EQ(convert_stream(kTypicalStream, bridge), want);
  bridge.includeUsage = false;
  std::string no_usage = convert_stream(kTypicalStream, bridge);
  EXPECT_EQ(no_usage.find("usage"), std::string::npos);
  // A second message_stop, and a stream cut before it, still end with one finish.
  std::string twice = convert_stream(std::string(kTypicalStream) + "data: {\"type\":\"message_stop\"}\n\n", bridge);
  EXPECT_EQ(twice, no_usage);
}

TEST(MessagesToChat, StreamEvents) {
  anthropicOpenAIChatBridge bridge{.stream = true, .includeUsage = true, .requestID = "req", .model = "m", .created = 7};
  std::string sse =
      "data: {\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":\"tool_use\",\"id\":\"tu\",\"name\":\"f\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"a\\\"\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\n"
      "data: \"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"t\"}}\n\n"
      "data: not json\n\n"
      "data: [DONE]\n\n"
      "data: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\"}}\n\n"
      "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"}}";
  auto chunk_r = [](std::string_view choices) {
    return std::string(R"(data: {"choices":)") + std::string(choices) +
           R"(,"created":7,"id":"req","model":"m","object":"chat.completion.chunk"})" + "\n\n";
  };
  std::string want =
      chunk_r(R"([{"delta":{"tool_calls":[{"function":{"arguments":"","name":"f"},"id":"tu","index":2,"type":"function"}]},"finish_reason":null,"index":0}])") +
      chunk_r(R"([{"delta":{"tool_calls":[{"function":{"arguments":"{\"a\""},"index":2}]},"finish_reason":null,"index":0}])") +
      chunk_r(R"([{"delta":{"reasoning_content":"t"},"finish_reason":null,"index":0}])") +
      "data: {\"error\":{\"type\":\"overloaded_error\"}}\n\n" +
      chunk_r(R"([{"delta":{},"finish_reason":"tool_calls","index":0}])") + "data: [DONE]\n\n";
  EXPECT_EQ(convert_stream(sse, bridge, nullptr, 3), want);
}

TEST(MessagesToChat, StreamFailures) {
  anthropicOpenAIChatBridge bridge{.stream = true, .requestID = "req", .created = 7};
  // A line over the limit ends the stream with an error and no finish.
  std::string big = "data: {\"type\":\"message_start\"}\n\n: " + std::string(kAnthropicStreamLineMax + 1, 'x') + "\n";
  errs::Error err;
  std::string out = convert_stream(big, bridge, &err, 1 << 20);
  EXPECT_TRUE(errs::is(err, ErrStreamLineTooLong));
  EXPECT_EQ(out.find("[DONE]"), std::string::npos);
  EXPECT_NE(out.find("assistant"), std::string::npos);
  // A line just under the limit is read.
  std::string fits = ": " + std::string(kAnthropicStreamLineMax - 2, 'x') + "\n";
  convert_stream(fits, bridge, &err, 1 << 20);
  EXPECT_FALSE(err);

  // A read error ends the stream with that error.
  auto failure = errs::New("connection reset");
  StreamReader reader = [&](char*, size_t) -> errs::Result<size_t> { return errs::fail(failure); };
  std::string written;
  auto st = convertAnthropicStreamToOpenAIChat(reader, [&](std::string_view d) -> errs::Status {
    written.append(d);
    return {};
  }, bridge);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::is(st.error(), failure));
  EXPECT_TRUE(written.empty());
}

}  // namespace
}  // namespace halyx::providers
