// Runtime update checks answered from the cache (every update route request
// within the hour), and the zip merge that joins a multi-part release.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "internal/runtimeinstall/update_checker.h"
#include "internal/runtimeinstall/upstream_installer.h"
#include "testing/releasearchive/releasearchive.h"
#include "testing/tempdir/tempdir.h"

namespace {

using namespace halyx;
using namespace halyx::runtimeinstall;

class FixedResolver : public UpstreamRuntimeResolver {
 public:
  errs::Result<UpstreamRuntimeArtifact> Resolve(const ctx::Context&, const Descriptor&, const RuntimePlatform&) override {
    return UpstreamRuntimeArtifact{"b5000", "vulkan"};
  }
};

void BM_UpdateCheckFromCache(benchmark::State& state) {
  RuntimeUpdateCheckerOptions o;
  o.Resolver = std::make_shared<FixedResolver>();
  o.DownloadedInstallsEnabled = true;
  o.Source = "feed";
  o.Channel = "stable";
  o.Platform = {"linux", "amd64", "vulkan", "cpu", {}};
  auto checker = NewDefaultRuntimeUpdateChecker(o);
  domain::Service s;
  s.ID = "llamacpp";
  (void)checker->Check(ctx::background(), s);
  for (auto _ : state) benchmark::DoNotOptimize(checker->Check(ctx::background(), s));
}
BENCHMARK(BM_UpdateCheckFromCache);

// A 32 MiB base zip and an 8 MiB component merged into one bundle.
void BM_ZipComponentMerge(benchmark::State& state) {
  halyx::testing::TempDir dir{"halyx-zip-bench"};
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::string path = dir.file(name);
    halyx::testing::write_file(path, bytes);
    return ::open(path.c_str(), O_RDWR);
  };
  std::string blob(1 << 20, 'x');
  testing_support::ZipBuilder base, part;
  for (int i = 0; i < 32; ++i) base.file("lib/base-" + std::to_string(i), blob);
  for (int i = 0; i < 8; ++i) part.file("lib/part-" + std::to_string(i), blob);
  int b = write("base.zip", base.bytes());
  int p = write("part.zip", part.bytes());
  int64_t bytes = 0;
  for (auto _ : state) {
    int out = write("bundle.zip", "");
    auto st = mergeUpstreamZipComponentsWithLimit({b, p}, out, int64_t{1} << 33);
    if (!st) state.SkipWithError(st.error().message().c_str());
    ::close(out);
    bytes += int64_t{40} << 20;
  }
  state.SetBytesProcessed(bytes);
  ::close(b);
  ::close(p);
}
BENCHMARK(BM_ZipComponentMerge)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
