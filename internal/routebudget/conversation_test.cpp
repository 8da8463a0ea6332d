#include "internal/routebudget/conversation.h"

#include <gtest/gtest.h>

namespace halyx::routebudget {
namespace {

using namespace std::chrono_literals;

class ConversationTokensTest : public ::testing::Test {
 protected:
  std::shared_ptr<timex::FakeClock> clock =
      std::make_shared<timex::FakeClock>(*timex::parse_rfc3339("2026-04-01T10:00:00Z"));
};

TEST_F(ConversationTokensTest, TotalsPerPackOwnerAndKey) {
  ConversationTokens t({}, 0, clock);
  t.Add("coding", "alice", "conv-1", 0);
  t.Add("coding", "alice", "conv-1", -5);
  t.Add("", "alice", "conv-1", 5);
  t.Add("coding", "alice", "", 5);
  EXPECT_EQ(t.Size(), 0u);
  EXPECT_EQ(t.Tokens("coding", "alice", "conv-1"), 0);
  t.Add("coding", "alice", "conv-1", 300);
  t.Add("coding", "alice", "conv-1", 500);
  t.Add("writing", "alice", "conv-1", 7);
  t.Add("coding", "bob", "conv-1", 9);
  EXPECT_EQ(t.Tokens("coding", "alice", "conv-1"), 800);
  EXPECT_EQ(t.Tokens("writing", "alice", "conv-1"), 7);
  EXPECT_EQ(t.Tokens("coding", "bob", "conv-1"), 9);
  EXPECT_EQ(t.Tokens("coding", "alice", ""), 0);
}

TEST_F(ConversationTokensTest, ExpiresThirtyMinutesAfterTheLastAddition) {
  ConversationTokens t(DefaultConversationTTL, 0, clock);
  t.Add("coding", "alice", "conv-1", 100);
  clock->advance(30min);
  EXPECT_EQ(t.Tokens("coding", "alice", "conv-1"), 100) << "exactly 30 minutes old is still valid";
  clock->advance(1ns);
  EXPECT_EQ(t.Tokens("coding", "alice", "conv-1"), 0);
  t.Add("coding", "alice", "conv-1", 40);
  EXPECT_EQ(t.Tokens("coding", "alice", "conv-1"), 40) << "starts again from its own tokens";
}

TEST_F(ConversationTokensTest, AFullTableEvictsExpiredThenTheOldest) {
  ConversationTokens t(30min, 4, clock);
  for (int i = 0; i < 4; ++i) {
    t.Add("p", "o", "k" + std::to_string(i), 1);
    clock->advance(1min);
  }
  t.Add("p", "o", "k0", 1);  // an existing conversation evicts nothing; k0 is now the newest
  t.Add("p", "o", "k4", 1);
  EXPECT_EQ(t.Size(), 4u);
  EXPECT_EQ(t.Tokens("p", "o", "k1"), 0) << "the least recently added-to conversation left";
  EXPECT_EQ(t.Tokens("p", "o", "k0"), 2);

  clock->advance(28min);
  t.Add("p", "o", "k4", 1);
  clock->advance(3min);  // k0, k2 and k3 are now past 30 minutes; k4 is not
  t.Add("p", "o", "k5", 1);
  EXPECT_EQ(t.Size(), 2u) << "every expired entry left, and no live one";
  EXPECT_EQ(t.Tokens("p", "o", "k4"), 2);
  EXPECT_EQ(t.Tokens("p", "o", "k5"), 1);
}

}  // namespace
}  // namespace halyx::routebudget
