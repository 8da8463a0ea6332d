#include "internal/domain/telemetry_records.h"

#include <gtest/gtest.h>

namespace halyx::domain {
namespace {

TEST(TelemetryRecordsTest, UsageEventWritesOnlyItsFixedKeysWhenEmpty) {
  UsageEvent e;
  e.ID = "evt-1";
  e.Endpoint = "openai.chat_completions";
  e.CreatedAt = timex::Time::from_unix(1772360430, 500000000);
  e.Day = "2026-03-01";
  EXPECT_EQ(jsonx::encode(e),
            R"({"id":"evt-1","endpoint":"openai.chat_completions","stream":false,"status":0,"success":false,)"
            R"("usageRecorded":false,"durationMs":0,"inputTokens":0,"outputTokens":0,"totalTokens":0,)"
            R"("createdAt":"2026-03-01T10:20:30.5Z","day":"2026-03-01"})");
  e.CostUSD = 0.0;
  e.ToolCalls = {{"search", 2}};
  EXPECT_NE(jsonx::encode(e).find(R"("toolCalls":[{"name":"search","count":2}])"), std::string::npos);
  EXPECT_NE(jsonx::encode(e).find(R"("costUsd":0,)"), std::string::npos);
}

TEST(TelemetryRecordsTest, TraceAlwaysListsItsAttempts) {
  InferenceTrace t;
  t.RequestID = "hlx_req_1";
  t.RequestedModel = "m";
  t.Endpoint = "anthropic.messages";
  t.Outcome = "success";
  t.CreatedAt = timex::Time::from_unix(1772360430);
  EXPECT_EQ(jsonx::encode(t),
            R"({"requestId":"hlx_req_1","requestedModel":"m","endpoint":"anthropic.messages","queueDurationMs":0,)"
            R"("durationMs":0,"outcome":"success","attempts":[],"createdAt":"2026-03-01T10:20:30Z"})");
  t.SmartRoute = SmartRouteTrace{};
  EXPECT_NE(jsonx::encode(t).find(R"("smartRoute":{"fallback":false})"), std::string::npos);
}

TEST(TelemetryRecordsTest, StatisticsKeepEmptyListsAndAbsentSeries) {
  DataProtectionStats stats;
  stats.Object = "quav.halyx.data_protection_stats";
  stats.From = stats.To = "2026-03-01";
  EXPECT_EQ(jsonx::encode(stats),
            R"({"object":"quav.halyx.data_protection_stats","from":"2026-03-01","to":"2026-03-01",)"
            R"("requestsChecked":0,"toolCalls":0,"incompleteRequests":0,"requestsDetected":0,"requestsProtected":0,)"
            R"("requestsBlocked":0,"originalRequestsForwarded":0,"cleanRequests":0,"redactions":0,)"
            R"("categories":[],"daily":[]})");
  UsagePerformanceStats perf;
  EXPECT_EQ(jsonx::encode(perf),
            R"({"summary":{"measuredRequests":0,"runtimeReportedRequests":0,"outputTokens":0,"durationMs":0},)"
            R"("buckets":null,"rows":null})");
}

TEST(TelemetryRecordsTest, AccelerationMeasuresKeepTheirPlaceInSummaryAndRow) {
  UsageAccelerationStats stats;
  stats.Summary.Requests = 3;
  stats.Summary.Measures.DurationMS = 1100;
  stats.Summary.Measures.Speedup = 2;
  UsageAccelerationRow row;
  row.Mode = "classic_draft";
  row.Requests = 1;
  row.TotalTokens = 7;
  row.PerformanceOutputTokens = 5;
  row.Measures.DurationMS = 1000;
  row.Measures.AcceptanceRate = 0.5;
  stats.Rows = {row};
  std::string text = jsonx::encode(stats);
  EXPECT_EQ(text,
            R"({"summary":{"requests":3,"acceleratedRequests":0,"acceleratedTokens":0,"acceleratedOutputTokens":0,)"
            R"("durationMs":1100,"speedup":2},"rows":[{"mode":"classic_draft","requests":1,"failedRequests":0,)"
            R"("inputTokens":0,"outputTokens":0,"totalTokens":7,"durationMs":1000,"acceptanceRate":0.5}]})");
  auto back = jsonx::decode<UsageAccelerationStats>(text, {.refuse_unknown = true});
  ASSERT_TRUE(back) << back.error().message();
  // The performance tokens are not part of the JSON form.
  row.PerformanceOutputTokens = 0;
  stats.Rows = {row};
  EXPECT_EQ(*back, stats);
}

TEST(TelemetryRecordsTest, CacheHitRate) {
  EXPECT_DOUBLE_EQ(UsageCacheHitRate(50, 150, 50), 0.5);
  EXPECT_DOUBLE_EQ(UsageCacheHitRate(300, 150, 50), 1);
  EXPECT_DOUBLE_EQ(UsageCacheHitRate(50, 50, 50), 0);
  EXPECT_DOUBLE_EQ(UsageCacheHitRate(0, 150, 50), 0);
}

TEST(TelemetryRecordsTest, ClosedValueSets) {
  for (std::string_view ok : {"", "busy", "full", "timeout", "client_limit"}) EXPECT_TRUE(IsValidUsageQueueOutcome(ok));
  EXPECT_FALSE(IsValidUsageQueueOutcome("Busy"));
  for (std::string_view ok : {"success", "failed", "rejected", "cancelled", "partial_stream"})
    EXPECT_TRUE(IsValidInferenceTraceOutcome(ok));
  EXPECT_FALSE(IsValidInferenceTraceOutcome(""));
}

}  // namespace
}  // namespace halyx::domain
