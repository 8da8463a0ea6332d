// The decision recorder: the window, rates over the observed span, the
// percentiles and the counts per pack, lane and rule.
#include <gtest/gtest.h>

#include "internal/routetrace/recorder.h"

namespace halyx::routetrace {
namespace {

TEST(Recorder, Percentiles) {
  EXPECT_EQ(percentile({5, 1, 3}, 0.5), 3);
  EXPECT_EQ(percentile({5, 1, 3}, 0.95), 5);
  EXPECT_EQ(percentile({}, 0.5), 0);
}

class RecorderTest : public ::testing::Test {
 protected:
  std::shared_ptr<timex::FakeClock> clock = std::make_shared<timex::FakeClock>(timex::Time::from_unix(1'000'000));
  std::shared_ptr<Recorder> rec = Recorder::New({.Now = clock});

  Observation obs(std::string route, timex::Duration classify = std::chrono::microseconds(1900)) {
    Observation o;
    o.RoutePackSlug = "p";
    o.RouteID = std::move(route);
    o.ClassifyDuration = classify;
    o.Affinity = "classified";
    return o;
  }
};

TEST_F(RecorderTest, RatesOverTheObservedSpan) {
  clock->advance(std::chrono::seconds(5));
  for (int i = 0; i < 3; ++i) rec->Observe(obs("a"));
  EXPECT_DOUBLE_EQ(rec->CurrentRates().DecisionsPerMinute, 18);  // span raised to 10 s
  clock->advance(std::chrono::hours(1));
  for (int i = 0; i < 3; ++i) rec->Observe(obs("a"));
  EXPECT_DOUBLE_EQ(rec->CurrentRates().DecisionsPerMinute, 1.5);  // the older three left the window
  Observation none;
  rec->Observe(none);  // no pack: neither kept nor published
  EXPECT_EQ(rec->RecentDecisions(10).size(), 3u);
  EXPECT_EQ(rec->RecentDecisions(10)[0].ClassifyMS, 1);
}

TEST_F(RecorderTest, CapacityTrimsTheOldestAndMovesTheSpan) {
  clock->advance(std::chrono::hours(1));
  for (size_t i = 0; i <= maxRetainedDecisions; ++i) {
    rec->Observe(obs("a", timex::Duration(0)));
    clock->advance(std::chrono::milliseconds(1));
  }
  auto status = rec->Status({}, "ready");
  EXPECT_EQ(status.Decisions, static_cast<int64_t>(maxRetainedDecisions));
  EXPECT_EQ(status.ClassifyP95MS, 0);  // none classified
  // The span starts at the overwritten decision, 4.097 s ago, raised to 10 s.
  EXPECT_DOUBLE_EQ(rec->CurrentRates().DecisionsPerMinute, 4096 * 6.0);
}

TEST_F(RecorderTest, PackLaneAndRuleCounts) {
  domain::RoutePack pack;
  pack.Slug = "p";
  pack.Name = "P";
  pack.Routes = {{.ID = "a", .Name = "A", .TargetModelID = "m1"}, {.ID = "b", .Name = "B", .TargetModelID = "m2"}};
  domain::RoutePackRule to_router;
  to_router.ID = "r1";
  to_router.Then.Target = "router";
  pack.Rules = {to_router};
  domain::RoutePack quiet;
  quiet.Slug = "q";
  quiet.Routes = {{.ID = "x"}};

  rec->Observe(obs("a"));
  auto fallback = obs("a");
  fallback.Fallback = true;
  fallback.FallbackReason = "timeout";
  rec->Observe(fallback);
  auto err = obs("");
  err.Fallback = true;
  err.FallbackReason = "error";
  rec->Observe(err);
  rec->Observe(err);
  auto ruled = obs("b");
  ruled.RouteReason = "rule";
  ruled.RuleID = "r1";
  ruled.Affinity = "pinned";
  rec->Observe(ruled);
  auto skipped = obs("b");
  skipped.SkippedRuleID = "r1";
  rec->Observe(skipped);
  auto activity = rec->Start("p");
  rec->Start("p");
  activity->End();
  activity->End();

  auto status = rec->Status({pack, quiet}, "ready");
  ASSERT_EQ(status.Packs.size(), 2u);
  const auto& p = status.Packs[0];
  EXPECT_EQ(p.Decisions, 6);
  EXPECT_EQ(p.Fallbacks, 3);
  EXPECT_EQ(p.ActiveRequests, 1);
  EXPECT_EQ(status.ActiveRequests, 1);
  EXPECT_EQ(p.Lanes[0].Decisions, 1);  // the fallback through lane a does not count for it
  EXPECT_DOUBLE_EQ(p.Lanes[0].Share, 1.0 / 6);
  EXPECT_EQ(p.Lanes[1].Decisions, 2);
  EXPECT_EQ(p.RuleDecisions, 1);
  EXPECT_EQ(p.PinnedDecisions, 1);
  ASSERT_EQ(p.Rules.size(), 1u);
  EXPECT_TRUE(p.Rules[0].TargetModelID.empty());
  EXPECT_EQ(p.Rules[0].Decisions, 1);
  EXPECT_EQ(p.Rules[0].Skipped, 1);
  ASSERT_EQ(p.FallbackReasons.size(), 2u);
  EXPECT_EQ(p.FallbackReasons[0].Reason, "error");
  EXPECT_EQ(p.FallbackReasons[0].Count, 2);
  const auto& q = status.Packs[1];
  EXPECT_EQ(q.Decisions, 0);
  EXPECT_EQ(q.Lanes[0].Share, 0);
  EXPECT_TRUE(q.LastDecidedAt.is_zero());

  // Activity events are published with the counts after the change.
  auto recent = rec->Events()->Subscribe("0");
  ASSERT_FALSE(recent->SnapshotRequired);
  const auto& last = recent->Replay.back();
  EXPECT_EQ(last.Type, "activity");
  EXPECT_EQ(last.RoutePackActiveRequests, 1);
}

}  // namespace
}  // namespace halyx::routetrace
