#include "internal/ctx/taskgroup.h"

#include <atomic>

#include <gtest/gtest.h>

#include "internal/ctx/oneshot.h"

namespace halyx::ctx {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, CloseCancelsAndJoinsEveryTask) {
  TaskGroup g;
  std::atomic<int> ended{0};
  OneShot started;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(g.Go([&](const Context& c) {
      started.fire();
      c.wait();
      ended++;
    }));
  }
  ASSERT_TRUE(started.wait_for(5s));
  g.Close();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(g.Running(), 0u);
  EXPECT_FALSE(g.Go([](const Context&) {}));
  g.Close();
}

TEST(TaskGroup, FinishedTasksAreReaped) {
  TaskGroup g;
  OneShot done;
  ASSERT_TRUE(g.Go([&](const Context&) { done.fire(); }));
  ASSERT_TRUE(done.wait_for(5s));
  // The next start joins the finished thread; nothing is left running.
  OneShot second;
  ASSERT_TRUE(g.Go([&](const Context&) { second.fire(); }));
  ASSERT_TRUE(second.wait_for(5s));
  g.Close();
  EXPECT_EQ(g.Running(), 0u);
}

}  // namespace
}  // namespace halyx::ctx
