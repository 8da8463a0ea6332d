#include "internal/telemetrystore/gauge_budgets.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/telemetrystore/gauge_fixture_test.h"
#include "internal/telemetrystore/gauge_readings.h"

namespace halyx::telemetrystore::gauge_budgets_test {

using gaugetest::activity_point;
using gaugetest::at;
using gaugetest::gauge_snapshot;
using gaugetest::GaugeStore;

const ctx::Context& bg() {
  static const ctx::Context c = ctx::background();
  return c;
}

domain::GaugeProjectBudget budget() {
  return {"bud-1", "halyx", "USD", 25, "actual", "monthly", 80, true, at("2026-03-01T00:00:00Z"),
          at("2026-03-01T00:00:00Z")};
}

std::string budget_error(const domain::GaugeProjectBudget& b) {
  auto st = validateStoredGaugeBudget(b);
  return st ? "" : st.error().message();
}

TEST(GaugeBudgetValidation, Cases) {
  using B = domain::GaugeProjectBudget;
  struct Case {
    std::string name;
    void (*edit)(B&);
    std::string want;
  } cases[] = {
      {"valid", [](B&) {}, ""},
      {"id of 160 bytes", [](B& b) { b.ID = std::string(160, 'i'); }, ""},
      {"id of 161 bytes", [](B& b) { b.ID = std::string(161, 'i'); }, "invalid gauge budget"},
      {"blank id", [](B& b) { b.ID = " \t"; }, "invalid gauge budget"},
      {"project of 320 bytes", [](B& b) { b.Project = std::string(320, 'p'); }, ""},
      {"project of 321 bytes", [](B& b) { b.Project = std::string(321, 'p'); }, "invalid gauge budget"},
      {"blank project", [](B& b) { b.Project = "  "; }, "invalid gauge budget"},
      {"lower-case currency", [](B& b) { b.Currency = "usd"; }, "invalid gauge budget"},
      {"zero limit", [](B& b) { b.Limit = 0; }, "invalid gauge budget"},
      {"zero warning", [](B& b) { b.WarningPercent = 0; }, "invalid gauge budget"},
      {"warning 100", [](B& b) { b.WarningPercent = 100; }, ""},
      {"warning 100.5", [](B& b) { b.WarningPercent = 100.5; }, "invalid gauge budget"},
      {"zero created", [](B& b) { b.CreatedAt = {}; }, "invalid gauge budget"},
      {"zero updated", [](B& b) { b.UpdatedAt = {}; }, "invalid gauge budget"},
      {"basis", [](B& b) { b.Basis = "forecast"; }, "invalid gauge budget basis"},
      {"both basis estimated", [](B& b) { b.Basis = "actual_plus_estimated"; }, ""},
      {"period", [](B& b) { b.Period = "weekly"; }, "invalid gauge budget period"},
      {"basis before period",
       [](B& b) {
         b.Basis = "x";
         b.Period = "y";
       },
       "invalid gauge budget basis"},
  };
  for (const auto& tc : cases) {
    auto b = budget();
    tc.edit(b);
    EXPECT_EQ(budget_error(b), tc.want) << tc.name;
  }
}

TEST_F(GaugeStore, BudgetsKeepTheirCreationTimeAndRefuseInvalidOnes) {
  ASSERT_TRUE(PutGaugeBudget(store(), bg(), budget()));
  auto second = budget();
  second.CreatedAt = at("2026-04-01T00:00:00Z");
  second.UpdatedAt = at("2026-04-02T00:00:00Z");
  second.Limit = 40;
  ASSERT_TRUE(PutGaugeBudget(store(), bg(), second));
  auto got = FindGaugeBudget(store(), bg(), "bud-1");
  ASSERT_TRUE(got && *got);
  auto want = second;
  want.CreatedAt = at("2026-03-01T00:00:00Z");
  EXPECT_EQ(**got, want);

  auto bad = budget();
  bad.ID = "bud-2";
  bad.Currency = "EUR";
  EXPECT_FALSE(PutGaugeBudget(store(), bg(), bad));
  auto other = budget();
  other.ID = "bud-0";
  other.Project = "alpha";
  ASSERT_TRUE(PutGaugeBudget(store(), bg(), other));
  auto list = ListGaugeBudgets(store(), bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Project, "alpha");

  auto deleted = DeleteGaugeBudget(store(), bg(), "bud-1");
  ASSERT_TRUE(deleted && *deleted);
  EXPECT_FALSE(*FindGaugeBudget(store(), bg(), "bud-1"));
}

TEST_F(GaugeStore, ProjectSpendSumsCostsInsideThePeriod) {
  put_source("a");
  put_source("b");
  auto withCost = [](std::string id, std::string_view start, std::optional<double> actual,
                     std::optional<double> estimated, std::string project = "halyx") {
    auto p = activity_point(std::move(id), start, "2026-03-31T23:00:00Z");
    p.Project = std::move(project);
    p.ActualCostUSD = actual;
    p.EstimatedCostUSD = estimated;
    return p;
  };
  auto snap = gauge_snapshot("r", "a", "2026-03-10T00:00:00Z");
  snap.ActivityBatch = domain::GaugeActivityBatch{
      at("2026-01-01T00:00:00Z"),
      {withCost("start", "2026-03-01T00:00:00Z", 1.5, std::nullopt),
       withCost("none", "2026-03-05T00:00:00Z", std::nullopt, std::nullopt),
       withCost("end", "2026-04-01T00:00:00Z", 100, 100), withCost("other", "2026-03-05T00:00:00Z", 7, 7, "else")},
      false};
  ASSERT_TRUE(PutGaugeReading(store(), bg(), snap));
  auto spend = GaugeProjectSpend(store(), bg(), "halyx", at("2026-03-01T00:00:00Z"), at("2026-04-01T00:00:00Z"));
  ASSERT_TRUE(spend);
  EXPECT_EQ(*spend, (domain::GaugeProjectSpend{1.5, 0, true, false}));

  // Every source counts.
  snap.SourceID = "b";
  snap.ActivityBatch->Points = {withCost("b1", "2026-03-02T00:00:00Z", 0.5, 2)};
  ASSERT_TRUE(PutGaugeReading(store(), bg(), snap));
  spend = GaugeProjectSpend(store(), bg(), "halyx", at("2026-03-01T00:00:00Z"), at("2026-04-01T00:00:00Z"));
  ASSERT_TRUE(spend);
  EXPECT_EQ(*spend, (domain::GaugeProjectSpend{2, 2, true, true}));
}

domain::GaugeScanIndexEntry entry(std::string hash = std::string(64, 'a')) {
  domain::GaugeScanIndexEntry e;
  e.SourceID = "a";
  e.PathHash = std::move(hash);
  e.Size = 4096;
  e.ModTime = at("2026-03-01T09:00:00Z");
  e.UpdatedAt = at("2026-03-01T10:00:00Z");
  e.Points = std::vector<domain::GaugeActivityPoint>{
      activity_point("p1", "2026-03-01T08:00:00Z", "2026-03-01T09:00:00Z")};
  return e;
}

TEST(GaugeScanIndexValidation, Cases) {
  using E = domain::GaugeScanIndexEntry;
  auto workspace = [](std::string w) {
    return [w](E& e) { (*e.Points)[0].Workspace = w; };
  };
  struct Case {
    std::string name;
    std::function<void(E&)> edit;
    std::string want;
  } cases[] = {
      {"valid", [](E&) {}, ""},
      {"upper-case hex", [](E& e) { e.PathHash = std::string(64, 'F'); }, ""},
      {"63 characters", [](E& e) { e.PathHash = std::string(63, 'a'); }, "invalid gauge scan index entry"},
      {"one non-hex digit", [](E& e) { e.PathHash[10] = 'g'; }, "invalid gauge scan index path hash"},
      {"blank source", [](E& e) { e.SourceID = " "; }, "invalid gauge scan index entry"},
      {"source of 161 bytes", [](E& e) { e.SourceID = std::string(161, 's'); }, "invalid gauge scan index entry"},
      {"negative size", [](E& e) { e.Size = -1; }, "invalid gauge scan index entry"},
      {"zero mod time", [](E& e) { e.ModTime = {}; }, "invalid gauge scan index entry"},
      {"zero updated", [](E& e) { e.UpdatedAt = {}; }, "invalid gauge scan index entry"},
      {"10000 points", [](E& e) { e.Points->resize(10000, e.Points->front()); }, ""},
      {"10001 points", [](E& e) { e.Points->resize(10001, e.Points->front()); }, "invalid gauge scan index entry"},
      {"slash workspace", workspace("/home/me/app"), "invalid gauge scan index activity point"},
      {"drive backslash", workspace("C:\\work"), "invalid gauge scan index activity point"},
      {"drive slash lower", workspace("d:/work"), "invalid gauge scan index activity point"},
      {"relative", workspace("work/app"), ""},
      {"bare drive", workspace("C:"), ""},
      {"unc path", workspace("\\\\server\\share"), ""},
      {"workspace 321 bytes", workspace(std::string(321, 'w')), "invalid gauge scan index activity point"},
      {"project 321 bytes", [](E& e) { (*e.Points)[0].Project = std::string(321, 'p'); },
       "invalid gauge scan index activity point"},
      {"session 320 bytes", [](E& e) { (*e.Points)[0].Session = std::string(320, 's'); }, ""},
  };
  for (const auto& tc : cases) {
    auto e = entry();
    tc.edit(e);
    auto st = validateGaugeScanIndexEntry(e);
    EXPECT_EQ(st ? "" : st.error().message(), tc.want) << tc.name;
  }
}

TEST_F(GaugeStore, ScanIndexEntriesAreReplacedListedAndPruned) {
  put_source("a");
  ASSERT_TRUE(PutGaugeScanIndex(store(), bg(), entry(std::string(64, 'b'))));
  auto first = entry();
  first.Points.reset();
  ASSERT_TRUE(PutGaugeScanIndex(store(), bg(), first));
  auto replaced = entry();
  replaced.Size = 8192;
  replaced.UpdatedAt = at("2026-03-02T10:00:00Z");
  replaced.Points->front().Usage.CachedInputTokens = 9;
  ASSERT_TRUE(PutGaugeScanIndex(store(), bg(), replaced));

  auto list = ListGaugeScanIndex(store(), bg(), "a");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], replaced) << "the payload keeps the usage's cache counts";
  EXPECT_EQ((*list)[1].PathHash, std::string(64, 'b'));

  auto pruned = PruneGaugeScanIndex(store(), bg(), at("2026-03-02T10:00:00Z"));
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 1) << "an entry updated exactly at the cut-off stays";

  auto orphan = entry();
  orphan.SourceID = "nobody";
  EXPECT_FALSE(PutGaugeScanIndex(store(), bg(), orphan));

  raw().exec("UPDATE gauge_scan_index SET points_json = '{'");
  EXPECT_FALSE(ListGaugeScanIndex(store(), bg(), "a"));
}

TEST_F(GaugeStore, ScanIndexPayloadIsBounded) {
  put_source("a");
  auto big = entry();
  big.Points->resize(10000, big.Points->front());
  for (auto& p : *big.Points) p.Session = p.Project = p.Workspace = std::string(320, 's');
  auto st = PutGaugeScanIndex(store(), bg(), big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "gauge scan index payload is too large");
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM gauge_scan_index"), "0");
}

}  // namespace halyx::telemetrystore::gauge_budgets_test
