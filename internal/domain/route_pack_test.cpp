#include "internal/domain/route_pack.h"

#include <gtest/gtest.h>

#include <limits>

namespace halyx::domain {
namespace {

TEST(RoutePackRuleValue, Reading) {
  struct Case {
    std::string_view json;
    RoutePackRuleValue want;
  };
  const Case cases[] = {
      {"5", {.Kind = RouteRuleValueNumber, .Number = 5}},
      {"-0.25", {.Kind = RouteRuleValueNumber, .Number = -0.25}},
      {R"("mon")", {.Kind = RouteRuleValueWord, .Word = "mon"}},
      {R"(["mon","tue"])", {.Kind = RouteRuleValueWords, .Words = {"mon", "tue"}}},
      {"[]", {.Kind = RouteRuleValueWords}},
      {"true", {.Kind = RouteRuleValueBool, .Bool = true}},
      {"false", {.Kind = RouteRuleValueBool}},
      {"null", {}},
      // Shapes a condition cannot hold read as Invalid, never as an error.
      {R"({"a":1})", {.Kind = RouteRuleValueInvalid}},
      {R"(["a",1])", {.Kind = RouteRuleValueInvalid}},
      {"[[]]", {.Kind = RouteRuleValueInvalid}},
      {"1e400", {.Kind = RouteRuleValueInvalid}},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"fact":"time.weekday","op":"in","value":)") + std::string(c.json) + "}";
    auto cond = jsonx::decode<RoutePackRuleCondition>(text, {.refuse_unknown = true});
    ASSERT_TRUE(cond.has_value()) << c.json << ": " << cond.error().message();
    EXPECT_EQ(cond->Value, c.want) << c.json;
  }

  // An absent value is None, and reading resets what the record held before.
  RoutePackRuleCondition cond;
  cond.Value = {.Kind = RouteRuleValueWords, .Words = {"x"}};
  ASSERT_TRUE(jsonx::decode_into(R"({"fact":"f"})", cond));
  EXPECT_EQ(cond.Value.Kind, RouteRuleValueWords);
  ASSERT_TRUE(jsonx::decode_into(R"({"value":7})", cond));
  EXPECT_EQ(cond.Value, (RoutePackRuleValue{.Kind = RouteRuleValueNumber, .Number = 7}));
}

TEST(RoutePackRuleValue, Writing) {
  struct Case {
    RoutePackRuleValue value;
    std::string_view want;
  };
  const Case cases[] = {
      {{.Kind = RouteRuleValueNumber, .Number = 5}, "5"},
      {{.Kind = RouteRuleValueNumber, .Number = 0.5}, "0.5"},
      {{.Kind = RouteRuleValueNumber, .Number = std::numeric_limits<double>::infinity()}, "null"},
      {{.Kind = RouteRuleValueNumber, .Number = std::numeric_limits<double>::quiet_NaN()}, "null"},
      {{.Kind = RouteRuleValueWord, .Word = "a<b"}, R"("a\u003cb")"},
      {{.Kind = RouteRuleValueWords}, "[]"},
      {{.Kind = RouteRuleValueWords, .Words = {"x", "y"}}, R"(["x","y"])"},
      {{.Kind = RouteRuleValueBool, .Bool = false}, "false"},
      {{.Kind = RouteRuleValueNone, .Number = 3}, "null"},
      {{.Kind = RouteRuleValueInvalid, .Word = "x"}, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonx::encode(c.value), c.want);
}

TEST(RoutePack, SmallRules) {
  EXPECT_EQ(EffectiveFollowUps(""), "switch");
  EXPECT_EQ(EffectiveFollowUps("each"), "each");
  EXPECT_TRUE(IsValidRoutePackFollowUps("keep"));
  EXPECT_FALSE(IsValidRoutePackFollowUps(""));

  EXPECT_FALSE(RoutePackRuleThen{""}.SendsToModel());
  EXPECT_FALSE(RoutePackRuleThen{"fallback"}.SendsToModel());
  EXPECT_FALSE(RoutePackRuleThen{"router"}.SendsToModel());
  EXPECT_TRUE(RoutePackRuleThen{"@pool/gpus"}.SendsToModel());
  EXPECT_TRUE(RoutePackRuleThen{"openai/gpt-4.1"}.SendsToModel());

  EXPECT_TRUE(IsValidRouteReason("privacy_lock"));
  EXPECT_FALSE(IsValidRouteReason("Rule"));
}

TEST(RoutePack, JSONRoundTrip) {
  RoutePack p;
  p.ID = "rp-1";
  p.Slug = "coding";
  p.Name = "Coding";
  p.FallbackModelID = "openai/gpt-4.1";
  // Empty lists, maps and absent records are left out; the zero creation time too.
  EXPECT_EQ(jsonx::encode(p),
            R"({"id":"rp-1","slug":"coding","name":"Coding","scope":"","enabled":false,)"
            R"("fallbackModelId":"openai/gpt-4.1"})");

  p.Scope = ScopeLocal;
  p.Enabled = true;
  p.EndpointFallbackModelIDs = {{"openai.responses", "openai/gpt-4.1"}, {"anthropic.messages", "anthropic/claude"}};
  p.Routes = {{.ID = "fast", .Name = "Fast", .Description = "Quick answers", .TargetModelID = "ollama/llama3"},
              {.ID = "deep",
               .Name = "Deep",
               .Description = "",
               .TargetModelID = "@pool/gpus",
               .DataProtection = RoutePackPathDataProtection{.Enabled = true}}};
  DataProtectionPolicyOverride override_policy;
  override_policy.MinimumConfidence = 0.7;
  p.DataProtection = RoutePackDataProtection{
      .OnDetected = std::string(RoutePackDataProtectionRouteToPrivateTarget),
      .PrivateTarget = RoutePackDataProtectionPrivateTarget{.ModelID = "ollama/llama3", .Input = "original",
                                                            .OnUnavailable = "block"},
      .OnProcessorUnavailable = "block",
      .Policy = override_policy,
  };
  p.EndpointFallbackDataProtection = {{"openai.images", {.Enabled = true, .Input = "current"}}};
  p.FollowUps = "keep";
  p.Rules = {{.ID = "r1",
              .Name = "Weekend",
              .When = {{.Fact = "time.weekday", .Op = "in", .Value = {.Kind = RouteRuleValueWords, .Words = {"sat"}}},
                       {.Fact = "request.promptTokens", .Op = "gt", .Value = {.Kind = RouteRuleValueNumber,
                                                                               .Number = 4000}}},
              .Then = {"fallback"}}};
  p.Guards = {{.ID = "g1",
               .Name = "Slow",
               .Target = "ollama/llama3",
               .When = {{.Fact = "target.rateLimited", .Op = "eq", .Value = {.Kind = RouteRuleValueBool, .Bool = true}}},
               .Then = {"openai/gpt-4.1"}}};
  p.TimeZone = "Europe/Berlin";
  p.Budget = RoutePackBudget{.MonthUSD = 25, .Resets = "calendar_month", .TimeZone = "Europe/Berlin"};
  p.CreatedAt = timex::Time::from_unix(1772360430);
  const std::string text = jsonx::encode(p);
  EXPECT_EQ(text,
            R"({"id":"rp-1","slug":"coding","name":"Coding","scope":"local","enabled":true,)"
            R"("fallbackModelId":"openai/gpt-4.1",)"
            R"("endpointFallbackModelIds":{"anthropic.messages":"anthropic/claude","openai.responses":"openai/gpt-4.1"},)"
            R"("routes":[{"id":"fast","name":"Fast","description":"Quick answers","targetModelId":"ollama/llama3"},)"
            R"({"id":"deep","name":"Deep","description":"","targetModelId":"@pool/gpus","dataProtection":{"enabled":true}}],)"
            R"("dataProtection":{"onDetected":"route_to_private_target",)"
            R"("privateTarget":{"modelId":"ollama/llama3","input":"original","onUnavailable":"block"},)"
            R"("onProcessorUnavailable":"block","policy":{"minimumConfidence":0.7}},)"
            R"("endpointFallbackDataProtection":{"openai.images":{"enabled":true,"input":"current"}},)"
            R"("followUps":"keep",)"
            R"("rules":[{"id":"r1","name":"Weekend","when":[{"fact":"time.weekday","op":"in","value":["sat"]},)"
            R"({"fact":"request.promptTokens","op":"gt","value":4000}],"then":{"target":"fallback"}}],)"
            R"("guards":[{"id":"g1","name":"Slow","target":"ollama/llama3",)"
            R"("when":[{"fact":"target.rateLimited","op":"eq","value":true}],"then":{"target":"openai/gpt-4.1"}}],)"
            R"("timeZone":"Europe/Berlin","budget":{"monthUsd":25,"resets":"calendar_month","timeZone":"Europe/Berlin"},)"
            R"("createdAt":"2026-03-01T10:20:30Z"})");
  auto back = jsonx::decode<RoutePack>(text, {.refuse_unknown = true});
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, p);

  RoutePackSpend spend{.PeriodStart = timex::Time::from_unix(1772323200),
                       .PeriodEnd = timex::Time::from_unix(1775001600),
                       .TimeZone = "UTC",
                       .SpentUSD = 1.25};
  EXPECT_EQ(jsonx::encode(spend),
            R"({"periodStart":"2026-03-01T00:00:00Z","periodEnd":"2026-04-01T00:00:00Z","timeZone":"UTC",)"
            R"("spentUsd":1.25,"tokens":0,"requests":0,"unpricedRequests":0})");
}

}  // namespace
}  // namespace halyx::domain
