// Cost of the metric history at its pace: one Record per second for each of
// four host series with full rings, and reading back a seven-day window.
#include <benchmark/benchmark.h>

#include "internal/metrichistory/metrichistory.h"

namespace {

using namespace halyx;

const timex::Time start = timex::Time::from_unix(1'700'000'000);

metrichistory::Recorder recorder;
// The newest sample time of every series.
timex::Time last;

// Seven days and a bit of one-second samples of the four host series.
metrichistory::Recorder& fullRecorder() {
  static bool filled = [] {
    for (int i = 0; i < 7 * 24 * 3600 + 120; ++i) {
      last = start + std::chrono::seconds(i);
      recorder.Record("host", last, {double(i % 100), 1e9, 1e6, 1e5, 1e7, 1e7});
      recorder.Record("host-power", last, {40});
      recorder.Record("host-insights", last, std::vector<double>(16, 1));
      recorder.Record("host-gpu", last, {50, 1e9, 200, 60, 10});
    }
    return true;
  }();
  (void)filled;
  return recorder;
}

void BM_RecordFourSeries(benchmark::State& state) {
  auto& r = fullRecorder();
  const std::vector<double> host{10, 1e9, 1e6, 1e5, 1e7, 1e7}, power{40}, insights(16, 1), gpu{50, 1e9, 200, 60, 10};
  for (auto _ : state) {
    last = last + std::chrono::seconds(1);
    r.Record("host", last, host);
    r.Record("host-power", last, power);
    r.Record("host-insights", last, insights);
    r.Record("host-gpu", last, gpu);
  }
}
BENCHMARK(BM_RecordFourSeries);

void BM_RangeSevenDays(benchmark::State& state) {
  auto& r = fullRecorder();
  for (auto _ : state) {
    auto [samples, resolution] = r.Range("host", last - std::chrono::hours(24 * 7), last);
    benchmark::DoNotOptimize(samples.data());
    if (samples.size() < 10000) state.SkipWithError("window not full");
  }
}
BENCHMARK(BM_RangeSevenDays)->Unit(benchmark::kMicrosecond);

void BM_RangeOneHour(benchmark::State& state) {
  auto& r = fullRecorder();
  for (auto _ : state) {
    auto [samples, resolution] = r.Range("host", last - std::chrono::hours(1), last);
    benchmark::DoNotOptimize(samples.data());
    if (samples.size() != 3601) state.SkipWithError("window not full");
  }
}
BENCHMARK(BM_RangeOneHour)->Unit(benchmark::kMicrosecond);

}  // namespace
