#include "internal/store/tool_executions_upkeep.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace halyx::store {

errs::Result<int64_t> ReconcileIncompleteToolExecutions(SQLiteStore& s, const ctx::Context& c,
                                                        timex::Time completedAt) {
  if (completedAt.is_zero()) return errs::fail(errs::errorf("{}: completed_at is required", ErrToolExecutionInvalid));
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto r = (*db)->exec(c,
                       "UPDATE tool_executions SET "
                       "status = CASE WHEN status = 'running' THEN 'failed' ELSE 'denied' END, "
                       "error_code = CASE WHEN status = 'running' THEN 'TOOL_GATEWAY_RESTARTED' "
                       "ELSE 'TOOL_APPROVAL_EXPIRED' END, "
                       "completed_at = ? "
                       "WHERE status IN ('running', 'awaiting_approval', 'approved')",
                       {sqliteTime(completedAt)});
  if (!r) return errs::fail(r.error());
  return r->rows_affected;
}

errs::Result<int64_t> ExpireToolApprovals(SQLiteStore& s, const ctx::Context& c, timex::Time createdBefore,
                                          timex::Time completedAt) {
  if (createdBefore.is_zero() || completedAt.is_zero()) {
    return errs::fail(errs::errorf("{}: expiration timestamps are required", ErrToolExecutionInvalid));
  }
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto tx = (*db)->begin(c);
  if (!tx) return errs::fail(tx.error());
  // The duration is exact to the millisecond, so it is worked out here rather
  // than with the database's floating-point date functions.
  std::vector<std::pair<std::string, std::string>> due;
  auto st = tx->query(c,
                      "SELECT id, created_at FROM tool_executions "
                      "WHERE status IN ('awaiting_approval', 'approved') AND created_at < ?",
                      {sqliteTime(createdBefore)}, [&](sqlite::Row& row) -> errs::Status {
                        std::string id, created;
                        if (auto sc = row.scan(id, created); !sc) return sc;
                        due.emplace_back(std::move(id), std::move(created));
                        return {};
                      });
  if (!st) return errs::fail(st.error());
  std::string completed = sqliteTime(completedAt);
  int64_t changed = 0;
  for (const auto& [id, created] : due) {
    int64_t duration_ms = 0;
    if (auto t = parseSQLiteTime(created)) {
      duration_ms = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(completedAt - *t).count());
    }
    auto r = tx->exec(c,
                      "UPDATE tool_executions SET status = 'denied', error_code = 'TOOL_APPROVAL_EXPIRED', "
                      "approved = 0, completed_at = ?, duration_ms = ? "
                      "WHERE id = ? AND status IN ('awaiting_approval', 'approved')",
                      {completed, duration_ms, id});
    if (!r) return errs::fail(r.error());
    changed += r->rows_affected;
  }
  if (auto cm = tx->commit(c); !cm) return errs::fail(cm.error());
  return changed;
}

errs::Result<int64_t> PruneToolExecutions(SQLiteStore& s, const ctx::Context& c, timex::Time before) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto r = (*db)->exec(c, "DELETE FROM tool_executions WHERE created_at < ?", {sqliteTime(before)});
  if (!r) return errs::fail(r.error());
  return r->rows_affected;
}

}  // namespace halyx::store
