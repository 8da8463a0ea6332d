#include "internal/decision/decision.h"
#include "internal/decision/values.h"

#include <gtest/gtest.h>

namespace halyx::decision {
namespace decision_rules_test {

JSON parse(std::string_view text) { return *decode_value(text); }

const char kQuestions[] =
    R"({"c":{"type":"choice","criteria":{"x":"","y":"","z":""}},"s":{"type":"score","criteria":["low","mid","high"]},"n":{"type":"noul"}})";

TEST(DecisionRules, ResultChecks) {
  const std::string good_c = R"("c":{"type":"choice","choice":"x","probabilities":{"x":0.5,"y":0.25,"z":0.25},"confidence":0.3})";
  const std::string good_s = R"("s":{"type":"score","score":2,"probabilities":{"0":0,"1":0.2,"2":0.8},"confidence":0.9})";
  const std::string good_n = R"("n":{"type":"noul","noul":0.25})";
  auto reply = [&](std::string c, std::string s, std::string n, std::string extra = "") {
    return R"({"model":"m",)" + extra + R"("answers":{)" + c + "," + s + "," + n + "}}";
  };
  struct Case {
    std::string raw, error;
  } cases[] = {
      {reply(good_c, good_s, good_n), ""},
      {"[]", "invalid evaluation response"},
      {R"({"answers":{}})", "invalid evaluation response"},
      {reply(good_c, good_s, good_n, R"("usage":{"input_tokens":-1,"output_tokens":0},)"), "invalid evaluation usage"},
      {reply(good_c, good_s, R"("n":{"type":"choice"})"), "invalid evaluation answer"},
      {reply(good_c, good_s, R"("n":{"type":"noul","noul":1.5})"), "invalid yes/no answer"},
      {reply(R"("c":{"type":"choice","choice":"x","probabilities":{"x":1}})", good_s, good_n),
       "invalid answer confidence"},
      {reply(R"("c":{"type":"choice","choice":"w","probabilities":{"x":0.5,"y":0.5},"confidence":0.1})", good_s, good_n),
       "invalid choice"},
      {reply(good_c, R"("s":{"type":"score","score":3,"probabilities":{"0":0.5,"1":0.5},"confidence":0.1})", good_n),
       "invalid score"},
      {reply(R"("c":{"type":"choice","choice":"x","probabilities":{"x":0.5,"y":0.5},"confidence":0.1})", good_s, good_n),
       "invalid probabilities"},
      {reply(R"("c":{"type":"choice","choice":"x","probabilities":{"x":0.5,"y":0.5,"w":0},"confidence":0.1})", good_s,
             good_n),
       "invalid probability"},
      {reply(R"("c":{"type":"choice","choice":"x","probabilities":{"x":0.5,"y":0.2,"z":0.2},"confidence":0.1})", good_s,
             good_n),
       "invalid probability total"},
  };
  for (const auto& c : cases) {
    auto r = ParseResult(c.raw, parse(kQuestions));
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.raw;
  }
}

TEST(DecisionRules, ConfidenceAndRendering) {
  auto result = ParseResult(
      R"({"model":"m","answers":{"c":{"type":"choice","choice":"x","probabilities":{"x":0.5,"y":0.25,"z":0.25},"confidence":0.99},
         "s":{"type":"score","score":2,"probabilities":{"0":0,"1":0.2,"2":0.8},"confidence":0.1,"legend":{"0":"a","1":"b","2":"c"}},
         "n":{"type":"noul","noul":0.55,"confidence":0.7}}})",
      parse(kQuestions));
  ASSERT_TRUE(result) << result.error().message();
  NormalizeConfidence(*result, parse(kQuestions));
  // (0.5 - 1/3) / (1 - 1/3) = 0.25; spread 0.2 against a uniform 2/3 gives 0.7.
  EXPECT_EQ(result->Answers["c"].Confidence, 0.25);
  EXPECT_EQ(result->Answers["s"].Confidence, 0.7);
  EXPECT_FALSE(result->Answers["n"].Confidence);

  domain::DecisionPreset preset;
  preset.Questions = {domain::DecisionQuestion{.ID = "s", .Name = "Risk_level"}, domain::DecisionQuestion{.ID = "n"},
                      domain::DecisionQuestion{.ID = "c", .Name = "[Team]"}};
  preset.Review = domain::DecisionReview{.ConfidenceBelow = 0.5, .YesNoThreshold = 0.6};
  EXPECT_EQ(*Content(*result, preset),
            "**Risk\\_level:** 2.00 / 2 \u00b7 confidence 0.70\n"
            "**n:** 55.0% probability of yes \u00b7 needs review\n"
            "**\\[Team\\]:** x \u00b7 confidence 0.25 \u00b7 needs review");
  preset.Output = "json";
  EXPECT_EQ(*Content(*result, preset),
            R"({"answers":{"c":{"type":"choice","choice":"x","probabilities":{"x":0.5,"y":0.25,"z":0.25},"confidence":0.25},"n":{"type":"noul","noul":0.55},"s":{"type":"score","score":2,"probabilities":{"0":0,"1":0.2,"2":0.8},"confidence":0.7,"legend":{"0":"a","1":"b","2":"c"}}},"model":"m","needs_review":{"c":true,"n":true}})");
}

TEST(DecisionRules, ChatMessages) {
  struct Case {
    std::string body, message;
  } cases[] = {
      {R"({"messages":[]})", "Send a message to evaluate."},
      {R"({"messages":["hi"]})", "Messages must be objects."},
      {R"({"messages":[{"role":"tool","content":"x"}]})", "Decision presets accept text messages."},
      {R"({"messages":[{"role":"user","content":[{"type":"image_url"}]}]})",
       "Decision presets accept text messages only."},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":1}]}]})", "Provide text in each message."},
      {R"({"messages":[{"role":"system","content":"s"},{"role":"assistant","content":"a"}]})",
       "Send a non-empty user message to evaluate."},
  };
  for (const auto& c : cases) {
    auto r = ChatState(parse(c.body), "latest_user");
    ASSERT_FALSE(r) << c.body;
    const auto* e = errs::as<Error>(r.error());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Field, "messages");
    EXPECT_EQ(e->Message, c.message) << c.body;
  }
}

}  // namespace decision_rules_test
}  // namespace halyx::decision
