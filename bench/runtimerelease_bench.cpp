// Release archives: planning and extraction of a ~200 MiB archive of 4,000
// files in each format (read twice: once to plan, once to extract), as the
// stager does with every runtime it installs.
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/runtimerelease/archive.h"
#include "testing/releasearchive/releasearchive.h"
#include "testing/tempdir/tempdir.h"

namespace {

using namespace halyx;

constexpr int kFiles = 4000;
constexpr size_t kFileBytes = 50 * 1024;

// Compressible but not trivial content, made once per format.
const std::string& archive(const std::string& format) {
  static std::map<std::string, std::string> made;
  auto it = made.find(format);
  if (it != made.end()) return it->second;
  std::mt19937 rng(42);
  std::string words[] = {"tensor ", "kernel ", "weights ", "layer ", "cuda ", "vulkan ", "matmul ", "rope "};
  auto content = [&] {
    std::string out;
    out.reserve(kFileBytes);
    while (out.size() < kFileBytes) out += words[rng() % 8];
    out.resize(kFileBytes);
    return out;
  };
  std::string bytes;
  if (format == "zip") {
    testing_support::ZipBuilder zip;
    zip.file("bin/llama-server", content(), 0100755);
    for (int i = 0; i < kFiles; ++i) zip.file(fmt::format("lib/part-{:02}/file-{}.bin", i % 40, i), content());
    bytes = zip.bytes();
  } else {
    testing_support::TarBuilder tar;
    tar.file("bin/llama-server", content(), 0755);
    for (int i = 0; i < kFiles; ++i) tar.file(fmt::format("lib/part-{:02}/file-{}.bin", i % 40, i), content());
    std::string raw = tar.bytes();
    bytes = format == "tar.zst" ? testing_support::zstdBytes(raw) : testing_support::gzipBytes(raw);
  }
  return made.emplace(format, std::move(bytes)).first->second;
}

void planAndExtract(benchmark::State& state, const std::string& format) {
  const std::string& bytes = archive(format);
  runtimerelease::ReleaseArtifact a;
  a.ArchiveFormat = format;
  a.ExecutablePath = "bin/llama-server";
  halyx::testing::TempDir dir("halyx-bench-extract");
  int round = 0;
  for (auto _ : state) {
    runtimerelease::BytesReader planned(bytes);
    auto plan = runtimerelease::PlanReleaseArchive(planned, a);
    if (!plan) state.SkipWithError(plan.error().message().c_str());
    std::string dest = fmt::format("{}/{}", dir.path(), round++);
    std::filesystem::create_directories(dest);
    runtimerelease::BytesReader extracted(bytes);
    auto x = runtimerelease::ExtractReleaseArchive(extracted, a, *plan, dest);
    if (!x) state.SkipWithError(x.error().message().c_str());
    state.PauseTiming();
    std::filesystem::remove_all(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (kFiles + 1) * static_cast<int64_t>(kFileBytes));
  state.counters["archiveMiB"] = static_cast<double>(bytes.size()) / (1 << 20);
}

void BM_PlanAndExtractTarZst(benchmark::State& state) { planAndExtract(state, "tar.zst"); }
void BM_PlanAndExtractTarGz(benchmark::State& state) { planAndExtract(state, "tar.gz"); }
void BM_PlanAndExtractZip(benchmark::State& state) { planAndExtract(state, "zip"); }
BENCHMARK(BM_PlanAndExtractTarZst)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlanAndExtractTarGz)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlanAndExtractZip)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
