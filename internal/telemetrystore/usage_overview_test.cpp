#include "internal/telemetrystore/usage_overview.h"

#include <gtest/gtest.h>

#include "internal/telemetrystore/telemetry_fixture_test.h"
#include "internal/telemetrystore/usage_events.h"

namespace halyx::telemetrystore {
namespace {

using telemetrytest::at;
using telemetrytest::RawDB;
using telemetrytest::usage_event;

UsageOverviewQuery query() {
  UsageOverviewQuery q;
  q.Granularity = "day";
  q.GroupBy = "provider";
  q.BreakdownLimit = q.TopProvidersLimit = q.TopModelsLimit = q.ToolsLimit = q.RoutesLimit = q.AccelerationLimit =
      q.PerformanceLimit = 10;
  return q;
}

class UsageOverviewTest : public telemetrytest::TelemetryStore {
 protected:
  void SetUp() override {
    TelemetryStore::SetUp();
    clock_ = std::make_shared<timex::FakeClock>(at("2026-03-01T12:00:00Z"));
    setUsageOverviewClock(store(), clock_);
    auto e = usage_event("seed");
    e.ProviderID = "p";
    e.ResolvedModelID = "m";
    e.TotalTokens = 10;
    e.UsageRecorded = true;
    e.ToolCalls = {{"search", 1}};
    ASSERT_TRUE(PutUsageEvent(store(), ctx::background(), e));
  }
  errs::Result<UsageOverviewSections> overview(const UsageOverviewQuery& q = query()) {
    return UsageOverview(store(), ctx::background(), q);
  }
  // Whether an overview call read the database.
  bool reads(const UsageOverviewQuery& q = query()) {
    auto before = statements();
    auto r = overview(q);
    EXPECT_TRUE(r) << r.error().message();
    return statements() != before;
  }
  void write(std::string id) { ASSERT_TRUE(PutUsageEvent(store(), ctx::background(), usage_event(std::move(id)))); }

  std::shared_ptr<timex::FakeClock> clock_;
};

TEST_F(UsageOverviewTest, AnEqualQueryIsAnsweredFromTheCache) {
  auto first = overview();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Summary.Requests, 1);
  ASSERT_EQ(first->PriceRows.size(), 1u);
  ASSERT_TRUE(first->Performance);
  auto before = statements();
  auto second = overview();
  EXPECT_EQ(statements(), before);
  ASSERT_TRUE(second);
  EXPECT_EQ(jsonx::encode(second->Daily), jsonx::encode(first->Daily));
  EXPECT_EQ(jsonx::encode(second->Breakdown), jsonx::encode(first->Breakdown));
  EXPECT_EQ(second->Summary, first->Summary);

  // The caller owns what it got: changing it changes no later answer.
  second->Breakdown.clear();
  second->Summary.Requests = 99;
  auto third = overview();
  EXPECT_EQ(third->Breakdown.size(), 1u);
  EXPECT_EQ(third->Summary.Requests, 1);
}

TEST_F(UsageOverviewTest, AfterAWriteTheOldAnswerLivesAtMostTwoSeconds) {
  ASSERT_TRUE(reads());
  clock_->advance(std::chrono::seconds(1));
  write("new");
  clock_->advance(std::chrono::milliseconds(999));
  auto stale = overview();
  EXPECT_EQ(stale->Summary.Requests, 1);  // served from the entry, 1.999 s old
  clock_->advance(std::chrono::milliseconds(1));
  auto fresh = overview();
  EXPECT_EQ(fresh->Summary.Requests, 2);
  // The fresh answer was stored: no commit is in flight.
  clock_->advance(std::chrono::seconds(10));
  EXPECT_FALSE(reads());
}

TEST_F(UsageOverviewTest, CommitsThatChangeNothingKeepTheEntry) {
  ASSERT_TRUE(reads());
  clock_->advance(std::chrono::seconds(10));
  auto pruned = PruneUsageEvents(store(), ctx::background(), at("2000-01-01T00:00:00Z"));
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 0);
  EXPECT_FALSE(reads());

  // A write whose commit fails is reported as no change.
  store().db().set_statement_hook([](std::string_view sql, size_t) {
    return sql.starts_with("COMMIT") ? errs::New("disk full") : errs::Error{};
  });
  auto st = PutUsageEvent(store(), ctx::background(), usage_event("lost"));
  store().db().set_statement_hook(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("commit sqlite usage transaction: ", 0), 0u) << st.error().message();
  clock_->advance(std::chrono::seconds(10));
  EXPECT_FALSE(reads());
}

TEST_F(UsageOverviewTest, EveryQueryFieldMakesItsOwnEntry) {
  ASSERT_TRUE(reads());
  std::vector<std::function<void(UsageOverviewQuery&)>> changes = {
      [](auto& q) { q.Granularity = "hour"; },
      [](auto& q) { q.OffsetSeconds = 3600; },
      [](auto& q) { q.Filter.EndUser = "alice"; },
      [](auto& q) { q.Filter.RouteTargetID = "t"; },
      [](auto& q) { q.Filter.UsageRecordedOnly = true; },
      [](auto& q) { q.Filter.TokenIDSet = std::vector<std::string>{}; },
      [](auto& q) { q.ToolsLimit = 11; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    auto q = query();
    changes[i](q);
    EXPECT_TRUE(reads(q)) << i;
    EXPECT_FALSE(reads(q)) << i;
  }
}

TEST_F(UsageOverviewTest, UnstorableQueriesAreAnsweredButNotKept) {
  for (int64_t limit : {0, 501}) {
    auto q = query();
    q.RoutesLimit = limit;
    EXPECT_TRUE(reads(q));
    EXPECT_TRUE(reads(q)) << limit;
  }
}

TEST_F(UsageOverviewTest, TheOldestStoredEntryLeavesFirst) {
  auto nth = [](int i) {
    auto q = query();
    q.Filter.ProviderID = fmt::format("p{}", i);
    return q;
  };
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(reads(nth(i)));
  EXPECT_FALSE(reads(nth(0)));  // served, but serving does not renew it
  EXPECT_TRUE(reads(nth(32)));
  EXPECT_TRUE(reads(nth(0)));
  EXPECT_FALSE(reads(nth(2)));
}

TEST_F(UsageOverviewTest, FailuresNameTheirSection) {
  store().db().set_statement_hook([](std::string_view sql, size_t) {
    return sql.find("FROM usage_tool_calls") != std::string_view::npos ? errs::New("no such table: usage_tool_calls")
                                                                         : errs::Error{};
  });
  auto failed = overview();
  store().db().set_statement_hook(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "load usage overview tools: no such table: usage_tool_calls");
  const auto* section = errs::as<UsageOverviewSectionError>(failed.error());
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(section->Section, "tools");
  EXPECT_TRUE(errs::is(failed.error(), section->Err));
  EXPECT_TRUE(reads());  // nothing was stored

  auto [c, cancel] = ctx::with_cancel(ctx::background());
  cancel();
  auto cancelled = UsageOverview(store(), c, query());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "context canceled");

  ASSERT_TRUE(store().Close());
  auto closed = overview();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "load usage overview summary: sqlite usage overview store is closed");
  EXPECT_TRUE(errs::is(closed.error(), errSQLiteUsageOverviewClosed));
}

TEST(UsageOverviewCacheable, Limits) {
  auto q = query();
  UsageOverviewSections s;
  s.Performance = domain::UsagePerformanceStats{};
  EXPECT_TRUE(usageOverviewCacheable(q, s));

  auto with_rows = [&](size_t daily) {
    UsageOverviewSections r = s;
    r.Daily.resize(daily);
    return r;
  };
  auto wide = q;
  wide.BreakdownLimit = wide.TopProvidersLimit = wide.TopModelsLimit = wide.ToolsLimit = wide.RoutesLimit =
      wide.AccelerationLimit = wide.PerformanceLimit = 500;
  UsageOverviewSections full = with_rows(366);
  full.Breakdown.resize(500);
  full.Tools.resize(234);
  EXPECT_TRUE(usageOverviewCacheable(wide, full));  // exactly 1100 counted rows
  full.Tools.resize(235);
  EXPECT_FALSE(usageOverviewCacheable(wide, full));
  EXPECT_FALSE(usageOverviewCacheable(wide, with_rows(367)));

  UsageOverviewSections prices = s;
  prices.PriceRows.resize(2000);
  EXPECT_TRUE(usageOverviewCacheable(q, prices));
  prices.PriceRows.resize(2001);
  EXPECT_FALSE(usageOverviewCacheable(q, prices));

  UsageOverviewSections longer = s;
  longer.Tools.resize(11);
  EXPECT_FALSE(usageOverviewCacheable(q, longer));

  // Counted text: the query's own texts plus the sections' texts.
  const size_t fixed = 2 * std::string("0001-01-01T00:00:00Z").size() + q.GroupBy.size();
  UsageOverviewSections text = s;
  text.Tools.resize(1);
  text.Tools[0].ToolName = std::string(usageOverviewCacheMaxStringBytes - fixed, 'x');
  EXPECT_TRUE(usageOverviewStringsWithinBudget(q, text));
  text.Tools[0].ToolName.push_back('x');
  EXPECT_FALSE(usageOverviewStringsWithinBudget(q, text));
}

}  // namespace
}  // namespace halyx::telemetrystore
