// Host probing in the service: the runtime platform from the machine's GPUs
// and the once-a-second history of the host series.
#include "internal/app/root.h"
#include "internal/hostinfo/hostinfo.h"
#include "internal/version/version.h"

namespace halyx::app {

RuntimePlatform runtimePlatformForHost(const ctx::Context& c) {
  hostinfo::SystemCollector collector;
  auto [snapshot, devices] = collector.CollectRuntimeDevices(c);
  return runtimePlatformForBackends(version::os_name(), version::arch_name(),
                                    hostinfo::RuntimeBackendPreferences(snapshot));
}

void recordHostMetrics(hostmetrics::Sampler& sampler, metrichistory::Recorder& history, const ctx::Context& c,
                       timex::Time now) {
  auto sample = sampler.Sample(c, now);
  if (!sample) return;
  history.Record("host", now,
                 {sample->CPU.UtilizationPercent, static_cast<double>(sample->Memory.UsedBytes),
                  sample->Network.ReceiveBytesPerSecond, sample->Network.TransmitBytesPerSecond,
                  sample->Disk.ReadBytesPerSecond, sample->Disk.WriteBytesPerSecond});
  if (auto insights = hostmetrics::InsightValues(sample->Insights)) {
    history.Record("host-insights", now, std::vector<double>(insights->begin(), insights->end()));
  }
  if (auto gpu = sampler.GPUValues(*sample)) history.Record("host-gpu", now, *gpu);
  if (sample->PowerWatts) history.Record("host-power", now, {*sample->PowerWatts});
}

hostHistorySampler::hostHistorySampler(const ctx::Context& c, std::shared_ptr<hostmetrics::Sampler> sampler,
                                       std::shared_ptr<metrichistory::Recorder> history,
                                       std::chrono::nanoseconds interval) {
  if (interval.count() <= 0) interval = defaultHistorySampleInterval;
  auto [loopCtx, cancel] = ctx::with_cancel(c);
  cancel_ = std::move(cancel);
  loop_ = std::thread([loopCtx = loopCtx, sampler = std::move(sampler), history = std::move(history), interval] {
    auto next = ctx::Clock::now() + interval;
    while (!loopCtx.wait_until(next)) {
      recordHostMetrics(*sampler, *history, loopCtx, timex::now());
      next += interval;
      auto now = ctx::Clock::now();
      while (next <= now) next += interval;
    }
  });
}

hostHistorySampler::~hostHistorySampler() { Stop(); }

void hostHistorySampler::Stop() {
  if (cancel_) cancel_();
  if (loop_.joinable()) loop_.join();
}

}  // namespace halyx::app
