// Every gateway request passes admission twice (Acquire and Release), and
// most requests start at once; this is the path measured here, with several
// threads contending for the coordinator.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/inferenceadmission/coordinator.h"

namespace {

using namespace halyx;

inferenceadmission::Coordinator& coordinator() {
  static inferenceadmission::Coordinator c;
  return c;
}

void BM_AcquireReleaseImmediate(benchmark::State& state) {
  auto& c = coordinator();
  inferenceadmission::Request r;
  r.ClientID = "client-" + std::to_string(state.thread_index() % 4);
  r.TargetID = "target-" + std::to_string(state.thread_index() % 2);
  r.MaxTargetActive = 64;
  r.BodyBytes = 4096;
  for (auto _ : state) {
    auto lease = c.Acquire(ctx::background(), r);
    if (!lease) {
      state.SkipWithError("refused");
      break;
    }
    lease->Progress();
    lease->Release();
  }
}
BENCHMARK(BM_AcquireReleaseImmediate)->ThreadRange(1, 8)->UseRealTime();

void BM_PoolAcquireRelease(benchmark::State& state) {
  auto& c = coordinator();
  inferenceadmission::Request r;
  r.ClientID = "client-" + std::to_string(state.thread_index());
  r.PoolID = "pool-bench";
  r.MaxPoolActive = 64;
  r.PoolPolicy = {"client_round_robin", 256, 64, 30000};
  for (auto _ : state) {
    auto lease = c.Acquire(ctx::background(), r);
    if (!lease) {
      state.SkipWithError("refused");
      break;
    }
    lease->Release();
  }
}
BENCHMARK(BM_PoolAcquireRelease)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
