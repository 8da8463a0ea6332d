// One row per MCP tool call: inserted when the call starts (or waits for an
// approval), claimed by exactly one decider, closed at start-up or when an
// approval waited too long, listed newest first and summed up in one query.
// Every write is one statement, so the database orders concurrent callers.
#include "internal/toolstore/toolstore.h"

#include <algorithm>

#include "internal/store/records.h"
#include "internal/store/sql_conditions.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::toolstore {

// The store's SQL helpers and time and JSON column forms.
using namespace store;

namespace {

const Cols kToolExecutionCols = {"id",
                                 "request_id",
                                 "integration_id",
                                 "integration_name",
                                 "tool_id",
                                 "tool_name",
                                 "token_id",
                                 "token_name",
                                 "policy",
                                 "status",
                                 "error_code",
                                 "input_bytes",
                                 "output_bytes",
                                 "duration_ms",
                                 "approval_required",
                                 "approved",
                                 "created_at",
                                 "completed_at",
                                 "data_protection_json"};
// What changes after a call started; the rest keeps its first value.
const Cols kToolExecutionMutableCols = {"request_id",   "integration_name",    "token_name",  "status",
                                        "error_code",   "output_bytes",        "duration_ms", "approved",
                                        "completed_at", "data_protection_json"};

constexpr std::string_view kToolExecutionSelect =
    "SELECT id, request_id, integration_id, integration_name, tool_id, tool_name, token_id, token_name, policy, "
    "status, error_code, input_bytes, output_bytes, duration_ms, approval_required, approved, created_at, "
    "completed_at, data_protection_json FROM tool_executions";

// The milliseconds from creation to the completion time bound as ?1, rounded,
// never negative (and 0 for a creation time the database cannot read).
constexpr std::string_view kToolDurationSQL =
    "MAX(0, COALESCE(CAST(ROUND((julianday(?1) - julianday(created_at)) * 86400000) AS INTEGER), 0))";

errs::Error execution_invalid(std::string_view detail) {
  return errs::errorf("{}: {}", ErrToolExecutionInvalid, detail);
}

errs::Status validateToolProtectionCheck(const domain::ToolProtectionCheck& check) {
  auto statuses = std::span(domain::ToolProtectionStatuses);
  if (std::find(statuses.begin(), statuses.end(), check.Status) == statuses.end())
    return errs::fail(execution_invalid("invalid protection status"));
  if (check.RedactionCount < 0 || check.Categories.size() > domain::DataProtectionCategories.size())
    return errs::fail(execution_invalid("invalid protection counters"));
  for (const auto& category : check.Categories) {
    const auto& known = domain::DataProtectionCategories;
    if (std::find(known.begin(), known.end(), category) == known.end())
      return errs::fail(execution_invalid("invalid protection category"));
  }
  return {};
}

errs::Status validateToolExecution(const domain::ToolExecution& x) {
  auto blank = [](std::string_view s) { return textfmt::trim_space(s).empty(); };
  if (blank(x.ID) || blank(x.IntegrationID) || blank(x.ToolID) || blank(x.ToolName) || blank(x.TokenID) ||
      x.CreatedAt.is_zero())
    return errs::fail(execution_invalid("identity and created_at are required"));
  if (!domain::ValidToolPolicy(x.Policy) || !domain::ValidToolExecutionStatus(x.Status))
    return errs::fail(execution_invalid("policy or status is invalid"));
  if (x.InputBytes < 0 || x.OutputBytes < 0 || x.DurationMS < 0)
    return errs::fail(execution_invalid("counters must not be negative"));
  if (x.DataProtection) {
    for (const auto* check : {&x.DataProtection->Input, &x.DataProtection->Output}) {
      if (*check) TRY_STATUS(validateToolProtectionCheck(**check));
    }
  }
  return {};
}

std::string completed_text(const std::optional<timex::Time>& t) {
  return t && !t->is_zero() ? sqliteTime(*t) : std::string();
}

// The nineteen column values in table order.
errs::Result<std::vector<sqlite::Value>> toolExecutionValues(const domain::ToolExecution& x) {
  TRY_COLUMN(protection, encodeOptionalColumn(x.DataProtection, "null"));
  return std::vector<sqlite::Value>{x.ID,
                                    x.RequestID,
                                    x.IntegrationID,
                                    x.IntegrationName,
                                    x.ToolID,
                                    x.ToolName,
                                    x.TokenID,
                                    x.TokenName,
                                    x.Policy,
                                    x.Status,
                                    x.ErrorCode,
                                    x.InputBytes,
                                    x.OutputBytes,
                                    x.DurationMS,
                                    x.ApprovalRequired,
                                    x.Approved,
                                    sqliteTime(x.CreatedAt),
                                    completed_text(x.CompletedAt),
                                    *protection};
}

errs::Result<domain::ToolExecution> scanToolExecution(sqlite::Row& row) {
  domain::ToolExecution x;
  std::string created, completed, protection;
  TRY_SCAN(x.ID, x.RequestID, x.IntegrationID, x.IntegrationName, x.ToolID, x.ToolName, x.TokenID, x.TokenName,
           x.Policy, x.Status, x.ErrorCode, x.InputBytes, x.OutputBytes, x.DurationMS, x.ApprovalRequired, x.Approved,
           created, completed, protection);
  if (!protection.empty() && protection != "null") {
    domain::ToolDataProtection dp;
    if (auto st = jsonx::decode_into(protection, dp); !st)
      return errs::fail(errs::wrap(st.error(), "parse tool protection"));
    x.DataProtection = std::move(dp);
  }
  auto c = parseSQLiteTime(created);
  if (!c) return errs::fail(errs::wrap(c.error(), "parse tool execution created_at"));
  x.CreatedAt = *c;
  if (!completed.empty()) {
    auto t = parseSQLiteTime(completed);
    if (!t) return errs::fail(errs::wrap(t.error(), "parse tool execution completed_at"));
    x.CompletedAt = *t;
  }
  return x;
}

// The filter's conditions, in their fixed order; the cursor's too when set.
SQLConditions sqliteToolExecutionFilter(const domain::ToolExecutionFilter& f) {
  SQLConditions w;
  w.equal("policy", f.Policy);
  w.equal("integration_id", f.IntegrationID);
  w.equal("tool_id", f.ToolID);
  w.equal("token_id", f.TokenID);
  w.equal("status", f.Status);
  if (!f.CreatedAfter.is_zero()) w.add("created_at >= ?", {sqliteTime(f.CreatedAfter)});
  if (!f.CreatedBefore.is_zero()) w.add("created_at < ?", {sqliteTime(f.CreatedBefore)});
  if (!f.CursorCreatedAt.is_zero()) {
    std::string at = sqliteTime(f.CursorCreatedAt);
    w.add("(created_at < ? OR (created_at = ? AND id < ?))", {at, at, f.CursorID});
  }
  return w;
}

}  // namespace

errs::Status SQLiteToolStore::PutToolExecution(const ctx::Context& c, const domain::ToolExecution& execution) {
  TRY_STATUS(validateToolExecution(execution));
  TRY_COLUMN(values, toolExecutionValues(execution));
  TRY_DB(db);
  static const std::string sql =
      upsert_only_sql("tool_executions", kToolExecutionCols, "id", kToolExecutionMutableCols);
  return run(c, db, sql, std::move(*values));
}

errs::Result<bool> SQLiteToolStore::PutToolApprovalIfBelowLimit(const ctx::Context& c,
                                                            const domain::ToolExecution& execution, int64_t limit) {
  TRY_STATUS(validateToolExecution(execution));
  if (execution.Status != domain::ToolExecutionAwaitingApproval || !execution.ApprovalRequired || limit < 1 ||
      limit > domain::MaxTokenPendingRequests)
    return errs::fail(execution_invalid("pending approval or limit is invalid"));
  TRY_COLUMN(values, toolExecutionValues(execution));
  TRY_DB(db);
  // The count and the insert are one statement: concurrent approvals of one
  // token cannot both pass the limit.
  static const std::string sql = fmt::format(
      "INSERT INTO tool_executions ({}) SELECT {} WHERE (SELECT COUNT(*) FROM tool_executions "
      "WHERE token_id = ? AND status IN ('awaiting_approval', 'approved')) < ?",
      join_cols(kToolExecutionCols), placeholders(kToolExecutionCols.size()));
  values->emplace_back(execution.TokenID);
  values->emplace_back(limit);
  TRY_COLUMN(inserted, run_count(c, db, sql, std::move(*values)));
  return *inserted == 1;
}

errs::Result<bool> SQLiteToolStore::ClaimToolExecution(const ctx::Context& c, const domain::ToolExecution& replacement,
                                                   std::string_view expected) {
  TRY_STATUS(validateToolExecution(replacement));
  if (!domain::ValidToolExecutionStatus(expected)) return errs::fail(execution_invalid("expected status is invalid"));
  TRY_COLUMN(protection, encodeOptionalColumn(replacement.DataProtection, "null"));
  TRY_DB(db);
  static const std::string sql = fmt::format("UPDATE tool_executions SET {} = ? WHERE id = ? AND status = ?",
                                             join_cols(kToolExecutionMutableCols, " = ?, "));
  const auto& r = replacement;
  TRY_COLUMN(claimed,
             run_count(c, db, sql,
                       {r.RequestID, r.IntegrationName, r.TokenName, r.Status, r.ErrorCode, r.OutputBytes, r.DurationMS,
                        r.Approved, completed_text(r.CompletedAt), *protection, r.ID, expected}));
  return *claimed == 1;
}

errs::Result<int64_t> SQLiteToolStore::ReconcileIncompleteToolExecutions(const ctx::Context& c, timex::Time completed_at) {
  if (completed_at.is_zero()) return errs::fail(execution_invalid("completed_at is required"));
  TRY_DB(db);
  // Every right-hand side reads the row as it was before the change.
  static const std::string sql = fmt::format(
      "UPDATE tool_executions SET "
      "status = CASE WHEN status = 'running' THEN 'failed' ELSE 'denied' END, "
      "error_code = CASE WHEN status = 'running' THEN 'TOOL_GATEWAY_RESTARTED' ELSE 'TOOL_APPROVAL_EXPIRED' END, "
      "approved = CASE WHEN status = 'running' THEN approved ELSE 0 END, "
      "completed_at = ?1, duration_ms = {} "
      "WHERE status IN ('running', 'awaiting_approval', 'approved')",
      kToolDurationSQL);
  return run_count(c, db, sql, {sqliteTime(completed_at)});
}

errs::Result<int64_t> SQLiteToolStore::ExpireToolApprovals(const ctx::Context& c, timex::Time created_before,
                                                       timex::Time completed_at) {
  if (created_before.is_zero() || completed_at.is_zero())
    return errs::fail(execution_invalid("expiration timestamps are required"));
  TRY_DB(db);
  static const std::string sql = fmt::format(
      "UPDATE tool_executions SET status = 'denied', error_code = 'TOOL_APPROVAL_EXPIRED', approved = 0, "
      "completed_at = ?1, duration_ms = {} "
      "WHERE status IN ('awaiting_approval', 'approved') AND created_at < ?2",
      kToolDurationSQL);
  return run_count(c, db, sql, {sqliteTime(completed_at), sqliteTime(created_before)});
}

errs::Result<int64_t> SQLiteToolStore::PruneToolExecutions(const ctx::Context& c, timex::Time before) {
  TRY_DB(db);
  return run_count(c, db, "DELETE FROM tool_executions WHERE created_at < ?", {sqliteTime(before)});
}

errs::Result<std::vector<domain::ToolExecution>> SQLiteToolStore::ListToolExecutions(
    const ctx::Context& c, const domain::ToolExecutionFilter& filter) {
  TRY_DB(db);
  SQLConditions w = sqliteToolExecutionFilter(filter);
  std::string sql = std::string(kToolExecutionSelect) + w.where() + " ORDER BY created_at DESC, id DESC";
  appendSQLPage(sql, w.args, filter.Limit, 0);
  return list_all<domain::ToolExecution>(c, db, sql, std::span<const sqlite::Value>(w.args), scanToolExecution);
}

errs::Result<std::optional<domain::ToolExecution>> SQLiteToolStore::FindToolExecution(const ctx::Context& c,
                                                                                  std::string_view id) {
  TRY_DB(db);
  static const std::string sql = std::string(kToolExecutionSelect) + " WHERE id = ?";
  return find_one<domain::ToolExecution>(c, db, sql, {id}, scanToolExecution);
}

errs::Result<domain::ToolExecutionSummary> SQLiteToolStore::ToolExecutionSummary(
    const ctx::Context& c, const domain::ToolExecutionFilter& filter) {
  TRY_DB(db);
  SQLConditions w = sqliteToolExecutionFilter(filter);
  // The mean is an integer division of two integer aggregates: truncated
  // toward zero, exact at any size; a division by no rows is NULL, read as 0.
  constexpr std::string_view timed =
      "completed_at <> '' AND (status = 'succeeded' OR "
      "(status = 'failed' AND error_code NOT IN ('TOOL_GATEWAY_BUSY', 'TOOL_GATEWAY_RESTARTED')))";
  std::string sql = fmt::format(
      "SELECT COUNT(*), "
      "COALESCE(SUM(status = 'succeeded'), 0), COALESCE(SUM(status = 'failed'), 0), "
      "COALESCE(SUM(status = 'blocked'), 0), COALESCE(SUM(status = 'denied'), 0), "
      "COALESCE(SUM(status IN ('awaiting_approval', 'approved')), 0), COALESCE(SUM(status = 'running'), 0), "
      "COALESCE(SUM(approval_required = 1), 0), "
      "COALESCE(SUM(CASE WHEN {0} THEN duration_ms END) / COUNT(CASE WHEN {0} THEN 1 END), 0), "
      "COALESCE(SUM(status IN ('running', 'succeeded') OR "
      "(status = 'failed' AND error_code <> 'TOOL_GATEWAY_BUSY')), 0) "
      "FROM tool_executions{1}",
      timed, w.where());
  domain::ToolExecutionSummary s;
  auto found = db.query_row(c, sql, std::span<const sqlite::Value>(w.args), [&](sqlite::Row& row) -> errs::Status {
    return row.scan(s.Calls, s.Succeeded, s.Failed, s.Blocked, s.Denied, s.AwaitingApproval, s.Running,
                    s.ApprovalRequired, s.AverageDurationMS, s.Ran);
  });
  if (!found) return errs::fail(found.error());
  return s;
}

}  // namespace halyx::toolstore
