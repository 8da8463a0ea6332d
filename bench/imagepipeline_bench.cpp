// Full verification of an image bundle: one 256 MiB file read through the
// bundle's rooted handle with the shared 1 MiB buffer and hashed with
// SHA-256. The bytes per second are the verification throughput.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>

#include "internal/hashing/hashing.h"
#include "internal/imagepipeline/imagepipeline.h"
#include "testing/tempdir/tempdir.h"

namespace {

using namespace halyx;

constexpr int64_t fileBytes = int64_t{256} << 20;

void BM_VerifyBundle(benchmark::State& state) {
  halyx::testing::TempDir dir("halyx-bundle-bench");
  std::string block(size_t{1} << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 24);
  hashing::Sha256 digest;
  imagepipeline::Bundle bundle{.ID = "images/bench", .Directory = "bench-v1", .Name = "Bench"};
  imagepipeline::Artifact a{"diffusion_model", "owner/bench", std::string(40, 'a'), "model.gguf", "", fileBytes};
  const std::string path = bundle.Path(dir.path()) + "/" + a.RelativePath();
  halyx::testing::write_file(path, "");
  {
    std::ofstream out(path, std::ios::binary);
    for (int64_t written = 0; written < fileBytes; written += static_cast<int64_t>(block.size())) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      digest.update(block);
    }
  }
  a.SHA256 = hashing::hex(digest.finish());
  bundle.Artifacts.push_back(a);
  for (auto _ : state) {
    auto st = bundle.VerifyManaged(ctx::background(), dir.path());
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * fileBytes);
}
BENCHMARK(BM_VerifyBundle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
