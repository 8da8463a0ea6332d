#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "internal/store/records.h"
#include "internal/store/testutil_test.h"

namespace halyx::store::privacy_locks_tests {
namespace {

using namespace std::chrono_literals;
using testutil::at;
using testutil::TestStore;

const ctx::Context bg = ctx::background();

TEST(PrivacyLocks, TheSecretIsMadeOnceEvenByConcurrentFirstCalls) {
  TestStore ts;
  std::string secrets[2];
  std::latch start(2);
  std::thread a([&] {
    start.arrive_and_wait();
    secrets[0] = *ts.store.SmartRoutePrivacyLockSecret(bg);
  });
  std::thread b([&] {
    start.arrive_and_wait();
    secrets[1] = *ts.store.SmartRoutePrivacyLockSecret(bg);
  });
  a.join();
  b.join();
  EXPECT_EQ(secrets[0].size(), 32u);
  EXPECT_EQ(secrets[0], secrets[1]);
  EXPECT_EQ(*ts.store.SmartRoutePrivacyLockSecret(bg), secrets[0]);
  TestStore fresh;
  EXPECT_NE(*fresh.store.SmartRoutePrivacyLockSecret(bg), secrets[0]);
}

TEST(PrivacyLocks, MalformedLocksAreRefused) {
  TestStore ts;
  const auto t0 = at("2026-05-01T10:00:00Z");
  const std::string key(128, 'a');
  struct Case {
    SmartRoutePrivacyLock lock;
    bool ok;
  } cases[] = {
      {{key, std::string(256, 'p'), key, std::string(256, 'r'), t0}, true},
      {{"", "legal", "", "local", t0}, false},
      {{std::string(129, 'a'), "legal", "", "local", t0}, false},
      {{"k", "legal", std::string(129, 'o'), "local", t0}, false},
      {{"k", std::string(257, 'p'), "", "local", t0}, false},
      {{"k", "legal", "", std::string(257, 'r'), t0}, false},
      {{"k", "legal", "", "local", timex::Time()}, false},
  };
  for (const auto& tc : cases) {
    auto put = ts.store.PutSmartRoutePrivacyLock(bg, tc.lock);
    EXPECT_EQ(put.has_value(), tc.ok) << tc.lock.KeyDigest.size();
    if (!tc.ok) {
      EXPECT_EQ(put.error().message(), "smart route privacy lock is invalid");
    }
  }
  EXPECT_EQ(ts.raw().one("select count(*) from smart_route_privacy_locks"), "1");
}

TEST(PrivacyLocks, PutRefreshesLaneAndExpiryAndListingPrunesExpired) {
  TestStore ts;
  const auto t0 = at("2026-05-01T10:00:00Z");
  ASSERT_TRUE(ts.store.PutSmartRoutePrivacyLock(bg, {"k1", "legal", "owner", "local", t0 + 1h}));
  ASSERT_TRUE(ts.store.PutSmartRoutePrivacyLock(bg, {"k1", "other", "someone", "cloud", t0 + 2h}));
  ASSERT_TRUE(ts.store.PutSmartRoutePrivacyLock(bg, {"k2", "legal", "", "local", t0 + 500ms}));
  ASSERT_TRUE(ts.store.PutSmartRoutePrivacyLock(bg, {"k3", "hr", "", "local", t0 + 2h}));

  auto live = ts.store.ListSmartRoutePrivacyLocks(bg, t0 + 499ms);
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(live->size(), 3u);
  live = ts.store.ListSmartRoutePrivacyLocks(bg, t0 + 500ms);
  ASSERT_TRUE(live);
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ(ts.raw().one("select count(*) from smart_route_privacy_locks"), "2");
  auto k1 = std::find_if(live->begin(), live->end(), [](const auto& l) { return l.KeyDigest == "k1"; });
  ASSERT_NE(k1, live->end());
  EXPECT_EQ(*k1, (SmartRoutePrivacyLock{"k1", "legal", "owner", "cloud", t0 + 2h}));

  ASSERT_TRUE(ts.store.DeleteSmartRoutePrivacyLocksForPack(bg, "legal"));
  live = ts.store.ListSmartRoutePrivacyLocks(bg, t0);
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ(live->front().KeyDigest, "k3");
  ASSERT_TRUE(ts.store.DeleteSmartRoutePrivacyLock(bg, "k3"));
  EXPECT_TRUE(ts.store.ListSmartRoutePrivacyLocks(bg, t0)->empty());
}

}  // namespace
}  // namespace halyx::store::privacy_locks_tests
