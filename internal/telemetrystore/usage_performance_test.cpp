#include "internal/telemetrystore/usage_performance.h"

#include <gtest/gtest.h>

#include "internal/telemetrystore/telemetry_fixture_test.h"
#include "internal/telemetrystore/usage_events.h"

namespace halyx::telemetrystore {
namespace {

using telemetrytest::usage_event;

TEST(RatePercentiles, TypicalIsTheMedianAndSlowTheTenthPercentile) {
  struct Case {
    std::vector<double> rates;
    std::optional<double> typical, slow;
  };
  std::vector<double> ten, eleven;
  for (int i = 1; i <= 10; ++i) ten.push_back(i * 10);
  eleven = ten;
  eleven.push_back(110);
  const std::vector<Case> cases = {
      {{}, std::nullopt, std::nullopt},
      {{25}, 25, 25},
      {{40, 10, 30, 20}, 25, 10},
      {ten, 55, 10},
      {eleven, 60, 20},
      {{0, 0, 0}, std::nullopt, std::nullopt},
  };
  for (auto c : cases) {
    auto [typical, slow] = sqliteRatePercentiles(c.rates);
    EXPECT_EQ(typical, c.typical);
    EXPECT_EQ(slow, c.slow);
  }
}

TEST(QueueAccumulator, WaitsAndRefusals) {
  usageQueueAccumulator acc;
  for (int64_t w : {400, 100, 300, 200}) acc.add("p", "m", w, "");
  acc.add("p", "m", 300, "busy");
  acc.add("p", "m", 0, "timeout");
  acc.add("p", "m", 0, "client_limit");
  acc.add("p", "other", 0, "");  // neither wait nor outcome: not counted
  for (int i = 1; i <= 20; ++i) acc.add("q", "m", i, "");
  auto rows = acc.finish(0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ProviderID, "q");
  EXPECT_EQ(rows[0].SlowWaitMS, 19);
  EXPECT_EQ(rows[0].TypicalWaitMS, 10);
  const auto& p = rows[1];
  EXPECT_EQ(p.QueuedRequests, 4);
  EXPECT_EQ(p.TypicalWaitMS, 200);
  EXPECT_EQ(p.SlowWaitMS, 400);
  EXPECT_EQ(p.LongestWaitMS, 400);
  EXPECT_EQ(p.BusyRequests, 1);
  EXPECT_EQ(p.TimedOutRequests, 1);
  EXPECT_EQ(p.RejectedRequests, 1);
  EXPECT_TRUE(usageQueueAccumulator().finish(0).empty());
}

class UsagePerformanceTest : public telemetrytest::TelemetryStore {};

TEST_F(UsagePerformanceTest, MeasuresOnlySuccessfulRecordedChatRequests) {
  telemetrytest::set_zone("UTC");
  auto reported = usage_event("a", "2025-03-01T03:30:00Z");
  reported.ProviderID = "p";
  reported.ResolvedModelID = "m";
  reported.OutputTokens = 50;
  reported.GenerationDurationMS = 2000;
  reported.DurationMS = 9000;
  auto whole = usage_event("b", "2025-03-01T04:30:00Z");
  whole.ProviderID = "p";
  whole.ResolvedModelID = "n";
  whole.OutputTokens = 10;
  whole.DurationMS = 1000;
  std::vector<domain::UsageEvent> events = {reported, whole};
  for (auto [id, change] : std::vector<std::pair<std::string, std::function<void(domain::UsageEvent&)>>>{
           {"no-output", [](auto& e) { e.OutputTokens = 0; }},
           {"failed", [](auto& e) { e.Success = false; }},
           {"unrecorded", [](auto& e) { e.UsageRecorded = false; }},
           {"embedding", [](auto& e) { e.Endpoint = "openai.embeddings"; }}}) {
    auto e = usage_event(id);
    e.OutputTokens = 100;
    e.DurationMS = 100;
    change(e);
    events.push_back(e);
  }
  auto queued = usage_event("queued");
  queued.QueueWaitMS = 250;
  queued.ProviderID = "p";
  events.push_back(queued);
  ASSERT_TRUE(PutUsageEvents(store(), ctx::background(), events));

  domain::UsageEventFilter f;
  auto stats = UsagePerformance(store(), ctx::background(), f, "hour", -18000);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->Summary.MeasuredRequests, 2);
  EXPECT_EQ(stats->Summary.RuntimeReportedRequests, 1);
  EXPECT_EQ(stats->Summary.OutputTokens, 60);
  EXPECT_EQ(stats->Summary.DurationMS, 3000);
  EXPECT_DOUBLE_EQ(*stats->Summary.TokensPerSecond, 20);
  EXPECT_DOUBLE_EQ(*stats->Summary.TypicalTokensPerSecond, 17.5);
  EXPECT_DOUBLE_EQ(*stats->Summary.SlowTokensPerSecond, 10);
  ASSERT_TRUE(stats->Buckets);
  ASSERT_EQ(stats->Buckets->size(), 2u);
  EXPECT_EQ((*stats->Buckets)[0].Bucket, "2025-02-28T22");
  EXPECT_DOUBLE_EQ(*(*stats->Buckets)[0].TokensPerSecond, 25);
  ASSERT_TRUE(stats->Rows);
  ASSERT_EQ(stats->Rows->size(), 2u);
  EXPECT_EQ((*stats->Rows)[0].ModelID, "m");  // more output tokens first
  EXPECT_DOUBLE_EQ(*(*stats->Rows)[0].SlowTokensPerSecond, 25);
  ASSERT_EQ(stats->Queue.size(), 1u);
  EXPECT_EQ(stats->Queue[0].QueuedRequests, 1);

  f.Limit = 1;
  auto limited = UsagePerformance(store(), ctx::background(), f, "day", 0);
  ASSERT_EQ(limited->Rows->size(), 1u);
  EXPECT_EQ((*limited->Buckets)[0].Bucket, "2025-03-01");

  f.ProviderID = "nobody";
  auto empty = UsagePerformance(store(), ctx::background(), f, "day", 0);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Buckets);
  EXPECT_FALSE(empty->Rows);
  EXPECT_FALSE(empty->Summary.TokensPerSecond);
}

}  // namespace
}  // namespace halyx::telemetrystore
