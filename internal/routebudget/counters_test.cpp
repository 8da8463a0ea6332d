#include "internal/routebudget/counters.h"

#include <future>

#include <gtest/gtest.h>

#include "internal/ctx/oneshot.h"
#include "internal/routebudget/tz_test.h"

namespace halyx::routebudget {
namespace {

using namespace std::chrono_literals;

using testing::at;

// The usage history as the store answers it, with every filter it was asked.
struct FakeHistory {
  std::mutex mu;
  std::vector<domain::UsageEventFilter> asked;
  domain::UsageCostTotals answer;
  bool failing = false;
  bool hold = false;
  ctx::OneShot entered, gate;

  Loader loader() {
    return [this](const ctx::Context&, const domain::UsageEventFilter& f) -> errs::Result<domain::UsageCostTotals> {
      {
        std::lock_guard lock(mu);
        asked.push_back(f);
      }
      entered.fire();
      if (hold) gate.wait();
      if (failing) return errs::fail(errs::New("database is locked"));
      return answer;
    };
  }
  size_t calls() {
    std::lock_guard lock(mu);
    return asked.size();
  }
};

domain::UsageEvent event(std::string_view when, int64_t tokens, std::optional<double> cost) {
  domain::UsageEvent e;
  e.RoutePackSlug = "coding";
  e.RouteTargetID = "openai/gpt";
  e.TokenID = "tok-1";
  e.TotalTokens = tokens;
  e.CostUSD = cost;
  e.CreatedAt = at(when);
  return e;
}

class CountersTest : public ::testing::Test {
 protected:
  testing::ScopedTZ tz{"UTC"};
  std::shared_ptr<timex::FakeClock> clock = std::make_shared<timex::FakeClock>(at("2026-03-10T12:34:56.789Z"));
  FakeHistory history;
  std::shared_ptr<Counters> counters = New({.Load = history.loader(), .Now = clock});
  ctx::Context c = ctx::background();
};

TEST_F(CountersTest, HistoryBeforeTheStartSecondLiveCountsFromIt) {
  history.answer = {3, 300, 1.5, {}};
  counters->Record(event("2026-03-10T12:34:55.900Z", 50, 0.25), "UTC");  // before the start second: history's
  counters->Record(event("2026-03-10T12:34:56Z", 10, 0.5), "UTC");       // the start second: live
  counters->Record(event("2026-03-10T13:00:00Z", 20, std::nullopt), "UTC");
  counters->Record(event("2026-03-10T13:00:01Z", -7, -2.0), "UTC");

  auto month = counters->RouteMonth(c, "coding", "UTC");
  ASSERT_TRUE(month) << month.error().message();
  EXPECT_EQ(month->totals, (Totals{6, 330, 2.0, 2}));
  EXPECT_EQ(month->periodStart, at("2026-03-01T00:00:00Z"));
  EXPECT_EQ(month->periodEnd, at("2026-04-01T00:00:00Z"));
  ASSERT_EQ(history.calls(), 1u);
  const auto& f = history.asked[0];
  EXPECT_EQ(f.RoutePackSlug, "coding");
  EXPECT_EQ(f.RouteTargetID, "");
  EXPECT_EQ(f.FromTime, at("2026-03-01T00:00:00Z"));
  EXPECT_EQ(f.ToTime, at("2026-03-10T12:34:56Z"));
  EXPECT_EQ(f.FromDay, "2026-02-28");
  EXPECT_EQ(f.ToDay, "2026-03-11");

  // Read once per tally.
  ASSERT_TRUE(counters->RouteMonth(c, "coding", "UTC"));
  auto target = counters->TargetMonth(c, "coding", "openai/gpt", "UTC");
  ASSERT_TRUE(target);
  EXPECT_EQ(history.calls(), 2u);
  EXPECT_EQ(history.asked[1].RouteTargetID, "openai/gpt");
}

TEST_F(CountersTest, RefusedAndUndatedEventsAreIgnored) {
  auto refused = event("2026-03-10T13:00:00Z", 10, 1.0);
  refused.QueueOutcome = "rejected";
  counters->Record(refused, "UTC");
  auto undated = event("2026-03-10T13:00:00Z", 10, 1.0);
  undated.CreatedAt = {};
  counters->Record(undated, "UTC");
  counters->Record(event("2026-03-10T13:00:00Z", 10, 1.0), "");  // no zone: only the caller counts
  auto month = counters->RouteMonth(c, "coding", "UTC");
  ASSERT_TRUE(month);
  EXPECT_EQ(month->totals, Totals{});
  auto tokens = counters->CallerTokens(c, "tok-1");
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->first, 10);
}

TEST_F(CountersTest, BudgetMonthOfTheZoneAcrossMidnight) {
  clock->set(at("2026-01-20T08:00:00Z"));
  auto fresh = New({.Load = history.loader(), .Now = clock});
  // 23:30 UTC on 31 January counts in Berlin's February.
  fresh->Record(event("2026-01-31T23:30:00Z", 100, 4.0), "Europe/Berlin");
  clock->set(at("2026-02-01T08:00:00Z"));
  auto month = fresh->RouteMonth(c, "coding", "Europe/Berlin");
  ASSERT_TRUE(month);
  EXPECT_EQ(month->totals, (Totals{1, 100, 4.0, 0}));
  EXPECT_EQ(month->periodStart, at("2026-01-31T23:00:00Z"));
  EXPECT_EQ(month->periodEnd, at("2026-02-28T23:00:00Z"));
  EXPECT_EQ(history.calls(), 0u) << "a period that began after counting started needs no history";

  // A late event of January no longer counts in the route's month.
  fresh->Record(event("2026-01-31T22:59:00Z", 100, 4.0), "Europe/Berlin");
  EXPECT_EQ(fresh->RouteMonth(c, "coding", "Europe/Berlin")->totals.Requests, 1);
}

TEST_F(CountersTest, AChangedZoneStartsANewTally) {
  history.answer = {1, 10, 1.0, {}};
  counters->Record(event("2026-03-12T10:00:00Z", 10, 1.0), "UTC");
  ASSERT_EQ(counters->RouteMonth(c, "coding", "UTC")->totals.Requests, 2);
  clock->set(at("2026-03-15T09:00:00.5Z"));
  // Record keeps the zone the tally has.
  counters->Record(event("2026-03-15T09:00:00Z", 10, 1.0), "Asia/Tokyo");
  EXPECT_EQ(counters->RouteMonth(c, "coding", "UTC")->totals.Requests, 3);
  // A query in the new zone reads history up to now and counts live from then on.
  history.answer = {7, 70, 7.0, {}};
  auto tokyo = counters->RouteMonth(c, "coding", "Asia/Tokyo");
  ASSERT_TRUE(tokyo);
  EXPECT_EQ(tokyo->totals.Requests, 7);
  EXPECT_EQ(history.asked.back().ToTime, at("2026-03-15T09:00:00Z"));
  EXPECT_EQ(history.asked.back().FromTime, at("2026-02-28T15:00:00Z"));
  counters->Record(event("2026-03-15T09:00:01Z", 10, 1.0), "UTC");
  EXPECT_EQ(counters->RouteMonth(c, "coding", "Asia/Tokyo")->totals.Requests, 8);
}

TEST_F(CountersTest, AFailedReadIsNotRetriedForThirtySeconds) {
  history.failing = true;
  for (int i = 0; i < 3; ++i) {
    auto r = counters->RouteMonth(c, "coding", "UTC");
    ASSERT_FALSE(r);
    EXPECT_TRUE(errs::is(r.error(), ErrHistoryUnavailable));
    EXPECT_EQ(r.error().message(), "usage history is unavailable") << "never the store's own text";
    clock->advance(10s);
  }
  EXPECT_EQ(history.calls(), 1u);
  history.failing = false;
  ASSERT_TRUE(counters->RouteMonth(c, "coding", "UTC"));
  EXPECT_EQ(history.calls(), 2u);

  // No loader, a zone that does not load, empty ids: unavailable too.
  auto none = New({.Now = clock});
  EXPECT_TRUE(errs::is(none->RouteMonth(c, "coding", "UTC").error(), ErrHistoryUnavailable));
  EXPECT_TRUE(errs::is(counters->RouteMonth(c, "coding", "Bogus/Zone").error(), ErrHistoryUnavailable));
  EXPECT_TRUE(errs::is(counters->TargetMonth(c, "coding", "", "UTC").error(), ErrHistoryUnavailable));
  EXPECT_TRUE(errs::is(counters->CallerTokens(c, "").error(), ErrHistoryUnavailable));
}

TEST_F(CountersTest, ConcurrentQueriesShareOneRead) {
  history.answer = {2, 20, 2.0, {}};
  history.hold = true;
  auto first = std::async(std::launch::async, [&] { return counters->RouteMonth(c, "coding", "UTC"); });
  ASSERT_TRUE(history.entered.wait_for(10s));
  auto second = std::async(std::launch::async, [&] { return counters->RouteMonth(c, "coding", "UTC"); });
  // A caller that gives up while the read runs gets its own context's error.
  auto [gone, cancel] = ctx::with_cancel(c);
  cancel();
  EXPECT_TRUE(errs::is(counters->RouteMonth(gone, "coding", "UTC").error(), ctx::ErrCanceled));
  history.gate.fire();
  EXPECT_EQ(first.get()->totals.Requests, 2);
  EXPECT_EQ(second.get()->totals.Requests, 2);
  EXPECT_EQ(history.calls(), 1u);
}

TEST_F(CountersTest, UnrecordedCostIsPricedWhenAPricerIsGiven) {
  domain::UsageBreakdownRow row;
  row.ProviderID = "openai";
  row.ModelID = "gpt";
  row.Totals.Requests = 4;
  history.answer = {10, 1000, 3.0, {row}};
  auto unpriced = counters->RouteMonth(c, "coding", "UTC");
  EXPECT_EQ(unpriced->totals, (Totals{10, 1000, 3.0, 4}));
  auto priced = New({.Load = history.loader(),
                     .Price = [](const ctx::Context&, const std::vector<domain::UsageBreakdownRow>& rows) {
                       return std::make_pair(0.5 * static_cast<double>(rows.size()), int64_t{1});
                     },
                     .Now = clock});
  EXPECT_EQ(priced->RouteMonth(c, "coding", "UTC")->totals, (Totals{10, 1000, 3.5, 1}));
}

TEST_F(CountersTest, ForgetDropsOnlyThatPack) {
  history.answer = {1, 1, 0, {}};
  for (std::string slug : {"a", "ab"}) {
    auto e = event("2026-03-10T13:00:00Z", 1, 0.0);
    e.RoutePackSlug = slug;
    e.RouteTargetID = "m/x";
    counters->Record(e, "UTC");
  }
  ASSERT_TRUE(counters->TargetMonth(c, "a", "m/x", "UTC"));
  ASSERT_TRUE(counters->TargetMonth(c, "ab", "m/x", "UTC"));
  const size_t reads = history.calls();
  counters->Forget("a");
  EXPECT_EQ(counters->TargetMonth(c, "ab", "m/x", "UTC")->Requests, 2);
  EXPECT_EQ(history.calls(), reads) << "ab kept its tally";
  EXPECT_EQ(counters->TargetMonth(c, "a", "m/x", "UTC")->Requests, 1) << "a starts over from the history";
  EXPECT_EQ(history.calls(), reads + 1);
}

TEST(CallerTokens, ALocalDayAheadOfTheUTCMonthWaitsForIt) {
  testing::ScopedTZ tz("Europe/Athens");  // UTC+2 in winter
  auto clock = std::make_shared<timex::FakeClock>(at("2026-02-20T10:00:00Z"));
  FakeHistory history;
  auto counters = New({.Load = history.loader(), .Now = clock});
  ctx::Context c = ctx::background();
  clock->set(at("2026-02-28T23:00:00Z"));  // 01:00 on 1 March in Athens
  counters->Record(event("2026-02-28T23:00:00Z", 100, 1.0), "");
  auto before = counters->CallerTokens(c, "tok-1");
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, std::make_pair(int64_t{100}, int64_t{0}));
  ASSERT_EQ(history.calls(), 1u) << "February's days before the start come from the history";
  EXPECT_EQ(history.asked[0].TokenID, "tok-1");
  EXPECT_EQ(history.asked[0].FromDay, "2026-02-01");
  EXPECT_EQ(history.asked[0].ToDay, "2026-02-28");
  EXPECT_EQ(history.asked[0].ToTime, at("2026-02-20T10:00:00Z"));

  clock->set(at("2026-03-01T00:00:00Z"));
  auto after = counters->CallerTokens(c, "tok-1");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, std::make_pair(int64_t{100}, int64_t{100}));
  EXPECT_EQ(history.calls(), 1u);
}

}  // namespace
}  // namespace halyx::routebudget
