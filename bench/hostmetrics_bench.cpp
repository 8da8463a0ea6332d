// Cost of one host metrics tick on a busy machine: a fixture /proc of 2,000
// processes with 20 DRM descriptors each, read by the fdinfo probe and the
// insights scan, beside the host counters.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "internal/hostmetrics/internal.h"

namespace {

using namespace halyx;
namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

struct ProcTree {
  fs::path root;
  ProcTree(int processes, int descriptors) {
    // In memory, as /proc is: a disk file system would time its own inode updates.
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "halyx-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    write(root / "proc/stat", "cpu  100 0 50 1000 10 0 0 0 0 0\n");
    write(root / "proc/meminfo", "MemTotal: 16000000 kB\nMemAvailable: 8000000 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
    write(root / "proc/diskstats", "   8 0 sda 1 0 100 0 1 0 100 0 0 0 0\n");
    write(root / "proc/net/dev", "h\nh\n  eth0: 100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n");
    write(root / "proc/pressure/memory", "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
    for (int p = 1; p <= processes; ++p) {
      fs::path base = root / "proc" / std::to_string(p);
      write(base / "comm", "worker-" + std::to_string(p) + "\n");
      fs::create_directories(base / "fd");
      for (int fd = 0; fd < descriptors; ++fd) {
        fs::create_symlink("/dev/dri/renderD128", base / "fd" / std::to_string(fd));
        write(base / "fdinfo" / std::to_string(fd),
              "pos:\t0\nflags:\t02100002\ndrm-driver:\ti915\ndrm-pdev:\t0000:00:02.0\ndrm-client-id:\t" +
                  std::to_string(p * 100 + fd) + "\ndrm-engine-render:\t" + std::to_string(p * 1000 + fd) +
                  " ns\ndrm-engine-video:\t0 ns\n");
      }
    }
  }
  ~ProcTree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_SampleTick(benchmark::State& state) {
  static ProcTree tree(2000, 20);
  auto facility = std::make_shared<hostmetrics::Facility>(tree.root.string());
  auto host = hostmetrics::newSystemReader(facility);
  host->homeDir = [] { return std::string("/"); };
  auto probe = hostmetrics::newFdinfoProbe(
      tree.root.string(), {hostmetrics::drmCard{"card0", "/nonexistent", "0x8086", "0000:00:02.0"}});
  auto insights = std::make_shared<hostmetrics::systemInsightsReader>();
  insights->swap = [facility](const ctx::Context&) { return facility->Swap(); };
  insights->platform = std::make_shared<hostmetrics::linuxInsights>(tree.root.string(), timex::system_clock());
  hostmetrics::Sampler sampler(hostmetrics::Options{.Insights = insights, .Host = host, .GPUs = {probe}});
  auto t = timex::Time::from_unix(1'700'000'000);
  for (auto _ : state) {
    t = t + std::chrono::seconds(1);
    benchmark::DoNotOptimize(sampler.Sample(ctx::background(), t));
  }
}
BENCHMARK(BM_SampleTick)->Unit(benchmark::kMillisecond);

void BM_FdinfoScan(benchmark::State& state) {
  static ProcTree tree(2000, 20);
  for (auto _ : state) benchmark::DoNotOptimize(hostmetrics::scanFdinfo(tree.root.string()));
}
BENCHMARK(BM_FdinfoScan)->Unit(benchmark::kMillisecond);

}  // namespace
