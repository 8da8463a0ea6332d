#include "internal/telemetrystore/telemetry_views.h"

#include <gtest/gtest.h>

#include "internal/telemetrystore/gauge_fixture_test.h"
#include "internal/telemetrystore/gauge_readings.h"

namespace halyx::telemetrystore::telemetry_views_test {

using gaugetest::at;

const ctx::Context& bg() {
  static const ctx::Context c = ctx::background();
  return c;
}

class TelemetryViews : public gaugetest::GaugeStore {};

// A component handed one view finds the others on the same object, and every
// view works on the one open store.
TEST_F(TelemetryViews, EveryViewIsReachableFromAnyOtherAndSharesTheStore) {
  std::shared_ptr<telemetrystore::GaugeStore> gauges = std::make_shared<SQLiteTelemetryViews>(store());
  ASSERT_TRUE(gauges->PutGaugeSource(bg(), gaugetest::gauge_source("src-a")));

  auto latest = as<GaugeLatestSnapshotStore>(gauges);
  auto activity = as<GaugeActivityStore>(gauges);
  auto accounts = as<GaugeAccountStore>(gauges);
  auto alerts = as<GaugeAlertStore>(gauges);
  auto budgets = as<GaugeBudgetStore>(gauges);
  auto scans = as<GaugeScanIndexStore>(gauges);
  ASSERT_TRUE(latest && activity && accounts && alerts && budgets && scans);

  auto snap = gaugetest::gauge_snapshot("snap-1", "src-a", "2026-03-01T10:05:00Z");
  snap.Windows = {gaugetest::gauge_window("w1", 40)};
  ASSERT_TRUE(activity->PutGaugeReading(bg(), snap));
  const std::vector<std::string> ids = {"src-a", "src-b"};
  auto snaps = latest->ListLatestGaugeSnapshots(bg(), ids);
  ASSERT_TRUE(snaps) << snaps.error().message();
  ASSERT_EQ(snaps->size(), 1u);
  EXPECT_EQ(snaps->at("src-a").ID, "snap-1");
  // The free functions see what the view wrote.
  auto history = ListGaugeHistory(store(), bg(), {});
  ASSERT_TRUE(history);
  EXPECT_EQ(history->size(), 1u);

  auto fleet = as<FleetUsageStore>(gauges);
  auto analytics = as<CentralAnalyticsStore>(gauges);
  auto exporter = as<UsageExportReader>(gauges);
  auto routes = as<FleetRouteUsageReader>(gauges);
  auto performance = as<FleetPerformanceReader>(gauges);
  ASSERT_TRUE(fleet && analytics && exporter && routes && performance);

  domain::UsageEvent e;
  e.ID = "evt-1";
  e.Endpoint = "openai.chat_completions";
  e.ProviderKind = "ollama";
  e.CreatedAt = at("2026-03-01T10:00:00Z");
  e.Success = true;
  e.Status = 200;
  e.DurationMS = 300;
  auto counts = fleet->PutFleetUsageEvents(bg(), "self", std::vector{e});
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (FleetUsageWriteCounts{1, 0}));
  auto perf = performance->FleetUsagePerformance(bg(), {});
  ASSERT_TRUE(perf);
  ASSERT_EQ(perf->size(), 1u);
  EXPECT_EQ((*perf)[0].InstanceID, "self");
  EXPECT_EQ((*perf)[0].DurationBuckets[1].Requests, 1);
}

}  // namespace halyx::telemetrystore::telemetry_views_test
