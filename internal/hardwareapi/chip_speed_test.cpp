// Chip speeds from the community catalogue's calibrations, served by a
// loopback control plane, and from the fixed table without them.
#include <gtest/gtest.h>

#include "internal/hardwareapi/hardware_api.h"
#include "testing/loopback/loopback.h"

namespace halyx::hardwareapi {
namespace {

const std::string kPerformance =
    R"({"schema_version":1,"generated_at":"2026-01-01T00:00:00Z","source":"community","cells":[],
    "calibration":[{"family":"M2","variant":"Max","gpu_cores":30,"ms_per_gb":2.5,"overhead_ms":7,"points":4,"r2":0.9},
                   {"family":"M2","variant":"Max","gpu_cores":38,"ms_per_gb":2,"overhead_ms":6,"points":4,"r2":0.9},
                   {"family":"M1","variant":"","gpu_cores":8,"ms_per_gb":0,"overhead_ms":5,"points":4,"r2":0.9}]})";
const std::string kIntelligence = R"({"schema_version":1,"source":"community","entries":[]})";

TEST(ChipSpeed, CalibratedAppleChipsElseTheFixedTable) {
  halyx::testing::LoopbackServer plane{[](http::ResponseWriter& w, http::Request& r) {
    (void)w.write(r.path == communitycatalog::PerformancePath ? kPerformance : kIntelligence);
  }};
  auto catalog = std::make_shared<communitycatalog::Catalog>(communitycatalog::Options{.BaseURL = plane.base_url()});
  HardwareAPI without(Deps{});
  HardwareAPI with(Deps{.CommunityCatalog = catalog});

  // Nothing loaded yet: the fixed table.
  EXPECT_EQ(with.chipSpeed("Apple M2 Max", 0, 38).BandwidthGBs, 400);
  auto loaded = catalog->Refresh(ctx::background());
  ASSERT_TRUE(loaded) << loaded.error().message();

  struct Case {
    std::string chip;
    int64_t cores;
    double bandwidth, overhead;
  } cases[] = {
      {"Apple M2 Max", 38, 1000 / (0.55 * 2), 6},
      // No core count: the entry with the fewest cores.
      {"Apple M2 Max", 0, 1000 / (0.55 * 2.5), 7},
      // A calibration without a cost per gigabyte counts as none.
      {"Apple M1", 8, 68, 18},
      {"M2 Max", 38, 400, 10},
      {"Apple M3 Ultra", 60, 819, 8},
  };
  for (const auto& c : cases) {
    auto s = with.chipSpeed(c.chip, 0, c.cores);
    EXPECT_DOUBLE_EQ(s.BandwidthGBs, c.bandwidth) << c.chip << " " << c.cores;
    EXPECT_DOUBLE_EQ(s.OverheadMs, c.overhead) << c.chip << " " << c.cores;
  }
  EXPECT_EQ(without.chipSpeed("Apple M2 Max", 0, 38).BandwidthGBs, 400);
  EXPECT_FALSE(AppleChip("M2 Max").has_value());
  auto chip = AppleChip("Apple M4 Pro");
  ASSERT_TRUE(chip.has_value());
  EXPECT_EQ(chip->Family, "M4");
  EXPECT_EQ(chip->Variant, "Pro");
  catalog->Close();
}

}  // namespace
}  // namespace halyx::hardwareapi
