// The runtime tuning in force as a gateway request reads it: from the settings
// snapshot its context carries (no store read), and the reasoning switch built
// on it.
#include <benchmark/benchmark.h>

#include "internal/inferenceext/request_settings.h"

namespace {

using namespace halyx;

ctx::Context requestContext() {
  domain::SettingsOverride row;
  row.RuntimeTuning.Ollama.ContextLength = 8192;
  row.RuntimeTuning.Ollama.DisableThinking = true;
  row.RuntimeTuning.LlamaCpp.CacheTypeK = "q8_0";
  row.CORSAllowedOrigins = {"https://app.example"};
  auto snap = std::make_shared<httpapi::GatewaySettingsSnapshot>(httpapi::GatewaySettingsSnapshot{row, true, {}});
  return ctx::with_value(ctx::background(), inferenceext::gatewaySettingsSnapshotContextKey,
                         inferenceext::gatewaySettingsSnapshotPtr(std::move(snap)));
}

void BM_CurrentRuntimeTuning(benchmark::State& state) {
  ctx::Context c = requestContext();
  for (auto _ : state) {
    auto tuning = inferenceext::currentRuntimeTuning(c, nullptr);
    benchmark::DoNotOptimize(tuning);
  }
}
BENCHMARK(BM_CurrentRuntimeTuning);

void BM_SuppressRuntimeReasoning(benchmark::State& state) {
  ctx::Context c = requestContext();
  for (auto _ : state) benchmark::DoNotOptimize(inferenceext::suppressRuntimeReasoning(c, nullptr, "ollama"));
}
BENCHMARK(BM_SuppressRuntimeReasoning);

}  // namespace
