#include <gtest/gtest.h>

#include "internal/toolstore/fixture_test.h"

namespace halyx::toolstore::tool_activity_tests {
namespace {

using namespace std::chrono_literals;
using namespace store;
using testutil::at;
using testutil::bg;
using testutil::ToolTestStore;

class ToolActivity : public ::testing::Test {
 protected:
  void SetUp() override {
    domain::ToolIntegration t;
    t.ID = "rec";
    t.Name = "Recording";
    t.Transport = "stdio";
    t.Command = "mcp";
    t.RecordInputs = true;
    t.CreatedAt = t.UpdatedAt = at("2026-03-01T00:00:00Z");
    ASSERT_TRUE(ts.tools.PutToolIntegration(bg, t));
  }

  domain::ToolExecution call(std::string id, timex::Time created, std::optional<timex::Time> completed = {},
                             std::string integration = "rec") {
    domain::ToolExecution x;
    x.ID = id;
    x.IntegrationID = integration;
    x.IntegrationName = integration;
    x.ToolID = integration + ".t";
    x.ToolName = "t";
    x.TokenID = "tok";
    x.Policy = "allow";
    x.Status = completed ? "succeeded" : "running";
    x.CreatedAt = created;
    x.CompletedAt = completed;
    return x;
  }
  void put(const domain::ToolExecution& x) { ASSERT_TRUE(ts.tools.PutToolExecution(bg, x)); }
  void destination(std::string generation, timex::Time at_time = at("2026-03-01T00:00:00Z")) {
    ASSERT_TRUE(ts.tools.PutToolActivityLogDestination(
        bg, {"https://logs.example.test/in", "credential://tool-activity/log", generation, at_time, {}, "", 0}));
  }
  // Adds n finished calls in one transaction, their times one second apart.
  void bulk(int n, std::string integration, std::string prefix) {
    ts.raw().exec(fmt::format(
        "begin; insert into tool_executions (id, integration_id, integration_name, tool_id, tool_name, token_id, "
        "token_name, policy, status, created_at, completed_at) "
        "with recursive n(i) as (select 1 union all select i + 1 from n where i < {0}) "
        "select '{2}' || printf('%06d', i), '{1}', '{1}', 't', 't', 'tok', 'tok', 'allow', 'succeeded', "
        "strftime('%Y-%m-%dT%H:%M:%SZ', '2026-02-01T00:00:00Z', '+' || i || ' seconds'), "
        "strftime('%Y-%m-%dT%H:%M:%SZ', '2026-02-01T00:00:01Z', '+' || i || ' seconds') from n; commit",
        n, integration, prefix));
  }

  ToolTestStore ts;
};

TEST_F(ToolActivity, TriggersWritePlaceholderAndQueueEntryWithTheirTimes) {
  destination("g1");
  put(call("x1", at("2026-03-01T10:00:00.123456Z")));
  auto raw = ts.raw();
  EXPECT_EQ(raw.one("select status, inputs_json, created_at, expires_at from tool_recorded_inputs"),
            "pending|NULL|2026-03-01T10:00:00.123Z|2026-03-31T10:00:00Z");
  EXPECT_EQ(raw.one("select count(*) from tool_activity_log_outbox"), "0");

  // Completed by the update: queued once, with the completion time to the millisecond.
  auto done = call("x1", at("2026-03-01T10:00:00.123456Z"), at("2026-03-01T10:00:02.5Z"));
  put(done);
  put(done);
  EXPECT_EQ(raw.rows("select execution_id, generation, enqueued_at from tool_activity_log_outbox"),
            std::vector<std::string>{"x1|g1|2026-03-01T10:00:02.500Z"});
  // Inserted already complete: queued at once.
  put(call("x2", at("2026-03-01T10:01:00Z"), at("2026-03-01T10:01:01Z"), "other"));
  EXPECT_EQ(*ts.tools.ToolActivityLogPending(bg), 2);
  EXPECT_EQ(raw.one("select count(*) from tool_recorded_inputs where execution_id = 'x2'"), "0");
}

TEST_F(ToolActivity, WithoutADestinationNothingIsQueuedEvenLater) {
  EXPECT_FALSE(*ts.tools.ToolActivityNeedsWork(bg));
  put(call("x1", at("2026-03-01T10:00:00Z"), at("2026-03-01T10:00:01Z"), "other"));
  destination("g1");
  EXPECT_EQ(*ts.tools.ToolActivityLogPending(bg), 0);
  EXPECT_TRUE(*ts.tools.ToolActivityNeedsWork(bg));
  EXPECT_FALSE(*ts.tools.NextToolActivityLog(bg, "g1"));
}

TEST_F(ToolActivity, CapsEvictTheOldestAndCountDroppedEntries) {
  destination("g1");
  bulk(static_cast<int>(domain::MaxToolLogPending), "other", "q");
  auto raw = ts.raw();
  EXPECT_EQ(raw.one("select count(*), min(execution_id), dropped from tool_activity_log_outbox, "
                    "tool_activity_log_settings"),
            "10000|q000001|0");
  put(call("late", at("2026-03-01T00:00:00Z"), at("2026-03-01T00:00:01Z"), "other"));
  EXPECT_EQ(raw.one("select count(*), min(enqueued_at), dropped from tool_activity_log_outbox, "
                    "tool_activity_log_settings"),
            "10000|2026-02-01T00:00:03.000Z|1");
  EXPECT_EQ(raw.one("select count(*) from tool_activity_log_outbox where execution_id in ('q000001', 'late')"), "1");

  bulk(static_cast<int>(domain::MaxToolRecordedInputs), "rec", "r");
  EXPECT_EQ(raw.one("select count(*), min(execution_id) from tool_recorded_inputs"), "5000|r000001");
  put(call("newest", at("2026-03-02T00:00:00Z")));
  EXPECT_EQ(raw.one("select count(*), min(execution_id) from tool_recorded_inputs"), "5000|newest");
  EXPECT_EQ(raw.one("select count(*) from tool_recorded_inputs where execution_id = 'r000001'"), "0");
}

TEST_F(ToolActivity, GenerationsKeepDeliveriesApart) {
  destination("g1");
  put(call("a", at("2026-03-01T10:00:00Z"), at("2026-03-01T10:00:01Z"), "other"));
  put(call("b", at("2026-03-01T10:00:00Z"), at("2026-03-01T10:00:02Z"), "other"));
  auto delivered = at("2026-03-01T10:05:00Z");
  ASSERT_TRUE(ts.tools.CompleteToolActivityLog(bg, "a", "g1", delivered));
  ASSERT_TRUE(ts.tools.SetToolActivityLogError(bg, "g1", "RECEIVER_DOWN"));
  ts.raw().exec("update tool_activity_log_settings set dropped = 3");

  // The same generation keeps the queue and the delivery state and clears the error.
  destination("g1", at("2026-03-01T11:00:00Z"));
  auto d = ts.tools.GetToolActivityLogDestination(bg);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->LastDeliveredAt, delivered);
  EXPECT_EQ((*d)->Dropped, 3);
  EXPECT_EQ((*d)->LastErrorCode, "");
  EXPECT_EQ((*d)->UpdatedAt, at("2026-03-01T11:00:00Z"));
  EXPECT_EQ(*ts.tools.ToolActivityLogPending(bg), 1);

  // A new generation empties the queue and resets the state; a late delivery
  // or error of the old one changes nothing.
  destination("g2");
  put(call("c", at("2026-03-01T10:00:00Z"), at("2026-03-01T10:00:03Z"), "other"));
  ASSERT_TRUE(ts.tools.CompleteToolActivityLog(bg, "c", "g1", delivered));
  ASSERT_TRUE(ts.tools.SetToolActivityLogError(bg, "g1", "LATE"));
  d = ts.tools.GetToolActivityLogDestination(bg);
  EXPECT_FALSE((*d)->LastDeliveredAt);
  EXPECT_EQ((*d)->Dropped, 0);
  EXPECT_EQ((*d)->LastErrorCode, "");
  EXPECT_EQ(ts.raw().rows("select execution_id || ':' || generation from tool_activity_log_outbox"),
            std::vector<std::string>{"c:g2"});

  ASSERT_TRUE(ts.tools.DeleteToolActivityLogDestination(bg));
  EXPECT_FALSE(*ts.tools.GetToolActivityLogDestination(bg));
  EXPECT_EQ(*ts.tools.ToolActivityLogPending(bg), 0);
  EXPECT_EQ(ts.tools.PutToolActivityLogDestination(bg, {"", "", "g3", delivered, {}, "", 0}).error(),
            ErrToolActivityInvalid);
}

TEST_F(ToolActivity, PendingInputsHoldBackOnlyTheirOwnEntry) {
  destination("g1");
  auto created = at("2026-03-01T10:00:00Z");
  put(call("first", created, created + 1s));  // recording: inputs pending
  put(call("second", created, created + 2s, "other"));
  auto next = ts.tools.NextToolActivityLog(bg, "g1");
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->ID, "second");
  ASSERT_TRUE(ts.tools.CompleteToolActivityLog(bg, "second", "g1", created + 3s));

  // 120 s after the call finished the inputs are given up, and the entry goes out.
  ASSERT_TRUE(ts.tools.PruneRecordedToolInputs(bg, created + 1s + 120s));
  EXPECT_FALSE(*ts.tools.NextToolActivityLog(bg, "g1"));
  ASSERT_TRUE(ts.tools.PruneRecordedToolInputs(bg, created + 1s + 121s));
  next = ts.tools.NextToolActivityLog(bg, "g1");
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->ID, "first");
  EXPECT_EQ(ts.raw().one("select status, inputs_json from tool_recorded_inputs"), "unavailable|NULL");
}

TEST_F(ToolActivity, RecordedInputsAreCompletedOnceAndExpire) {
  auto created = at("2026-03-01T10:00:00Z");
  put(call("x1", created));
  std::string big(domain::MaxToolRecordedInputBytes - 8, 'a');
  struct Refused {
    std::string status;
    std::string inputs;
  } refused[] = {{"recorded", "{\"q\":\"" + big + "xx\"}"},
                 {"recorded", "{not json"},
                 {"recorded", ""},
                 {"too_large", "{}"},
                 {"pending", ""},
                 {"expired", ""}};
  for (const auto& r : refused) {
    auto st = ts.tools.CompleteRecordedToolInputs(bg, "x1", {r.status, {r.inputs}, {}});
    ASSERT_FALSE(st) << r.status << " " << r.inputs.size();
    EXPECT_EQ(st.error(), ErrToolActivityInvalid);
  }
  ASSERT_TRUE(ts.tools.CompleteRecordedToolInputs(bg, "x1", {"recorded", {R"({"q":"cats"})"}, {}}));
  ASSERT_TRUE(ts.tools.CompleteRecordedToolInputs(bg, "x1", {"unavailable", {}, {}}));
  ASSERT_TRUE(ts.tools.CompleteRecordedToolInputs(bg, "missing", {"unavailable", {}, {}}));

  auto expiry = at("2026-03-31T10:00:00Z");
  auto got = ts.tools.GetRecordedToolInputs(bg, "x1", expiry - 1ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (domain::RecordedToolInputs{"recorded", {R"({"q":"cats"})"}, expiry}));
  EXPECT_EQ(*ts.tools.GetRecordedToolInputs(bg, "x1", expiry), (domain::RecordedToolInputs{"expired", {}, expiry}));
  EXPECT_EQ(ts.tools.GetRecordedToolInputs(bg, "nope", expiry)->Status, "not_recorded");

  ASSERT_TRUE(ts.tools.PruneRecordedToolInputs(bg, expiry));
  EXPECT_EQ(ts.raw().one("select count(*) from tool_recorded_inputs"), "0");
}

}  // namespace
}  // namespace halyx::toolstore::tool_activity_tests
