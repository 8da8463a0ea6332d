#include "internal/concurrency/bounded.h"

#include <atomic>
#include <latch>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace halyx::concurrency {
namespace {

using namespace std::chrono_literals;

TEST(RunBounded, NeverMoreThanTheLimitAtOnce) {
  std::atomic<int> running{0}, peak{0}, done{0};
  std::vector<int> started;
  std::mutex mu;
  runBounded(ctx::background(), 10, 4, [&](int i) {
    {
      std::lock_guard lock(mu);
      started.push_back(i);
    }
    int now = ++running;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    std::this_thread::sleep_for(5ms);
    --running;
    ++done;
  });
  EXPECT_EQ(done.load(), 10);
  EXPECT_LE(peak.load(), 4);
  EXPECT_EQ(started.size(), 10u);
  runBounded(ctx::background(), 0, 4, [&](int) { ADD_FAILURE(); });
}

TEST(RunBounded, CancelStopsNewItemsAndWaitsForRunningOnes) {
  auto [c, cancel] = ctx::with_cancel(ctx::background());
  std::atomic<int> ran{0}, finished{0};
  runBounded(c, 100, 2, [&, cancel = cancel](int i) {
    ++ran;
    if (i == 3) cancel();
    std::this_thread::sleep_for(2ms);
    ++finished;
  });
  EXPECT_EQ(ran.load(), finished.load());
  EXPECT_LT(ran.load(), 10);
  cancel();
}

TEST(SlowMemo, FirstWaitIsBoundedThenTheValueIsServedAtOnce) {
  auto clock = std::make_shared<timex::FakeClock>(timex::Time::from_unix(1'700'000'000));
  slowMemo<int>::Options o;
  o.clock = clock;
  o.firstWait = 50ms;
  slowMemo<int> memo(o);
  std::latch release(1);
  std::atomic<int> reads{0};
  auto slow_read = [&](const ctx::Context&) {
    ++reads;
    release.wait();
    return std::pair(42, true);
  };
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(memo.get(ctx::background(), 0ns, slow_read), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 45ms);
  // A second caller while the refresh runs starts no second read.
  EXPECT_EQ(memo.get(ctx::background(), 0ns, slow_read), 0);
  release.count_down();
  for (int i = 0; i < 200 && memo.get(ctx::background(), 0ns, slow_read) != 42; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(memo.get(ctx::background(), 0ns, slow_read), 42);
  // Freshness 0: never read again.
  clock->advance(24h);
  EXPECT_EQ(memo.get(ctx::background(), 0ns, slow_read), 42);
  EXPECT_EQ(reads.load(), 1);
}

TEST(SlowMemo, StaleValueServedWhileOneRefreshRuns) {
  auto clock = std::make_shared<timex::FakeClock>(timex::Time::from_unix(1'700'000'000));
  slowMemo<int>::Options o;
  o.clock = clock;
  slowMemo<int> memo(o);
  std::atomic<int> reads{0};
  std::latch gate(1);
  EXPECT_EQ(memo.get(ctx::background(), 5min, [&](const ctx::Context&) { return std::pair(++reads, true); }), 1);
  clock->advance(6min);
  auto blocked = [&](const ctx::Context&) {
    ++reads;
    gate.wait();
    return std::pair(7, true);
  };
  EXPECT_EQ(memo.get(ctx::background(), 5min, blocked), 1);
  EXPECT_EQ(memo.get(ctx::background(), 5min, blocked), 1);
  gate.count_down();
  for (int i = 0; i < 200 && memo.get(ctx::background(), 5min, blocked) != 7; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(reads.load(), 2);
}

TEST(SlowMemo, FailureHoldsBackReadsForTheRetryTime) {
  auto clock = std::make_shared<timex::FakeClock>(timex::Time::from_unix(1'700'000'000));
  slowMemo<int>::Options o;
  o.clock = clock;
  slowMemo<int> memo(o);
  std::atomic<int> reads{0};
  auto failing = [&](const ctx::Context&) {
    ++reads;
    return std::pair(0, false);
  };
  EXPECT_EQ(memo.get(ctx::background(), 0ns, failing), 0);
  EXPECT_EQ(memo.get(ctx::background(), 0ns, failing), 0);
  clock->advance(29s);
  EXPECT_EQ(memo.get(ctx::background(), 0ns, failing), 0);
  EXPECT_EQ(reads.load(), 1);
  clock->advance(2s);
  EXPECT_EQ(memo.get(ctx::background(), 0ns, [&](const ctx::Context&) { return std::pair(5, true); }), 5);
}

}  // namespace
}  // namespace halyx::concurrency
