// Speed of the feature records' hot paths on a real database file: a tool
// call inserted and completed with its triggers (recorded-inputs placeholder,
// activity-log queue and both caps), an approval inserted below its limit,
// a privacy lock put and the locks listed, and a gallery search over 10 000
// images.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>

#include "bench/store_bench_support.h"
#include "internal/store/records.h"

namespace {

using namespace halyx;

const ctx::Context bg = ctx::background();

void must(const errs::Status& st) {
  if (!st) {
    fprintf(stderr, "%s\n", st.error().message().c_str());
    std::abort();
  }
}

storebench::BenchStore& db() {
  static auto* s = [] {
    auto* b = new storebench::BenchStore("halyx-features-bench");
    if (!b->error().empty()) {
      fprintf(stderr, "open: %s\n", b->error().c_str());
      std::abort();
    }
    auto& st = b->get();
    domain::ToolIntegration t;
    t.ID = "rec";
    t.Name = "Recording";
    t.Transport = "stdio";
    t.Command = "mcp";
    t.RecordInputs = true;
    t.CreatedAt = t.UpdatedAt = timex::now();
    must(st.PutToolIntegration(bg, t));
    must(st.PutToolActivityLogDestination(bg, {"https://logs.example.test", "", "g1", timex::now(), {}, "", 0}));
    return b;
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
  auto& st = db().get();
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
  auto& st = db().get();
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

void BM_PrivacyLockPutAndList(benchmark::State& state) {
  auto& st = db().get();
  auto expires = timex::now() + std::chrono::hours(24);
  for (int i = 0; i < 1000; ++i) {
    must(st.PutSmartRoutePrivacyLock(
        bg, {fmt::format("{:064x}", i), "legal", fmt::format("{:064x}", i), "local", expires}));
  }
  int64_t i = 0;
  for (auto _ : state) {
    must(st.PutSmartRoutePrivacyLock(bg, {fmt::format("{:064x}", i++ % 1000), "legal", "", "local", expires}));
    auto locks = st.ListSmartRoutePrivacyLocks(bg, timex::now());
    if (!locks) std::abort();
    benchmark::DoNotOptimize(locks->size());
  }
}
BENCHMARK(BM_PrivacyLockPutAndList);

void BM_GallerySearch10k(benchmark::State& state) {
  storebench::BenchStore gallery("halyx-gallery-bench");
  auto& st = gallery.get();
  auto tx = st.db().begin(bg);
  if (!tx) std::abort();
  for (int i = 0; i < 10000; ++i) {
    auto r = tx->exec(bg,
                      "INSERT INTO image_gallery (id, created_at, prompt, prompt_search, model, params_json, bytes, "
                      "format) VALUES (?, '2026-03-01T10:00:00Z', ?, lower(?), 'flux', '{}', 100000, 'png')",
                      {fmt::format("img-{:06}", i), fmt::format("A Café by the river, take {}", i),
                       fmt::format("a café by the river, take {}", i)});
    if (!r) std::abort();
  }
  must(tx->commit(bg));
  for (auto _ : state) {
    auto page = st.ListImageGalleryItems(bg, {.Limit = 30, .Search = "CAFÉ BY THE RIVER, TAKE 99"});
    if (!page) std::abort();
    benchmark::DoNotOptimize(page->Total);
  }
}
BENCHMARK(BM_GallerySearch10k);

}  // namespace
