#include "internal/smartroute/facts.h"

#include <cmath>

#include <gtest/gtest.h>

#include "internal/smartroute/rule_values_test.h"

namespace halyx::smartroute {
namespace {

using domain::RoutePackRuleValue;

using namespace testvalues;

domain::RoutePackRule rule(std::string id, std::vector<domain::RoutePackRuleCondition> when) {
  domain::RoutePackRule r;
  r.ID = std::move(id);
  r.When = std::move(when);
  r.Then.Target = "fallback";
  return r;
}

bool holds(const Facts& f, std::string fact, std::string op, RoutePackRuleValue v) {
  return RuleHolds(&f, rule("r", {{std::move(fact), std::move(op), std::move(v)}}));
}

TEST(Facts, SettersKeepValuesInRange) {
  Facts f;
  f.SetPromptTokens(-5);
  EXPECT_EQ(f.Number("request.promptTokens"), 0.0);
  f.SetTargetLatencyP95Ms(std::nan(""));
  f.SetTargetTokensPerSecond(INFINITY);
  EXPECT_FALSE(f.Number("target.latencyP95Ms"));
  EXPECT_FALSE(f.Number("target.tokensPerSecond"));
  f.SetRandomPercent(250);
  EXPECT_EQ(f.Number("random.percent"), 100.0);
  f.SetReasoningEffort("HIGH");
  EXPECT_FALSE(f.Level("request.reasoningEffort"));
  f.SetReasoningEffort("high");
  EXPECT_EQ(f.Level("request.reasoningEffort"), "high");
  EXPECT_EQ(f.Present(), FactRequestPromptTokens | FactRandomPercent | FactRequestReasoningEffort);
  EXPECT_TRUE(Has(f.Present(), FactRandomPercent | FactRequestPromptTokens));
  EXPECT_FALSE(Has(f.Present(), 0));
}

TEST(Facts, TimeSetsHourWeekdayAndBusinessHoursTogether) {
  struct Case {
    int hour, weekday;
    bool set;
    std::string_view day;
    bool business;
  } cases[] = {
      {17, 2, true, "wed", false}, {16, 4, true, "fri", true}, {9, 0, true, "mon", true},
      {10, 5, true, "sat", false}, {8, 1, true, "tue", false}, {24, 1, false, "", false},
      {3, 7, false, "", false},    {-1, 0, false, "", false},
  };
  for (const auto& c : cases) {
    Facts f;
    f.SetTime(c.hour, c.weekday);
    ASSERT_EQ(f.Present() == TimeFacts, c.set) << c.hour << " " << c.weekday;
    if (!c.set) continue;
    EXPECT_EQ(f.Number("time.hour"), c.hour);
    EXPECT_EQ(f.Level("time.weekday"), std::string(c.day));
    EXPECT_EQ(f.Flag("time.businessHours"), c.business);
  }
}

TEST(Facts, SetValueChecksTheValueAgainstTheFact) {
  Facts f;
  EXPECT_TRUE(f.SetValue("random.percent", num(250)));
  EXPECT_EQ(f.Number("random.percent"), 250.0);
  EXPECT_FALSE(f.SetValue("time.hour", num(7.5)));
  EXPECT_FALSE(f.SetValue("time.hour", num(24)));
  EXPECT_TRUE(f.SetValue("time.hour", num(7)));
  EXPECT_FALSE(f.Flag("time.businessHours")) << "not derived from an hour set this way";
  EXPECT_FALSE(f.SetValue("request.reasoningEffort", word("HIGH")));
  EXPECT_FALSE(f.SetValue("request.promptTokens", num(-1)));
  EXPECT_FALSE(f.SetValue("request.hasTools", word("true")));
  EXPECT_FALSE(f.SetValue("no.such.fact", num(1)));
  EXPECT_TRUE(f.SetValue("caller.tokenLabels", word("team-a")));
  EXPECT_EQ(f.List("caller.tokenLabels"), std::vector<std::string>{"team-a"});
  EXPECT_TRUE(f.SetValue("caller.tokenLabels", RoutePackRuleValue{}));
  EXPECT_FALSE(f.List("caller.tokenLabels"));

  auto values = f.Values(FactTimeHour | FactRandomPercent | FactCallerTokenLabels);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->size(), 2u);
  EXPECT_EQ(values->at("time.hour"), num(7));
  EXPECT_FALSE(f.Values(FactCallerDailyTokens)) << "no qualifying fact gives no map at all";
}

TEST(Rules, ConditionsByKind) {
  Facts f;
  f.SetProtectionCategories({"email", "phone"});
  f.SetCallerTokenLabels({"team-a"});
  f.SetReasoningEffort("low");
  f.SetHasImages(true);
  f.SetConversationTokensSoFar(3000);
  struct Case {
    std::string fact, op;
    RoutePackRuleValue value;
    bool want;
  } cases[] = {
      {"protection.categories", "nin", words({}), true},
      {"protection.categories", "in", words({}), false},
      {"protection.categories", "in", words({"name", "phone"}), true},
      {"protection.categories", "has", word("email"), true},
      {"caller.tokenLabels", "has", word("team-a"), true},
      {"caller.tokenLabels", "has", word("Team-A"), false},
      {"request.reasoningEffort", "in", words({"low", "medium"}), true},
      {"request.reasoningEffort", "nin", words({}), true},
      {"request.reasoningEffort", "eq", words({"low"}), false},
      {"request.hasImages", "eq", flag(true), true},
      {"request.hasImages", "ne", flag(true), false},
      {"request.hasImages", "gt", flag(true), false},
      {"conversation.tokensSoFar", "gte", num(3000), true},
      {"conversation.tokensSoFar", "lt", num(3000), false},
      {"conversation.tokensSoFar", "has", num(3000), false},
      {"conversation.tokensSoFar", "eq", word("3000"), false},
      {"conversation.turns", "gte", num(0), false},
      {"no.such.fact", "eq", num(0), false},
  };
  for (const auto& c : cases) EXPECT_EQ(holds(f, c.fact, c.op, c.value), c.want) << c.fact << " " << c.op;
}

TEST(Rules, FirstMatchFromAStartIndex) {
  Facts f;
  f.SetPromptTokens(500);
  std::vector<domain::RoutePackRule> rules = {
      rule("empty", {}),
      rule("hour", {{"time.hour", "gte", num(9)}}),
      rule("big", {{"request.promptTokens", "gt", num(100)}}),
      rule("bigger", {{"request.promptTokens", "gt", num(200)}, {"request.promptTokens", "lt", num(1000)}}),
  };
  auto m = EvaluateRulesFrom(&f, rules, -3);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Index, 2u);
  m = EvaluateRulesFrom(&f, rules, 3);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Rule->ID, "bigger");
  EXPECT_FALSE(EvaluateRulesFrom(&f, rules, 4));
  EXPECT_FALSE(EvaluateRulesFrom(nullptr, rules, 0));
  EXPECT_EQ(RuleFactsNeeded(rules), FactTimeHour | FactRequestPromptTokens);
}

TEST(Guards, OnlyTheWatchedTargetByteForByte) {
  Facts f;
  f.SetTargetRateLimited(true);
  domain::RoutePackGuard g;
  g.ID = "g";
  g.Target = "openai/gpt";
  g.When = {{"target.rateLimited", "eq", flag(true)}};
  g.Then.Target = "fallback";
  std::vector<domain::RoutePackGuard> guards = {g};
  EXPECT_TRUE(EvaluateGuards(&f, guards, "openai/gpt", 0));
  EXPECT_FALSE(EvaluateGuards(&f, guards, "OpenAI/gpt", 0));
  EXPECT_FALSE(EvaluateGuards(&f, guards, " openai/gpt", 0));
  EXPECT_EQ(GuardFactsNeeded(guards, "openai/gpt"), FactTargetRateLimited);
  EXPECT_EQ(GuardFactsNeeded(guards, "other"), 0u);
}

TEST(ReasoningEffort, FromTheBodysMembers) {
  struct Case {
    std::string_view body;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"reasoning_effort":"xhigh"})", "max"},
      {R"({"reasoning_effort":"none"})", "off"},
      {R"({"reasoning_effort":"High"})", std::nullopt},
      {R"({"reasoning_effort":"hi\u0067h"})", std::nullopt},
      {R"({"reasoning":{"enabled":false}})", "off"},
      {R"({"reasoning":{"effort":"medium","enabled":false}})", "medium"},
      {R"({"reasoning":{"enabled":"false"}})", std::nullopt},
      {R"({"output_config":{"effort":"low"}})", "low"},
      {R"({"reasoning_effort":"bogus","output_config":{"effort":"low"}})", "low"},
      {R"({"thinking":{"type":"disabled"}})", "off"},
      {R"({"thinking":{"type":"enabled","budget_tokens":1311}})", "minimal"},
      {R"({"thinking":{"type":"enabled","budget_tokens":1312}})", "low"},
      {R"({"thinking":{"type":"enabled","budget_tokens":8800}})", "medium"},
      {R"({"thinking":{"type":"enabled","budget_tokens":24000}})", "high"},
      {R"({"thinking":{"type":"enabled","budget_tokens":"1024"}})", std::nullopt},
      {R"({"thinking":{"type":"enabled","budget_tokens":0}})", std::nullopt},
      {R"({"thinking":{"type":"enabled","budget_tokens":1e4}})", std::nullopt},
      {R"({"thinking":{"type":"enabled","budget_tokens":1234567890123}})", std::nullopt},
      {R"({})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ReasoningEffort(c.body), c.want) << c.body;
}

}  // namespace
}  // namespace halyx::smartroute
