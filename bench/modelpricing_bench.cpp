// Price lookups on the request path: resolving loose model names against the
// built-in table, and the cost of one usage record.
#include <benchmark/benchmark.h>

#include "internal/modelpricing/pricing.h"

namespace {

using namespace halyx;

const modelpricing::Snapshot& seed() {
  static const modelpricing::Snapshot s = *modelpricing::parse(*modelpricing::seedDocument(), "seed");
  return s;
}

void BM_ResolveExact(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(modelpricing::resolve(seed(), "openai", "gpt-4o-mini"));
}
BENCHMARK(BM_ResolveExact);

// Alias, mixed case, a date suffix: the ladder's longer walk.
void BM_ResolveLadder(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(modelpricing::resolve(seed(), "claude", " Claude-3-5-Haiku-20990101 "));
}
BENCHMARK(BM_ResolveLadder);

void BM_ResolveUniqueMatch(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(modelpricing::resolve(seed(), "somewhere", "deepseek-chat"));
}
BENCHMARK(BM_ResolveUniqueMatch);

void BM_EstimateTiered(benchmark::State& state) {
  const modelpricing::Rates* r = modelpricing::resolve(seed(), "google", "gemini-2.5-pro");
  modelpricing::Usage u{.InputTokens = 300000, .CachedInputTokens = 100000, .OutputTokens = 2000,
                        .ReasoningTokens = 500, .ContextTokens = 300000};
  for (auto _ : state) benchmark::DoNotOptimize(modelpricing::EstimateUSD(u, *r));
}
BENCHMARK(BM_EstimateTiered);

void BM_ParseSeed(benchmark::State& state) {
  std::string doc = *modelpricing::seedDocument();
  for (auto _ : state) benchmark::DoNotOptimize(modelpricing::parse(doc, "seed"));
}
BENCHMARK(BM_ParseSeed);

}  // namespace
