// The Ollama library search over a catalogue near its 4 MiB limit.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "internal/modelregistry/registry.h"

namespace {

using namespace halyx;

const std::vector<modelregistry::ollamaCatalogModel>& catalog() {
  static const auto models = [] {
    std::string doc = R"({"models":[)";
    for (int i = 0; doc.size() < (4u << 20) - 4096; ++i) {
      doc += fmt::format(R"({}{{"name":"family{}-model{}","description":"A model of family {} for chat and code","tags":[)",
                         i ? "," : "", i % 97, i, i % 97);
      for (int t = 0; t < 6; ++t)
        doc += fmt::format(R"({}{{"tag":"{}b-q{}","size":"{}.{}GB","model_info":{{"contextWindow":"32K","parameters":"{}B","quantization":"Q4_K_M"}}}})",
                           t ? "," : "", t + 1, t, t + 1, t, t + 1);
      doc += "]}";
    }
    doc += "]}";
    return *modelregistry::parseOllamaCatalogJSON(doc);
  }();
  return models;
}

void BM_SearchWhole(benchmark::State& state) {
  const auto& models = catalog();
  for (auto _ : state) benchmark::DoNotOptimize(modelregistry::searchOllamaCatalog(models, "https://x", "family42", 20));
}
BENCHMARK(BM_SearchWhole);

void BM_SearchSplit(benchmark::State& state) {
  const auto& models = catalog();
  for (auto _ : state)
    benchmark::DoNotOptimize(modelregistry::searchOllamaCatalog(models, "https://x", "family42-model42:4b", 20));
}
BENCHMARK(BM_SearchSplit);

void BM_SearchMultiTermDescription(benchmark::State& state) {
  const auto& models = catalog();
  for (auto _ : state)
    benchmark::DoNotOptimize(modelregistry::searchOllamaCatalog(models, "https://x", "chat code", 20));
}
BENCHMARK(BM_SearchMultiTermDescription);

}  // namespace
