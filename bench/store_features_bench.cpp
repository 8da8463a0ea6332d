// Speed of the feature records' hot paths on a real database file: a privacy
// lock put and the locks listed, and a gallery search over 10 000 images.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>

#include "bench/store_bench_support.h"
#include "internal/store/records.h"

namespace {

using namespace halyx;

const ctx::Context bg = ctx::background();

using storebench::must;

storebench::BenchStore& db() {
  static auto& s = storebench::shared_store("halyx-features-bench");
  return s;
}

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
