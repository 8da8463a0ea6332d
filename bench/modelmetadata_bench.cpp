// The metadata extractor's cache as the loaded-models listing and the token
// budgets meet it: answers for 1,000 models already cached, read by Extract
// (a hit) and by ExtractCached.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/http/body.h"
#include "internal/modelmetadata/modelmetadata.h"

namespace {

using namespace halyx;

// Answers every configuration request from memory.
class ConfigDoer : public httpclient::Doer {
 public:
  errs::Result<httpclient::Response> Do(const ctx::Context&, httpclient::Request) override {
    httpclient::Response r;
    r.status = 200;
    r.body = http::string_body(R"({"model_type": "qwen3", "num_hidden_layers": 36, "num_attention_heads": 32,
      "num_key_value_heads": 8, "head_dim": 128, "max_position_embeddings": 40960, "num_params": 4000000000})");
    return r;
  }
};

constexpr int models = 1000;
const std::string base = "https://huggingface.co";

std::string repo(int i) { return "mlx-community/model-" + std::to_string(i) + "-4bit"; }

modelmetadata::Extractor& filled() {
  static modelmetadata::Extractor* e = [] {
    auto* x = new modelmetadata::Extractor(std::make_shared<ConfigDoer>());
    for (int i = 0; i < models; ++i) (void)x->Extract(ctx::background(), base, repo(i), "main", "", "mlx", 0);
    return x;
  }();
  return *e;
}

void BM_ExtractCachedHit(benchmark::State& state) {
  auto& e = filled();
  const std::string r = repo(models / 2);
  for (auto _ : state) benchmark::DoNotOptimize(e.Extract(ctx::background(), base, r, "main", "", "mlx", 0));
}
BENCHMARK(BM_ExtractCachedHit);

void BM_ExtractCached(benchmark::State& state) {
  auto& e = filled();
  const std::string r = repo(models / 2);
  for (auto _ : state) benchmark::DoNotOptimize(e.ExtractCached(base, r, "main", "", "mlx", 2'000'000'000));
}
BENCHMARK(BM_ExtractCached);

}  // namespace
