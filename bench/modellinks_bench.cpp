// Discovery walks every source on each call, without a cache: the cost of one
// catalogue over a Hugging Face cache of 1,000 repositories (snapshots of
// links into the blob store), a tenth of them already linked.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/modellinks/modellinks.h"

namespace {

using namespace halyx;
namespace fs = std::filesystem;

struct HubCache {
  std::string dir;
  modellinks::ManagerOptions options;

  HubCache() {
    char tmpl[] = "/tmp/modellinks-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::string hub = dir + "/hf";
    for (int i = 0; i < 1000; ++i) {
      std::string repo = hub + "/models--owner" + std::to_string(i % 37) + "--model-" + std::to_string(i);
      fs::create_directories(repo + "/blobs");
      fs::create_directories(repo + "/snapshots/rev1");
      fs::create_directories(repo + "/refs");
      int n = 0;
      for (const char* name : {"config.json", "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors",
                               "tokenizer.json", "README.md"}) {
        std::string blob = repo + "/blobs/b" + std::to_string(n++);
        int fd = ::open(blob.c_str(), O_CREAT | O_WRONLY, 0644);
        (void)::ftruncate(fd, 1024);
        ::close(fd);
        fs::create_symlink("../../blobs/b" + std::to_string(n - 1), repo + "/snapshots/rev1/" + name);
      }
      int fd = ::open((repo + "/refs/main").c_str(), O_CREAT | O_WRONLY, 0644);
      (void)::write(fd, "rev1", 4);
      ::close(fd);
    }
    options.CacheRoot = dir + "/cache";
    fs::create_directories(options.CacheRoot);
    options.Specs = {{"huggingface", "Hugging Face cache", hub, "hub", "mlx", ""}};
    modellinks::Manager m(options);
    modellinks::ApplyRequest link{"link", "huggingface", {}};
    for (int i = 0; i < 1000; i += 10)
      link.Repositories.push_back("owner" + std::to_string(i % 37) + "/model-" + std::to_string(i));
    (void)m.Apply(ctx::background(), link);
  }
  ~HubCache() { fs::remove_all(dir); }
};

void BM_DiscoverHubCache1000(benchmark::State& state) {
  static HubCache cache;
  modellinks::Manager m(cache.options);
  size_t candidates = 0;
  for (auto _ : state) {
    auto catalog = m.Discover(ctx::background());
    candidates = catalog.Candidates.size();
    benchmark::DoNotOptimize(catalog);
  }
  state.counters["candidates"] = static_cast<double>(candidates);
}
BENCHMARK(BM_DiscoverHubCache1000)->Unit(benchmark::kMillisecond);

}  // namespace
