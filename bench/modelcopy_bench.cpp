// CRC-32C throughput: every copied file is checked with it on both machines.
#include <string>

#include <benchmark/benchmark.h>

#include "internal/modelcopy/modelcopy.h"

namespace {

void BM_CRC32C(benchmark::State& state) {
  const std::string data(static_cast<size_t>(state.range(0)), 'q');
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = halyx::modelcopy::crc32c(crc, data);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CRC32C)->Arg(4 << 10)->Arg(4 << 20);

}  // namespace
