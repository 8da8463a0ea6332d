#include <gtest/gtest.h>

#include "internal/mcpapi/mcp_api.h"

namespace halyx::mcpapi {
namespace {

domain::ToolAccessRule layerRule(std::string id, std::string policy, int64_t per_hour = 0) {
  domain::ToolAccessRule r;
  r.ToolID = std::move(id);
  r.Policy = std::move(policy);
  r.MaxCallsPerHour = per_hour;
  return r;
}

TEST(AccessLayers, OwnRulesComeFirstAndAManagedProfileIsACeiling) {
  using Rules = std::vector<domain::ToolAccessRule>;
  struct Case {
    std::string name;
    Rules own;
    bool managed;
    Rules profile;
    std::optional<std::string> policy;  // none: no rule
    int64_t per_hour = 0;
  } cases[] = {
      {"own * decides over the local profile", {layerRule("*", "allow")}, false, {layerRule("fake.echo", "block")}, "allow"},
      {"a local profile fills in", {layerRule("other.*", "allow")}, false, {layerRule("fake.*", "ask")}, "ask"},
      {"managed rule alone", {}, true, {layerRule("fake.echo", "ask")}, "ask"},
      {"managed admin_approves with a limit", {layerRule("fake.echo", "allow")}, true,
       {layerRule("fake.echo", "admin_approves", 10)}, "admin_approves", 10},
      {"own block under managed ask", {layerRule("fake.echo", "block")}, true, {layerRule("*", "ask")}, "block"},
      {"own ask under managed allow", {layerRule("fake.echo", "ask")}, true, {layerRule("*", "allow")}, "ask"},
      {"own allow under managed ask", {layerRule("fake.*", "allow", 50)}, true, {layerRule("*", "ask", 20)}, "ask", 20},
      {"managed ceiling without a rule hides", {layerRule("*", "allow")}, true, {layerRule("other.*", "allow")}, std::nullopt},
      {"managed block hides", {layerRule("*", "allow")}, true, {layerRule("fake.echo", "block")}, std::nullopt},
      {"managed form but no such profile", {layerRule("*", "allow")}, true, {}, std::nullopt},
      {"an invalid own list grants nothing", {layerRule("*", "allow"), layerRule("*", "ask")}, false, {layerRule("*", "allow")},
       std::nullopt},
  };
  for (const auto& c : cases) {
    toolRuleLayers layers;
    layers.managed = c.managed;
    layers.local.push_back(c.own);
    if (!c.profile.empty()) {
      layers.profile = c.profile;
      layers.local.push_back(c.profile);
    }
    auto got = layeredToolRule(layers, "fake.echo");
    ASSERT_EQ(got.has_value(), c.policy.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->Policy, *c.policy) << c.name;
    EXPECT_EQ(got->MaxCallsPerHour, c.per_hour) << c.name;
  }
  // 257 stored rules: no tool at all.
  Rules many;
  for (int n = 0; n < 257; ++n) many.push_back(layerRule("fake.t" + std::to_string(n), "allow"));
  many.push_back(layerRule("fake.echo", "allow"));
  EXPECT_FALSE(layeredToolRule(toolRuleLayers{.local = {many}}, "fake.echo"));
}

TEST(AccessLayers, ManagedInputRulesNarrowTheOwnOnes) {
  auto own = layerRule("fake.echo", "allow");
  own.Inputs["mode"].AllowedValues = std::vector<std::string>{R"("a")", R"("b")"};
  auto ceiling = layerRule("fake.echo", "allow");
  ceiling.Inputs["mode"].AllowedValues = std::vector<std::string>{R"("b")", R"("c")"};
  toolRuleLayers layers{.local = {{own}, {ceiling}}, .managed = true, .profile = {ceiling}};
  auto got = layeredToolRule(layers, "fake.echo");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->Inputs["mode"].AllowedValues);
  EXPECT_EQ(*got->Inputs["mode"].AllowedValues, std::vector<std::string>{R"("b")"});
}

}  // namespace
}  // namespace halyx::mcpapi
