// The fleet writer with a full satellite report, the gauge dashboard's latest
// snapshots of 1,200 sources, and the fleet summary over one million fleet
// events.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/store_bench_support.h"
#include "internal/telemetrystore/fleet_usage_events.h"
#include "internal/telemetrystore/fleet_usage_queries.h"
#include "internal/telemetrystore/gauge_readings.h"
#include "internal/telemetrystore/gauge_sources.h"

namespace {

using namespace halyx;

using storebench::BenchStore;

// The usage event of a satellite's report, with the model the caller asked for.
domain::UsageEvent fleet_event(int64_t n) {
  domain::UsageEvent e = storebench::chat_usage_event(n);
  e.RequestedModel = "qwen3:8b";
  return e;
}

void BM_PutFleetUsageEvents500(benchmark::State& state) {
  BenchStore s("halyx-gauge-bench");
  if (!s.error().empty()) return state.SkipWithError(s.error().c_str());
  int64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<domain::UsageEvent> report;
    for (int i = 0; i < 500; ++i) report.push_back(fleet_event(next++));
    state.ResumeTiming();
    auto r = telemetrystore::PutFleetUsageEvents(s.get(), ctx::background(), "sat-1", report);
    if (!r) return state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_PutFleetUsageEvents500)->Unit(benchmark::kMillisecond);

void BM_ListLatestGaugeSnapshots1200(benchmark::State& state) {
  BenchStore s("halyx-gauge-bench");
  if (!s.error().empty()) return state.SkipWithError(s.error().c_str());
  std::vector<std::string> ids;
  for (int i = 0; i < 1200; ++i) {
    domain::GaugeSource src;
    src.ID = "src-" + std::to_string(i);
    src.Kind = "billing";
    src.ProviderID = "provider-" + std::to_string(i % 12);
    src.AuthMode = "api_key";
    src.Enabled = src.Active = true;
    src.Status = "ready";
    if (auto st = telemetrystore::PutGaugeSource(s.get(), ctx::background(), src); !st)
      return state.SkipWithError(st.error().message().c_str());
    domain::GaugeSnapshot snap;
    snap.ID = "reading-" + std::to_string(i);
    snap.SourceID = src.ID;
    snap.ObservedAt = timex::now();
    snap.Plan = "team";
    for (int w = 0; w < 3; ++w) {
      domain::GaugeWindow win;
      win.ID = "window-" + std::to_string(w);
      win.Label = "Window " + std::to_string(w);
      win.RemainingPercent = 42.5;
      win.UsedPercent = 57.5;
      win.ForecastState = "on_pace";
      snap.Windows.push_back(win);
    }
    snap.Cost = domain::GaugeCost{"USD", 12.5, 13.25, std::nullopt, std::nullopt};
    snap.Health.State = "healthy";
    if (auto st = telemetrystore::PutGaugeSnapshot(s.get(), ctx::background(), snap); !st)
      return state.SkipWithError(st.error().message().c_str());
    ids.push_back(src.ID);
  }
  for (auto _ : state) {
    auto r = telemetrystore::ListLatestGaugeSnapshots(s.get(), ctx::background(), ids);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->size());
  }
  state.SetItemsProcessed(state.iterations() * 1200);
}
BENCHMARK(BM_ListLatestGaugeSnapshots1200)->Unit(benchmark::kMillisecond);

// One million fleet events of 16 instances over 30 days, some of them proxied.
BenchStore& million() {
  // Kept for the whole run and removed with its folder at exit.
  static BenchStore s("halyx-gauge-bench");
  static const bool filled = [] {
    if (!s.error().empty()) return false;
    auto db = s.get().database();
    if (!db) {
      s.fail(db.error().message());
      return false;
    }
    auto r = (*db)->exec(
        ctx::background(),
        "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < 1000000) "
        "INSERT INTO fleet_usage_events (instance_id, id, endpoint, requested_model, resolved_model_id, provider_id, "
        "provider_kind, token_id, success, usage_recorded, duration_ms, input_tokens, output_tokens, total_tokens, "
        "tool_call_count, created_at, day, received_at) "
        "SELECT 'sat-' || (i % 16), 'e' || i, 'openai.chat_completions', "
        "CASE WHEN i % 3 = 0 THEN '@route/coding' ELSE 'm' || (i % 40) END, 'm' || (i % 40), 'p' || (i % 8), "
        "CASE i % 10 WHEN 0 THEN 'halyx' WHEN 1 THEN 'openai' ELSE 'ollama' END, 't' || (i % 20), i % 50 <> 0, 1, "
        "500 + i % 1000, 1000, 200 + i % 300, 1200 + i % 300, i % 3, "
        "strftime('%Y-%m-%dT%H:%M:%SZ', 1772323200 + i * 2, 'unixepoch'), "
        "strftime('%Y-%m-%d', 1772323200 + i * 2, 'unixepoch'), "
        "strftime('%Y-%m-%dT%H:%M:%SZ', 1772323200 + i * 2, 'unixepoch') FROM k");
    if (!r) s.fail(r.error().message());
    return r.has_value();
  }();
  (void)filled;
  return s;
}

void BM_FleetUsageSummaryMillion(benchmark::State& state) {
  auto& s = million();
  if (!s.error().empty()) return state.SkipWithError(s.error().c_str());
  domain::FleetUsageFilter filter;
  for (auto _ : state) {
    auto r = telemetrystore::FleetUsageSummary(s.get(), ctx::background(), filter);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->Requests);
  }
}
BENCHMARK(BM_FleetUsageSummaryMillion)->Unit(benchmark::kMillisecond);

}  // namespace
