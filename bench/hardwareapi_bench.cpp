// The hardware snapshot answered from its cache, as every telemetry request
// within 30 s of a collection is.
#include <benchmark/benchmark.h>

#include "internal/hardwareapi/hardware_api.h"

namespace {

using namespace halyx;

class fixedCollector : public hostinfo::Collector {
 public:
  hostinfo::Snapshot Collect(const ctx::Context&) override {
    hostinfo::Snapshot s;
    s.Object = "quav.halyx.hardware_telemetry";
    s.GeneratedAt = "2026-01-01T00:00:00Z";
    s.Devices.resize(4);
    for (size_t i = 0; i < s.Devices.size(); ++i) s.Devices[i].ID = "gpu" + std::to_string(i);
    return s;
  }
};

void BM_TelemetryCacheHit(benchmark::State& state) {
  hardwareapi::HardwareAPI api(hardwareapi::Deps{.Hardware = std::make_shared<fixedCollector>()});
  (void)api.collectHardwareTelemetry(ctx::background(), true);
  for (auto _ : state) benchmark::DoNotOptimize(api.collectHardwareTelemetry(ctx::background(), false));
}
BENCHMARK(BM_TelemetryCacheHit);

}  // namespace
