#include "internal/ctx/ctx.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace halyx::ctx {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesDownNotUp) {
  auto [parent, cancel_parent] = with_cancel(background());
  auto [child, cancel_child] = with_cancel(parent);
  cancel_child();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
  auto [child2, cancel2] = with_cancel(parent);
  std::atomic<int> fired{0};
  auto reg = child2.on_done([&] { fired++; });
  cancel_parent();
  EXPECT_TRUE(child2.done());
  EXPECT_EQ(fired.load(), 1);
  EXPECT_TRUE(errs::is(child2.err(), ErrCanceled));
  auto late = child2.on_done([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, DeadlineAndCause) {
  auto [c, cancel] = with_timeout(background(), 20ms);
  CancelGuard guard(cancel);
  EXPECT_TRUE(c.wait_for(5s));
  EXPECT_TRUE(errs::is(c.err(), ErrDeadlineExceeded));
  auto [n, ncancel] = with_cancel(c);
  EXPECT_TRUE(n.done());  // child of an ended context ends at once

  auto [cc, cause_cancel] = with_cancel_cause(background());
  errs::Error why = errs::New("shutting down");
  cause_cancel(why);
  EXPECT_EQ(cc.cause(), why);
  EXPECT_TRUE(errs::is(cc.err(), ErrCanceled));
}

TEST(Context, ALongDeadlineEndedEarlyHoldsNothing) {
  size_t before = detail::pending_deadlines();
  {
    std::vector<Context> held;
    std::vector<CancelFunc> cancels;
    for (int i = 0; i < 100; ++i) {
      auto [c, cancel] = with_timeout(background(), std::chrono::hours(1));
      held.push_back(c);
      cancels.push_back(cancel);
    }
    // Dropped without cancelling: gone with their last handle.
    for (int i = 0; i < 100; ++i) (void)with_timeout(background(), std::chrono::hours(1));
    EXPECT_EQ(detail::pending_deadlines(), before + 100);
    for (auto& cancel : cancels) cancel();
    EXPECT_EQ(detail::pending_deadlines(), before);
  }
  // A deadline that fires is gone as well.
  auto [c, cancel] = with_timeout(background(), 1ms);
  EXPECT_TRUE(c.wait_for(5s));
  EXPECT_EQ(detail::pending_deadlines(), before);
  cancel();
}

// Deadlines fire whatever the order they are armed in: the timer thread is
// woken only for one earlier than its next wake-up, so a later one armed while
// it sleeps, or one armed after the earliest was taken out, waits for that
// wake-up and must still fire.
TEST(Context, DeadlinesFireInAnyOrderOfArming) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> armed;  // in this order; the last is watched
    int cancel_before_last = -1;                   // index cancelled before the last is armed
  };
  const Case cases[] = {
      {"earlier after a long one", {std::chrono::hours(1), 20ms}},
      {"later after a short one", {20ms, 60ms}},
      {"later after the earliest was taken out", {std::chrono::hours(1), 20ms, 40ms}, 1},
      {"many rising", {10ms, 20ms, 30ms, 40ms, 50ms}},
  };
  for (const auto& c : cases) {
    std::vector<Context> held;
    std::vector<CancelFunc> cancels;
    for (size_t i = 0; i < c.armed.size(); ++i) {
      if (i + 1 == c.armed.size() && c.cancel_before_last >= 0) cancels[c.cancel_before_last]();
      auto [ctx, cancel] = with_timeout(background(), c.armed[i]);
      held.push_back(ctx);
      cancels.push_back(cancel);
    }
    for (size_t i = 0; i < held.size(); ++i) {
      if (c.armed[i] >= std::chrono::hours(1) || static_cast<int>(i) == c.cancel_before_last) continue;
      EXPECT_TRUE(held[i].wait_for(10s)) << c.name << ": deadline " << i << " did not fire";
      EXPECT_TRUE(errs::is(held[i].err(), ErrDeadlineExceeded)) << c.name;
    }
    for (auto& cancel : cancels) cancel();
  }
}

TEST(Context, ValuesAndWithoutCancel) {
  static const Key<std::string> kName{"name"};
  static const Key<int> kOther{"other"};
  auto [base, cancel] = with_cancel(background());
  Context v = with_value(base, kName, std::string("req-1"));
  ASSERT_NE(v.value(kName), nullptr);
  EXPECT_EQ(*v.value(kName), "req-1");
  EXPECT_EQ(v.value(kOther), nullptr);
  Context detached = without_cancel(v);
  cancel();
  EXPECT_TRUE(v.done());
  EXPECT_FALSE(detached.done());
  EXPECT_EQ(*detached.value(kName), "req-1");
}

TEST(Context, WaitWakesOnCancelFromOtherThread) {
  auto [c, cancel] = with_cancel(background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  c.wait();
  t.join();
  EXPECT_TRUE(c.done());
}

}  // namespace
}  // namespace halyx::ctx

namespace halyx::ctx {
namespace {

TEST(Context, UnregisteringWaitsForARunningCallback) {
  auto [c, cancel] = with_cancel(background());
  std::atomic<bool> started{false}, finished{false};
  auto reg = c.on_done([&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  });
  std::thread t([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished.load());
  t.join();
}

}  // namespace
}  // namespace halyx::ctx
