#include "internal/store/tool_executions_upkeep.h"

#include <gtest/gtest.h>

#include "internal/store/testutil_test.h"

namespace halyx::store {
namespace {

using namespace std::chrono_literals;

class ToolExecutionUpkeep : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = SQLiteStore::OpenSQLite(ctx::background(), dir.file("halyx.db"));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    st = std::move(*s);
  }
  void TearDown() override { (void)st.Close(); }
  void add(const std::string& id, const std::string& status, timex::Time created) {
    testutil::RawDB raw(dir.file("halyx.db"));
    raw.exec("INSERT INTO tool_executions (id, integration_id, integration_name, tool_id, tool_name, token_id, "
             "token_name, policy, status, approved, created_at) VALUES ('" +
             id + "', 'i', 'I', 't', 'T', 'k', 'K', 'ask', '" + status + "', 1, '" + sqliteTime(created) + "')");
  }
  std::vector<std::string> rows(const std::string& sql) { return testutil::RawDB(dir.file("halyx.db")).rows(sql); }

  testutil::TempDir dir;
  SQLiteStore st;
  timex::Time now = timex::Time::from_unix(1'767'000'000, 250'000'000);
};

TEST_F(ToolExecutionUpkeep, ApprovalsExpireAfterTheirTime) {
  add("old-wait", "awaiting_approval", now - 11min - 1500us);
  add("old-ok", "approved", now - 20min);
  add("young", "awaiting_approval", now - 9min);
  add("done", "succeeded", now - 1h);
  auto n = ExpireToolApprovals(st, ctx::background(), now - 10min, now);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(rows("SELECT id, status, error_code, approved, duration_ms, completed_at FROM tool_executions ORDER BY id"),
            (std::vector<std::string>{"done|succeeded||1|0|",
                                      "old-ok|denied|TOOL_APPROVAL_EXPIRED|0|1200000|" + sqliteTime(now),
                                      "old-wait|denied|TOOL_APPROVAL_EXPIRED|0|660001|" + sqliteTime(now),
                                      "young|awaiting_approval||1|0|"}));
  auto bad = ExpireToolApprovals(st, ctx::background(), timex::Time(), now);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(errs::is(bad.error(), ErrToolExecutionInvalid));
  EXPECT_EQ(bad.error().message(), "invalid tool execution: expiration timestamps are required");
}

TEST_F(ToolExecutionUpkeep, RestartSettlesOpenExecutions) {
  add("run", "running", now - 1min);
  add("wait", "awaiting_approval", now - 1min);
  add("ok", "succeeded", now - 1min);
  auto n = ReconcileIncompleteToolExecutions(st, ctx::background(), now);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(rows("SELECT id, status, error_code FROM tool_executions ORDER BY id"),
            (std::vector<std::string>{"ok|succeeded|", "run|failed|TOOL_GATEWAY_RESTARTED",
                                      "wait|denied|TOOL_APPROVAL_EXPIRED"}));
  EXPECT_FALSE(ReconcileIncompleteToolExecutions(st, ctx::background(), timex::Time()).has_value());
}

TEST_F(ToolExecutionUpkeep, PruneByCreationTime) {
  add("a", "succeeded", now - 48h);
  add("b", "succeeded", now);
  auto n = PruneToolExecutions(st, ctx::background(), now - 24h);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(rows("SELECT id FROM tool_executions"), std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace halyx::store
