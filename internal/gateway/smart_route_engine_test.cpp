#include "internal/gateway/smart_route_engine.h"

#include <gtest/gtest.h>

#include "internal/gateway/route_facts.h"

namespace halyx::gateway {
namespace {

TEST(SetField, KeepsEveryOtherByte) {
  struct Case {
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {R"({})", R"({"model":"m"})"},
      {R"({"a": 1.50})", R"({"a": 1.50,"model":"m"})"},
      {R"({"model":"x", "b":[1e3]})", R"({"model":"m", "b":[1e3]})"},
      {R"({"model":"x","model":"y"})", R"({"model":"m","model":"m"})"},
  };
  for (const auto& c : cases) {
    auto out = SetField(c.body, "model", R"("m")");
    ASSERT_TRUE(out) << c.body;
    EXPECT_EQ(*out, c.want);
  }
  for (const char* bad : {"[1]", "{", "", "null"}) {
    auto out = SetField(bad, "model", R"("m")");
    ASSERT_FALSE(out) << bad;
    EXPECT_TRUE(errs::is(out.error(), ErrMalformedJSON));
  }
}

TEST(RouteableText, ReadsTheLatestUserTurn) {
  struct Case {
    const char* endpoint;
    const char* body;
    const char* text;
  };
  const Case cases[] = {
      {"openai.chat_completions",
       R"({"messages":[{"role":"system","content":"Be brief"},{"role":"user","content":"Summarize this report"},)"
       R"({"role":"assistant","content":"Sure"},{"role":"user","content":"Make it shorter"}]})",
       "Make it shorter"},
      {"anthropic.messages",
       R"({"messages":[{"role":"assistant","content":"Done"},{"role":"user","content":[{"type":"tool_result","content":"x"}]}]})",
       "Done"},
      {"openai.chat_completions", R"({"messages":[{"role":"user","content":"first"},{"role":"user","content":"   "}]})",
       ""},
      {"openai.responses",
       R"({"input":[{"role":"user","content":"a"},{"role":"assistant","content":[{"type":"output_text","text":"b"}]},{"role":"user","content":"c"}]})",
       "a\nb\nc"},
      {"openai.images", R"({"prompt":"a red fox"})", "a red fox"},
      {"openai.embeddings", R"({"input":"x"})", ""},
  };
  for (const auto& c : cases) {
    auto got = ExtractRouteableText(c.endpoint, c.body);
    ASSERT_TRUE(got) << c.body;
    EXPECT_EQ(got->text, c.text) << c.body;
    EXPECT_EQ(got->ok, std::string_view(c.text) != "");
  }
  auto bad = ExtractRouteableText("openai.embeddings", R"({"a":)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "routeable text: invalid JSON");
  EXPECT_FALSE(ExtractRouteableText("openai.chat_completions", "[1,2]"));
}

TEST(RouteableText, LongTextKeepsHeadAndTail) {
  std::string msg = "HEAD" + std::string(10000, 'x') + "\xc3\xa9TAIL";
  std::string body = R"({"messages":[{"role":"user","content":")" + msg + R"("}]})";
  auto got = ExtractRouteableText("openai.chat_completions", body);
  ASSERT_TRUE(got);
  EXPECT_LE(got->text.size(), MaxRouteableTextBytes);
  EXPECT_TRUE(got->text.starts_with("HEAD"));
  EXPECT_TRUE(got->text.ends_with("TAIL"));
  EXPECT_NE(got->text.find("\n[...]\n"), std::string::npos);
}

TEST(TurnShape, ContinuationImagesTools) {
  struct Case {
    const char* endpoint;
    const char* body;
    TurnShape want;
  };
  const Case cases[] = {
      {"openai.chat_completions", R"({"messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"x"}]})",
       {true, false, false}},
      {"anthropic.messages", R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":"1"}]}]})",
       {true, false, false}},
      {"openai.responses", R"({"input":[{"type":"function_call_output","output":"1"}]})", {true, false, false}},
      {"openai.chat_completions",
       R"({"tools":[],"functions":[{"name":"f"}],"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:"}}]}]})",
       {false, true, true}},
      {"openai.chat_completions", R"({"messages":[{"role":"user","content":"an image of a cat"}]})",
       {false, false, false}},
      {"openai.chat_completions", R"({"tools":[{"type":"function"}]})", {false, false, true}},
      {"openai.embeddings", R"({"tools":[{"type":"function"}]})", {false, false, false}},
  };
  for (const auto& c : cases) {
    TurnShape got = InspectTurn(c.endpoint, c.body);
    EXPECT_EQ(got.Continuation, c.want.Continuation) << c.body;
    EXPECT_EQ(got.Images, c.want.Images) << c.body;
    EXPECT_EQ(got.Tools, c.want.Tools) << c.body;
  }
}

TEST(CountUserTurns, CountsUserTurnsWithText) {
  EXPECT_EQ(CountUserTurns("openai.chat_completions",
                           R"({"messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"ok"},)"
                           R"({"role":"user","content":""},{"role":"user","content":[{"type":"tool_result"}]},)"
                           R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"tool_result"}]}]})"),
            2);
  EXPECT_EQ(CountUserTurns("openai.responses", R"({"input":"hello"})"), 1);
  EXPECT_EQ(CountUserTurns("openai.images", R"({"prompt":"x"})"), 0);
}

TEST(IsClearFollowUp, Table) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"thanks!", true},
      {"Thank you so much, that was great", false},
      {"now make it shorter", true},
      {"now in French", false},
      {"can you explain it again", true},
      {"why not", true},
      {"one two three four five six seven eight nine ten eleven twelve thirteen", false},
      {"ok", true},
      {"ok thanks very much", true},
      {"Please draw that", false},
      {"Make it shorter", true},
      {"Write a poem about the sea", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsClearFollowUp(c.text), c.want) << c.text;
}

TEST(RouterModel, IdsAndRuntimeNames) {
  EXPECT_TRUE(IsRouterModelID("ollama/smart-route-arch-router-q4_k_m"));
  EXPECT_FALSE(IsRouterModelID("OLLAMA/smart-route-arch-router-q4_k_m"));
  domain::Model m;
  m.ID = " llamacpp/smart-route-arch-router-q4_k_m.gguf ";
  EXPECT_TRUE(IsRouterModel(m));
  m = {};
  m.ID = "llamacpp/whatever";
  m.ProviderID = "llamacpp";
  m.Metadata["fileName"] = "ARCH-ROUTER-1.5B-Q4_K_M.gguf";
  EXPECT_TRUE(IsRouterModel(m));
  m = {};
  m.ID = "mlx/mlx-community--Arch-Router-1.5B-mlx-8Bit";
  m.ProviderID = "mlx";
  EXPECT_TRUE(IsRouterModel(m));
  m.ProviderID = "ollama";
  EXPECT_FALSE(IsRouterModel(m));
}

domain::RoutePackRuleCondition cond(std::string fact, std::string op, domain::RoutePackRuleValue v) {
  return {std::move(fact), std::move(op), std::move(v)};
}
domain::RoutePackRuleValue num(double n) { return {domain::RouteRuleValueNumber, n}; }
domain::RoutePackRuleValue word(std::string w) { return {domain::RouteRuleValueWord, 0, std::move(w)}; }
domain::RoutePackRuleValue words(std::vector<std::string> w) {
  return {domain::RouteRuleValueWords, 0, {}, std::move(w)};
}
domain::RoutePackRuleValue flag(bool b) { return {domain::RouteRuleValueBool, 0, {}, {}, b}; }

TEST(Facts, ConditionsAndEvaluation) {
  Facts f;
  f.SetTime(17, 2);
  EXPECT_EQ(f.Number("time.hour"), std::make_pair(true, 17.0));
  EXPECT_EQ(f.Level("time.weekday"), std::make_pair(true, std::string("wed")));
  EXPECT_EQ(f.Flag("time.businessHours"), std::make_pair(true, false));
  f.SetTime(24, 1);
  EXPECT_EQ(f.Number("time.hour").second, 17.0);
  f.SetPromptTokens(-5);
  EXPECT_EQ(f.Number("request.promptTokens"), std::make_pair(true, 0.0));
  f.SetRandomPercent(250);
  EXPECT_EQ(f.Number("random.percent").second, 100.0);
  f.SetCallerTokenLabels({"team-a"});
  f.SetProtectionCategories({"email"});

  struct Case {
    domain::RoutePackRuleCondition c;
    bool holds;
  };
  const Case cases[] = {
      {cond("time.hour", "gte", num(9)), true},
      {cond("time.hour", "lt", num(17)), false},
      {cond("time.weekday", "in", words({"mon", "wed"})), true},
      {cond("time.weekday", "nin", words({})), true},
      {cond("time.businessHours", "eq", flag(false)), true},
      {cond("time.businessHours", "gt", flag(false)), false},
      {cond("caller.tokenLabels", "has", word("team-a")), true},
      {cond("caller.tokenLabels", "has", word("Team-A")), false},
      {cond("protection.categories", "in", words({})), false},
      {cond("protection.categories", "nin", words({})), true},
      {cond("request.hasImages", "eq", flag(false)), false},
      {cond("no.such.fact", "eq", num(1)), false},
  };
  for (const auto& c : cases) {
    domain::RoutePackRule r{"r", "", {c.c}, {"x"}};
    EXPECT_EQ(EvaluateRulesFrom(&f, {r}, 0).has_value(), c.holds) << c.c.Fact << " " << c.c.Op;
  }

  std::vector<domain::RoutePackRule> rules = {
      {"empty", "", {}, {"a"}},
      {"hour", "", {cond("time.hour", "eq", num(17))}, {"b"}},
      {"hour2", "", {cond("time.hour", "gte", num(0))}, {"c"}},
  };
  EXPECT_EQ(EvaluateRulesFrom(&f, rules, -3)->Index, 1u);
  EXPECT_EQ(EvaluateRulesFrom(&f, rules, 2)->Index, 2u);
  EXPECT_FALSE(EvaluateRulesFrom(&f, rules, 3));
  EXPECT_FALSE(EvaluateRulesFrom(nullptr, rules, 0));
  EXPECT_EQ(RuleFactsNeeded(rules), FactTimeHour);

  std::vector<domain::RoutePackGuard> guards = {
      {"g1", "", "m ", {cond("time.hour", "eq", num(17))}, {"x"}},
      {"g2", "", "m", {cond("target.rateLimited", "eq", flag(true))}, {"x"}},
  };
  EXPECT_EQ(GuardFactsNeeded(guards, "m"), FactTargetRateLimited);
  EXPECT_FALSE(EvaluateGuards(&f, guards, "m", 0));
  f.SetTargetRateLimited(true);
  EXPECT_EQ(EvaluateGuards(&f, guards, "m", 0)->Index, 1u);
}

}  // namespace
}  // namespace halyx::gateway
