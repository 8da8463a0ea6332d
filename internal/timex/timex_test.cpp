#include "internal/timex/timex.h"

#include <gtest/gtest.h>

namespace halyx::timex {
namespace {

TEST(Rfc3339, FormatsUtcWithTrimmedFraction) {
  Time t = Time::from_unix(1772360430, 500'000'000);  // 2026-03-01T10:20:30.5Z
  EXPECT_EQ(format_rfc3339nano(t), "2026-03-01T10:20:30.5Z");
  EXPECT_EQ(format_rfc3339nano(Time::from_unix(1772360430)), "2026-03-01T10:20:30Z");
  EXPECT_EQ(format_rfc3339nano(Time::from_unix(1772360430, 1)), "2026-03-01T10:20:30.000000001Z");
  EXPECT_EQ(format_rfc3339(t), "2026-03-01T10:20:30Z");
  EXPECT_EQ(format_rfc3339nano(Time()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339nano(Time::from_unix(-1)), "1969-12-31T23:59:59Z");
}

TEST(Rfc3339, ParsesOffsetsAndAnyFraction) {
  struct Case { std::string_view in; int64_t unix_nano; };
  const Case cases[] = {
      {"2026-03-01T10:20:30Z", 1772360430'000000000},
      {"2026-03-01T12:20:30.5+02:00", 1772360430'500000000},
      {"2026-03-01T10:20:30.1234567891234Z", 1772360430'123456789},
      {"2026-03-01T05:20:30-05:00", 1772360430'000000000},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->unix_nano(), c.unix_nano) << c.in;
  }
  EXPECT_TRUE(parse_rfc3339("0001-01-01T00:00:00Z")->is_zero());
  for (std::string_view bad : {"2026-03-01", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-03-01T10:20:30",
                               "2026-03-01T10:20:30.Z", "2026-03-01 10:20:30Z"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(Time, ZeroOrdersFirstAndStaysZero) {
  EXPECT_TRUE(Time() < Time::from_unix(-100000));
  EXPECT_TRUE((Time() + std::chrono::hours(1)).is_zero());
  EXPECT_EQ(Time::from_unix(-1, 0).unix(), -1);
  EXPECT_EQ(Time::from_unix(90061).truncate(std::chrono::hours(24)), Time::from_unix(86400));
}

}  // namespace
}  // namespace halyx::timex
