#include "internal/tokens/restrictions.h"

#include <gtest/gtest.h>

namespace halyx::tokens {
namespace {

using Strings = std::vector<std::string>;

TEST(Restrictions, AllowedModels) {
  struct Case {
    std::string name;
    Strings in;
    std::optional<Strings> want;
  };
  Strings sixty_four, sixty_five_same;
  for (int i = 0; i < 64; i++) sixty_four.push_back("m" + std::to_string(i));
  for (int i = 0; i < 65; i++) sixty_five_same.push_back("m");
  std::vector<Case> cases = {
      {"trimmed, first kept in place", {" m1 ", "m2", "m1"}, Strings{"m1", "m2"}},
      {"empty list", {}, Strings{}},
      {"64 entries", sixty_four, sixty_four},
      {"65 entries counted before de-duplication", sixty_five_same, std::nullopt},
      {"blank after trimming", {"m", " \t"}, std::nullopt},
      {"256 bytes", {std::string(256, 'a')}, Strings{std::string(256, 'a')}},
      {"257 bytes", {std::string(257, 'a')}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeTokenAllowedModels(c.in), c.want) << c.name;
}

TEST(Restrictions, Labels) {
  struct Case {
    Strings in;
    std::optional<Strings> want;
  };
  std::vector<Case> cases = {
      {{"Ops", "ops", " team.a "}, Strings{"ops", "team.a"}},
      {{"ends-"}, Strings{"ends-"}},
      {{"-starts"}, std::nullopt},
      {{std::string(32, 'a')}, Strings{std::string(32, 'a')}},
      {{std::string(33, 'a')}, std::nullopt},
      {{"with space"}, std::nullopt},
      {Strings(17, "a"), std::nullopt},
      {Strings(16, "a"), Strings{"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeTokenLabels(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(Restrictions, ToolRuleIDs) {
  struct Case {
    std::string id;
    bool ok;
  };
  std::vector<Case> cases = {
      {"*", true},
      {"github.*", true},
      {"Github.*", false},
      {"g.*", false},  // the integration part needs two characters
      {"a" + std::string(47, 'b') + ".*", true},
      {"a" + std::string(48, 'b') + ".*", false},
      {"github.create_issue", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"bad/id", false},
      {"", false},
      {".*", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validToolAccessRuleID(c.id), c.ok) << c.id;
}

domain::ToolAccessRule rule(std::string id, std::string policy, int64_t per_hour = 0) {
  domain::ToolAccessRule r;
  r.ToolID = std::move(id);
  r.Policy = std::move(policy);
  r.MaxCallsPerHour = per_hour;
  return r;
}

TEST(Restrictions, ToolAccess) {
  auto ok = normalizeTokenToolAccess({rule(" github.* ", "ask", 100000), rule("*", "block")});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0].ToolID, "github.*");
  EXPECT_EQ((*ok)[0].MaxCallsPerHour, 100000);

  auto fixed = rule("github.create_issue", "allow");
  fixed.Inputs["repo"].FixedValue = R"("halyx")";
  auto copied = normalizeTokenToolAccess({fixed});
  ASSERT_TRUE(copied);
  EXPECT_EQ((*copied)[0].Inputs.at("repo").FixedValue, R"("halyx")");

  auto star_with_inputs = rule("*", "allow");
  star_with_inputs.Inputs["x"].FixedValue = "1";
  std::vector<std::vector<domain::ToolAccessRule>> refused = {
      {rule("a", "allow"), rule(" a ", "block")},
      {rule("a", "deny")},
      {rule("a", "Allow")},
      {rule("a", "allow", 100001)},
      {rule("a", "allow", -1)},
      {star_with_inputs},
      {std::vector<domain::ToolAccessRule>(257, rule("a", "allow"))},
  };
  for (size_t i = 0; i < refused.size(); i++) EXPECT_FALSE(normalizeTokenToolAccess(refused[i])) << i;
}

TEST(Restrictions, LimitsIdsAndRoles) {
  EXPECT_TRUE(validTokenLimits({1024, 4096, 1'000'000'000, 30'000'000'000}));
  EXPECT_FALSE(validTokenLimits({1025, 0, 0, 0}));
  EXPECT_FALSE(validTokenLimits({0, 4097, 0, 0}));
  EXPECT_FALSE(validTokenLimits({0, 0, 1'000'000'001, 0}));
  EXPECT_FALSE(validTokenLimits({0, 0, 0, 30'000'000'001}));
  EXPECT_FALSE(validTokenLimits({0, -1, 0, 0}));

  EXPECT_TRUE(validTokenID("tok_abcdefgh"));
  EXPECT_FALSE(validTokenID("tok_abc"));
  EXPECT_FALSE(validTokenID("tok_abcdefg!"));
  EXPECT_FALSE(validTokenID("tok_" + std::string(129, 'a')));
  EXPECT_FALSE(validTokenID("pair_abcdefghijk"));

  for (std::string_view r : {"", "admin", "inference"}) EXPECT_TRUE(isClientTokenRole(r)) << r;
  for (std::string_view r : {"internal", "app", "node", "reporter", "Admin"}) EXPECT_FALSE(isClientTokenRole(r)) << r;
}

}  // namespace
}  // namespace halyx::tokens
