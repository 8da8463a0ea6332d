#include "internal/taskgroup/taskgroup.h"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "internal/ctx/oneshot.h"

namespace halyx::taskgroup {
namespace {

using namespace std::chrono_literals;

TEST(Group, CloseEndsTheContextAndJoinsEveryTask) {
  std::atomic<int> ended{0};
  {
    Group g;
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(g.go([&](const ctx::Context& c) {
        c.wait();
        ++ended;
      }));
    }
    EXPECT_EQ(g.running(), 8);
    g.close();
    EXPECT_EQ(ended.load(), 8);  // all returned before close did
    EXPECT_FALSE(g.go([&](const ctx::Context&) { ++ended; }));
  }
  EXPECT_EQ(ended.load(), 8);
}

TEST(Group, ATaskEndsWithItsOwnContextOrTheGroup) {
  Group g;
  auto [c, cancel] = ctx::with_cancel(ctx::background());
  std::promise<errs::Error> seen;
  ASSERT_TRUE(g.go(c, [&](const ctx::Context& tc) {
    tc.wait();
    seen.set_value(tc.err());
  }));
  cancel();
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(errs::is(fut.get(), ctx::ErrCanceled));
  EXPECT_TRUE(g.wait(ctx::background()));
  EXPECT_FALSE(g.context().done());  // the group goes on

  // Tasks may start tasks; wait returns once none runs, without ending them.
  std::atomic<int> ran{0};
  ASSERT_TRUE(g.go([&](const ctx::Context&) {
    ++ran;
    g.go([&](const ctx::Context&) { ++ran; });
  }));
  auto [wc, wcancel] = ctx::with_timeout(ctx::background(), 10s);
  EXPECT_TRUE(g.wait(wc));
  wcancel();
  EXPECT_EQ(ran.load(), 2);
}

TEST(Group, FinishedTasksAreReapedAndCloseMayRepeat) {
  Group g;
  ctx::OneShot done;
  ASSERT_TRUE(g.go([&](const ctx::Context&) { done.fire(); }));
  ASSERT_TRUE(done.wait_for(5s));
  // The next start joins the finished thread; nothing is left running.
  ctx::OneShot second;
  ASSERT_TRUE(g.go([&](const ctx::Context&) { second.fire(); }));
  ASSERT_TRUE(second.wait_for(5s));
  g.close();
  EXPECT_EQ(g.running(), 0);
  EXPECT_FALSE(g.go([](const ctx::Context&) {}));
  g.close();
}

}  // namespace
}  // namespace halyx::taskgroup
