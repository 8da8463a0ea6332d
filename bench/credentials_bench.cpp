// Caching vault: cost of a cached lookup, and a burst of concurrent misses of
// one reference (which must reach the inner vault once).
#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/credentials/credentials.h"

namespace {

using namespace halyx;

class SlowVault : public credentials::Vault {
 public:
  errs::Result<credentials::Secret> Resolve(const ctx::Context&, const credentials::Ref&) override {
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a keyring round trip
    return *credentials::NewSecret("sk-value");
  }
  errs::Status Store(const ctx::Context&, const credentials::Ref&, const credentials::Secret&) override { return {}; }
  errs::Status Delete(const ctx::Context&, const credentials::Ref&) override { return {}; }
  std::atomic<int64_t> calls{0};
};

void BM_CachingVaultHit(benchmark::State& state) {
  // One vault shared by all benchmark threads.
  static auto inner = std::make_shared<SlowVault>();
  static auto vault = credentials::NewCachingVault(inner, credentials::DefaultSecretCacheTTL);
  auto bg = ctx::background();
  const credentials::Ref ref = "credential://openai/default";
  (void)vault->Resolve(bg, ref);
  for (auto _ : state) benchmark::DoNotOptimize(vault->Resolve(bg, ref));
  if (state.thread_index() == 0) state.counters["inner_calls"] = static_cast<double>(inner->calls.load());
}
BENCHMARK(BM_CachingVaultHit)->Threads(1)->Threads(8);

void BM_CachingVaultConcurrentMisses(benchmark::State& state) {
  auto inner = std::make_shared<SlowVault>();
  auto vault = credentials::NewCachingVault(inner, credentials::DefaultSecretCacheTTL);
  auto bg = ctx::background();
  int64_t bursts = 0;
  for (auto _ : state) {
    const credentials::Ref ref = "credential://p" + std::to_string(bursts++) + "/default";
    std::vector<std::thread> threads;
    threads.reserve(64);
    for (int i = 0; i < 64; ++i) threads.emplace_back([&] { benchmark::DoNotOptimize(vault->Resolve(bg, ref)); });
    for (auto& t : threads) t.join();
  }
  state.counters["inner_calls_per_burst"] = static_cast<double>(inner->calls.load()) / static_cast<double>(bursts);
}
BENCHMARK(BM_CachingVaultConcurrentMisses)->Unit(benchmark::kMillisecond);

}  // namespace
