#include "internal/telemetrystore/admin_guard.h"

#include "internal/textfmt/textfmt.h"

namespace halyx::telemetrystore {

namespace {

// The reservations of one actor and period that no usage event of their
// request has replaced yet, settled or not.
constexpr std::string_view kOutstandingReservations =
    "SELECT COALESCE(SUM(r.tokens), 0) FROM admin_guard_budget_reservations r "
    "WHERE r.day = ? AND r.period_end = ? AND r.actor_id = ? "
    "AND NOT EXISTS (SELECT 1 FROM usage_events u WHERE u.token_id = r.actor_id AND u.request_id = r.request_id "
    "AND u.day >= r.day AND u.day <= r.period_end)";

constexpr std::string_view kInsertReservation =
    "INSERT INTO admin_guard_budget_reservations "
    "(day, period_end, actor_id, request_id, tokens, settled, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, 0, ?, ?) ON CONFLICT DO NOTHING";

constexpr std::string_view kUsageRecordedInPeriod =
    "SELECT 1 FROM usage_events WHERE token_id = ? AND request_id = ? AND day >= ? AND day <= ? LIMIT 1";

constexpr std::string_view kDeleteReservation =
    "DELETE FROM admin_guard_budget_reservations WHERE day = ? AND period_end = ? AND actor_id = ? AND request_id = ?";

constexpr std::string_view kSettleReservation =
    "UPDATE admin_guard_budget_reservations SET tokens = ?, settled = 1, updated_at = ? "
    "WHERE day = ? AND period_end = ? AND actor_id = ? AND request_id = ?";

constexpr std::string_view kReadIssuance = "SELECT organization_id FROM admin_guard_policy_issuance WHERE id = 1";

constexpr std::string_view kRecordIssuance =
    "INSERT INTO admin_guard_policy_issuance (id, organization_id, recorded_at) VALUES (1, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET organization_id = excluded.organization_id, recorded_at = excluded.recorded_at";

// Whether the request fits into what is left of the budget. Both totals are
// non-negative and the durable total is at most the limit, so nothing here
// can overflow.
bool fits(int64_t tokens, int64_t limit, int64_t durable_total, int64_t outstanding) {
  if (durable_total > limit) return false;
  int64_t left = limit - durable_total;
  if (outstanding >= left) return false;
  return tokens <= left - outstanding;
}

}  // namespace

errs::Result<bool> ReserveAdminGuardBudgetPeriod(SQLiteStore& s, const ctx::Context& c, std::string_view period_start,
                                                 std::string_view period_end, std::string_view actor_id,
                                                 std::string_view request_id, int64_t tokens, int64_t limit,
                                                 int64_t durable_total) {
  if (period_start.empty() || period_end.empty() || actor_id.empty() || request_id.empty() || tokens <= 0 ||
      limit <= 0 || durable_total < 0) {
    return false;
  }
  auto db = s.database();
  if (!db) return errs::fail(errs::wrap(db.error(), "begin admin guard budget transaction"));
  auto tx = (*db)->begin(c, sqlite::DB::TxMode::Immediate);
  if (!tx) return errs::fail(errs::wrap(tx.error(), "begin admin guard budget transaction"));

  int64_t outstanding = 0;
  auto read = tx->query_row(c, kOutstandingReservations, {period_start, period_end, actor_id},
                            [&](sqlite::Row& row) { return row.scan(outstanding); });
  if (!read) return errs::fail(errs::wrap(read.error(), "read admin guard budget reservations"));
  // Leaving without a commit rolls the transaction back.
  if (!fits(tokens, limit, durable_total, outstanding)) return false;

  std::string now = sqliteTime(s.now());
  auto inserted = tx->exec(c, kInsertReservation, {period_start, period_end, actor_id, request_id, tokens, now, now});
  if (!inserted) return errs::fail(errs::wrap(inserted.error(), "write admin guard budget reservation"));
  // The request already holds a reservation for this period.
  if (inserted->rows_affected != 1) return false;
  if (auto st = tx->commit(c); !st) return errs::fail(errs::wrap(st.error(), "commit admin guard budget reservation"));
  return true;
}

errs::Status SettleAdminGuardBudgetPeriod(SQLiteStore& s, const ctx::Context& c, std::string_view period_start,
                                          std::string_view period_end, std::string_view actor_id,
                                          std::string_view request_id, int64_t actual_tokens) {
  auto db = s.database();
  if (!db) return errs::fail(errs::wrap(db.error(), "begin admin guard budget settlement"));
  auto tx = (*db)->begin(c, sqlite::DB::TxMode::Immediate);
  if (!tx) return errs::fail(errs::wrap(tx.error(), "begin admin guard budget settlement"));

  auto recorded = tx->query_row(c, kUsageRecordedInPeriod, {actor_id, request_id, period_start, period_end},
                                [](sqlite::Row&) -> errs::Status { return {}; });
  if (!recorded) return errs::fail(errs::wrap(recorded.error(), "read admin guard budget settlement usage"));

  errs::Result<sqlite::ExecResult> changed;
  if (*recorded) {
    // The usage event already carries the request's tokens.
    changed = tx->exec(c, kDeleteReservation, {period_start, period_end, actor_id, request_id});
  } else {
    changed = tx->exec(c, kSettleReservation,
                       {std::max<int64_t>(actual_tokens, 0), sqliteTime(s.now()), period_start, period_end, actor_id,
                        request_id});
  }
  if (!changed) return errs::fail(errs::wrap(changed.error(), "settle admin guard budget reservation"));
  if (changed->rows_affected != 1) return errs::fail("settle admin guard budget reservation: reservation not found");
  if (auto st = tx->commit(c); !st) return errs::fail(errs::wrap(st.error(), "commit admin guard budget settlement"));
  return {};
}

errs::Result<std::string> AdminGuardPolicyIssuedOrganization(SQLiteStore& s, const ctx::Context& c) {
  auto db = s.database();
  if (!db) return errs::fail(errs::wrap(db.error(), "read Halyx Guard policy issuance"));
  std::string organization;
  auto found = (*db)->query_row(c, kReadIssuance, {}, [&](sqlite::Row& row) { return row.scan(organization); });
  if (!found) return errs::fail(errs::wrap(found.error(), "read Halyx Guard policy issuance"));
  return organization;
}

errs::Status RecordAdminGuardPolicyIssued(SQLiteStore& s, const ctx::Context& c, std::string_view organization_id) {
  std::string_view organization = textfmt::trim_space(organization_id);
  if (organization.empty()) return errs::fail("Halyx Guard policy issuance needs an organization");
  auto db = s.database();
  if (!db) return errs::fail(errs::wrap(db.error(), "record Halyx Guard policy issuance"));
  auto written = (*db)->exec(c, kRecordIssuance, {organization, sqliteTime(s.now())});
  if (!written) return errs::fail(errs::wrap(written.error(), "record Halyx Guard policy issuance"));
  return {};
}

// ---- the views

errs::Result<bool> AdminGuardRecords::ReserveAdminGuardBudget(const ctx::Context& c, std::string_view day,
                                                              std::string_view actor_id, std::string_view request_id,
                                                              int64_t tokens, int64_t limit, int64_t durable_total) {
  return telemetrystore::ReserveAdminGuardBudgetPeriod(store_, c, day, day, actor_id, request_id, tokens, limit, durable_total);
}

errs::Status AdminGuardRecords::SettleAdminGuardBudget(const ctx::Context& c, std::string_view day,
                                                       std::string_view actor_id, std::string_view request_id,
                                                       int64_t actual_tokens) {
  return telemetrystore::SettleAdminGuardBudgetPeriod(store_, c, day, day, actor_id, request_id, actual_tokens);
}

errs::Result<bool> AdminGuardRecords::ReserveAdminGuardBudgetPeriod(const ctx::Context& c,
                                                                    std::string_view period_start,
                                                                    std::string_view period_end,
                                                                    std::string_view actor_id,
                                                                    std::string_view request_id, int64_t tokens,
                                                                    int64_t limit, int64_t durable_total) {
  return telemetrystore::ReserveAdminGuardBudgetPeriod(store_, c, period_start, period_end, actor_id, request_id, tokens, limit,
                                              durable_total);
}

errs::Status AdminGuardRecords::SettleAdminGuardBudgetPeriod(const ctx::Context& c, std::string_view period_start,
                                                             std::string_view period_end, std::string_view actor_id,
                                                             std::string_view request_id, int64_t actual_tokens) {
  return telemetrystore::SettleAdminGuardBudgetPeriod(store_, c, period_start, period_end, actor_id, request_id, actual_tokens);
}

errs::Result<std::string> AdminGuardRecords::AdminGuardPolicyIssuedOrganization(const ctx::Context& c) {
  return telemetrystore::AdminGuardPolicyIssuedOrganization(store_, c);
}

errs::Status AdminGuardRecords::RecordAdminGuardPolicyIssued(const ctx::Context& c, std::string_view organization_id) {
  return telemetrystore::RecordAdminGuardPolicyIssued(store_, c, organization_id);
}

std::shared_ptr<AdminGuardRecords> NewAdminGuardRecords(const SQLiteStore& store) {
  return std::make_shared<AdminGuardRecords>(store);
}

}  // namespace halyx::telemetrystore
