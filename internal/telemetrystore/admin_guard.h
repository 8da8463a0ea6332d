// The admin guard's durable records: the token budget ledger (the tokens
// reserved for requests whose usage is not recorded yet, per client token and
// budget period) and the record of the organisation a signed policy was
// issued to.
//
// A reservation counts against its period while no usage event of the same
// token and request lies in that period; the usage event writer deletes the
// settled reservations of a request in the transaction that records its usage.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/telemetrystore/store_layer.h"

namespace halyx::telemetrystore {

// The ledger of single-day budgets.
class BudgetLedger {
 public:
  virtual ~BudgetLedger() = default;
  virtual errs::Result<bool> ReserveAdminGuardBudget(const ctx::Context& c, std::string_view day,
                                                     std::string_view actor_id, std::string_view request_id,
                                                     int64_t tokens, int64_t limit, int64_t durable_total) = 0;
  virtual errs::Status SettleAdminGuardBudget(const ctx::Context& c, std::string_view day, std::string_view actor_id,
                                              std::string_view request_id, int64_t actual_tokens) = 0;
};

// The ledger of budgets over a period of usage days (a month).
class PeriodBudgetLedger {
 public:
  virtual ~PeriodBudgetLedger() = default;
  virtual errs::Result<bool> ReserveAdminGuardBudgetPeriod(const ctx::Context& c, std::string_view period_start,
                                                           std::string_view period_end, std::string_view actor_id,
                                                           std::string_view request_id, int64_t tokens, int64_t limit,
                                                           int64_t durable_total) = 0;
  virtual errs::Status SettleAdminGuardBudgetPeriod(const ctx::Context& c, std::string_view period_start,
                                                    std::string_view period_end, std::string_view actor_id,
                                                    std::string_view request_id, int64_t actual_tokens) = 0;
};

// Which organisation the last installed policy was issued to.
class IssuanceRecord {
 public:
  virtual ~IssuanceRecord() = default;
  // "" when none was recorded.
  virtual errs::Result<std::string> AdminGuardPolicyIssuedOrganization(const ctx::Context& c) = 0;
  virtual errs::Status RecordAdminGuardPolicyIssued(const ctx::Context& c, std::string_view organization_id) = 0;
};

// Reserves tokens for a request in one immediate transaction: the read of the
// outstanding reservations and the insert see no other writer in between.
// false (and nothing written) for empty keys, tokens or limit of 0 or less, a
// negative durable total, a durable total above the limit, a request that
// does not fit into limit - durable - outstanding, or a request that already
// holds a reservation for this period.
errs::Result<bool> ReserveAdminGuardBudgetPeriod(SQLiteStore& s, const ctx::Context& c, std::string_view period_start,
                                                 std::string_view period_end, std::string_view actor_id,
                                                 std::string_view request_id, int64_t tokens, int64_t limit,
                                                 int64_t durable_total);
// Deletes the reservation when the request's usage event is already recorded
// in the period, else keeps it settled with the tokens used (negative as 0).
// "settle admin guard budget reservation: reservation not found" when the
// request holds no reservation for the period.
errs::Status SettleAdminGuardBudgetPeriod(SQLiteStore& s, const ctx::Context& c, std::string_view period_start,
                                          std::string_view period_end, std::string_view actor_id,
                                          std::string_view request_id, int64_t actual_tokens);
errs::Result<std::string> AdminGuardPolicyIssuedOrganization(SQLiteStore& s, const ctx::Context& c);
// Trims the id; an empty one is refused with "Halyx Guard policy issuance
// needs an organization".
errs::Status RecordAdminGuardPolicyIssued(SQLiteStore& s, const ctx::Context& c, std::string_view organization_id);

// The three views over one store.
class AdminGuardRecords final : public BudgetLedger, public PeriodBudgetLedger, public IssuanceRecord {
 public:
  explicit AdminGuardRecords(SQLiteStore store) : store_(std::move(store)) {}

  errs::Result<bool> ReserveAdminGuardBudget(const ctx::Context& c, std::string_view day, std::string_view actor_id,
                                             std::string_view request_id, int64_t tokens, int64_t limit,
                                             int64_t durable_total) override;
  errs::Status SettleAdminGuardBudget(const ctx::Context& c, std::string_view day, std::string_view actor_id,
                                      std::string_view request_id, int64_t actual_tokens) override;
  errs::Result<bool> ReserveAdminGuardBudgetPeriod(const ctx::Context& c, std::string_view period_start,
                                                   std::string_view period_end, std::string_view actor_id,
                                                   std::string_view request_id, int64_t tokens, int64_t limit,
                                                   int64_t durable_total) override;
  errs::Status SettleAdminGuardBudgetPeriod(const ctx::Context& c, std::string_view period_start,
                                            std::string_view period_end, std::string_view actor_id,
                                            std::string_view request_id, int64_t actual_tokens) override;
  errs::Result<std::string> AdminGuardPolicyIssuedOrganization(const ctx::Context& c) override;
  errs::Status RecordAdminGuardPolicyIssued(const ctx::Context& c, std::string_view organization_id) override;

 private:
  SQLiteStore store_;
};

std::shared_ptr<AdminGuardRecords> NewAdminGuardRecords(const SQLiteStore& store);

}  // namespace halyx::telemetrystore
