#include "internal/smartroute/text.h"

#include <gtest/gtest.h>

#include "internal/domain/catalog.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::smartroute {
namespace {

constexpr std::string_view kChat = domain::EndpointOpenAIChatCompletions;
constexpr std::string_view kResponses = domain::EndpointOpenAIResponses;
constexpr std::string_view kMessages = domain::EndpointAnthropicMessages;

std::string text_of(std::string_view endpoint, std::string_view body) {
  auto r = ExtractRouteableText(endpoint, body);
  EXPECT_TRUE(r) << body;
  return r ? r->Text : std::string("<error>");
}

TEST(RouteableText, PicksTheLatestUserMessageWithText) {
  struct Case {
    std::string_view name, endpoint, body, want;
  } cases[] = {
      {"latest user", kChat,
       R"({"messages":[{"role":"system","content":"Be brief"},{"role":"user","content":"Summarize this report"},)"
       R"({"role":"assistant","content":"Sure"},{"role":"user","content":"Make it shorter"}]})",
       "Make it shorter"},
      {"tool result only: any role", kMessages,
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":"x"}]},)"
       R"({"role":"assistant","content":[{"type":"text","text":"Done"}]}]})",
       "Done"},
      {"parts joined", kChat,
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url"},)"
       R"({"type":"text","text":"b"}]}]})",
       "a\nb"},
      {"blank text falls to content", kChat,
       R"({"messages":[{"role":"user","content":[{"type":"text","text":" ","content":"inner"}]}]})", "inner"},
      {"responses items in order", kResponses,
       R"({"input":[{"role":"user","content":"one"},{"role":"assistant","content":[{"type":"output_text","text":"two"}]},)"
       R"({"role":"user","content":"three"}]})",
       "one\ntwo\nthree"},
      {"responses string", kResponses, R"({"input":"  hello  "})", "hello"},
      {"image prompt", domain::EndpointOpenAIImages, R"({"prompt":"a red fox"})", "a red fox"},
      {"image prompt not a string", domain::EndpointOpenAIImages, R"({"prompt":5})", ""},
      {"no member", kChat, R"({"model":"x"})", ""},
      {"null body", kChat, "null", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(c.endpoint, c.body), c.want);
  }
}

TEST(RouteableText, BlankLatestUserMessageGivesNothing) {
  auto r = ExtractRouteableText(
      kChat, R"({"messages":[{"role":"user","content":"earlier"},{"role":"user","content":"    "}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Text, "");
  EXPECT_FALSE(r->OK);
}

TEST(RouteableText, LongMessageKeepsHeadAndTailWithinTheLimit) {
  // Multi-byte characters at the cuts must not be split.
  std::string message = "START ";
  while (message.size() < 10000) message += "añ€𝄞 ";
  message += " END";
  std::string body = R"({"messages":[{"role":"user","content":")" + message + R"("}]})";
  auto r = ExtractRouteableText(kChat, body);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->OK);
  EXPECT_LE(r->Text.size(), MaxRouteableTextBytes);
  EXPECT_GT(r->Text.size(), MaxRouteableTextBytes - 16);
  EXPECT_TRUE(r->Text.starts_with("START "));
  EXPECT_TRUE(r->Text.ends_with(" END"));
  EXPECT_NE(r->Text.find(EdgeMarker), std::string::npos);
  EXPECT_TRUE(textfmt::valid_utf8(r->Text));
}

TEST(RouteableText, UndecodableBodiesReportTheDecoderError) {
  EXPECT_FALSE(ExtractRouteableText(kChat, R"({"messages":[{"role":"user","content":"x"},{"role":tru}]})"));
  EXPECT_FALSE(ExtractRouteableText(kChat, R"([1,2])"));
  EXPECT_FALSE(ExtractRouteableText(kResponses, R"({"input":[1,}"})"));
  // Elements are decoded only when reached: a broken earlier element is not.
  EXPECT_EQ(text_of(kChat, R"({"messages":[{"role":tru},{"role":"user","content":"fine"}]})"), "fine");
  // Nesting deeper than any conversation is refused, not walked.
  std::string deep = R"({"messages":[{"role":"user","content":)" + std::string(300, '[') + std::string(300, ']') + "}]}";
  EXPECT_FALSE(ExtractRouteableText(kChat, deep));

  auto other = ExtractRouteableText(domain::EndpointOpenAIEmbeddings, R"({"input":"x"})");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->OK);
  auto broken = ExtractRouteableText(domain::EndpointOpenAIEmbeddings, R"({"a":)");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "routeable text: invalid JSON");
}

TEST(LatestResponsesUserText, StringOrLatestUserItem) {
  EXPECT_EQ(LatestResponsesUserText(R"({"input":"just this"})"), "just this");
  EXPECT_EQ(LatestResponsesUserText(
                R"({"input":[{"role":"user","content":"first"},7,{"role":"user","content":[{"type":"input_text","text":"last"}]},)"
                R"({"role":"assistant","content":"reply"}]})"),
            "last");
  // The latest user item decides even when it holds no text.
  EXPECT_EQ(LatestResponsesUserText(R"({"input":[{"role":"user","content":"a"},{"role":"user","content":[]}]})"), "");
  EXPECT_EQ(LatestResponsesUserText(R"({"model":"x"})"), "");
}

TEST(CountUserTurns, CountsUserMessagesWithText) {
  EXPECT_EQ(CountUserTurns(kChat, R"({"messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"ok"},)"
                                  R"({"role":"user","content":""},)"
                                  R"({"role":"user","content":[{"type":"tool_result","content":"r"}]},)"
                                  R"({"role":"user","content":[{"type":"text","text":"t"},{"type":"tool_result"}]}]})"),
            2);
  EXPECT_EQ(CountUserTurns(kChat, R"({"messages":[{"role":"user","content":" "}]})"), 1);
  EXPECT_EQ(CountUserTurns(kResponses, R"({"input":""})"), 1);
  EXPECT_EQ(CountUserTurns(kResponses, R"({"input":[{"role":"user","content":"a"},{"role":"user","content":"b"}]})"),
            2);
  EXPECT_EQ(CountUserTurns(kChat, R"({"model":"x"})"), 0);
  EXPECT_EQ(CountUserTurns(domain::EndpointOpenAIImages, R"({"prompt":"x"})"), 0);
}

TEST(InspectTurn, ContinuationImagesAndTools) {
  struct Case {
    std::string_view name, endpoint, body;
    TurnShape want;
  } cases[] = {
      {"assistant last", kChat, R"({"messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"}]})",
       {true, false, false}},
      {"user with tool result", kMessages,
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":"x"}]}]})", {true, false, false}},
      {"function output item", kResponses, R"({"input":[{"type":"function_call_output","output":"x"}]})",
       {true, false, false}},
      {"system last", kChat, R"({"messages":[{"role":"system","content":"a"}]})", {false, false, false}},
      {"image part", kChat,
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"x"}}]}]})",
       {false, true, false}},
      {"image word in text only", kChat, R"({"messages":[{"role":"user","content":"draw an image"}]})",
       {false, false, false}},
      {"image three levels down", kMessages,
       R"({"messages":[{"role":"user","content":[{"type":"x","content":[{"type":"y","content":[{"type":"image"}]}]}]}]})",
       {false, true, false}},
      {"functions count as tools", kChat,
       R"({"tools":[],"functions":[{"name":"f"}],"messages":[{"role":"user","content":"a"}]})", {false, false, true}},
      {"tools without conversation", kChat, R"({"tools":[{"type":"function"}]})", {false, false, true}},
      {"empty tools", kChat, R"({"tools":[],"functions":[],"messages":[]})", {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnShape got = InspectTurn(c.endpoint, c.body);
    EXPECT_EQ(got.Continuation, c.want.Continuation);
    EXPECT_EQ(got.Images, c.want.Images);
    EXPECT_EQ(got.Tools, c.want.Tools);
  }
}

TEST(IsClearFollowUp, Table) {
  struct Case {
    std::string_view text;
    bool want;
  } cases[] = {
      {"thanks!", true},
      {"Thank you so much, that was great", false},
      {"now make it shorter", true},
      {"now in French", false},
      {"can you explain it again", true},
      {"why not", true},
      {"ok", true},
      {"ok thanks very much", true},
      {"Please draw that", false},
      {"Make it shorter", true},
      {"one two three four five six seven eight nine ten eleven twelve thirteen", false},
      {"", false},
      {"what about the previous one", true},
      {"could you write it", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsClearFollowUp(c.text), c.want) << c.text;
}

TEST(ByteLimits, EdgesFitAndStayOnCharacterBoundaries) {
  std::string twenty = "abcdefghij klmnopqrs";
  auto [h7, t7] = splitTextEdges(twenty, 7);
  EXPECT_EQ(h7, "abcdefg");
  EXPECT_EQ(t7, "");
  auto [whole, none] = splitTextEdges("  " + twenty + "  ", 0);
  EXPECT_EQ(whole, twenty);
  EXPECT_EQ(none, "");

  // "é" is two bytes: a cut inside it drops the whole character.
  EXPECT_EQ(limitBytes("ééé", 3), "é");
  EXPECT_EQ(limitTailBytes("ééé", 3), "é");
  EXPECT_EQ(limitBytes("abc ", 10), "abc ");
  for (int64_t max = 8; max < 40; ++max) {
    std::string value = "héllo wörld ünd mehr téxt hier";
    std::string out = edgeLimit(value, max);
    EXPECT_LE(out.size(), static_cast<size_t>(max)) << max;
    EXPECT_TRUE(textfmt::valid_utf8(out)) << max;
  }
}

}  // namespace
}  // namespace halyx::smartroute
