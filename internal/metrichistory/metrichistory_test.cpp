#include "internal/metrichistory/metrichistory.h"

#include <gtest/gtest.h>

#include <cmath>

namespace halyx::metrichistory {
namespace {

using namespace std::chrono_literals;

const timex::Time t0 = timex::parse_rfc3339("2026-03-01T10:00:00Z").value();

TEST(History, ThreeHoursAtOneHertz) {
  Recorder r;
  for (int i = 0; i < 3 * 3600; ++i) r.Record("host", t0 + std::chrono::seconds(i), {double(i % 90), 1});
  timex::Time last = t0 + std::chrono::seconds(3 * 3600 - 1);
  auto [seconds, fine] = r.Range("host", last - 1h, last);
  EXPECT_EQ(fine, "second");
  ASSERT_EQ(seconds.size(), 3601u);
  EXPECT_EQ(seconds.front().At, last - 1h);
  EXPECT_EQ(seconds.back().At, last);

  // 61 minutes: minute peaks, stamped with their minute, the open minute last.
  auto [minutes, coarse] = r.Range("host", last - 61min, last);
  EXPECT_EQ(coarse, "minute");
  ASSERT_EQ(minutes.size(), 61u);
  for (size_t i = 1; i < minutes.size(); ++i) EXPECT_EQ(minutes[i].At - minutes[i - 1].At, 60s);
  EXPECT_EQ(minutes.back().At, last.truncate(60s));
  EXPECT_EQ(minutes.front().Values, (std::vector<double>{89, 1}));
  // The open minute holds the peak of its 59 seconds so far.
  EXPECT_EQ(minutes.back().Values[0], 89);
}

TEST(History, WindowLengthChoosesTheResolution) {
  Recorder r;
  r.Record("s", t0, {1});
  r.Record("s", t0 + 1s, {2});
  timex::Time until = t0 + 1s;
  EXPECT_EQ(r.Range("s", until - 1h, until).second, "second");
  auto [minutes, resolution] = r.Range("s", until - 1h - 1ns, until);
  EXPECT_EQ(resolution, "minute");
  ASSERT_EQ(minutes.size(), 1u);
  EXPECT_EQ(minutes[0], (Sample{t0, {2}}));
  EXPECT_EQ(Interval("minute"), 60s);
  EXPECT_EQ(Interval("second"), 1s);
  EXPECT_EQ(Interval("hour"), 1s);
}

TEST(History, OutOfOrderSamplesAreDroppedEverywhere) {
  Recorder r;
  r.Record("s", t0 + 10s, {5});
  r.Record("s", t0 + 10s, {50});
  r.Record("s", t0 + 5s, {60});
  auto [seconds, _] = r.Range("s", t0, t0 + 1min);
  ASSERT_EQ(seconds.size(), 1u);
  EXPECT_EQ(seconds[0].Values, std::vector<double>{5});
  auto [minutes, __] = r.Range("s", t0 - 2h, t0 + 1min);
  ASSERT_EQ(minutes.size(), 1u);
  EXPECT_EQ(minutes[0].Values, std::vector<double>{5});
}

TEST(History, PeaksFoldPositionByPosition) {
  Recorder r;
  r.Record("s", t0, {1, NAN});
  r.Record("s", t0 + 1s, {NAN, 7, 3});
  r.Record("s", t0 + 2s, {0.5});
  // Ten minutes of silence: no empty minutes, the old one closes.
  r.Record("s", t0 + 11min, {9});
  auto [minutes, _] = r.Range("s", t0 - 1h, t0 + 12min);
  ASSERT_EQ(minutes.size(), 2u);
  EXPECT_EQ(minutes[0].At, t0);
  ASSERT_EQ(minutes[0].Values.size(), 3u);
  EXPECT_EQ(minutes[0].Values[0], 1);     // a NaN never replaces a number
  EXPECT_TRUE(std::isnan(minutes[0].Values[1]));  // nor is a stored NaN replaced
  EXPECT_EQ(minutes[0].Values[2], 3);
  EXPECT_EQ(minutes[1], (Sample{t0 + 11min, {9}}));
}

TEST(History, UnknownAndEmptySeries) {
  Recorder r;
  r.Record("", t0, {1});
  r.Record("empty", t0, {});
  EXPECT_TRUE(r.Names().empty());
  auto [samples, resolution] = r.Range("never", t0 - 3h, t0);
  EXPECT_TRUE(samples.empty());
  EXPECT_EQ(resolution, "second");
  std::vector<double> values{1, 2};
  r.Record("copied", t0, values);
  values[0] = 99;
  EXPECT_EQ(r.Range("copied", t0, t0).first.at(0).Values, (std::vector<double>{1, 2}));
  EXPECT_EQ(r.Names(), std::vector<std::string>{"copied"});
}

}  // namespace
}  // namespace halyx::metrichistory
