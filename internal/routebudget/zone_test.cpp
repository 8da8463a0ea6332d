#include "internal/routebudget/zone.h"

#include <gtest/gtest.h>

#include "internal/routebudget/tz_test.h"

namespace halyx::routebudget {
namespace {

using testing::at;

TEST(MonthPeriod, CalendarMonthOfTheZone) {
  auto berlin = LoadZone("Europe/Berlin");
  ASSERT_TRUE(berlin);
  // 23:30 UTC on 31 January is 00:30 on 1 February in Berlin.
  auto [start, end] = MonthPeriod(at("2026-01-31T23:30:00Z"), *berlin);
  EXPECT_EQ(timex::format_rfc3339(start), "2026-01-31T23:00:00Z");
  EXPECT_EQ(timex::format_rfc3339(end), "2026-02-28T23:00:00Z");
  // Across the spring clock change the month ends at summer-time midnight.
  auto [s2, e2] = MonthPeriod(at("2026-03-15T12:00:00Z"), *berlin);
  EXPECT_EQ(timex::format_rfc3339(s2), "2026-02-28T23:00:00Z");
  EXPECT_EQ(timex::format_rfc3339(e2), "2026-03-31T22:00:00Z");
  auto york = LoadZone("America/New_York");
  ASSERT_TRUE(york);
  auto [s3, e3] = MonthPeriod(at("2026-12-31T12:00:00Z"), *york);
  EXPECT_EQ(timex::format_rfc3339(s3), "2026-12-01T05:00:00Z");
  EXPECT_EQ(timex::format_rfc3339(e3), "2027-01-01T05:00:00Z");
}

TEST(Zone, WallClockAndWeekday) {
  auto berlin = LoadZone("Europe/Berlin");
  ASSERT_TRUE(berlin);
  auto c = berlin->At(at("2026-03-29T01:30:00Z"));
  EXPECT_EQ(c.hour, 3);
  EXPECT_EQ(c.weekday, 6);  // Sunday
  auto u = Zone().At(at("2026-06-01T00:00:00Z"));
  EXPECT_EQ(u.weekday, 0);  // Monday
  EXPECT_EQ(Zone().Name(), "UTC");
}

TEST(LoadZone, NamesInsideTheDatabaseOnly) {
  EXPECT_TRUE(LoadZone("Asia/Tokyo"));
  EXPECT_TRUE(LoadZone("UTC"));
  EXPECT_TRUE(LoadZone(""));
  for (std::string_view name : {"Mars/Olympus_Mons", "../../etc/passwd", "/etc/localtime", "Europe/../Europe/Berlin",
                                "file:/etc/localtime", "Fixed/UTC+01:00:00", "Europe"}) {
    auto z = LoadZone(name);
    EXPECT_FALSE(z) << name;
    if (!z) {
      EXPECT_EQ(z.error().message(), "unknown time zone " + std::string(name));
    }
    EXPECT_FALSE(ValidZone(name)) << name;
  }
  // A remembered failure is the same error value.
  EXPECT_EQ(LoadZone("Mars/Olympus_Mons").error(), LoadZone("Mars/Olympus_Mons").error());
  EXPECT_FALSE(ValidZone("Local"));
  EXPECT_FALSE(ValidZone(""));
  EXPECT_TRUE(ValidZone("Europe/Berlin"));
}

TEST(LocalZoneName, FromTZOrTheLocaltimeLink) {
  {
    testing::ScopedTZ tz(":Asia/Tokyo");
    EXPECT_EQ(detectLocalZoneName(), "Asia/Tokyo");
  }
  {
    testing::ScopedTZ tz("Nowhere/Special");
    std::string name = detectLocalZoneName();
    EXPECT_NE(name, "Nowhere/Special");
    EXPECT_TRUE(ValidZone(name)) << name;
  }
}

TEST(BudgetZone, TheBudgetsZoneWhenItLoads) {
  domain::RoutePack pack;
  pack.TimeZone = "Asia/Tokyo";  // the pack's clock zone plays no part
  EXPECT_EQ(BudgetZone(pack), LocalZoneName());
  pack.Budget = domain::RoutePackBudget{50, "calendar_month", "Europe/Berlin"};
  EXPECT_EQ(BudgetZone(pack), "Europe/Berlin");
  for (std::string bad : {"", "Local", "Bogus/Zone"}) {
    pack.Budget->TimeZone = bad;
    EXPECT_EQ(BudgetZone(pack), LocalZoneName()) << bad;
  }
}

TEST(CallerPeriods, LocalDayAndUTCMonth) {
  testing::ScopedTZ tz("Europe/Athens");
  // 01:00 on 1 March in Athens is still February in UTC.
  CallerPeriod p = CallerPeriods(at("2026-02-28T23:00:00Z"));
  EXPECT_EQ(p.day, "2026-03-01");
  EXPECT_EQ(p.monthStart, "2026-02-01");
  EXPECT_EQ(p.monthEnd, "2026-02-28");
  auto leap = monthOfDay("2024-02-10");
  ASSERT_TRUE(leap);
  EXPECT_EQ(leap->first, "2024-02-01");
  EXPECT_EQ(leap->second, "2024-02-29");
  EXPECT_FALSE(monthOfDay("2026-02-30"));
  EXPECT_FALSE(monthOfDay("2026-2-01"));
  EXPECT_FALSE(monthOfDay("yesterday"));
}

}  // namespace
}  // namespace halyx::routebudget
