#include "internal/telemetrystore/usage_details.h"

#include <gtest/gtest.h>

#include "internal/telemetrystore/telemetry_fixture_test.h"
#include "internal/telemetrystore/usage_events.h"

namespace halyx::telemetrystore {
namespace {

using telemetrytest::at;
using telemetrytest::usage_event;

class UsageDetailsTest : public telemetrytest::TelemetryStore {
 protected:
  void put(std::vector<domain::UsageEvent> events) {
    auto st = PutUsageEvents(store(), ctx::background(), events);
    ASSERT_TRUE(st) << st.error().message();
  }
};

TEST_F(UsageDetailsTest, TasksGroupOrderAndCountDurationsOfSuccesses) {
  auto e = [](std::string id, std::string task, std::string model, int64_t tokens) {
    auto ev = usage_event(std::move(id));
    ev.TaskType = std::move(task);
    ev.ResolvedModelID = std::move(model);
    ev.TotalTokens = tokens;
    ev.DurationMS = 100;
    return ev;
  };
  auto failed = e("3", "code", "m1", 50);
  failed.Success = false;
  auto instant = e("4", "code", "m1", 50);
  instant.DurationMS = 0;
  put({e("1", "chat", "m1", 100), e("2", "code", "m1", 100), failed, instant, e("5", "chat", "m2", 200)});
  domain::UsageEventFilter f;
  f.Limit = 2;
  auto rows = UsageTasks(store(), ctx::background(), f);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // code/m1 and chat/m2 both have 200 tokens: more events first.
  EXPECT_EQ((*rows)[0].TaskType + "/" + (*rows)[0].ModelID, "code/m1");
  EXPECT_EQ((*rows)[0].Requests, 3);
  EXPECT_EQ((*rows)[0].DurationMS, 100);
  EXPECT_EQ((*rows)[0].DurationRequests, 1);
  EXPECT_EQ((*rows)[1].TaskType + "/" + (*rows)[1].ModelID, "chat/m2");
}

TEST_F(UsageDetailsTest, CostOfAdmittedRequests) {
  auto priced = usage_event("1");
  priced.ProviderKind = "openai";
  priced.TotalTokens = 100;
  priced.CostUSD = 0.5;
  auto unpriced = usage_event("2");
  unpriced.ProviderKind = "ollama";
  unpriced.ResolvedModelID = "llama";
  unpriced.TotalTokens = 40;
  unpriced.OutputTokens = 10;
  auto refused = usage_event("3");
  refused.QueueOutcome = "full";
  refused.TotalTokens = 1000;
  put({priced, unpriced, refused});
  auto cost = UsageCost(store(), ctx::background(), {});
  ASSERT_TRUE(cost);
  EXPECT_EQ(cost->Requests, 2);
  EXPECT_EQ(cost->TotalTokens, 140);
  EXPECT_DOUBLE_EQ(cost->CostUSD, 0.5);
  ASSERT_EQ(cost->UnrecordedCost.size(), 1u);
  EXPECT_EQ(cost->UnrecordedCost[0].ProviderID, "ollama");
  EXPECT_EQ(cost->UnrecordedCost[0].ModelID, "llama");
  EXPECT_EQ(cost->UnrecordedCost[0].Totals.OutputTokens, 10);

  auto none = UsageCost(store(), ctx::background(), domain::UsageEventFilter{.ModelID = "gpt"});
  EXPECT_TRUE(none->UnrecordedCost.empty());
}

TEST_F(UsageDetailsTest, PromptSizesFromTheStartDay) {
  telemetrytest::set_zone("UTC");
  auto e = [](std::string id, std::string created, std::string token, int64_t total, int64_t output,
              int64_t input) {
    auto ev = usage_event(std::move(id), created);
    ev.TokenID = std::move(token);
    ev.TotalTokens = total;
    ev.OutputTokens = output;
    ev.InputTokens = input;
    return ev;
  };
  put({e("old", "2026-02-28T23:59:59Z", "t", 100, 0, 0), e("a", "2026-03-01T00:00:00Z", "t", 1200, 200, 0),
       e("b", "2026-03-01T01:00:00Z", "t", 0, 0, 300), e("c", "2026-03-01T02:00:00Z", "t", 0, 0, 0),
       e("d", "2026-03-01T03:00:00Z", "", 50, 0, 0)});
  auto before = statements();
  EXPECT_TRUE(UsagePromptSizes(store(), ctx::background(), at("2026-03-01T12:00:00Z"), 0)->empty());
  EXPECT_EQ(statements(), before);
  auto samples = UsagePromptSizes(store(), ctx::background(), at("2026-03-01T12:00:00Z"), 10);
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 2u);
  EXPECT_EQ((*samples)[0].ContextTokens, 300);
  EXPECT_EQ((*samples)[1].ContextTokens, 1000);
}

TEST_F(UsageDetailsTest, ReplyTimingsNewestPerModelAndDay) {
  telemetrytest::set_zone("UTC");
  auto e = [](std::string id, std::string created, std::string model) {
    auto ev = usage_event(std::move(id), created);
    ev.ResolvedModelID = std::move(model);
    ev.GenerationDurationMS = 500;
    ev.DurationMS = 700;
    ev.OutputTokens = 20;
    ev.TotalTokens = 120;
    return ev;
  };
  put({e("1", "2026-03-01T01:00:00Z", "m"), e("2", "2026-03-01T02:00:00Z", "m"), e("3", "2026-03-02T01:00:00Z", "m"),
       e("4", "2026-03-01T03:00:00Z", "n"), e("5", "2026-02-27T03:00:00Z", "n")});
  auto timings = UsageReplyTimings(store(), ctx::background(), at("2026-02-28T00:00:00Z"), 1, 10);
  ASSERT_TRUE(timings) << timings.error().message();
  std::vector<std::string> got;
  for (const auto& t : *timings) got.push_back(t.ModelID + "@" + timex::format_rfc3339nano(t.EndedAt));
  EXPECT_EQ(got, (std::vector<std::string>{"m@2026-03-02T01:00:00Z", "n@2026-03-01T03:00:00Z",
                                           "m@2026-03-01T02:00:00Z"}));
  EXPECT_EQ((*timings)[0].ContextTokens, 100);
  EXPECT_TRUE(UsageReplyTimings(store(), ctx::background(), at("2026-02-28T00:00:00Z"), 0, 10)->empty());
}

TEST_F(UsageDetailsTest, UsageOfOneRequest) {
  auto first = usage_event("1", "2026-03-01T10:00:00.5Z");
  first.RequestID = "req";
  first.TokenID = "tok";
  first.Success = false;
  first.CostUSD = 0.1;
  first.EndUser = "old-user";
  auto second = usage_event("2", "2026-03-01T10:00:02Z");
  second.RequestID = "req";
  second.TokenID = "tok";
  second.InputTokens = 5;
  second.EndUser = "alice";
  second.ResolvedModelID = "m";
  auto busy = usage_event("3", "2026-03-01T10:00:01Z");
  busy.RequestID = "req2";
  busy.TokenID = "tok";
  busy.QueueOutcome = "busy";
  auto busy_priced = usage_event("4", "2026-03-01T10:00:00Z");
  busy_priced.RequestID = "req2";
  busy_priced.TokenID = "tok";
  busy_priced.CostUSD = 0.2;
  put({first, second, busy, busy_priced});

  auto cost = UsageForRequest(store(), ctx::background(), "req", {"tok", "other"});
  ASSERT_TRUE(cost);
  ASSERT_TRUE(cost->has_value());
  EXPECT_EQ((*cost)->Attempts, 2);
  EXPECT_TRUE((*cost)->Success);
  EXPECT_EQ((*cost)->EndUser, "alice");
  EXPECT_EQ((*cost)->ModelID, "m");
  EXPECT_FALSE((*cost)->CostUSD);  // one admitted attempt has no cost
  EXPECT_EQ(timex::format_rfc3339nano((*cost)->CreatedAt), "2026-03-01T10:00:00.5Z");

  auto refused = UsageForRequest(store(), ctx::background(), "req2", {"tok"});
  ASSERT_TRUE(refused->has_value());
  EXPECT_DOUBLE_EQ(*(*refused)->CostUSD, 0.2);

  EXPECT_FALSE(UsageForRequest(store(), ctx::background(), "req", {"someone"})->has_value());
  auto before = statements();
  EXPECT_FALSE(UsageForRequest(store(), ctx::background(), "req", {})->has_value());
  EXPECT_EQ(statements(), before);
}

}  // namespace
}  // namespace halyx::telemetrystore
