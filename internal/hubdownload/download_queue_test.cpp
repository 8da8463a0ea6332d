// The line of download turns: waiters move up in order, leave when their
// context ends, and a release gives its turn back once.
#include "internal/hubdownload/download_queue.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/hubdownload/events_test.h"

namespace halyx::hubdownload {
namespace {

using test_support::Events;

TEST(ModelDownloadQueueTest, WaitersMoveUpInOrderAndLeaveOnCancel) {
  ModelDownloadQueue q(2);
  auto first = q.acquire(ctx::background(), nullptr);
  auto second = q.acquire(ctx::background(), nullptr);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(q.active(), 2);

  Events events;
  auto [c3, cancel3] = ctx::with_cancel(ctx::background());
  errs::Result<ModelDownloadQueue::Release> third = errs::fail("not yet");
  errs::Result<ModelDownloadQueue::Release> fourth = errs::fail("not yet");
  std::jthread t3([&, c3 = c3] { third = q.acquire(c3, [&](int p) { events.add("3@" + std::to_string(p)); }); });
  ASSERT_TRUE(events.wait_for("3@1"));
  std::jthread t4([&] { fourth = q.acquire(ctx::background(), [&](int p) { events.add("4@" + std::to_string(p)); }); });
  ASSERT_TRUE(events.wait_for("4@2"));

  // The first waiter gives up: the other moves to the front.
  cancel3();
  t3.join();
  EXPECT_FALSE(third);
  ASSERT_TRUE(events.wait_for("4@1"));

  // A released turn admits the waiter; a second call of the same release
  // frees nothing more.
  (*first)();
  (*first)();
  t4.join();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(q.active(), 2);
  (*second)();
  (*fourth)();
  EXPECT_EQ(q.active(), 0);
}

}  // namespace
}  // namespace halyx::hubdownload
