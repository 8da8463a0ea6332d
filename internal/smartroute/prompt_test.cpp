#include <gtest/gtest.h>

#include "internal/smartroute/classifier.h"

namespace halyx::smartroute {
namespace {

std::string between(const std::string& s, std::string_view open, std::string_view close) {
  size_t a = s.find(open);
  if (a == std::string::npos) return "<missing>";
  a += open.size();
  size_t b = s.find(close, a);
  return b == std::string::npos ? "<missing>" : s.substr(a, b - a);
}

ClassificationRequest two_lanes(std::string text) {
  return {"pack", "openai.chat_completions", std::move(text),
          {{"code", "Coding", "Code help"}, {"write", "Writing", ""}}};
}

TEST(BuildArchPrompt, LanesAndConversationAsCompactJSON) {
  std::string prompt = BuildArchPrompt(two_lanes("hi"));
  EXPECT_EQ(between(prompt, "<routes>\n", "\n</routes>\n"),
            R"([{"name":"route_1","description":"Requested action: Coding. Code help"},)"
            R"({"name":"route_2","description":"Requested action: Writing. "}])");
  EXPECT_EQ(between(prompt, "<conversation>\n", "\n</conversation>\n"), R"([{"role":"user","content":"hi"}])");
  EXPECT_TRUE(prompt.ends_with("\n</conversation>\nReturn only JSON. If no route matches, return "
                               "{\"route\":\"other\"}; otherwise return {\"route\":\"route_name\"} using the exact "
                               "listed route name.\n"));
  // Lane ids never reach the router model.
  EXPECT_EQ(prompt.find("\"code\""), std::string::npos);
}

TEST(BuildArchPrompt, EscapesMarkupAndLineSeparators) {
  ClassificationRequest r{"p", "openai.chat_completions", "a & b\u2028", {{"x", "", "<b>bold</b>"}}};
  std::string prompt = BuildArchPrompt(r);
  EXPECT_NE(prompt.find(R"("description":"\u003cb\u003ebold\u003c/b\u003e")"), std::string::npos);
  EXPECT_NE(prompt.find(R"("content":"a \u0026 b")"), std::string::npos) << "the text is trimmed of U+2028";
  ClassificationRequest sep{"p", "openai.chat_completions", "x\u2029y", {}};
  EXPECT_NE(BuildArchPrompt(sep).find(R"("content":"x\u2029y")"), std::string::npos);
  EXPECT_NE(BuildArchPrompt(sep).find("<routes>\n[]\n</routes>"), std::string::npos);
}

TEST(BuildArchPrompt, DescriptionsShrinkUntilThePromptFits) {
  ClassificationRequest r{"p", "openai.chat_completions", "hello", {}};
  for (int i = 0; i < 40; ++i) r.Routes.push_back({std::to_string(i), "Lane", std::string(512, 'd')});
  std::string prompt = BuildArchPrompt(r);
  ASSERT_FALSE(prompt.empty());
  EXPECT_LE(prompt.size(), MaxClassificationPromptLen);
  // Every description was cut to the same smaller budget of the sequence.
  size_t start = prompt.find("Lane. d") + 6;
  size_t run = prompt.find('"', start) - start;
  EXPECT_TRUE(run == 384 || run == 288 || run == 216 || run == 162 || run == 121 || run == 96) << run;
  EXPECT_EQ(prompt.find(std::string(run + 1, 'd')), std::string::npos);

  for (int i = 40; i < 100; ++i) r.Routes.push_back({std::to_string(i), "Lane", std::string(512, 'd')});
  EXPECT_EQ(BuildArchPrompt(r), "");
}

TEST(ClassifierIntentText, ShortWholeLongLabelled) {
  std::string short_text(96, 's');
  EXPECT_EQ(classifierIntentText("  " + short_text + "\n"), short_text);

  std::string line(97, 'l');
  EXPECT_EQ(classifierIntentText(line), "[leading line; may be payload]\n" + line +
                                            "\n[trailing line; may be payload]\n" + line + "\n[message start]\n" +
                                            std::string(44, 'l') + "\n[message end]\n" + std::string(45, 'l'));

  // Repeated lines are dropped; two or three lines feed both excerpts.
  std::string A = "alpha alpha alpha", B = "bravo bravo bravo", C = "charlie charlie", D = "delta delta delta";
  std::string five = A + "\n" + B + "\r\n" + A + "\n\n" + C + "\n" + D + std::string(40, ' ') + "end";
  std::string shown = classifierIntentText(five);
  EXPECT_NE(shown.find("[leading line; may be payload]\n" + A + "\n" + B + "\n[trailing"), std::string::npos) << shown;
  EXPECT_NE(shown.find("[trailing line; may be payload]\n" + A + "\n" + C + "\n" + D), std::string::npos) << shown;
}

TEST(ClassifierIntentText, LineBudgetsSplitHalfToThePrimaryLine) {
  std::string a(200, 'a'), b(200, 'b'), c(200, 'c');
  std::string shown = classifierIntentText(a + "\n" + b + "\n" + c);
  // Leading group: the first line keeps its end (95), the others their starts (48, 47).
  EXPECT_NE(shown.find("payload]\n" + std::string(95, 'a') + "\n" + std::string(48, 'b') + "\n" +
                       std::string(47, 'c') + "\n[trailing"),
            std::string::npos);
  // Trailing group: the last line is primary; every line keeps its start.
  EXPECT_NE(shown.find("payload]\n" + std::string(48, 'a') + "\n" + std::string(47, 'b') + "\n" +
                       std::string(95, 'c') + "\n[message start]"),
            std::string::npos);
  EXPECT_LE(shown.size(), static_cast<size_t>(MaxClassifierIntentBytes));
}

TEST(ParseClassificationOutput, AcceptedAndRefusedReplies) {
  const std::vector<std::string> allowed = {"route_1", "route_2", "route_3", "other"};
  struct Case {
    std::string_view reply;
    std::string_view route;  // "<invalid>" or "<unknown>" for errors
  } cases[] = {
      {R"({"route":"route_2"})", "route_2"},
      {R"({"Route":"route_2"})", "route_2"},
      {R"({'route': 'route_2'})", "route_2"},
      {" \n {\"route\":\"other\"} \n", "other"},
      {R"({"route":" route_1 "})", "route_1"},
      {R"({"route":""})", ""},
      {R"({"route":null})", ""},
      {R"({})", ""},
      {"null", ""},
      {R"({"route":"route_9"})", "<unknown>"},
      {R"({"route":"ROUTE_2"})", "<unknown>"},
      {R"({"route":"route_2","reason":"x"})", "<invalid>"},
      {R"({"route":"route_2"} and more)", "<invalid>"},
      {R"({"route":"route_2"}{"route":"route_1"})", "<invalid>"},
      {"route_2", "<invalid>"},
      {"```json\n{\"route\":\"route_2\"}\n```", "<invalid>"},
      {R"({"route":2})", "<invalid>"},
      {R"(["route_2"])", "<invalid>"},
      {"   ", "<invalid>"},
      {R"({'route': 'it\'s'})", "<invalid>"},
  };
  for (const auto& c : cases) {
    auto r = ParseClassificationOutput(c.reply, allowed);
    if (c.route == "<invalid>") {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_TRUE(errs::is(r.error(), ErrInvalidClassifierOutput)) << c.reply;
    } else if (c.route == "<unknown>") {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_TRUE(errs::is(r.error(), ErrUnknownRoute)) << c.reply;
    } else {
      ASSERT_TRUE(r) << c.reply;
      EXPECT_EQ(r->RouteID, c.route) << c.reply;
    }
  }
}

}  // namespace
}  // namespace halyx::smartroute
