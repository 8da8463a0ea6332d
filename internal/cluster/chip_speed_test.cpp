#include "internal/cluster/chip_speed.h"

#include <gtest/gtest.h>

namespace halyx::cluster {
namespace {

TEST(ChipSpeedOf, TableAndMemoryFallback) {
  struct Case {
    std::string chip;
    uint64_t memory;
    double bandwidth, overhead;
  } cases[] = {
      {"Apple M2 Ultra", 0, 800, 8},          {"Apple M4", 0, 120, 18},
      {"Apple M3Pro", 0, 150, 14},            {"Apple M5 Max", 0, 614, 10},
      {"Apple M1", 0, 68, 18},                {"Apple M4 Ultra", 256000000000, 800, 8},
      {"Apple M5 Ultra", 100000000000, 400, 10}, {"Intel Xeon", 32000000000, 200, 14},
      {"", 64000000000, 400, 10},             {"AMD Ryzen", 192000000000, 800, 8},
  };
  for (const auto& c : cases) {
    auto s = ChipSpeedOf(c.chip, c.memory);
    EXPECT_EQ(s.BandwidthGBs, c.bandwidth) << c.chip;
    EXPECT_EQ(s.OverheadMs, c.overhead) << c.chip;
  }
}

}  // namespace
}  // namespace halyx::cluster
