#include "internal/telemetrystore/usage_events.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "internal/telemetrystore/telemetry_fixture_test.h"
#include "internal/telemetrystore/usage_overview.h"

namespace halyx::telemetrystore {
namespace {

using telemetrytest::at;
using store::testutil::RawDB;
using telemetrytest::usage_event;

class UsageEventsTest : public telemetrytest::TelemetryStore {};

TEST(UsageEventValidation, RefusesInOrderWithItsReason) {
  struct Case {
    std::string name;
    std::function<void(domain::UsageEvent&)> change;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"blank id", [](auto& e) { e.ID = "  \t"; }, "invalid usage event: id is required"},
      {"blank id wins over blank endpoint", [](auto& e) { e.ID = ""; e.Endpoint = ""; }, "invalid usage event: id is required"},
      {"spaced id", [](auto& e) { e.ID = " id-1 "; }, ""},
      {"blank endpoint", [](auto& e) { e.Endpoint = " "; }, "invalid usage event: endpoint is required"},
      {"zero time", [](auto& e) { e.CreatedAt = timex::Time(); }, "invalid usage event: created_at is required"},
      {"negative output", [](auto& e) { e.OutputTokens = -1; }, "invalid usage event: counters must not be negative"},
      {"negative queue wait", [](auto& e) { e.QueueWaitMS = -5; }, "invalid usage event: counters must not be negative"},
      {"unknown mode", [](auto& e) { e.AccelerationMode = "Classic_Draft"; }, "invalid usage event: acceleration mode is invalid"},
      {"known mode", [](auto& e) { e.AccelerationMode = "omlx_dflash"; }, ""},
      {"unknown task", [](auto& e) { e.TaskType = "coding"; }, "invalid usage event: task type is invalid"},
      {"long tagger without task", [](auto& e) { e.TaskTagger = std::string(129, 't'); }, "invalid usage event: task tag is invalid"},
      {"confidence above one", [](auto& e) { e.TaskType = "code"; e.TaskConfidence = 1.0000001; }, "invalid usage event: task tag is invalid"},
      {"confidence nan", [](auto& e) { e.TaskConfidence = std::numeric_limits<double>::quiet_NaN(); }, "invalid usage event: task tag is invalid"},
      {"confidence one", [](auto& e) { e.TaskType = "code"; e.TaskConfidence = 1; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = usage_event("id-1");
    c.change(e);
    auto st = ValidateUsageEventForWrite(e);
    if (c.message.empty()) {
      EXPECT_TRUE(st);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_TRUE(errs::is(st.error(), ErrUsageEventInvalid));
  }
}

TEST(UsageEventNormalisation, ToolCallsMergeTrimSortAndCap) {
  auto calls = normalizeUsageToolCalls(
      {{"search", 2}, {" search ", 3}, {"", 1}, {"x", 0}, {std::string(129, 'n'), 1}, {"b", -2}, {"Alpha", 1}});
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Name, "Alpha");
  EXPECT_EQ(calls[1].Name, "search");
  EXPECT_EQ(calls[1].Count, 5);

  std::vector<domain::UsageToolCall> forty;
  for (int i = 39; i >= 0; --i) forty.push_back({fmt::format("tool-{:02}", i), i + 1});
  auto capped = normalizeUsageToolCalls(forty);
  ASSERT_EQ(capped.size(), 32u);
  EXPECT_EQ(capped.front().Name, "tool-00");
  EXPECT_EQ(capped.back().Name, "tool-31");
}

TEST(UsageEventNormalisation, CleansTheStoredForm) {
  telemetrytest::set_zone("UTC");
  auto e = usage_event("id-1");
  e.Day = "1999-01-01";
  e.AccelerationDraftModelID = "draft";
  e.AccelerationFallback = true;
  e.DraftAcceptedTokens = 4;
  e.DraftProposedTokens = 5;
  e.EndUser = "  alice  ";
  e.QueueOutcome = "rejected";
  e.TaskTagger = "tagger";
  e.TaskConfidence = 0.7;
  e.CostUSD = -0.5;
  auto n = normalizeUsageEventForWrite(e);
  EXPECT_EQ(n.Day, "2026-03-01");
  EXPECT_EQ(n.AccelerationMode, "off");
  EXPECT_EQ(n.AccelerationDraftModelID, "");
  EXPECT_FALSE(n.AccelerationFallback);
  EXPECT_EQ(n.DraftAcceptedTokens + n.DraftProposedTokens, 0);
  EXPECT_EQ(n.EndUser, "alice");
  EXPECT_EQ(n.QueueOutcome, "");
  EXPECT_EQ(n.TaskTagger, "");
  EXPECT_EQ(n.TaskConfidence, 0);
  EXPECT_FALSE(n.CostUSD);

  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    e.CostUSD = bad;
    EXPECT_FALSE(normalizeUsageEventForWrite(e).CostUSD);
  }
  e.CostUSD = -0.0;
  EXPECT_TRUE(normalizeUsageEventForWrite(e).CostUSD);
  e.EndUser = "bob\tsmith";
  EXPECT_EQ(normalizeUsageEventForWrite(e).EndUser, "");
  e.EndUser = std::string(129, 'u');
  EXPECT_EQ(normalizeUsageEventForWrite(e).EndUser, "");

  auto accelerated = usage_event("id-2");
  accelerated.AccelerationMode = "classic_draft";
  accelerated.AccelerationDraftModelID = "draft";
  accelerated.DraftProposedTokens = 9;
  EXPECT_EQ(normalizeUsageEventForWrite(accelerated).AccelerationDraftModelID, "draft");
  EXPECT_EQ(normalizeUsageEventForWrite(accelerated).DraftProposedTokens, 9);
}

TEST_F(UsageEventsTest, StoresTheNormalisedRowWithItsToolCalls) {
  telemetrytest::set_zone("Asia/Tokyo");
  auto e = usage_event(" evt-1 ", "2026-03-01T23:30:00.120Z");
  e.RequestID = "hlx_req_1";
  e.ToolCalls = {{"search", 2}, {" search ", 3}, {"", 1}, {"x", 0}};
  e.CostUSD = 0.0;
  e.QueueOutcome = "nope";
  e.TaskType = "code";
  e.TaskTagger = "router";
  e.TaskConfidence = 0.5;
  ASSERT_TRUE(PutUsageEvent(store(), ctx::background(), e));

  RawDB raw(path());
  EXPECT_EQ(raw.one("SELECT id, created_at, day, tool_call_count, cost_usd, queue_outcome, acceleration_mode, "
                    "task_type, task_tagger, task_confidence FROM usage_events"),
            " evt-1 |2026-03-01T23:30:00.12Z|2026-03-02|5|0.0||off|code|router|0.5");
  EXPECT_EQ(raw.rows("SELECT event_id, tool_name, call_count, day FROM usage_tool_calls"),
            std::vector<std::string>{" evt-1 |search|5|2026-03-02"});

  auto unpriced = usage_event("evt-2");
  unpriced.CostUSD = std::numeric_limits<double>::infinity();
  ASSERT_TRUE(PutUsageEvent(store(), ctx::background(), unpriced));
  EXPECT_EQ(raw.one("SELECT cost_usd FROM usage_events WHERE id = 'evt-2'"), "NULL");
}

TEST_F(UsageEventsTest, AnInvalidEventRefusesTheWholeBatchBeforeAnyStatement) {
  std::vector<domain::UsageEvent> batch = {usage_event("a"), usage_event("b"), usage_event("c")};
  batch[2].OutputTokens = -1;
  auto before = statements();
  auto st = PutUsageEvents(store(), ctx::background(), batch);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid usage event: counters must not be negative");
  EXPECT_EQ(statements(), before);
  RawDB raw(path());
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM usage_events"), "0");
}

TEST_F(UsageEventsTest, ADuplicateIdFailsTheBatchAndStoresNothing) {
  std::vector<domain::UsageEvent> repeated = {usage_event("a"), usage_event("b"), usage_event("a")};
  repeated[0].ToolCalls = {{"t", 1}};
  auto st = PutUsageEvents(store(), ctx::background(), repeated);
  ASSERT_FALSE(st);
  EXPECT_TRUE(sqlite::is_constraint(st.error())) << st.error().message();
  RawDB raw(path());
  EXPECT_EQ(raw.one("SELECT (SELECT COUNT(*) FROM usage_events) + (SELECT COUNT(*) FROM usage_tool_calls)"), "0");

  ASSERT_TRUE(PutUsageEvent(store(), ctx::background(), usage_event("a")));
  auto again = PutUsageEvents(store(), ctx::background(), std::vector{usage_event("c"), usage_event("a")});
  ASSERT_FALSE(again);
  EXPECT_TRUE(sqlite::is_constraint(again.error()));
  EXPECT_EQ(raw.one("SELECT group_concat(id) FROM usage_events"), "a");
}

TEST_F(UsageEventsTest, DeletesSettledReservationsOfTheRequestInTheSameTransaction) {
  telemetrytest::set_zone("UTC");
  RawDB raw(path());
  raw.exec(
      "INSERT INTO admin_guard_budget_reservations (day, period_end, actor_id, request_id, tokens, settled, "
      "created_at, updated_at) VALUES "
      "('2026-03-01', '2026-03-31', 'tok-1', 'req-1', 10, 1, 'x', 'x'), "  // settled, covers the day: deleted
      "('2026-03-01', '2026-03-01', 'tok-1', 'req-2', 10, 0, 'x', 'x'), "  // unsettled: stays
      "('2026-02-01', '2026-02-28', 'tok-1', 'req-1', 10, 1, 'x', 'x'), "  // period before the day: stays
      "('2026-03-01', '2026-03-31', 'tok-2', 'req-1', 10, 1, 'x', 'x')");  // other token: stays
  auto settled = usage_event("e1");
  settled.TokenID = "tok-1";
  settled.RequestID = "req-1";
  auto unsettled = usage_event("e2");
  unsettled.TokenID = "tok-1";
  unsettled.RequestID = "req-2";
  auto no_token = usage_event("e3");
  no_token.RequestID = "req-1";
  ASSERT_TRUE(PutUsageEvents(store(), ctx::background(), std::vector{settled, unsettled, no_token}));
  EXPECT_EQ(raw.rows("SELECT actor_id || '/' || request_id || '/' || day FROM admin_guard_budget_reservations "
                     "ORDER BY 1"),
            (std::vector<std::string>{"tok-1/req-1/2026-02-01", "tok-1/req-2/2026-03-01", "tok-2/req-1/2026-03-01"}));
}

TEST_F(UsageEventsTest, EmptyBatchTakesNoSlot) {
  ASSERT_TRUE(store().acquireTelemetryWrite(ctx::background()));
  EXPECT_TRUE(PutUsageEvents(store(), ctx::background(), std::vector<domain::UsageEvent>{}));
  store().releaseTelemetryWrite();
}

TEST_F(UsageEventsTest, ACallerWhoseContextEndsWhileWaitingForTheSlotWritesNothing) {
  ASSERT_TRUE(store().acquireTelemetryWrite(ctx::background()));
  auto [c, cancel] = ctx::with_cancel(ctx::background());
  std::thread canceller([&] { cancel(); });
  auto st = PutUsageEvent(store(), c, usage_event("late"));
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::is(st.error(), ctx::ErrCanceled));
  auto pruned = PruneUsageEvents(store(), c, at("2030-01-01T00:00:00Z"));
  EXPECT_FALSE(pruned);
  store().releaseTelemetryWrite();
  RawDB raw(path());
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM usage_events"), "0");
}

// Rows inserted behind the store's back: the prune tests need thousands.
void insert_old_events(RawDB& raw, int n, std::string_view created) {
  if (n == 0) return;
  raw.exec(fmt::format(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < {}) "
      "INSERT INTO usage_events (id, endpoint, created_at, day) SELECT 'old-' || i, 'e', '{}', '2020-01-01' FROM k",
      n, created));
}

TEST_F(UsageEventsTest, PrunesInChunksOfFiveThousand) {
  struct Case {
    int old_rows;
    int chunks;
  };
  for (Case c : {Case{12000, 3}, Case{5000, 2}, Case{0, 1}}) {
    SCOPED_TRACE(c.old_rows);
    RawDB raw(path());
    raw.exec("DELETE FROM usage_events");
    insert_old_events(raw, c.old_rows, "2020-01-01T00:00:00.5Z");
    raw.exec("INSERT INTO usage_events (id, endpoint, created_at, day) VALUES ('kept', 'e', '2020-01-02T00:00:00Z', "
             "'2020-01-02')");
    if (c.old_rows > 0)
      raw.exec("INSERT INTO usage_tool_calls (event_id, tool_name, call_count, day) VALUES ('old-0', 't', 1, 'd')");
    int deletes = 0;
    store().db().set_statement_hook([&](std::string_view sql, size_t) {
      if (sql.starts_with("DELETE FROM usage_events")) ++deletes;
      return errs::Error{};
    });
    auto n = PruneUsageEvents(store(), ctx::background(), at("2020-01-02T00:00:00Z"));
    store().db().set_statement_hook(nullptr);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, c.old_rows);
    EXPECT_EQ(deletes, c.chunks);
    EXPECT_EQ(raw.one("SELECT group_concat(id) FROM usage_events"), "kept");
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM usage_tool_calls"), "0");
  }
}

TEST_F(UsageEventsTest, AFailingChunkKeepsWhatWasCommittedAndReportsIt) {
  RawDB raw(path());
  insert_old_events(raw, 7000, "2020-01-01T00:00:00Z");
  int deletes = 0;
  store().db().set_statement_hook([&](std::string_view sql, size_t) {
    if (sql.starts_with("DELETE FROM usage_events") && ++deletes == 2) return errs::New("disk I/O error");
    return errs::Error{};
  });
  auto n = PruneUsageEvents(store(), ctx::background(), at("2021-01-01T00:00:00Z"));
  store().db().set_statement_hook(nullptr);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "disk I/O error");
  EXPECT_EQ(partial_count(n.error()), 5000);
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM usage_events"), "2000");
}

}  // namespace
}  // namespace halyx::telemetrystore
