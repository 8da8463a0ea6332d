#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "internal/toolstore/fixture_test.h"

namespace halyx::toolstore::tool_executions_tests {
namespace {

using namespace std::chrono_literals;
using namespace store;
using testutil::at;
using testutil::bg;
using testutil::ToolTestStore;

domain::ToolExecution execution(std::string id, std::string status, timex::Time created, std::string token = "tok-1") {
  domain::ToolExecution x;
  x.ID = id;
  x.IntegrationID = "int-1";
  x.IntegrationName = "Search";
  x.ToolID = "int-1.search";
  x.ToolName = "search";
  x.TokenID = token;
  x.TokenName = "Token";
  x.Policy = "ask";
  x.Status = status;
  x.CreatedAt = created;
  return x;
}

domain::ToolExecution approval(std::string id, timex::Time created, std::string token = "tok-1") {
  auto x = execution(id, "awaiting_approval", created, token);
  x.ApprovalRequired = true;
  return x;
}

TEST(ToolExecutions, ValidationRefusesBeforeAnySQL) {
  ToolTestStore ts;
  auto t0 = at("2026-03-01T10:00:00Z");
  auto check = [](std::string status, int64_t count, std::vector<std::string> categories) {
    domain::ToolDataProtection dp;
    dp.Output = domain::ToolProtectionCheck{status, count, std::move(categories)};
    return dp;
  };
  std::vector<std::string> nineteen(domain::DataProtectionCategories.begin(), domain::DataProtectionCategories.end());
  nineteen.push_back("email");
  struct Case {
    std::function<void(domain::ToolExecution&)> change;
    std::string detail;
  } cases[] = {
      {[](auto& x) { x.ToolName = " "; }, "identity and created_at are required"},
      {[](auto& x) { x.CreatedAt = timex::Time(); }, "identity and created_at are required"},
      {[](auto& x) { x.Policy = "Allow"; }, "policy or status is invalid"},
      {[](auto& x) { x.Status = "done"; }, "policy or status is invalid"},
      {[](auto& x) { x.OutputBytes = -1; }, "counters must not be negative"},
      {[&](auto& x) { x.DataProtection = check("scrubbed", 0, {}); }, "invalid protection status"},
      {[&](auto& x) { x.DataProtection = check("redacted", -1, {}); }, "invalid protection counters"},
      {[&](auto& x) { x.DataProtection = check("redacted", 19, nineteen); }, "invalid protection counters"},
      {[&](auto& x) { x.DataProtection = check("redacted", 1, {"passport"}); }, "invalid protection category"},
  };
  for (const auto& tc : cases) {
    auto x = execution("x1", "running", t0);
    tc.change(x);
    auto st = ts.tools.PutToolExecution(bg, x);
    ASSERT_FALSE(st) << tc.detail;
    EXPECT_TRUE(errs::is(st.error(), ErrToolExecutionInvalid));
    EXPECT_EQ(st.error().message(), "invalid tool execution: " + tc.detail);
  }
  for (auto [x, limit] : {std::pair{approval("a", t0), int64_t{0}},
                          {approval("a", t0), int64_t{4097}},
                          {execution("a", "running", t0), int64_t{1}}}) {
    auto r = ts.tools.PutToolApprovalIfBelowLimit(bg, x, limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid tool execution: pending approval or limit is invalid");
  }
  auto not_required = approval("a", t0);
  not_required.ApprovalRequired = false;
  EXPECT_FALSE(ts.tools.PutToolApprovalIfBelowLimit(bg, not_required, 1));
  auto claim = ts.tools.ClaimToolExecution(bg, execution("a", "approved", t0), "pending");
  EXPECT_EQ(claim.error().message(), "invalid tool execution: expected status is invalid");
  EXPECT_EQ(ts.raw().one("select count(*) from tool_executions"), "0");
}

TEST(ToolExecutions, AnUpdateChangesOnlyWhatAdvancesDuringACall) {
  ToolTestStore ts;
  auto t0 = at("2026-03-01T10:00:00Z");
  auto x = execution("x1", "running", t0);
  x.InputBytes = 100;
  ASSERT_TRUE(ts.tools.PutToolExecution(bg, x));
  EXPECT_EQ(ts.raw().one("select completed_at, data_protection_json from tool_executions"), "|null");

  auto done = x;
  done.ToolName = "renamed";
  done.Policy = "block";
  done.InputBytes = 999;
  done.CreatedAt = t0 + 1h;
  done.Status = "succeeded";
  done.OutputBytes = 42;
  done.DurationMS = 1500;
  done.CompletedAt = t0 + 1500ms;
  done.DataProtection = domain::ToolDataProtection{std::nullopt, domain::ToolProtectionCheck{"redacted", 2, {"email"}}};
  ASSERT_TRUE(ts.tools.PutToolExecution(bg, done));
  auto found = ts.tools.FindToolExecution(bg, "x1");
  ASSERT_TRUE(found && *found);
  const auto& got = **found;
  EXPECT_EQ(got.ToolName, "search");
  EXPECT_EQ(got.Policy, "ask");
  EXPECT_EQ(got.InputBytes, 100);
  EXPECT_EQ(got.CreatedAt, t0);
  EXPECT_EQ(got.Status, "succeeded");
  EXPECT_EQ(got.OutputBytes, 42);
  EXPECT_EQ(got.CompletedAt, t0 + 1500ms);
  EXPECT_EQ(got.DataProtection, done.DataProtection);
  EXPECT_EQ(ts.raw().one("select data_protection_json from tool_executions"),
            R"({"output":{"status":"redacted","redactionCount":2,"categories":["email"]}})");
}

TEST(ToolExecutions, ApprovalsStayBelowTheTokensLimit) {
  ToolTestStore ts;
  auto t0 = at("2026-03-01T10:00:00Z");
  ASSERT_EQ(*ts.tools.PutToolApprovalIfBelowLimit(bg, approval("a1", t0), 2), true);
  auto approved = approval("a2", t0);
  approved.Status = "approved";
  approved.Approved = true;
  ASSERT_TRUE(ts.tools.PutToolExecution(bg, approved));
  // Another token's approvals do not count.
  ASSERT_EQ(*ts.tools.PutToolApprovalIfBelowLimit(bg, approval("b1", t0, "tok-2"), 2), true);
  EXPECT_EQ(*ts.tools.PutToolApprovalIfBelowLimit(bg, approval("a3", t0), 2), false);
  EXPECT_EQ(ts.raw().one("select count(*) from tool_executions where id = 'a3'"), "0");

  auto denied = approval("a1", t0);
  denied.Status = "denied";
  ASSERT_EQ(*ts.tools.ClaimToolExecution(bg, denied, "awaiting_approval"), true);
  EXPECT_EQ(*ts.tools.PutToolApprovalIfBelowLimit(bg, approval("a3", t0), 2), true);
  // The same id again is a constraint failure, not an update.
  auto again = ts.tools.PutToolApprovalIfBelowLimit(bg, approval("a3", t0), 4096);
  ASSERT_FALSE(again);
  EXPECT_TRUE(sqlite::is_constraint(again.error()));
}

TEST(ToolExecutions, ConcurrentApprovalsOfOneTokenPassTheLimitOnce) {
  ToolTestStore ts;
  auto t0 = at("2026-03-01T10:00:00Z");
  constexpr int kThreads = 2;
  for (int round = 0; round < 20; ++round) {
    std::latch start(kThreads);
    std::atomic<int> inserted{0}, failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto r = ts.tools.PutToolApprovalIfBelowLimit(
            bg, approval(fmt::format("r{}-{}", round, i), t0, fmt::format("tok-{}", round)), 1);
        if (!r)
          ++failed;
        else if (*r)
          ++inserted;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(inserted.load(), 1) << "round " << round;
  }
}

TEST(ToolExecutions, ExactlyOneOfTwoConcurrentClaimsWins) {
  ToolTestStore ts;
  auto t0 = at("2026-03-01T10:00:00Z");
  ASSERT_TRUE(ts.tools.PutToolApprovalIfBelowLimit(bg, approval("a1", t0), 1));
  auto approve = approval("a1", t0);
  approve.Status = "approved";
  approve.Approved = true;
  auto deny = approval("a1", t0);
  deny.Status = "denied";
  deny.ErrorCode = "TOOL_APPROVAL_DENIED";
  std::latch start(2);
  bool won[2] = {false, false};
  std::thread one([&] {
    start.arrive_and_wait();
    won[0] = *ts.tools.ClaimToolExecution(bg, approve, "awaiting_approval");
  });
  std::thread two([&] {
    start.arrive_and_wait();
    won[1] = *ts.tools.ClaimToolExecution(bg, deny, "awaiting_approval");
  });
  one.join();
  two.join();
  ASSERT_NE(won[0], won[1]);
  EXPECT_EQ(ts.raw().one("select status from tool_executions"), won[0] ? "approved" : "denied");
}

TEST(ToolExecutions, RestartAndExpiryCloseOpenRows) {
  ToolTestStore ts;
  auto created = at("2026-03-01T10:00:00Z");
  auto approved = execution("approved", "approved", created);
  approved.Approved = true;
  for (const auto& x : {execution("running", "running", created), approved, execution("done", "succeeded", created),
                        execution("future", "running", created + 1h)}) {
    ASSERT_TRUE(ts.tools.PutToolExecution(bg, x));
  }
  auto n = ts.tools.ReconcileIncompleteToolExecutions(bg, at("2026-03-01T10:00:05Z"));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(ts.raw().rows("select id, status, error_code, approved, duration_ms, completed_at from tool_executions "
                          "order by id"),
            (std::vector<std::string>{
                "approved|denied|TOOL_APPROVAL_EXPIRED|0|5000|2026-03-01T10:00:05Z",
                "done|succeeded||0|0|",
                "future|failed|TOOL_GATEWAY_RESTARTED|0|0|2026-03-01T10:00:05Z",
                "running|failed|TOOL_GATEWAY_RESTARTED|0|5000|2026-03-01T10:00:05Z",
            }));
  EXPECT_EQ(ts.tools.ReconcileIncompleteToolExecutions(bg, timex::Time()).error().message(),
            "invalid tool execution: completed_at is required");

  // Expiry denies the approvals created before the cut-off.
  auto now = at("2026-03-01T11:00:00.25Z");
  ASSERT_TRUE(ts.tools.PutToolApprovalIfBelowLimit(bg, approval("old", now - 11min), 10));
  ASSERT_TRUE(ts.tools.PutToolApprovalIfBelowLimit(bg, approval("young", now - 9min), 10));
  auto expired = ts.tools.ExpireToolApprovals(bg, now - 10min, now);
  ASSERT_TRUE(expired);
  EXPECT_EQ(*expired, 1);
  EXPECT_EQ(ts.raw().rows("select id, status, error_code, duration_ms from tool_executions "
                          "where id in ('old', 'young') order by id"),
            (std::vector<std::string>{"old|denied|TOOL_APPROVAL_EXPIRED|660000", "young|awaiting_approval||0"}));
  EXPECT_EQ(ts.tools.ExpireToolApprovals(bg, timex::Time(), now).error().message(),
            "invalid tool execution: expiration timestamps are required");

  auto pruned = ts.tools.PruneToolExecutions(bg, at("2026-03-01T10:30:00Z"));
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 3);
  EXPECT_EQ(*ts.tools.PruneToolExecutions(bg, timex::Time()), 0);
}

TEST(ToolExecutions, AStartTimeTheDatabaseCannotReadDoesNotStopTheRestart) {
  ToolTestStore ts;
  ASSERT_TRUE(ts.tools.PutToolExecution(bg, execution("odd", "running", at("2026-03-01T10:00:00Z"))));
  ts.raw().exec("update tool_executions set created_at = 'at some point'");
  auto n = ts.tools.ReconcileIncompleteToolExecutions(bg, at("2026-03-01T10:00:05Z"));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(ts.raw().one("select status, duration_ms from tool_executions"), "failed|0");
}

TEST(ToolExecutions, ListFiltersAndPagesByTheCursor) {
  ToolTestStore ts;
  auto t0 = at("2026-03-01T10:00:00Z");
  std::vector<domain::ToolExecution> rows = {
      execution("a", "succeeded", t0),
      execution("b", "succeeded", t0),
      execution("c", "failed", t0 + 1min),
      execution("d", "blocked", t0 + 2min, "tok-2"),
  };
  rows[3].Policy = "block";
  for (const auto& x : rows) ASSERT_TRUE(ts.tools.PutToolExecution(bg, x));
  auto ids = [&](const domain::ToolExecutionFilter& f) {
    std::string out;
    auto list = ts.tools.ListToolExecutions(bg, f);
    if (!list) return list.error().message();
    for (const auto& x : *list) out += x.ID;
    return out;
  };
  EXPECT_EQ(ids({}), "dcba");
  EXPECT_EQ(ids({.TokenID = "tok-1"}), "cba");
  EXPECT_EQ(ids({.Policy = "block"}), "d");
  EXPECT_EQ(ids({.Status = "succeeded", .Limit = 1}), "b");
  EXPECT_EQ(ids({.CreatedAfter = t0 + 1min}), "dc");
  EXPECT_EQ(ids({.CreatedBefore = t0 + 1min}), "ba");
  // Paging by the last row of a page loses nothing at equal times.
  EXPECT_EQ(ids({.CursorCreatedAt = t0, .CursorID = "b"}), "a");
  // An empty cursor id keeps only rows strictly older than the cursor time.
  EXPECT_EQ(ids({.CursorCreatedAt = t0 + 1min}), "ba");
}

TEST(ToolExecutions, SummaryCountsInOneQuery) {
  ToolTestStore ts;
  auto t0 = at("2026-03-01T10:00:00Z");
  auto done = [&](std::string id, std::string status, int64_t ms, std::string code = "") {
    auto x = execution(id, status, t0);
    x.DurationMS = ms;
    x.ErrorCode = code;
    x.CompletedAt = t0 + std::chrono::milliseconds(ms);
    return x;
  };
  auto approval_row = approval("w", t0);
  for (const auto& x :
       {done("s1", "succeeded", 100), done("s2", "succeeded", 201), done("f1", "failed", 51, "TOOL_ERROR"),
        done("busy", "failed", 9000, "TOOL_GATEWAY_BUSY"), done("restart", "failed", 9000, "TOOL_GATEWAY_RESTARTED"),
        execution("r", "running", t0), approval_row, done("blk", "blocked", 0)}) {
    ASSERT_TRUE(ts.tools.PutToolExecution(bg, x));
  }
  auto s = ts.tools.ToolExecutionSummary(bg, {});
  ASSERT_TRUE(s) << s.error().message();
  domain::ToolExecutionSummary want;
  want.Calls = 8;
  want.Succeeded = 2;
  want.Failed = 3;
  want.Blocked = 1;
  want.AwaitingApproval = 1;
  want.Running = 1;
  want.ApprovalRequired = 1;
  want.AverageDurationMS = (100 + 201 + 51) / 3;
  want.Ran = 5;  // running, two succeeded, the tool error and the restart
  EXPECT_EQ(*s, want);
  EXPECT_EQ(*ts.tools.ToolExecutionSummary(bg, {.ToolID = "other"}), domain::ToolExecutionSummary{});
}

TEST(ToolExecutions, AnUnreadableRowFailsTheWholeList) {
  ToolTestStore ts;
  auto t0 = at("2026-03-01T10:00:00Z");
  ASSERT_TRUE(ts.tools.PutToolExecution(bg, execution("a", "running", t0)));
  ASSERT_TRUE(ts.tools.PutToolExecution(bg, execution("b", "running", t0)));
  auto raw = ts.raw();
  raw.exec("update tool_executions set data_protection_json = '{' where id = 'a'");
  auto list = ts.tools.ListToolExecutions(bg, {});
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().message().starts_with("parse tool protection: ")) << list.error().message();
  raw.exec("update tool_executions set data_protection_json = 'null', created_at = 'yesterday' where id = 'a'");
  EXPECT_TRUE(ts.tools.FindToolExecution(bg, "a").error().message().starts_with("parse tool execution created_at: "));
  raw.exec("update tool_executions set created_at = '2026-03-01T10:00:00Z', completed_at = 'soon' where id = 'a'");
  EXPECT_TRUE(ts.tools.ListToolExecutions(bg, {}).error().message().starts_with("parse tool execution completed_at: "));
  EXPECT_FALSE(*ts.tools.FindToolExecution(bg, "missing"));
}

}  // namespace
}  // namespace halyx::toolstore::tool_executions_tests
