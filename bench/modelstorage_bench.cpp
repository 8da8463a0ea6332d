// The scan of a llama.cpp models folder of about 5,000 files: standalone
// models, split models and projectors spread over 100 folders.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/modelstorage/modelstorage.h"
#include "testing/tempdir/tempdir.h"

namespace {

void touch(const std::string& path) {
  if (FILE* f = std::fopen(path.c_str(), "wb")) std::fclose(f);
}

void BM_ScanFiveThousandFiles(benchmark::State& state) {
  halyx::testing::TempDir dir("halyx-scan-bench");
  for (int d = 0; d < 100; ++d) {
    const std::string folder = dir.file("org" + std::to_string(d));
    ::mkdir(folder.c_str(), 0700);
    for (int i = 0; i < 40; ++i) touch(folder + "/model-" + std::to_string(i) + "-Q4_K_M.gguf");
    for (int s = 1; s <= 9; ++s) touch(folder + "/split-0000" + std::to_string(s) + "-of-00009.gguf");
    touch(folder + "/notes.txt");
  }
  for (auto _ : state) {
    auto scan = halyx::modelstorage::ScanLlamaCppModels(dir.path());
    if (!scan || scan->Models.size() != 4100) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(scan);
  }
}
BENCHMARK(BM_ScanFiveThousandFiles)->Unit(benchmark::kMillisecond);

}  // namespace
