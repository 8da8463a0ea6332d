#include "internal/gateway/privacy_locks.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/gateway/fake_privacy_store_test.h"

namespace halyx::gateway {
namespace {

using namespace std::chrono_literals;
using testing::FakePrivacyLockStore;

struct PrivacyLocksTest : ::testing::Test {
  std::shared_ptr<timex::FakeClock> clock = std::make_shared<timex::FakeClock>(timex::Time::from_unix(1'700'000'000));
  std::shared_ptr<FakePrivacyLockStore> store = std::make_shared<FakePrivacyLockStore>();
};

TEST_F(PrivacyLocksTest, NeverLockedCostsNoWrite) {
  PrivacyLocks locks(store, clock);
  EXPECT_FALSE(locks.state("coding", "conv").locked);
  EXPECT_FALSE(locks.state("coding", "").locked);
  locks.lock("coding", "", "owner", "lane");
  EXPECT_EQ(store->puts + store->deletes, 0);
  EXPECT_EQ(locks.size(), 0u);
}

TEST_F(PrivacyLocksTest, SlidingExpiryAndHourlyWrites) {
  PrivacyLocks locks(store, clock);
  locks.lock("coding", "conv", "alice", "local");
  EXPECT_EQ(store->puts, 1);
  // Read every minute for three hours: the expiry reaches the store about once an hour.
  for (int i = 0; i < 180; ++i) {
    clock->advance(1min);
    ASSERT_TRUE(locks.state("coding", "conv").locked);
  }
  EXPECT_EQ(store->puts, 4);
  // A lane change is written at once.
  locks.setLane("coding", "conv", "local2");
  EXPECT_EQ(store->puts, 5);
  EXPECT_EQ(locks.state("coding", "conv").lane, "local2");

  clock->advance(23h + 59min);
  EXPECT_TRUE(locks.state("coding", "conv").locked);
  clock->advance(24h);
  EXPECT_FALSE(locks.state("coding", "conv").locked);
  EXPECT_TRUE(store->rows.empty());
  EXPECT_EQ(locks.size(), 0u);
}

TEST_F(PrivacyLocksTest, OwnerAndGlobalLimitsEvictLeastRecentlyUsed) {
  PrivacyLocks locks(store, clock, privacyLockIdleTTL, 5, 3);
  locks.lock("p", "a1", "alice", "l");
  locks.lock("p", "b1", "bob", "l");
  locks.lock("p", "a2", "alice", "l");
  locks.lock("p", "a3", "alice", "l");
  locks.state("p", "a1");  // a1 becomes the most recently used of alice's
  locks.lock("p", "a4", "alice", "l");
  EXPECT_FALSE(locks.state("p", "a2").locked);
  EXPECT_TRUE(locks.state("p", "a1").locked);
  EXPECT_TRUE(locks.state("p", "b1").locked);
  EXPECT_EQ(store->rows.size(), 4u);
  // The global limit pushes out the least recently used lock of anyone.
  locks.lock("p", "c1", "carol", "l");
  locks.lock("p", "c2", "carol", "l");
  EXPECT_EQ(locks.size(), 5u);
  EXPECT_FALSE(locks.state("p", "a3").locked);
  EXPECT_EQ(store->rows.size(), 5u);
}

TEST_F(PrivacyLocksTest, SurvivesARestartAsDigestsOnly) {
  std::string before;
  {
    PrivacyLocks locks(store, clock);
    locks.lock("coding", "conv-secret-key", "alice@example.com", "local-lane");
    locks.ensureLoaded();
    before = locks.digest({"upstream-session", "openai", "conv-secret-key"});
  }
  ASSERT_EQ(store->rows.size(), 1u);
  for (const auto& [key, row] : store->rows) {
    EXPECT_TRUE(RE2::FullMatch(row.KeyDigest, "[0-9a-f]{64}"));
    EXPECT_TRUE(RE2::FullMatch(row.OwnerDigest, "[0-9a-f]{64}"));
    EXPECT_EQ(row.KeyDigest.find("conv-secret-key"), std::string::npos);
    EXPECT_EQ(row.PackSlug, "coding");
    EXPECT_EQ(row.RouteID, "local-lane");
  }
  PrivacyLocks again(store, clock);
  auto st = again.state("coding", "conv-secret-key");
  EXPECT_TRUE(st.locked);
  EXPECT_EQ(st.lane, "local-lane");
  EXPECT_EQ(again.digest({"upstream-session", "openai", "conv-secret-key"}), before);
}

TEST_F(PrivacyLocksTest, UnreadableStoreMeansMemoryOnly) {
  store->fail_secret = true;
  PrivacyLocks locks(store, clock);
  locks.lock("coding", "conv", "alice", "lane");
  EXPECT_TRUE(locks.state("coding", "conv").locked);
  locks.forgetPack("coding");
  EXPECT_EQ(store->puts + store->deletes + store->pack_deletes, 0);

  auto store2 = std::make_shared<FakePrivacyLockStore>();
  store2->fail_list = true;
  PrivacyLocks locks2(store2, clock);
  locks2.lock("coding", "conv", "alice", "lane");
  EXPECT_EQ(store2->puts, 0);
}

TEST_F(PrivacyLocksTest, ForgettingAPackKeepsOthers) {
  PrivacyLocks locks(store, clock);
  locks.lock("coding", "k", "o", "l");
  locks.lock("writing", "k", "o", "l");
  locks.forgetPack("coding");
  EXPECT_FALSE(locks.state("coding", "k").locked);
  EXPECT_TRUE(locks.state("writing", "k").locked);
  EXPECT_EQ(store->rows.size(), 1u);
  EXPECT_EQ(store->rows.begin()->second.PackSlug, "writing");
}

}  // namespace
}  // namespace halyx::gateway
