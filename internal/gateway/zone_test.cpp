#include "internal/gateway/zone.h"

#include <gtest/gtest.h>

namespace halyx::gateway {
namespace {

timex::Time at(std::string_view rfc3339) { return *timex::parse_rfc3339(rfc3339); }

TEST(LoadZone, WallClockAcrossSeasonsAndBeyondTheTable) {
  struct Case {
    const char* zone;
    const char* utc;
    int hour;
    int weekday;
  };
  const Case cases[] = {
      // A winter Sunday 23:30 UTC is already Monday in Berlin.
      {"Europe/Berlin", "2026-01-04T23:30:00Z", 0, 0},
      {"Europe/Berlin", "2026-07-05T22:30:00Z", 0, 0},
      {"Europe/Berlin", "2026-03-29T00:59:59Z", 1, 6},
      {"Europe/Berlin", "2026-03-29T01:00:00Z", 3, 6},
      // Far past the last listed transition the zone's rule applies.
      {"Europe/Berlin", "2100-07-01T12:00:00Z", 14, 3},
      {"Europe/Berlin", "2100-01-01T12:00:00Z", 13, 4},
      {"Australia/Sydney", "2100-01-15T12:00:00Z", 23, 4},
      {"Australia/Sydney", "2100-07-15T12:00:00Z", 22, 3},
      {"America/New_York", "2026-11-01T05:30:00Z", 1, 6},
      {"America/New_York", "2026-11-01T06:30:00Z", 1, 6},
      {"UTC", "2026-01-04T23:30:00Z", 23, 6},
      {"Asia/Kolkata", "2026-01-04T23:30:00Z", 5, 0},
  };
  for (const auto& c : cases) {
    auto zone = LoadZone(c.zone);
    ASSERT_TRUE(zone) << c.zone << ": " << zone.error().message();
    auto hw = (*zone)->hour_weekday(at(c.utc));
    EXPECT_EQ(hw.hour, c.hour) << c.zone << " " << c.utc;
    EXPECT_EQ(hw.weekday, c.weekday) << c.zone << " " << c.utc;
  }
}

TEST(LoadZone, RefusesUnknownAndEscapingNames) {
  auto unknown = LoadZone("Mars/Olympus_Mons");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown time zone Mars/Olympus_Mons");
  // Failures are remembered: the same error value comes back.
  EXPECT_EQ(LoadZone("Mars/Olympus_Mons").error(), unknown.error());
  for (const char* name : {"../../etc/passwd", "/etc/localtime", "Europe/../../etc/passwd"}) {
    auto z = LoadZone(name);
    ASSERT_FALSE(z) << name;
    EXPECT_EQ(z.error().message(), "time: invalid location name");
  }
}

TEST(ZoneRule, ParsesPosixRules) {
  auto r = Zone::parse_rule("<+0330>-3:30");
  EXPECT_TRUE(r.valid);
  EXPECT_FALSE(r.has_dst);
  EXPECT_EQ(r.std_offset, 3 * 3600 + 1800);
  auto eu = Zone::parse_rule("CET-1CEST,M3.5.0,M10.5.0/3");
  ASSERT_TRUE(eu.valid);
  EXPECT_EQ(eu.std_offset, 3600);
  EXPECT_EQ(eu.dst_offset, 7200);
  EXPECT_EQ(eu.end.time, 3 * 3600);
  EXPECT_FALSE(Zone::parse_rule("CET-1CEST,M13.5.0,M10.5.0").valid);
  EXPECT_FALSE(Zone::parse_rule("X1").valid);
}

}  // namespace
}  // namespace halyx::gateway
