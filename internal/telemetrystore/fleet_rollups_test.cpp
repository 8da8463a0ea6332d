#include "internal/telemetrystore/fleet_rollups.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/telemetrystore/central_analytics.h"
#include "internal/telemetrystore/gauge_fixture_test.h"
#include "internal/telemetrystore/usage_events.h"

namespace halyx::telemetrystore::fleet_rollups_test {

using gaugetest::at;
using gaugetest::GaugeStore;

const ctx::Context& bg() {
  static const ctx::Context c = ctx::background();
  return c;
}

using FleetRollups = GaugeStore;

domain::FleetGuardDaily guard(std::string instance, std::string day, std::string rule, int64_t blocked,
                              int64_t wouldBe = 0) {
  return {std::move(instance), std::move(day), std::move(rule), blocked, wouldBe};
}

domain::FleetDataProtectionDaily dp(std::string instance, std::string day, int64_t detected, int64_t checked = 0) {
  return {std::move(instance), std::move(day), checked, detected, 0, 0, 0};
}

TEST_F(FleetRollups, UpsertsReplaceCountersAndRefuseBlankKeys) {
  std::vector<domain::FleetGuardDaily> first = {guard("A", "2026-03-01", "R", 5)};
  ASSERT_TRUE(UpsertFleetGuardDaily(store(), bg(), first));
  std::vector<domain::FleetGuardDaily> second = {guard("A", "2026-03-01", "R", 3, 1)};
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(UpsertFleetGuardDaily(store(), bg(), second));
  EXPECT_EQ(raw().rows("SELECT instance_id, day, rule, blocked, would_be, updated_at FROM central_analytics_guard_daily"),
            (std::vector<std::string>{"A|2026-03-01|R|3|1|2026-03-01T12:00:01.25Z"}));

  std::vector<domain::FleetGuardDaily> bad = {guard("B", "2026-03-01", "R", 9), guard("B", "  ", "R", 1)};
  auto st = UpsertFleetGuardDaily(store(), bg(), bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::is(st.error(), ErrUsageEventInvalid));
  EXPECT_EQ(st.error().message(), "invalid usage event: guard daily rows require instance id and day");
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM central_analytics_guard_daily"), "1") << "the valid row went back too";

  std::vector<domain::FleetDataProtectionDaily> badDP = {dp("", "2026-03-01", 1)};
  st = UpsertFleetDataProtectionDaily(store(), bg(), badDP);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid usage event: data protection daily rows require instance id and day");
}

TEST_F(FleetRollups, EmptyUpsertDoesNotWaitForTheSlot) {
  ASSERT_TRUE(store().acquireTelemetryWrite(bg()));
  EXPECT_TRUE(UpsertFleetGuardDaily(store(), bg(), std::span<const domain::FleetGuardDaily>()));
  EXPECT_TRUE(UpsertFleetDataProtectionDaily(store(), bg(), std::span<const domain::FleetDataProtectionDaily>()));
  // A non-empty call waits for the slot until its context ends.
  auto [c, cancel] = ctx::with_cancel(bg());
  cancel();
  std::vector<domain::FleetGuardDaily> rows = {guard("A", "2026-03-01", "R", 1)};
  auto st = UpsertFleetGuardDaily(store(), c, rows);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::is(st.error(), ctx::ErrCanceled));
  store().releaseTelemetryWrite();
}

TEST_F(FleetRollups, UpsertRemovesTheSameDayOfOtherEnrolmentsOfTheMachine) {
  auto a = domain::CentralAnalyticsSatellite{};
  a.ID = "A";
  a.Name = "old";
  a.InstallationID = "m1";
  a.TokenID = "t";
  a.EnrolledAt = at("2026-01-01T00:00:00Z");
  a.RevokedAt = at("2026-02-01T00:00:00Z");
  ASSERT_TRUE(PutCentralAnalyticsSatellite(store(), bg(), a));
  auto b = a;
  b.ID = "B";
  b.RevokedAt.reset();
  ASSERT_TRUE(PutCentralAnalyticsSatellite(store(), bg(), b));

  std::vector<domain::FleetGuardDaily> old = {guard("A", "D1", "R", 4), guard("A", "D1", "S", 4),
                                              guard("A", "D2", "R", 4), guard("X", "D1", "R", 4)};
  ASSERT_TRUE(UpsertFleetGuardDaily(store(), bg(), old));
  std::vector<domain::FleetGuardDaily> fresh = {guard("B", "D1", "R", 1)};
  ASSERT_TRUE(UpsertFleetGuardDaily(store(), bg(), fresh));
  EXPECT_EQ(raw().rows("SELECT instance_id, day, rule FROM central_analytics_guard_daily ORDER BY 1, 2, 3"),
            (std::vector<std::string>{"A|D1|S", "A|D2|R", "B|D1|R", "X|D1|R"}));

  std::vector<domain::FleetDataProtectionDaily> oldDP = {dp("A", "D1", 2), dp("A", "D2", 2)};
  ASSERT_TRUE(UpsertFleetDataProtectionDaily(store(), bg(), oldDP));
  std::vector<domain::FleetDataProtectionDaily> freshDP = {dp("B", "D1", 1)};
  ASSERT_TRUE(UpsertFleetDataProtectionDaily(store(), bg(), freshDP));
  EXPECT_EQ(raw().rows("SELECT instance_id, day FROM central_analytics_data_protection_daily ORDER BY 1, 2"),
            (std::vector<std::string>{"A|D2", "B|D1"}));
}

TEST_F(FleetRollups, GuardRollupOrdersByCounts) {
  std::vector<domain::FleetGuardDaily> rows = {guard("i1", "2026-03-01", "r-a", 5, 1),
                                               guard("i1", "2026-03-02", "r-b", 5, 3),
                                               guard("i2", "2026-03-01", "r-c", 2, 0),
                                               guard("i2", "2026-03-01", "r-d", 2, 0)};
  ASSERT_TRUE(UpsertFleetGuardDaily(store(), bg(), rows));
  auto got = FleetGuardRollup(store(), bg(), {});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Blocked, 14);
  EXPECT_EQ(got->WouldBe, 4);
  EXPECT_EQ(got->ByRule, (std::vector<domain::CentralAnalyticsGuardRow>{
                             {"r-b", 5, 3}, {"r-a", 5, 1}, {"r-c", 2, 0}, {"r-d", 2, 0}}));
  EXPECT_EQ(got->ByInstance, (std::vector<domain::CentralAnalyticsGuardRow>{{"i1", 10, 4}, {"i2", 4, 0}}));

  domain::FleetUsageFilter oneDay;
  oneDay.FromDay = oneDay.ToDay = "2026-03-02";
  got = FleetGuardRollup(store(), bg(), oneDay);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Blocked, 5);

  domain::FleetUsageFilter nobody;
  nobody.InstanceIDs = std::vector<std::string>{};
  got = FleetGuardRollup(store(), bg(), nobody);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, domain::CentralAnalyticsGuard{});
  EXPECT_EQ(jsonx::encode(*got), R"({"blocked":0,"wouldBe":0,"byRule":[],"byInstance":[]})");
}

TEST_F(FleetRollups, DataProtectionRollupSaturatesAndSortsDays) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  std::vector<domain::FleetDataProtectionDaily> rows = {dp("i2", "2026-03-03", 1, max), dp("i1", "2026-03-01", 5, 10),
                                                        dp("i1", "2026-03-03", 0, 5), dp("i3", "2026-03-02", 5, 1)};
  ASSERT_TRUE(UpsertFleetDataProtectionDaily(store(), bg(), rows));
  auto got = FleetDataProtectionRollup(store(), bg(), {});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Checked, max);
  EXPECT_EQ(got->Detected, 11);
  std::vector<std::string> keys, days;
  for (const auto& r : got->ByInstance) keys.push_back(r.Key);
  for (const auto& d : got->Daily) days.push_back(d.Day);
  EXPECT_EQ(keys, (std::vector<std::string>{"i1", "i3", "i2"}));
  EXPECT_EQ(days, (std::vector<std::string>{"2026-03-01", "2026-03-02", "2026-03-03"}));
  EXPECT_EQ(got->Daily.back().Checked, max);

  domain::FleetUsageFilter scoped;
  scoped.InstanceID = "i1";
  scoped.InstanceIDs = std::vector<std::string>{"i1", "i2"};
  got = FleetDataProtectionRollup(store(), bg(), scoped);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Checked, 15);

  EXPECT_EQ(saturatingAddInt64(std::numeric_limits<int64_t>::min(), -1), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(saturatingAddInt64(max, -1), max - 1);
}

TEST(FleetRollupScope, Clause) {
  domain::FleetUsageFilter f;
  EXPECT_EQ(fleetRollupScopeSQL(f).first, "");
  f.FromDay = "2026-03-01";
  f.ToDay = "2026-03-31";
  f.InstanceID = "a";
  f.InstanceIDs = std::vector<std::string>{"a", "b"};
  f.ProviderID = "ignored";
  auto [clause, args] = fleetRollupScopeSQL(f);
  EXPECT_EQ(clause, " WHERE day >= ? AND day <= ? AND instance_id = ? AND instance_id IN (?,?)");
  EXPECT_EQ(args.size(), 5u);
}

}  // namespace halyx::telemetrystore::fleet_rollups_test
