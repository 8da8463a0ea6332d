#include "internal/usage/extract.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halyx::usage {
namespace {

Result stream(std::string_view endpoint, const std::vector<std::string>& payloads) {
  auto e = ExtractorForRoute(endpoint, "");
  for (const auto& p : payloads) {
    if (e->streamDataMightMatter(p)) e->ObserveStreamData(p);
  }
  return e->Result();
}

Result body(std::string_view endpoint, std::string_view text, bool truncated = false) {
  auto e = ExtractorForRoute(endpoint, "");
  e->ObserveBody(text, truncated);
  return e->Result();
}

TEST(ExtractorTest, Routes) {
  EXPECT_TRUE(ExtractorForRoute("openai.responses", "/responses/compact"));
  EXPECT_FALSE(ExtractorForRoute("openai.responses", "/responses/other"));
  EXPECT_FALSE(ExtractorForRoute("openai.images", "/images/edits"));
  for (auto family : {"openai.chat_completions", "openai.responses", "anthropic.messages", "openai.embeddings",
                      "openai.images", "evaluation.systemone"}) {
    EXPECT_TRUE(ExtractorForRoute(family, "")) << family;
  }
  for (auto family : {"openai.audio_speech", "openai.audio_transcriptions", "rerank.documents", "other"}) {
    EXPECT_FALSE(ExtractorForRoute(family, "")) << family;
  }
  EXPECT_EQ(ExtractorForRoute("openai.embeddings", "")->BodyCapture(), CaptureTail);
  EXPECT_EQ(ExtractorForRoute("openai.chat_completions", "")->BodyCapture(), CaptureFull);
}

TEST(ExtractorTest, ChatStreams) {
  auto r = stream("openai.chat_completions",
                  {R"({"choices":[{"delta":{"content":"hi"}}]})",
                   R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":30}})", " [DONE] "});
  EXPECT_EQ(r.InputTokens, 12);
  EXPECT_EQ(r.OutputTokens, 30);
  EXPECT_EQ(r.TotalTokens, 42);
  EXPECT_TRUE(r.UsageFound);
  EXPECT_TRUE(r.Completed);

  // Every chunk with usage: the last one wins, a missing count becomes 0.
  r = stream("openai.chat_completions", {R"({"usage":{"prompt_tokens":5,"completion_tokens":1,"total_tokens":6}})",
                                         R"({"usage":{"prompt_tokens":5}})"});
  EXPECT_EQ(r.OutputTokens, 0);
  EXPECT_EQ(r.TotalTokens, 5);
  EXPECT_FALSE(r.Completed);

  // One tool call across six deltas with the same index; two calls of one name.
  std::vector<std::string> deltas = {
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"search","arguments":""}}]}}]})"};
  for (int i = 0; i < 5; ++i) {
    deltas.push_back(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"search","arguments":"x"}}]}}]})");
  }
  deltas.push_back(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"search"}}]}}]})");
  deltas.push_back(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"calc"}}]}},{"delta":{"tool_calls":[{"function":{"name":"calc"}}]}}]})");
  r = stream("openai.chat_completions", deltas);
  EXPECT_EQ(r.ToolCalls, (std::vector<ToolCallCount>{{"calc", 1}, {"search", 2}}));
  EXPECT_FALSE(r.UsageFound);
}

TEST(ExtractorTest, ChatCountsTimingsAndSpeculation) {
  struct Case {
    const char* name;
    const char* body;
    Result want;
  };
  std::vector<Case> cases = {
      {"llama.cpp cache timing when no cached tokens",
       R"({"usage":{"prompt_tokens":10,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":0}},"timings":{"cache_n":50}})",
       {.InputTokens = 10, .OutputTokens = 2, .TotalTokens = 12, .CacheReadInputTokens = 50, .UsageFound = true, .Completed = true}},
      {"reported cached tokens win",
       R"({"usage":{"prompt_tokens":10,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":20,"cache_write_tokens":3}},"timings":{"cache_n":50}})",
       {.InputTokens = 10, .OutputTokens = 2, .TotalTokens = 12, .CacheReadInputTokens = 20, .CacheWriteInputTokens = 3,
        .UsageFound = true, .Completed = true}},
      {"speed gives the generation time",
       R"({"usage":{"prompt_tokens":1,"completion_tokens":200,"generation_tokens_per_second":80,"completion_tokens_details":{"reasoning_tokens":7}}})",
       {.InputTokens = 1, .OutputTokens = 200, .TotalTokens = 201, .ReasoningTokens = 7, .GenerationDurationMS = 2500,
        .GenerationDurationReported = true, .UsageFound = true, .Completed = true}},
      {"a sub-millisecond duration is not reported",
       R"({"usage":{"prompt_tokens":1,"completion_tokens":0,"generation_duration":0.0004}})",
       {.InputTokens = 1, .TotalTokens = 1, .UsageFound = true, .Completed = true}},
      {"token counts as strings and fractions",
       R"({"usage":{"prompt_tokens":"12","completion_tokens":12.9,"total_tokens":-3}})",
       {.InputTokens = 12, .OutputTokens = 12, .TotalTokens = 24, .UsageFound = true, .Completed = true}},
      {"a negative count is not taken", R"({"usage":{"prompt_tokens":-3}})", {.Completed = true}},
      {"speculative decoding: nested object overrides flat members",
       R"({"usage":{"prompt_tokens":1,"completion_tokens":1,"draft_accepted_tokens":5,"speculative_total_tokens":9,"speculative_fallback":true,"speculative_decoding":{"accepted_tokens":6,"draft_tokens":11}}})",
       {.InputTokens = 1, .OutputTokens = 1, .TotalTokens = 2, .AccelerationFallback = true, .DraftAcceptedTokens = 6,
        .DraftProposedTokens = 11, .UsageFound = true, .Completed = true}},
      {"tool calls of a body",
       R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"b"}},{"function":{"name":"a"}},{"function":{"name":""}}]}}]})",
       {.ToolCalls = {{"a", 1}, {"b", 1}}, .Completed = true}},
      {"not JSON", "{", {.Completed = true}},
  };
  for (const auto& c : cases) EXPECT_EQ(body("openai.chat_completions", c.body), c.want) << c.name;
  EXPECT_EQ(body("openai.chat_completions", "", true), (Result{.Completed = true, .Truncated = true}));
}

TEST(ExtractorTest, ResponsesAnthropicEmbeddingsImagesEvaluation) {
  auto r = stream("openai.responses",
                  {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","name":"f"}})",
                   R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","name":"f"}})",
                   R"({"type":"response.output_item.added","item":{"type":"function_call","name":"g"}})",
                   R"({"type":"response.output_item.done","item":{"type":"function_call","name":"g"}})",
                   R"({"type":"response.completed","response":{"usage":{"input_tokens":3,"output_tokens":4,"input_tokens_details":{"cached_tokens":1},"output_tokens_details":{"reasoning_tokens":2}}}})"});
  EXPECT_EQ(r, (Result{.InputTokens = 3, .OutputTokens = 4, .TotalTokens = 7, .CacheReadInputTokens = 1,
                       .ReasoningTokens = 2, .ToolCalls = {{"f", 1}, {"g", 2}}, .UsageFound = true, .Completed = true}));

  r = stream("anthropic.messages",
             {R"({"type":"message_start","message":{"usage":{"input_tokens":100,"output_tokens":1,"cache_read_input_tokens":400}}})",
              R"({"type":"content_block_start","content_block":{"type":"tool_use","name":"t"}})",
              R"({"type":"message_delta","usage":{"output_tokens":250,"input_tokens":9}})", R"({"type":"message_stop"})"});
  EXPECT_EQ(r, (Result{.InputTokens = 100, .OutputTokens = 250, .TotalTokens = 750, .CacheReadInputTokens = 400,
                       .ToolCalls = {{"t", 1}}, .UsageFound = true, .Completed = true}));
  EXPECT_EQ(body("anthropic.messages", R"({"usage":{"output_tokens":5,"cache_creation_input_tokens":2}})").TotalTokens, 7);

  // Embeddings kept by their tail: the usage object after the vectors.
  std::string tail = "0.1,0.2]}],\"usage\" : {\"prompt_tokens\":8}}";
  EXPECT_EQ(body("openai.embeddings", tail, true),
            (Result{.InputTokens = 8, .TotalTokens = 8, .UsageFound = true, .Completed = true, .Truncated = true}));

  // Images: an escaped "usage" inside a prompt after the real member is skipped.
  std::string image = std::string(3000000, 'A').substr(0, 100) +
                      R"(","usage":{"input_tokens":50,"output_tokens":4000,"input_tokens_details":{"text_tokens":50}},"revised_prompt":"say \"usage\": {\"input_tokens\": 1}"})";
  EXPECT_EQ(body("openai.images", image, true), (Result{.InputTokens = 50, .OutputTokens = 4000, .TotalTokens = 4050,
                                                        .UsageFound = true, .Completed = true, .Truncated = true}));
  r = stream("openai.images", {R"({"type":"image_generation.completed","usage":{"prompt_tokens":2,"total_tokens":9}})"});
  EXPECT_EQ(r, (Result{.InputTokens = 2, .TotalTokens = 9, .UsageFound = true, .Completed = true}));

  EXPECT_EQ(body("evaluation.systemone", R"({"model":"m","usage":{"input_tokens":10,"output_tokens":2}})"),
            (Result{.InputTokens = 10, .OutputTokens = 2, .TotalTokens = 12, .UsageFound = true, .Completed = true}));
}

TEST(ExtractorTest, ProbesAndStripping) {
  auto chat = ExtractorForRoute("openai.chat_completions", "");
  EXPECT_FALSE(chat->streamDataMightMatter(R"({"choices":[{"delta":{"content":"x"}}]})"));
  EXPECT_TRUE(chat->streamDataMightMatter(R"({"\u0075sage":{}})"));
  EXPECT_FALSE(chat->StripStreamChunk(R"({"choices":[],"usage":null})"));
  EXPECT_TRUE(chat->StripStreamChunk(R"({"choices":[],"usage":{"prompt_tokens":1}})"));
  EXPECT_FALSE(chat->StripStreamChunk(R"({"usage":{"prompt_tokens":1}})"));
  EXPECT_FALSE(chat->StripStreamChunk(R"({"choices":[{"delta":{}}],"usage":{"prompt_tokens":1}})"));
  EXPECT_FALSE(ExtractorForRoute("anthropic.messages", "")->StripStreamChunk(R"({"choices":[],"usage":{}})"));
  EXPECT_FALSE(ExtractorForRoute("anthropic.messages", "")->streamDataMightMatter(R"({"type":"ping"})"));
}

TEST(ExtractorTest, EnsureIncludeUsageObject) {
  struct Case {
    const char* body;
    bool changed;
    const char* want;
  };
  std::vector<Case> cases = {
      {R"({"stream":true,"model":"m","n":1.50})", true,
       R"({"model":"m","n":1.50,"stream":true,"stream_options":{"include_usage":true}})"},
      {R"({"stream_options":{"include_usage":false,"x":[1, 2]},"stream":true})", true,
       R"({"stream":true,"stream_options":{"include_usage":true,"x":[1,2]}})"},
      {R"({"stream_options":{"include_usage":true}})", false, nullptr},
      {R"({"stream_options":null})", false, nullptr},
      {R"({"stream_options":"yes"})", false, nullptr},
      {R"([1])", false, nullptr},
      {R"(null)", false, nullptr},
  };
  for (const auto& c : cases) {
    auto r = EnsureIncludeUsageObject(c.body, nullptr);
    EXPECT_EQ(r.changed, c.changed) << c.body;
    EXPECT_EQ(r.body, c.changed ? c.want : c.body) << c.body;
  }
  rawjson::TopLevelMembers parsed{{"stream", "true"}, {"messages", "[ ]"}};
  auto r = EnsureIncludeUsageObject("ignored", &parsed);
  ASSERT_TRUE(r.changed);
  EXPECT_EQ(r.body, R"({"messages":[],"stream":true,"stream_options":{"include_usage":true}})");
  ASSERT_TRUE(r.object);
  EXPECT_EQ(r.object->at("stream_options"), R"({"include_usage":true})");
}

}  // namespace
}  // namespace halyx::usage
