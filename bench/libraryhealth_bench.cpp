// One health scan of a managed Ollama store of about 2,000 blobs and 500
// manifests (each listed model's manifest names four blobs), answered by a
// loopback tag list: the folder walk, the manifest reads and the tracking.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <mutex>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "internal/hashing/hashing.h"
#include "internal/libraryhealth/libraryhealth.h"
#include "internal/providers/transport.h"
#include "testing/loopback/loopback.h"
#include "testing/tempdir/tempdir.h"

namespace {

using namespace halyx;
namespace json = boost::json;

struct Store {
  halyx::testing::TempDir dir{"halyx-health-bench"};
  std::string tags;
  Store() {
    std::filesystem::create_directories(dir.file("ollama/blobs"));
    json::array models;
    for (int m = 0; m < 500; ++m) {
      json::array layers;
      for (int b = 0; b < 4; ++b) {
        std::string content = "model " + std::to_string(m) + " layer " + std::to_string(b);
        halyx::testing::write_file(dir.file("ollama/blobs/sha256-" + hashing::sha256_hex(content)), content);
        layers.push_back(
            json::object{{"digest", "sha256:" + hashing::sha256_hex(content)}, {"size", int64_t(content.size())}});
      }
      std::string manifest =
          json::serialize(json::object{{"config", json::object{{"digest", ""}}}, {"layers", layers}});
      std::string name = "m" + std::to_string(m);
      std::filesystem::create_directories(dir.file("ollama/manifests/registry.ollama.ai/library/" + name));
      halyx::testing::write_file(dir.file("ollama/manifests/registry.ollama.ai/library/" + name + "/latest"), manifest);
      models.push_back(json::object{{"name", name + ":latest"}, {"digest", hashing::sha256_hex(manifest)}});
    }
    tags = json::serialize(json::object{{"models", models}});
  }
};

void BM_OllamaLibraryScan(benchmark::State& state) {
  static Store store;
  halyx::testing::LoopbackServer ollama([](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Type", "application/json");
    w.write_header(200);
    (void)w.write(store.tags);
  });
  domain::Service s;
  s.ID = "ollama";
  s.Kind = "ollama";
  s.BaseURL = ollama.base_url();
  libraryhealth::Scanner scanner(providers::default_provider_client(), store.dir.path());
  for (auto _ : state) {
    auto report = scanner.Scan(ctx::background(), {s}, {}, {});
    if (report.Scans.empty() || report.Scans[0].Status != "ok" || report.Issues.size() != 500) {
      state.SkipWithError("unexpected report");
      break;
    }
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_OllamaLibraryScan)->Unit(benchmark::kMillisecond);

}  // namespace
