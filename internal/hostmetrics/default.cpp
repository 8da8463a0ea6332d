// The Linux wiring of the sampler.
#include "internal/hostmetrics/internal.h"

namespace halyx::hostmetrics {

std::shared_ptr<Sampler> NewDefault(const ctx::Context& c) {
  auto facility = std::make_shared<Facility>("/");
  auto host = newSystemReader(facility);
  std::shared_ptr<PowerReader> power = newRAPLPowerReader("/sys/class/powercap");
  uint64_t hostMemory = 0;
  if (auto first = host->Read(c)) hostMemory = first->MemoryTotalBytes;
  auto sampler = New(Options{.Host = host, .GPUs = DefaultGPUProbes(c, hostMemory), .Power = std::move(power)});
  auto insights = std::make_shared<systemInsightsReader>();
  insights->swap = [facility](const ctx::Context&) { return facility->Swap(); };
  insights->platform = std::make_shared<linuxInsights>("/", timex::system_clock());
  sampler->setInsights(std::move(insights));
  return sampler;
}

}  // namespace halyx::hostmetrics
