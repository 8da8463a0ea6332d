#include "internal/telemetrystore/gauge_readings.h"

#include <gtest/gtest.h>

#include "internal/telemetrystore/gauge_alerts.h"
#include "internal/telemetrystore/gauge_budgets.h"
#include "internal/telemetrystore/gauge_fixture_test.h"
#include "internal/telemetrystore/gauge_sources.h"

namespace halyx::telemetrystore::gauge_readings_test {

using gaugetest::activity_point;
using gaugetest::at;
using gaugetest::gauge_snapshot;
using gaugetest::gauge_window;
using gaugetest::GaugeStore;

const ctx::Context& bg() {
  static const ctx::Context c = ctx::background();
  return c;
}

domain::GaugeCost usd_cost(std::optional<double> actual, std::optional<double> estimated,
                           std::string currency = "USD") {
  domain::GaugeCost cost;
  cost.Currency = std::move(currency);
  cost.Actual = actual;
  cost.Estimated = estimated;
  return cost;
}

TEST_F(GaugeStore, ReadingStoresWindowsAndTheUSDCostPoint) {
  put_source("a");
  auto snap = gauge_snapshot("r1", "a", "2026-03-01T10:05:00Z");
  snap.Windows = {gauge_window("w1", 80), gauge_window("w2", 0)};
  snap.Cost = usd_cost(3.5, std::nullopt);
  ASSERT_TRUE(PutGaugeSnapshot(store(), bg(), snap));
  EXPECT_EQ(raw().rows("SELECT bucket_at, observed_at, window_id, remaining_percent, actual_cost, estimated_cost "
                       "FROM gauge_history_points ORDER BY window_id"),
            (std::vector<std::string>{"2026-03-01T10:00:00Z|2026-03-01T10:05:00Z||NULL|3.5|NULL",
                                      "2026-03-01T10:00:00Z|2026-03-01T10:05:00Z|w1|80.0|NULL|NULL",
                                      "2026-03-01T10:00:00Z|2026-03-01T10:05:00Z|w2|0.0|NULL|NULL"}));
  auto latest = FindLatestGaugeSnapshot(store(), bg(), "a");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ(**latest, snap);
}

TEST_F(GaugeStore, CostPointNeedsUSDAndAnAmount) {
  struct Case {
    domain::GaugeCost cost;
    bool point;
  } cases[] = {
      {usd_cost(1, std::nullopt, " usd\t"), true},
      {usd_cost(std::nullopt, 2, "UsD"), true},
      {usd_cost(1, std::nullopt, "EUR"), false},
      {usd_cost(1, std::nullopt, "US D"), false},
      {usd_cost(std::nullopt, std::nullopt, "USD"), false},
  };
  for (const auto& tc : cases) {
    auto snap = gauge_snapshot("r", "a", "2026-03-01T10:05:00Z");
    snap.Cost = tc.cost;
    EXPECT_EQ(gaugeHistoryPoints(snap).size(), tc.point ? 1u : 0u) << tc.cost.Currency;
  }
}

TEST_F(GaugeStore, LastReadingOfAnHourReplacesItsSet) {
  put_source("a");
  auto first = gauge_snapshot("r1", "a", "2026-03-01T10:05:00Z");
  first.Windows = {gauge_window("w1", 90), gauge_window("w2", 50)};
  auto second = gauge_snapshot("r2", "a", "2026-03-01T10:50:00Z");
  second.Windows = {gauge_window("w1", 70)};
  ASSERT_TRUE(PutGaugeSnapshot(store(), bg(), first));
  ASSERT_TRUE(PutGaugeSnapshot(store(), bg(), second));
  EXPECT_EQ(raw().rows("SELECT bucket_at, window_id, remaining_percent FROM gauge_history_points"),
            (std::vector<std::string>{"2026-03-01T10:00:00Z|w1|70.0"}));

  ASSERT_TRUE(PutGaugeSnapshot(store(), bg(), gauge_snapshot("r3", "a", "2026-03-01T11:02:00Z")));
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM gauge_history_points"), "1") << "11:02 opens a new hour without windows";

  // An older reading written later still wins the latest snapshot and its hour.
  auto older = gauge_snapshot("r4", "a", "2026-03-01T10:30:00Z");
  older.Windows = {gauge_window("w9", 10)};
  ASSERT_TRUE(PutGaugeSnapshot(store(), bg(), older));
  EXPECT_EQ(raw().rows("SELECT window_id FROM gauge_history_points WHERE bucket_at = '2026-03-01T10:00:00Z'"),
            (std::vector<std::string>{"w9"}));
  auto latest = FindLatestGaugeSnapshot(store(), bg(), "a");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->ID, "r4");
}

TEST_F(GaugeStore, ReadingValidationAndForeignKey) {
  put_source("a");
  auto snap = gauge_snapshot("r1", "a", "2026-03-01T10:05:00Z");
  using Edit = void (*)(domain::GaugeSnapshot&);
  for (Edit broken : {Edit([](domain::GaugeSnapshot& s) { s.ID.clear(); }),
                      Edit([](domain::GaugeSnapshot& s) { s.SourceID.clear(); }),
                      Edit([](domain::GaugeSnapshot& s) { s.ObservedAt = {}; })}) {
    auto bad = snap;
    broken(bad);
    auto st = PutGaugeReading(store(), bg(), bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "gauge snapshot id, source id, and observed time are required");
  }
  auto orphan = gauge_snapshot("r2", "nobody", "2026-03-01T10:05:00Z");
  EXPECT_FALSE(PutGaugeSnapshot(store(), bg(), orphan)) << "a reading needs its source";
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM gauge_latest_snapshots"), "0");
}

TEST_F(GaugeStore, ActivityBatchReplacesOrPreserves) {
  put_source("a");
  auto seed = gauge_snapshot("r0", "a", "2026-03-01T09:00:00Z");
  seed.ActivityBatch = domain::GaugeActivityBatch{};
  seed.ActivityBatch->ReplaceAfter = at("2026-02-01T00:00:00Z");
  seed.ActivityBatch->Points = {activity_point("old", "2026-02-28T10:00:00Z", "2026-02-28T11:00:00Z"),
                                activity_point("today", "2026-03-01T01:00:00Z", "2026-03-01T02:00:00Z")};
  ASSERT_TRUE(PutGaugeReading(store(), bg(), seed));

  auto next = gauge_snapshot("r1", "a", "2026-03-01T10:00:00Z");
  next.ActivityBatch = domain::GaugeActivityBatch{};
  next.ActivityBatch->ReplaceAfter = at("2026-03-01T00:00:00Z");
  next.ActivityBatch->Points = {activity_point("n1", "2026-03-01T03:00:00Z", "2026-03-01T04:00:00Z"),
                                activity_point("n2", "2026-03-01T04:00:00Z", "2026-03-01T05:00:00Z")};
  ASSERT_TRUE(PutGaugeReading(store(), bg(), next));
  EXPECT_EQ(raw().rows("SELECT id FROM gauge_activity_points ORDER BY id"),
            (std::vector<std::string>{"n1", "n2", "old"}));

  // Preserving only adds and updates in place.
  auto keep = next;
  keep.ID = "r2";
  keep.ActivityBatch->PreserveExisting = true;
  keep.ActivityBatch->Points = {activity_point("n1", "2026-03-01T03:00:00Z", "2026-03-01T04:00:00Z")};
  keep.ActivityBatch->Points[0].Model = "gpt-5";
  ASSERT_TRUE(PutGaugeReading(store(), bg(), keep));
  EXPECT_EQ(raw().rows("SELECT id, model FROM gauge_activity_points ORDER BY id"),
            (std::vector<std::string>{"n1|gpt-5", "n2|", "old|"}));

  // An empty batch that does not preserve clears from its replacement time on.
  auto clear = next;
  clear.ID = "r3";
  clear.ActivityBatch->Points.clear();
  ASSERT_TRUE(PutGaugeReading(store(), bg(), clear));
  EXPECT_EQ(raw().rows("SELECT id FROM gauge_activity_points"), (std::vector<std::string>{"old"}));
}

TEST_F(GaugeStore, FailedBatchLeavesTheWholeReadingUnwritten) {
  put_source("a");
  auto first = gauge_snapshot("r1", "a", "2026-03-01T10:05:00Z");
  first.Windows = {gauge_window("w1", 90)};
  first.ActivityBatch = domain::GaugeActivityBatch{at("2026-03-01T00:00:00Z"),
                                                   {activity_point("p", "2026-03-01T01:00:00Z", "2026-03-01T02:00:00Z")},
                                                   false};
  ASSERT_TRUE(PutGaugeReading(store(), bg(), first));
  const auto before = raw().rows(
      "SELECT 'latest', observed_at, payload_json FROM gauge_latest_snapshots UNION ALL "
      "SELECT 'history', observed_at, window_id FROM gauge_history_points UNION ALL "
      "SELECT 'activity', bucket_start, id FROM gauge_activity_points");

  auto dup = gauge_snapshot("r2", "a", "2026-03-01T10:40:00Z");
  dup.Windows = {gauge_window("w1", 10)};
  dup.ActivityBatch = domain::GaugeActivityBatch{
      at("2026-03-01T00:00:00Z"),
      {activity_point("x", "2026-03-01T05:00:00Z", "2026-03-01T06:00:00Z"),
       activity_point("x", "2026-03-01T06:00:00Z", "2026-03-01T07:00:00Z")},
      false};
  auto st = PutGaugeReading(store(), bg(), dup);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "duplicate gauge activity point");

  auto zero = dup;
  zero.ActivityBatch->ReplaceAfter = {};
  st = PutGaugeReading(store(), bg(), zero);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "gauge activity replacement time is required");

  EXPECT_EQ(raw().rows("SELECT 'latest', observed_at, payload_json FROM gauge_latest_snapshots UNION ALL "
                       "SELECT 'history', observed_at, window_id FROM gauge_history_points UNION ALL "
                       "SELECT 'activity', bucket_start, id FROM gauge_activity_points"),
            before);

  // Without activity the same reading is stored and its batch ignored.
  ASSERT_TRUE(PutGaugeSnapshot(store(), bg(), zero));
  EXPECT_EQ(raw().rows("SELECT id FROM gauge_activity_points"), (std::vector<std::string>{"p"}));
  EXPECT_EQ(raw().one("SELECT payload_json LIKE '%activity%' FROM gauge_latest_snapshots"), "0");
}

TEST_F(GaugeStore, ActivityPointsKeepTheirOwnCacheCounts) {
  put_source("a");
  auto snap = gauge_snapshot("r", "a", "2026-03-01T10:00:00Z");
  auto p = activity_point("p", "2026-03-01T01:00:00Z", "2026-03-01T02:00:00Z");
  p.Usage = {3, 100, 20, 120, 7, 2};
  p.CachedInputTokens = 5;
  p.CacheWriteTokens = 1;
  p.ReasoningTokens = 4;
  p.ActualCostUSD = 0.25;
  p.Complete = true;
  snap.ActivityBatch = domain::GaugeActivityBatch{at("2026-03-01T00:00:00Z"), {p}, false};
  ASSERT_TRUE(PutGaugeReading(store(), bg(), snap));
  auto got = ListGaugeActivity(store(), bg(), {});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  auto want = p;
  want.Usage.CachedInputTokens = 0;
  want.Usage.CacheWriteTokens = 0;
  EXPECT_EQ(got->front(), want);
}

TEST_F(GaugeStore, HistoryListIsTheNewestPointsOldestFirst) {
  put_source("a");
  for (int h = 1; h <= 5; ++h) {
    auto snap = gauge_snapshot("r" + std::to_string(h), "a", fmt::format("2026-03-01T{:02}:00:00Z", h));
    snap.Windows = {gauge_window("w", 10.0 * h)};
    ASSERT_TRUE(PutGaugeSnapshot(store(), bg(), snap));
  }
  auto three = ListGaugeHistory(store(), bg(), {.SourceID = "a", .Limit = 3});
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ(three->front().ObservedAt, at("2026-03-01T03:00:00Z"));
  EXPECT_EQ(three->back().ObservedAt, at("2026-03-01T05:00:00Z"));
  EXPECT_EQ(three->back().RemainingPercent, 50);

  auto all = ListGaugeHistory(store(), bg(), {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5u);
  EXPECT_EQ(all->front().ObservedAt, at("2026-03-01T01:00:00Z"));

  auto range = ListGaugeHistory(store(), bg(),
                                {.ObservedAfter = at("2026-03-01T02:00:00Z"), .ObservedBefore = at("2026-03-01T04:00:00Z")});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->size(), 3u) << "both bounds inclusive";

  raw().exec("UPDATE gauge_history_points SET observed_at = 'bad' WHERE bucket_at = '2026-03-01T01:00:00Z'");
  auto broken = ListGaugeHistory(store(), bg(), {});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("parse gauge history time: "));

  auto removed = DeleteGaugeHistory(store(), bg(), "");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 5);
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM gauge_history_points"), "0");
}

TEST_F(GaugeStore, ActivityListFiltersOrdersAndPages) {
  put_source("a");
  put_source("b");
  std::vector<domain::GaugeActivityPoint> points;
  for (int i = 0; i < 12; ++i) {
    auto p = activity_point(fmt::format("p{:02}", i), fmt::format("2026-03-01T{:02}:00:00Z", i),
                            fmt::format("2026-03-01T{:02}:00:00Z", i + 1));
    p.Project = i % 2 == 0 ? "even" : "odd";
    points.push_back(p);
  }
  auto snap = gauge_snapshot("r", "a", "2026-03-01T12:00:00Z");
  snap.ActivityBatch = domain::GaugeActivityBatch{at("2026-03-01T00:00:00Z"), points, false};
  ASSERT_TRUE(PutGaugeReading(store(), bg(), snap));

  auto rest = ListGaugeActivity(store(), bg(), {.Offset = 10});
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 2u);
  EXPECT_EQ(rest->front().ID, "p01");
  EXPECT_EQ(rest->back().ID, "p00");

  // A bucket that ends exactly at After, or starts exactly at Before, is out.
  auto window = ListGaugeActivity(store(), bg(), {.After = at("2026-03-01T03:00:00Z"), .Before = at("2026-03-01T06:00:00Z")});
  ASSERT_TRUE(window);
  std::vector<std::string> ids;
  for (const auto& p : *window) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"p05", "p04", "p03"}));

  auto odd = ListGaugeActivity(store(), bg(), {.SourceID = "a", .Project = "odd", .Limit = 2, .Offset = 1});
  ASSERT_TRUE(odd);
  ids.clear();
  for (const auto& p : *odd) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"p09", "p07"}));

  auto pruned = PruneGaugeActivity(store(), bg(), at("2026-03-01T05:00:00Z"));
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 4) << "buckets ending before the cut-off";
  auto deleted = DeleteGaugeActivity(store(), bg(), "b");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 0);
}

TEST_F(GaugeStore, DeletingASourceRemovesWhatWasRecordedForIt) {
  put_source("a");
  put_source("b");
  auto snap = gauge_snapshot("r", "a", "2026-03-01T10:00:00Z");
  snap.Windows = {gauge_window("w", 50)};
  snap.ActivityBatch =
      domain::GaugeActivityBatch{at("2026-03-01T00:00:00Z"),
                                 {activity_point("p", "2026-03-01T01:00:00Z", "2026-03-01T02:00:00Z")}, false};
  ASSERT_TRUE(PutGaugeReading(store(), bg(), snap));
  snap.SourceID = "b";
  ASSERT_TRUE(PutGaugeReading(store(), bg(), snap));

  domain::GaugeAlertRule rule;
  rule.ID = "rule";
  rule.Scope = "global";
  rule.Trigger = "spend";
  rule.CreatedAt = rule.UpdatedAt = at("2026-03-01T00:00:00Z");
  ASSERT_TRUE(PutGaugeAlertRule(store(), bg(), rule));
  for (std::string account : {"a", "b"}) {
    domain::GaugeAlertEvent e;
    e.ID = "ev-" + account;
    e.RuleID = "rule";
    e.AccountID = account;
    e.Trigger = "spend";
    e.Scope = "global";
    e.State = "active";
    e.DedupeKey = "k";
    e.MessageKey = "m";
    e.ObservedAt = e.CreatedAt = at("2026-03-01T10:00:00Z");
    e.Delivery = "pending";
    ASSERT_TRUE(PutGaugeAlertEvent(store(), bg(), e));
  }
  domain::GaugeProjectBudget budget{"bud", "proj", "USD", 10, "actual", "daily", 80, true,
                                    at("2026-03-01T00:00:00Z"), at("2026-03-01T00:00:00Z")};
  ASSERT_TRUE(PutGaugeBudget(store(), bg(), budget));
  domain::GaugeScanIndexEntry entry;
  entry.SourceID = "a";
  entry.PathHash = std::string(64, 'a');
  entry.ModTime = entry.UpdatedAt = at("2026-03-01T00:00:00Z");
  ASSERT_TRUE(PutGaugeScanIndex(store(), bg(), entry));

  auto deleted = DeleteGaugeSource(store(), bg(), "a");
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  for (std::string table : {"gauge_latest_snapshots", "gauge_history_points", "gauge_activity_points",
                            "gauge_scan_index"})
    EXPECT_EQ(raw().one("SELECT COUNT(*) FROM " + table + " WHERE source_id = 'a'"), "0") << table;
  EXPECT_EQ(raw().rows("SELECT id FROM gauge_alert_events"), (std::vector<std::string>{"ev-b"}));
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM gauge_alert_rules"), "1");
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM gauge_project_budgets"), "1");
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM gauge_history_points WHERE source_id = 'b'"), "1");
}

}  // namespace halyx::telemetrystore::gauge_readings_test
