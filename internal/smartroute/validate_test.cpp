#include "internal/smartroute/validate.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "internal/smartroute/rule_values_test.h"

namespace halyx::smartroute {
namespace {

using domain::RoutePackRuleValue;

using namespace testvalues;

// The slug form the route packs use for ids.
bool slug(std::string_view id) {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$");
  return RE2::FullMatch(re2::StringPiece(id.data(), id.size()), re);
}
bool model_target(std::string_view id) { return id.find('/') != std::string_view::npos; }

const RuleValidation kOptions{slug, model_target};

domain::RoutePackRule make_rule(std::string id, domain::RoutePackRuleCondition c, std::string target = "fallback") {
  domain::RoutePackRule r;
  r.ID = std::move(id);
  r.Name = "A rule";
  r.When = {std::move(c)};
  r.Then.Target = std::move(target);
  return r;
}

domain::RoutePackGuard make_guard(std::string id, std::string watched, domain::RoutePackRuleCondition c,
                             std::string target) {
  domain::RoutePackGuard g;
  g.ID = std::move(id);
  g.Name = "A guard";
  g.Target = std::move(watched);
  g.When = {std::move(c)};
  g.Then.Target = std::move(target);
  return g;
}

RuleError rule_error(std::vector<domain::RoutePackRule> rules, const RuleValidation& o = kOptions) {
  auto r = ValidateRules(rules, o);
  EXPECT_FALSE(r);
  return r ? RuleError{} : r.error();
}

TEST(ValidateRules, FirstProblemWithPathReasonAndMessage) {
  const domain::RoutePackRuleCondition ok{"request.promptTokens", "gt", num(10)};
  auto with = [&](auto change) {
    auto r = make_rule("r1", ok);
    change(r);
    return std::vector<domain::RoutePackRule>{make_rule("r0", ok), r};
  };
  struct Case {
    std::string name;
    std::vector<domain::RoutePackRule> rules;
    RuleError want;
  } cases[] = {
      {"too many", std::vector<domain::RoutePackRule>(21, make_rule("x", {"bogus", "op", {}})),
       {"rules", "", "too_many_rules", "A Smart Route can have at most 20 rules."}},
      {"duplicate after trim", with([](auto& r) { r.ID = " r0"; }),
       {"rules[1].id", "r0", "duplicate_rule_id", "Rule IDs must be unique within a Smart Route."}},
      {"id too long", with([](auto& r) { r.ID = std::string(129, 'a'); }),
       {"rules[1].id", std::string(129, 'a'), "invalid_rule_id",
        "Rule ID must use letters, numbers, dots, underscores, or hyphens."}},
      {"name with tab", with([](auto& r) { r.Name = "a\tb"; }),
       {"rules[1].name", "r1", "invalid_rule_name",
        "Rule name is required, must be at most 120 characters, and cannot contain control characters."}},
      {"blank name", with([](auto& r) { r.Name = "   "; }),
       {"rules[1].name", "r1", "invalid_rule_name",
        "Rule name is required, must be at most 120 characters, and cannot contain control characters."}},
      {"no conditions", with([](auto& r) { r.When.clear(); }),
       {"rules[1].when", "r1", "no_conditions", "A rule needs at least one condition."}},
      {"nine conditions", with([&](auto& r) { r.When.assign(9, ok); }),
       {"rules[1].when", "r1", "too_many_conditions", "A rule can have at most 8 conditions."}},
      {"target fact", with([](auto& r) { r.When = {{"target.rateLimited", "eq", flag(true)}}; }),
       {"rules[1].when[0].fact", "r1", "fact_not_allowed", "Target facts can only be read by guards."}},
      {"unknown fact", with([](auto& r) { r.When = {{"Time.hour", "eq", num(1)}}; }),
       {"rules[1].when[0].fact", "r1", "unknown_fact", "Rule fact is not supported."}},
      {"unknown operator", with([](auto& r) { r.When = {{"time.hour", "between", num(1)}}; }),
       {"rules[1].when[0].op", "r1", "unknown_operator", "Rule operator is not supported."}},
      {"operator of another kind", with([](auto& r) { r.When = {{"time.hour", "has", num(1)}}; }),
       {"rules[1].when[0].op", "r1", "operator_not_allowed", "Rule operator has does not apply to time.hour."}},
      {"half hour", with([](auto& r) { r.When = {{"time.hour", "eq", num(7.5)}}; }),
       {"rules[1].when[0].value", "r1", "invalid_value", "An hour must be a whole number from 0 to 23."}},
      {"hour 24", with([&](auto& r) { r.When = {ok, {"time.hour", "eq", num(24)}}; }),
       {"rules[1].when[1].value", "r1", "invalid_value", "An hour must be a whole number from 0 to 23."}},
      {"negative", with([](auto& r) { r.When = {{"time.hour", "eq", num(-1)}}; }),
       {"rules[1].when[0].value", "r1", "invalid_value", "Rule value must be a number that is zero or more."}},
      {"number as text", with([](auto& r) { r.When = {{"time.hour", "eq", word("9")}}; }),
       {"rules[1].when[0].value", "r1", "invalid_value", "Rule value must be a number that is zero or more."}},
      {"percent above 100", with([](auto& r) { r.When = {{"random.percent", "lt", num(101)}}; }),
       {"rules[1].when[0].value", "r1", "invalid_value", "A percent must be from 0 to 100."}},
      {"seven efforts", with([](auto& r) {
         r.When = {{"request.reasoningEffort", "in", words({"off", "minimal", "low", "medium", "high", "max", "low"})}};
       }),
       {"rules[1].when[0].value", "r1", "invalid_value",
        "Rule value must be one of: off, minimal, low, medium, high, max."}},
      {"weekday", with([](auto& r) { r.When = {{"time.weekday", "eq", word("monday")}}; }),
       {"rules[1].when[0].value", "r1", "invalid_value", "Rule value must be one of: mon, tue, wed, thu, fri, sat, sun."}},
      {"flag", with([](auto& r) { r.When = {{"request.hasTools", "eq", num(1)}}; }),
       {"rules[1].when[0].value", "r1", "invalid_value", "Rule value must be true or false."}},
      {"capital label", with([](auto& r) { r.When = {{"caller.tokenLabels", "has", word("Team-A")}}; }),
       {"rules[1].when[0].value", "r1", "invalid_value",
        "A label uses lowercase letters, numbers, dots, underscores, or hyphens, up to 32 characters."}},
      {"17 labels", with([](auto& r) {
         r.When = {{"caller.tokenLabels", "in", words(std::vector<std::string>(17, "a"))}};
       }),
       {"rules[1].when[0].value", "r1", "invalid_value", "Rule value must be a list of 1 to 16 words."}},
      {"has needs one word", with([](auto& r) { r.When = {{"protection.categories", "has", words({"email"})}}; }),
       {"rules[1].when[0].value", "r1", "invalid_value", "Rule value must be one word."}},
      {"empty target", with([](auto& r) { r.Then.Target = " "; }),
       {"rules[1].then.target", "r1", "invalid_then",
        "A rule must name a target: a model, preset, Inference Pool, fallback, or router."}},
      {"bad target", with([](auto& r) { r.Then.Target = "nomodel"; }),
       {"rules[1].then.target", "r1", "invalid_target",
        "Rule target must be a Halyx model ID, preset, Inference Pool, fallback, or router."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rule_error(c.rules), c.want);
  }
}

TEST(ValidateRules, NormalisesIdsNamesAndTargetsOnly) {
  domain::RoutePackRuleCondition c{"caller.tokenLabels", "in", words({"team-a", " b "})};
  c.Value.Words = {"team-a", "b"};
  auto r = make_rule(" r1 ", c, " router ");
  r.Name = " Ünïcode name ";
  auto out = ValidateRules({r, make_rule("r2", {"random.percent", "lt", num(100)}, "openai/gpt")}, kOptions);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].ID, "r1");
  EXPECT_EQ((*out)[0].Name, "Ünïcode name");
  EXPECT_EQ((*out)[0].Then.Target, "router");
  EXPECT_EQ((*out)[0].When, r.When);
  EXPECT_EQ((*out)[1].Then.Target, "openai/gpt");

  // 120 characters of any script pass; 121 do not.
  std::string name;
  for (int i = 0; i < 120; ++i) name += "ß";
  auto named = make_rule("n", c);
  named.Name = name;
  EXPECT_TRUE(ValidateRules({named}, kOptions));
  named.Name += "x";
  EXPECT_FALSE(ValidateRules({named}, kOptions));

  // Without a target test only the special words pass.
  EXPECT_TRUE(ValidateRules({make_rule("a", c, "fallback"), make_rule("b", c, "router")}, {slug, nullptr}));
  EXPECT_EQ(rule_error({make_rule("a", c, "openai/gpt")}, {slug, nullptr}).Reason, "invalid_target");
  EXPECT_EQ(rule_error({make_rule("a", c)}, {}).Reason, "invalid_rule_id");
  EXPECT_TRUE(ValidateRules({}, {}));
}

TEST(ValidateGuards, WatchedAndSentToTargets) {
  const domain::RoutePackRuleCondition ok{"target.latencyP95Ms", "gt", num(2000)};
  struct Case {
    std::string name;
    domain::RoutePackGuard guard;
    std::string field, reason, message;
  } cases[] = {
      {"clock fact", make_guard("g", "openai/gpt", {"time.hour", "eq", num(1)}, "fallback"), "guards[0].when[0].fact",
       "fact_not_allowed", "A guard can only read target facts."},
      {"watches fallback", make_guard("g", "fallback", ok, "fallback"), "guards[0].target", "invalid_target",
       "A guard watches a Halyx model ID, preset, or Inference Pool."},
      {"sends to itself", make_guard("g", "openai/gpt", ok, " openai/gpt "), "guards[0].then.target", "invalid_target",
       "A guard sends to another model, preset, Inference Pool, or the fallback."},
      {"sends to router", make_guard("g", "openai/gpt", ok, "router"), "guards[0].then.target", "invalid_target",
       "A guard sends to another model, preset, Inference Pool, or the fallback."},
      {"no conditions", [&] {
         auto g = make_guard("g", "openai/gpt", ok, "fallback");
         g.When.clear();
         return g;
       }(),
       "guards[0].when", "no_conditions", "A guard needs at least one condition."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ValidateGuards({c.guard}, kOptions);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Field, c.field);
    EXPECT_EQ(r.error().RuleID, "g");
    EXPECT_EQ(r.error().Reason, c.reason);
    EXPECT_EQ(r.error().Message, c.message);
  }
  auto dup = ValidateGuards({make_guard("g", "openai/a", ok, "fallback"), make_guard("g ", "openai/b", ok, "fallback")},
                            kOptions);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message, "Guard IDs must be unique within a Smart Route.");

  auto good = ValidateGuards({make_guard(" g ", " openai/a ", ok, " openai/b ")}, kOptions);
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)[0].ID, "g");
  EXPECT_EQ((*good)[0].Target, "openai/a");
  EXPECT_EQ((*good)[0].Then.Target, "openai/b");
  EXPECT_EQ(ValidateGuards(std::vector<domain::RoutePackGuard>(21, good->front()), kOptions).error().Reason,
            "too_many_guards");
}

}  // namespace
}  // namespace halyx::smartroute
