// The event ring: ids, cursors, replay, dropping slow subscribers and the
// window walk of recent decisions.
#include <gtest/gtest.h>

#include "internal/routetrace/ring.h"

namespace halyx::routetrace {
namespace {

RouteDecisionEvent decision() {
  RouteDecisionEvent e;
  e.Type = "decision";
  return e;
}

std::vector<std::string> ids(const std::vector<RouteDecisionEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.ID);
  return out;
}

TEST(EventRing, CursorsAfterTheRingWrapped) {
  auto ring = EventRing::New({.Capacity = 4, .SubscriberBuffer = 8});
  EXPECT_FALSE(ring->Subscribe("0")->SnapshotRequired);
  EXPECT_TRUE(ring->Subscribe("5")->SnapshotRequired);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ring->Publish(decision()).ID, std::to_string(i + 1));

  struct Case {
    std::string cursor;
    bool snapshot;
    std::vector<std::string> replay;
  };
  for (const auto& c : std::vector<Case>{{"", false, {}},
                                         {"abc", true, {}},
                                         {"0", true, {}},  // event 1 was overwritten
                                         {"1", false, {"2", "3", "4", "5"}},
                                         {"3", false, {"4", "5"}},
                                         {"5", false, {}},
                                         {"6", true, {}},
                                         {"18446744073709551615", true, {}},
                                         {"-1", true, {}}}) {
    SCOPED_TRACE(c.cursor);
    auto sub = ring->Subscribe(c.cursor);
    EXPECT_EQ(sub->SnapshotRequired, c.snapshot);
    EXPECT_EQ(ids(sub->Replay), c.replay);
  }
}

TEST(EventRing, SlowSubscriberIsDroppedWithItsQueuedEvents) {
  auto ring = EventRing::New({.Capacity = 16, .SubscriberBuffer = 3});
  auto slow = ring->Subscribe("");
  for (int i = 0; i < 4; ++i) ring->Publish(decision());
  RouteDecisionEvent e;
  auto far = ctx::Clock::now() + std::chrono::seconds(5);
  for (const char* want : {"1", "2", "3"}) {
    ASSERT_EQ(slow->Events->Pop(ctx::background(), far, e), EventQueue::Wait::Event);
    EXPECT_EQ(e.ID, want);
  }
  EXPECT_EQ(slow->Events->Pop(ctx::background(), far, e), EventQueue::Wait::Closed);
  slow->Close();  // already dropped: nothing happens

  // A live subscriber receives what is published after it subscribed.
  auto live = ring->Subscribe("4");
  ring->Publish(decision());
  ASSERT_EQ(live->Events->Pop(ctx::background(), far, e), EventQueue::Wait::Event);
  EXPECT_EQ(e.ID, "5");
  EXPECT_EQ(live->Events->Pop(ctx::background(), ctx::Clock::now() + std::chrono::milliseconds(10), e),
            EventQueue::Wait::Timeout);
  auto [c, cancel] = ctx::with_cancel(ctx::background());
  cancel();
  EXPECT_EQ(live->Events->Pop(c, far, e), EventQueue::Wait::Done);
}

TEST(EventRing, RecentWalksDecisionsNewestFirstWithinTheWindow) {
  auto clock = std::make_shared<timex::FakeClock>(timex::Time::from_unix(1'000'000));
  auto ring = EventRing::New({.Capacity = 16, .SubscriberBuffer = 4, .Now = [clock] { return clock->now(); }});
  ring->Publish(decision());  // 1, too old
  clock->advance(std::chrono::minutes(3));
  ring->Publish(decision());  // 2
  RouteDecisionEvent activity;
  activity.Type = "activity";
  ring->Publish(activity);    // 3, skipped
  ring->Publish(decision());  // 4
  EXPECT_EQ(ids(DecisionsSince(*ring, clock->now() - std::chrono::minutes(2), 10)), (std::vector<std::string>{"4", "2"}));
  EXPECT_EQ(ids(DecisionsSince(*ring, clock->now() - std::chrono::minutes(2), 1)), (std::vector<std::string>{"4"}));
  EXPECT_TRUE(DecisionsSince(*ring, timex::Time(), 0).empty());
}

}  // namespace
}  // namespace halyx::routetrace
