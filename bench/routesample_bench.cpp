// The cost a sampled Smart Route request pays once its pack's reservoir is
// full: the expiry pass and one random draw.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/routesample/reservoir.h"

namespace halyx::routesample {
namespace {

void BM_ObserveAtCapacity(benchmark::State& state) {
  auto r = Reservoir::New();
  r->SetEnabled("coding", true);
  std::string text(1024, 'x');
  for (int i = 0; i < defaultCapacity; ++i) r->Observe("coding", text);
  for (auto _ : state) r->Observe("coding", text);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObserveAtCapacity);

}  // namespace
}  // namespace halyx::routesample
