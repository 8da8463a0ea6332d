#include "internal/gateway/lane_pins.h"

#include <gtest/gtest.h>

namespace halyx::gateway {
namespace {

using namespace std::chrono_literals;

std::string scope(std::string_view slug, std::string_view endpoint) {
  return std::string(slug) + '\0' + std::string(endpoint);
}

struct LanePinsTest : ::testing::Test {
  std::shared_ptr<timex::FakeClock> clock = std::make_shared<timex::FakeClock>(timex::Time::from_unix(1'700'000'000));
};

TEST_F(LanePinsTest, IdleExpiryIsCheckedAtAccess) {
  LanePins pins(timex::Duration(0), 0, clock);
  const auto s = scope("coding", "openai.chat_completions");
  ASSERT_TRUE(pins.swap(s, "conv", "", "fast"));
  clock->advance(30min);
  EXPECT_EQ(pins.lookup(s, "conv"), "fast");
  clock->advance(30min + 1ns);
  EXPECT_EQ(pins.lookup(s, "conv"), std::nullopt);
  EXPECT_EQ(pins.size(), 0u);
}

TEST_F(LanePinsTest, LeastRecentlyUsedLeavesFirst) {
  LanePins pins(timex::Duration(0), 2, clock);
  const auto s = scope("p", "openai.responses");
  pins.swap(s, "A", "", "a");
  pins.swap(s, "B", "", "b");
  EXPECT_EQ(pins.lookup(s, "A"), "a");
  pins.swap(s, "C", "", "c");
  EXPECT_EQ(pins.lookup(s, "B"), std::nullopt);
  EXPECT_EQ(pins.lookup(s, "A"), "a");
  EXPECT_EQ(pins.lookup(s, "C"), "c");
}

TEST_F(LanePinsTest, SwapIsCompareAndSet) {
  LanePins pins(timex::Duration(0), 0, clock);
  const auto s = scope("p", "anthropic.messages");
  EXPECT_FALSE(pins.swap(s, "k", "stale", "x"));
  EXPECT_TRUE(pins.swap(s, "k", "", "a"));
  EXPECT_FALSE(pins.swap(s, "k", "", "b"));  // a concurrent turn already pinned "a"
  EXPECT_EQ(pins.lookup(s, "k"), "a");
  EXPECT_TRUE(pins.swap(s, "k", "a", "b"));
  EXPECT_TRUE(pins.swap(s, "k", "b", ""));
  EXPECT_EQ(pins.lookup(s, "k"), std::nullopt);
  // A pin that expired counts as absent.
  pins.swap(s, "k", "", "a");
  clock->advance(31min);
  EXPECT_FALSE(pins.swap(s, "k", "a", "b"));
  EXPECT_FALSE(pins.swap(s, "", "", "a"));
  EXPECT_EQ(pins.lookup(s, ""), std::nullopt);
}

TEST_F(LanePinsTest, ScopesAreIndependentAndForgottenByPack) {
  LanePins pins(timex::Duration(0), 0, clock);
  pins.swap(scope("code", "openai.chat_completions"), "k", "", "1");
  pins.swap(scope("code", "openai.responses"), "k", "", "2");
  pins.swap(scope("codex", "openai.chat_completions"), "k", "", "3");
  EXPECT_EQ(pins.lookup(scope("code", "openai.chat_completions"), "k"), "1");
  EXPECT_EQ(pins.lookup(scope("code", "openai.responses"), "k"), "2");
  pins.forgetScopes(std::string("code") + '\0');
  EXPECT_EQ(pins.lookup(scope("code", "openai.chat_completions"), "k"), std::nullopt);
  EXPECT_EQ(pins.lookup(scope("code", "openai.responses"), "k"), std::nullopt);
  EXPECT_EQ(pins.lookup(scope("codex", "openai.chat_completions"), "k"), "3");
}

}  // namespace
}  // namespace halyx::gateway
