// Speed of the tool records' hot paths on a real database file: a tool call
// inserted and completed with its triggers (recorded-inputs placeholder,
// activity-log queue and both caps), and an approval inserted below its limit.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>

#include "bench/store_bench_support.h"
#include "internal/toolstore/toolstore.h"

namespace {

using namespace halyx;

const ctx::Context bg = ctx::background();

using storebench::must;

toolstore::SQLiteToolStore& tools() {
  static auto* s = [] {
    auto* b = &storebench::shared_store("halyx-tools-bench");
    auto* st = new toolstore::SQLiteToolStore(b->get());
    domain::ToolIntegration t;
    t.ID = "rec";
    t.Name = "Recording";
    t.Transport = "stdio";
    t.Command = "mcp";
    t.RecordInputs = true;
    t.CreatedAt = t.UpdatedAt = timex::now();
    must(st->PutToolIntegration(bg, t));
    must(st->PutToolActivityLogDestination(bg, {"https://logs.example.test", "", "g1", timex::now(), {}, "", 0}));
    return st;
  }();
  return *s;
}

domain::ToolExecution call(std::string id, std::string token) {
  domain::ToolExecution x;
  x.ID = std::move(id);
  x.IntegrationID = "rec";
  x.IntegrationName = "Recording";
  x.ToolID = "rec.search";
  x.ToolName = "search";
  x.TokenID = std::move(token);
  x.Policy = "allow";
  x.Status = "running";
  x.InputBytes = 512;
  x.CreatedAt = timex::now();
  return x;
}

std::atomic<int64_t> next_id{0};

void BM_ToolCallInsertAndComplete(benchmark::State& state) {
  auto& st = tools();
  for (auto _ : state) {
    auto x = call(fmt::format("call-{}", next_id++), "tok");
    must(st.PutToolExecution(bg, x));
    x.Status = "succeeded";
    x.OutputBytes = 2048;
    x.DurationMS = 12;
    x.CompletedAt = timex::now();
    must(st.PutToolExecution(bg, x));
  }
}
BENCHMARK(BM_ToolCallInsertAndComplete);

void BM_ToolApprovalBelowLimit(benchmark::State& state) {
  auto& st = tools();
  for (auto _ : state) {
    // A fresh token each time: the insert passes its count.
    int64_t n = next_id++;
    auto x = call(fmt::format("approval-{}", n), fmt::format("tok-{}", n));
    x.Status = "awaiting_approval";
    x.ApprovalRequired = true;
    auto r = st.PutToolApprovalIfBelowLimit(bg, x, 8);
    if (!r || !*r) std::abort();
  }
}
BENCHMARK(BM_ToolApprovalBelowLimit);

}  // namespace
