#include "internal/telemetrystore/admin_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/telemetrystore/telemetry_fixture_test.h"
#include "internal/telemetrystore/usage_events.h"

namespace halyx::telemetrystore {
namespace {

using telemetrytest::RawDB;
using telemetrytest::usage_event;

constexpr std::string_view kDay = "2026-03-01";
constexpr std::string_view kMonthStart = "2026-03-01";
constexpr std::string_view kMonthEnd = "2026-03-31";

class AdminGuardLedgerTest : public telemetrytest::TelemetryStore {
 protected:
  void SetUp() override {
    telemetrytest::TelemetryStore::SetUp();
    telemetrytest::set_zone("UTC");
    ledger = NewAdminGuardRecords(store());
  }
  errs::Result<bool> reserve(std::string_view request, int64_t tokens, int64_t limit, int64_t durable,
                             std::string_view actor = "tok-1") {
    return ledger->ReserveAdminGuardBudget(ctx::background(), kDay, actor, request, tokens, limit, durable);
  }
  // Records the usage event of a request of tok-1 on 2026-03-01.
  void record_usage(std::string_view request) {
    auto e = usage_event("ev-" + std::string(request));
    e.TokenID = "tok-1";
    e.RequestID = std::string(request);
    ASSERT_TRUE(PutUsageEvent(store(), ctx::background(), e));
  }
  std::vector<std::string> rows() {
    RawDB raw(path());
    return raw.rows(
        "SELECT day || '/' || period_end || '/' || actor_id || '/' || request_id || '/' || tokens || '/' || settled "
        "FROM admin_guard_budget_reservations ORDER BY 1");
  }

  std::shared_ptr<AdminGuardRecords> ledger;
};

TEST_F(AdminGuardLedgerTest, InvalidArgumentsRefuseWithoutTouchingTheDatabase) {
  uint64_t before = statements();
  struct Case {
    std::string_view start, end, actor, request;
    int64_t tokens, limit, durable;
  };
  for (const auto& c : std::vector<Case>{{kDay, kDay, "tok", "req", 0, 1000, 0},
                                         {kDay, kDay, "tok", "req", 10, 0, 0},
                                         {kDay, kDay, "tok", "", 10, 1000, 0},
                                         {kDay, kDay, "", "req", 10, 1000, 0},
                                         {"", kDay, "tok", "req", 10, 1000, 0},
                                         {kDay, "", "tok", "req", 10, 1000, 0},
                                         {kDay, kDay, "tok", "req", 10, 1000, -1},
                                         {kDay, kDay, "tok", "req", -10, 1000, 0}}) {
    auto r = ledger->ReserveAdminGuardBudgetPeriod(ctx::background(), c.start, c.end, c.actor, c.request, c.tokens,
                                                   c.limit, c.durable);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(statements(), before);
  EXPECT_TRUE(rows().empty());
}

TEST_F(AdminGuardLedgerTest, RefusesWhatDoesNotFitIntoLimitMinusDurableMinusOutstanding) {
  // 300 tokens outstanding: one reserved request and one settled one whose
  // usage is not recorded yet.
  ASSERT_TRUE(*reserve("r1", 200, 1000, 600));
  ASSERT_TRUE(*reserve("r2", 100, 1000, 600));
  ASSERT_TRUE(ledger->SettleAdminGuardBudget(ctx::background(), kDay, "tok-1", "r2", 100));

  EXPECT_FALSE(*reserve("r3", 101, 1000, 600));
  EXPECT_TRUE(*reserve("r4", 100, 1000, 600));  // exactly the rest
  EXPECT_FALSE(*reserve("r5", 1, 1000, 600));
  // A durable total above the limit refuses everything; another actor has its own budget.
  EXPECT_FALSE(*reserve("r6", 1, 1000, 1001, "tok-2"));
  EXPECT_TRUE(*reserve("r7", 1000, 1000, 0, "tok-2"));
  // The largest counts do not overflow the comparison.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_FALSE(*reserve("r8", kMax, kMax, 1, "tok-3"));
  EXPECT_TRUE(*reserve("r9", kMax - 1, kMax, 1, "tok-3"));
  EXPECT_FALSE(*reserve("r10", 1, kMax, 1, "tok-3"));
  EXPECT_TRUE(*reserve("r11", 1, kMax, 0, "tok-3")) << "exactly the rest once the durable total is 0";
}

TEST_F(AdminGuardLedgerTest, ADuplicateRequestIsRefusedAndKeepsTheFirstAmount) {
  ASSERT_TRUE(*reserve("r1", 40, 1000, 0));
  auto again = reserve("r1", 70, 1000, 0);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // The same request may hold a daily and a monthly reservation.
  ASSERT_TRUE(*ledger->ReserveAdminGuardBudgetPeriod(ctx::background(), kMonthStart, kMonthEnd, "tok-1", "r1", 70,
                                                     5000, 0));
  EXPECT_EQ(rows(), (std::vector<std::string>{"2026-03-01/2026-03-01/tok-1/r1/40/0",
                                              "2026-03-01/2026-03-31/tok-1/r1/70/0"}));
}

TEST_F(AdminGuardLedgerTest, SettledReservationCountsUntilTheUsageEventIsRecorded) {
  ASSERT_TRUE(*reserve("r1", 500, 1000, 0));
  ASSERT_TRUE(ledger->SettleAdminGuardBudget(ctx::background(), kDay, "tok-1", "r1", 40));
  EXPECT_EQ(rows(), (std::vector<std::string>{"2026-03-01/2026-03-01/tok-1/r1/40/1"}));
  EXPECT_FALSE(*reserve("r2", 961, 1000, 0));
  // The usage event writer removes the settled row; the usage now lies in the durable total.
  record_usage("r1");
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(*reserve("r2", 1000, 1000, 0));
}

TEST_F(AdminGuardLedgerTest, AReservationWhoseUsageIsRecordedNoLongerCounts) {
  ASSERT_TRUE(*reserve("r1", 900, 1000, 0));
  record_usage("r1");  // recorded before settling: the unsettled row stays but counts no more
  EXPECT_TRUE(*reserve("r2", 1000, 1000, 0));
  // Settling now deletes the row; a second settle finds none.
  ASSERT_TRUE(ledger->SettleAdminGuardBudget(ctx::background(), kDay, "tok-1", "r1", 900));
  EXPECT_EQ(rows(), (std::vector<std::string>{"2026-03-01/2026-03-01/tok-1/r2/1000/0"}));
  auto again = ledger->SettleAdminGuardBudget(ctx::background(), kDay, "tok-1", "r1", 900);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "settle admin guard budget reservation: reservation not found");
  auto never = ledger->SettleAdminGuardBudget(ctx::background(), kDay, "tok-1", "r9", 1);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message(), "settle admin guard budget reservation: reservation not found");
}

TEST_F(AdminGuardLedgerTest, NegativeActualTokensSettleAsZero) {
  ASSERT_TRUE(*reserve("r1", 10, 1000, 0));
  ASSERT_TRUE(ledger->SettleAdminGuardBudget(ctx::background(), kDay, "tok-1", "r1", -5));
  EXPECT_EQ(rows(), (std::vector<std::string>{"2026-03-01/2026-03-01/tok-1/r1/0/1"}));
}

TEST_F(AdminGuardLedgerTest, AFailedReserveLeavesNoRow) {
  store().db().set_statement_hook([](std::string_view sql, size_t) -> errs::Error {
    if (sql.starts_with("INSERT INTO admin_guard_budget_reservations")) return errs::New("disk I/O error");
    return {};
  });
  auto r = reserve("r1", 10, 1000, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write admin guard budget reservation: disk I/O error");
  store().db().set_statement_hook(nullptr);
  EXPECT_TRUE(rows().empty());

  store().db().set_statement_hook([](std::string_view sql, size_t) -> errs::Error {
    if (sql.starts_with("SELECT COALESCE(SUM(r.tokens)")) return errs::New("database is locked");
    return {};
  });
  r = reserve("r1", 10, 1000, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read admin guard budget reservations: database is locked");
  store().db().set_statement_hook(nullptr);
  EXPECT_TRUE(rows().empty());
}

TEST_F(AdminGuardLedgerTest, ConcurrentReservationsNeverExceedTheLimit) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20;
  std::atomic<int64_t> reserved{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto r = reserve("t" + std::to_string(t) + "-" + std::to_string(i), 30, 1000, 100);
        ASSERT_TRUE(r) << r.error().message();
        if (*r) reserved += 30;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 900 tokens are left: exactly 30 reservations of 30 fit.
  EXPECT_EQ(reserved.load(), 900);
  RawDB raw(path());
  EXPECT_EQ(raw.one("SELECT SUM(tokens) FROM admin_guard_budget_reservations"), "900");
}

TEST_F(AdminGuardLedgerTest, IssuanceRecord) {
  auto none = ledger->AdminGuardPolicyIssuedOrganization(ctx::background());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  auto blank = ledger->RecordAdminGuardPolicyIssued(ctx::background(), "  \t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "Halyx Guard policy issuance needs an organization");
  ASSERT_TRUE(ledger->RecordAdminGuardPolicyIssued(ctx::background(), " org-a "));
  ASSERT_TRUE(ledger->RecordAdminGuardPolicyIssued(ctx::background(), "org-b"));
  EXPECT_EQ(*ledger->AdminGuardPolicyIssuedOrganization(ctx::background()), "org-b");
  RawDB raw(path());
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM admin_guard_policy_issuance"), "1");
}

}  // namespace
}  // namespace halyx::telemetrystore
