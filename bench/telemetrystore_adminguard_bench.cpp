// The admin guard's durable budget ledger as a budgeted gateway request uses
// it: one reservation before the call and one settlement after, with other
// requests of the same token and day already in the ledger. The request's
// usage event (written untimed) then removes its settled row, as it does in
// the service, so the ledger keeps its size.
#include <benchmark/benchmark.h>

#include "bench/store_bench_support.h"
#include "internal/telemetrystore/admin_guard.h"
#include "internal/telemetrystore/usage_events.h"

namespace {

using namespace halyx;

using storebench::BenchStore;

void BM_ReserveAndSettle(benchmark::State& state) {
  BenchStore s("halyx-adminguard-bench");
  if (!s.error().empty()) return state.SkipWithError(s.error().c_str());
  auto ledger = telemetrystore::NewAdminGuardRecords(s.get());
  const std::string day = timex::local_date(timex::now());
  const int64_t open_requests = state.range(0);
  // Requests still running hold their reservations.
  for (int64_t i = 0; i < open_requests; ++i) {
    auto r = ledger->ReserveAdminGuardBudget(ctx::background(), day, "tok-1", "open-" + std::to_string(i),
                                             10, 1'000'000'000, 0);
    if (!r || !*r) return state.SkipWithError("seed reservation failed");
  }
  int64_t next = 0;
  for (auto _ : state) {
    std::string request = "req-" + std::to_string(next++);
    auto r = ledger->ReserveAdminGuardBudget(ctx::background(), day, "tok-1", request, 4096,
                                             1'000'000'000'000, 1000);
    if (!r || !*r) return state.SkipWithError("reservation refused");
    if (auto st = ledger->SettleAdminGuardBudget(ctx::background(), day, "tok-1", request, 1500); !st) {
      return state.SkipWithError(st.error().message().c_str());
    }
    state.PauseTiming();
    domain::UsageEvent event = storebench::chat_usage_event(next);
    event.RequestID = request;
    auto written = telemetrystore::PutUsageEvent(s.get(), ctx::background(), event);
    state.ResumeTiming();
    if (!written) return state.SkipWithError(written.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReserveAndSettle)->Arg(0)->Arg(64);

}  // namespace
