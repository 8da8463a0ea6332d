// The admin guard's audit summary over a full window: 20 002 decision events
// (both actions at their read limit) merged, cut to the newest 10 000 and
// grouped by rule and by actor.
#include <benchmark/benchmark.h>

#include "internal/auditapi/audit_api.h"

namespace {

using namespace halyx;

std::vector<domain::AuditEvent> decisions(size_t n) {
  timex::Time base = *timex::parse_rfc3339("2026-03-10T12:00:00Z");
  std::vector<domain::AuditEvent> events(n);
  for (size_t i = 0; i < n; i++) {
    auto& e = events[i];
    e.ID = "audit-" + std::to_string(i);
    e.ActorType = i % 3 ? "local_token" : "system";
    e.ActorID = i % 3 ? "tok-" + std::to_string(i % 40) : "";
    e.CreatedAt = base - std::chrono::seconds(i % 10001);
    e.Metadata = {{"code", "RULE_" + std::to_string(i % 12)}, {"allowed", i % 5 == 0}, {"limit", 1000}};
  }
  return events;
}

void BM_AdminGuardSummary(benchmark::State& state) {
  const auto events = decisions(20002);
  for (auto _ : state) {
    auto summary = auditapi::summarizeAdminGuardDecisions(events);
    benchmark::DoNotOptimize(summary);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
}
BENCHMARK(BM_AdminGuardSummary)->Unit(benchmark::kMillisecond);

}  // namespace
