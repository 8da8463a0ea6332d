#include "internal/inferencetrace/ring.h"

#include <thread>

#include <gtest/gtest.h>

namespace halyx::inferencetrace {
namespace {

std::shared_ptr<EventRing> ringWith(int published, int capacity = 0) {
  auto ring = NewEventRing(RingOptions{capacity, 0, [] { return timex::Time::from_unix(1'800'000'000); }});
  for (int i = 0; i < published; ++i) ring->Publish(InferenceEvent{.Type = "request_received"});
  return ring;
}

TEST(EventRingTest, NumbersAndStampsEvents) {
  auto ring = ringWith(0);
  auto e = ring->Publish(InferenceEvent{.Type = "first_output", .ReasonCodes = {"a"}});
  EXPECT_EQ(e.ID, "1");
  EXPECT_EQ(e.ObservedAt, timex::Time::from_unix(1'800'000'000));
  EXPECT_EQ(jsonx::encode(e), R"({"id":"1","type":"first_output","reasonCodes":["a"],"observedAt":"2027-01-15T08:00:00Z"})");
  auto stamped = ring->Publish(InferenceEvent{.Type = "x", .ObservedAt = timex::Time::from_unix(5)});
  EXPECT_EQ(stamped.ObservedAt, timex::Time::from_unix(5));
}

TEST(EventRingTest, CursorsReplayOrRequireASnapshot) {
  struct Case {
    int published;
    std::string cursor;
    bool snapshot;
    size_t replay;
    std::string firstReplayed;
  };
  std::vector<Case> cases = {
      {10, "10", false, 0, ""},    {10, "7", false, 3, "8"},        {10, "0", false, 10, "1"},
      {4096, "2047", true, 0, ""}, {4096, "2048", false, 2048, "2049"}, {10, "99999", true, 0, ""},
      {0, "0", false, 0, ""},      {0, "5", true, 0, ""},           {10, "abc", true, 0, ""},
      {10, "", false, 0, ""},      {10, "-1", true, 0, ""},         {2049, "0", true, 0, ""},
  };
  for (const auto& c : cases) {
    auto ring = ringWith(c.published);
    auto sub = ring->Subscribe(c.cursor);
    EXPECT_EQ(sub->SnapshotRequired, c.snapshot) << c.published << " " << c.cursor;
    ASSERT_EQ(sub->Replay.size(), c.replay) << c.published << " " << c.cursor;
    if (c.replay > 0) {
      EXPECT_EQ(sub->Replay.front().ID, c.firstReplayed);
      EXPECT_EQ(sub->Replay.back().ID, std::to_string(c.published));
    }
    sub->Close();
  }
}

TEST(EventRingTest, OldestIsOverwrittenWhenFull) {
  auto ring = ringWith(2049);
  auto sub = ring->Subscribe("1");
  EXPECT_FALSE(sub->SnapshotRequired);
  ASSERT_EQ(sub->Replay.size(), 2048u);
  EXPECT_EQ(sub->Replay.front().ID, "2");
}

TEST(EventRingTest, LiveSubscribersAndSlowOnes) {
  auto ring = ringWith(3);
  auto reader = ring->Subscribe("3");
  auto idle = ring->Subscribe("");
  std::vector<std::string> got;
  std::thread t([&] {
    while (auto e = reader->Events->Receive()) got.push_back(e->ID);
  });
  for (int i = 0; i < 128; ++i) ring->Publish(InferenceEvent{.Type = "x"});
  EXPECT_FALSE(idle->Events->closed());
  ring->Publish(InferenceEvent{.Type = "x"});  // the 129th: the idle subscriber is cut off
  EXPECT_TRUE(idle->Events->closed());
  for (int i = 0; i < 128; ++i) EXPECT_TRUE(idle->Events->TryReceive());
  EXPECT_FALSE(idle->Events->TryReceive());
  idle->Close();
  idle->Close();
  // The reader may also fall behind; either it received everything, or it was
  // cut off and its queue closed.
  reader->Close();
  t.join();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "4");
  reader->Close();
}

}  // namespace
}  // namespace halyx::inferencetrace
