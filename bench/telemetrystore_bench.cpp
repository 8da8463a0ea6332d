// Telemetry writes in the batch size the recorders use, and the usage
// overview answered from its cache versus read from a table of one million
// events.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>

#include "bench/store_bench_support.h"
#include "internal/telemetrystore/inference_traces.h"
#include "internal/telemetrystore/usage_events.h"
#include "internal/telemetrystore/usage_overview.h"

namespace {

using namespace halyx;

using storebench::BenchStore;

domain::InferenceTrace trace(int64_t n) {
  domain::InferenceTrace t;
  t.RequestID = "hlx_req_" + std::to_string(n);
  t.RequestedModel = "qwen3:8b";
  t.Endpoint = "openai.chat_completions";
  t.Outcome = "success";
  t.SelectionReasons = {"lowest_latency"};
  t.TargetDecisions = {{"local", "qwen3:8b", "selected", ""}};
  t.CreatedAt = timex::now();
  t.CompletedAt = t.CreatedAt + std::chrono::milliseconds(900);
  domain::InferenceAttempt a;
  a.Number = 1;
  a.TargetID = "local";
  a.Outcome = "success";
  a.StartedAt = t.CreatedAt;
  a.CompletedAt = *t.CompletedAt;
  t.Attempts = {a};
  return t;
}

void BM_PutUsageEvents100(benchmark::State& state) {
  BenchStore s("halyx-store-bench");
  if (!s.error().empty()) return state.SkipWithError(s.error().c_str());
  int64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<domain::UsageEvent> batch;
    for (int i = 0; i < 100; ++i) batch.push_back(storebench::chat_usage_event(next++));
    state.ResumeTiming();
    auto st = telemetrystore::PutUsageEvents(s.get(), ctx::background(), batch);
    if (!st) return state.SkipWithError(st.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_PutUsageEvents100)->Unit(benchmark::kMillisecond);

void BM_PutInferenceTraces100(benchmark::State& state) {
  BenchStore s("halyx-store-bench");
  if (!s.error().empty()) return state.SkipWithError(s.error().c_str());
  int64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<domain::InferenceTrace> batch;
    for (int i = 0; i < 100; ++i) batch.push_back(trace(next++));
    state.ResumeTiming();
    auto st = telemetrystore::PutInferenceTraces(s.get(), ctx::background(), batch);
    if (!st) return state.SkipWithError(st.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_PutInferenceTraces100)->Unit(benchmark::kMillisecond);

// One million events over 30 days, 8 providers, 40 models, 20 tokens.
BenchStore& million() {
  static BenchStore* s = [] {
    auto* b = new BenchStore("halyx-store-bench");
    if (!b->error().empty()) return b;
    auto db = b->get().database();
    (void)(*db)->exec(
        ctx::background(),
        "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < 1000000) "
        "INSERT INTO usage_events (id, request_id, endpoint, provider_id, provider_kind, resolved_model_id, token_id, "
        "success, usage_recorded, duration_ms, input_tokens, output_tokens, total_tokens, created_at, day) "
        "SELECT 'e' || i, 'r' || i, 'openai.chat_completions', 'p' || (i % 8), 'ollama', 'm' || (i % 40), "
        "'t' || (i % 20), i % 50 <> 0, 1, 500 + i % 1000, 1000, 200 + i % 300, 1200 + i % 300, "
        "strftime('%Y-%m-%dT%H:%M:%SZ', 1772323200 + i * 2, 'unixepoch'), "
        "strftime('%Y-%m-%d', 1772323200 + i * 2, 'unixepoch') FROM k");
    return b;
  }();
  return *s;
}

telemetrystore::UsageOverviewQuery overview_query() {
  telemetrystore::UsageOverviewQuery q;
  q.Granularity = "day";
  q.GroupBy = "providerModel";
  q.BreakdownLimit = q.TopProvidersLimit = q.TopModelsLimit = q.ToolsLimit = q.RoutesLimit = q.AccelerationLimit =
      q.PerformanceLimit = 20;
  return q;
}

void BM_UsageOverviewHit(benchmark::State& state) {
  auto& s = million();
  if (!s.error().empty()) return state.SkipWithError(s.error().c_str());
  auto q = overview_query();
  (void)telemetrystore::UsageOverview(s.get(), ctx::background(), q);
  for (auto _ : state) {
    auto r = telemetrystore::UsageOverview(s.get(), ctx::background(), q);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->Summary.Requests);
  }
}
BENCHMARK(BM_UsageOverviewHit)->Unit(benchmark::kMicrosecond);

void BM_UsageOverviewMiss(benchmark::State& state) {
  auto& s = million();
  if (!s.error().empty()) return state.SkipWithError(s.error().c_str());
  auto q = overview_query();
  for (auto _ : state) {
    auto r = telemetrystore::readUsageOverview(s.get(), ctx::background(), q);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->Summary.Requests);
  }
}
BENCHMARK(BM_UsageOverviewMiss)->Unit(benchmark::kMillisecond);

}  // namespace
