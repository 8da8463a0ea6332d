#include "internal/localconcurrency/localconcurrency.h"

#include <gtest/gtest.h>

#include "internal/hostinfo/fixture_test.h"

namespace halyx::localconcurrency {
namespace {

using hostinfo::fixture::GiB;
using hostinfo::fixture::MiB;

hostinfo::Snapshot withGPUs(std::vector<int64_t> totals, bool integrated = false) {
  hostinfo::Snapshot s;
  s.Host = hostinfo::Host{.OS = "linux", .Arch = "amd64"};
  for (int64_t t : totals) {
    s.Devices.push_back(hostinfo::Device{
        .MemoryKind = integrated ? "unified" : "dedicated", .MemoryTotalBytes = t, .Integrated = integrated});
  }
  return s;
}

Auto autoFor(hostinfo::Snapshot s) {
  return Resolve(DetectHost(ctx::background(), [&](const ctx::Context&) { return s; }));
}

TEST(Defaults, SlotTables) {
  struct Case {
    hostinfo::Snapshot snapshot;
    int64_t mlx, ollama, llamacpp;
    std::string source;
  } cases[] = {
      {withGPUs({24564 * MiB}), 8, 1, 2, "discrete_gpu"},
      {withGPUs({24 * GiB}), 8, 2, 4, "discrete_gpu"},
      // The largest GPU, not the sum.
      {withGPUs({12 * GiB, 16 * GiB}), 4, 1, 2, "discrete_gpu"},
      {withGPUs({16 * GiB}, true), 4, 1, 1, "unknown"},
      {withGPUs({}), 4, 1, 1, "unknown"},
      {withGPUs({96 * GiB}), 32, 4, 4, "discrete_gpu"},
      {withGPUs({48 * GiB}), 16, 2, 4, "discrete_gpu"},
      {withGPUs({8 * GiB - 1}), 4, 1, 1, "discrete_gpu"},
  };
  for (const auto& c : cases) {
    Auto a = autoFor(c.snapshot);
    EXPECT_EQ(a.MLX, c.mlx) << c.snapshot.Devices.size();
    EXPECT_EQ(a.Ollama, c.ollama);
    EXPECT_EQ(a.LlamaCpp, c.llamacpp);
    EXPECT_EQ(a.Host.Source, c.source);
    EXPECT_EQ(a.Host.TotalMemoryBytes, 0u);
  }
}

TEST(Defaults, AppleSiliconUsesTwoThirdsOfUnifiedMemory) {
  hostinfo::Snapshot mac;
  mac.Host = hostinfo::Host{.OS = "darwin", .Arch = "arm64", .TotalMemoryBytes = 64 * GiB};
  Auto a = autoFor(mac);
  EXPECT_EQ(a.Host, (Host{uint64_t(64 * GiB) * 66 / 100, "unified_memory", uint64_t(64 * GiB)}));
  EXPECT_EQ(a.MLX, 8);
  EXPECT_EQ(a.Ollama, 2);
  EXPECT_EQ(a.LlamaCpp, 4);
}

TEST(Defaults, EffectiveCounts) {
  Auto a{Host{}, 8, 2, 4};
  domain::RuntimeTuningSettings tuning;
  EXPECT_EQ(Effective("cluster", a, tuning), 8);
  EXPECT_EQ(Effective("mlx", a, tuning), 8);
  EXPECT_EQ(Effective("llamacpp", Auto{}, tuning), 1);
  EXPECT_EQ(Effective("image", a, tuning), 1);
  tuning.MLX.ParallelRequests = 3;
  tuning.Ollama.ParallelRequests = 6;
  EXPECT_EQ(Effective("cluster", a, tuning), 3);
  EXPECT_EQ(Effective("ollama", a, tuning), 6);
}

TEST(Detector, KeepsADetectionForTenMinutes) {
  auto clock = std::make_shared<timex::FakeClock>(timex::Time::from_unix(1'700'000'000));
  int collections = 0;
  Detector d(
      [&](const ctx::Context&) {
        ++collections;
        return withGPUs({24 * GiB});
      },
      clock);
  EXPECT_EQ(d.Auto(ctx::background()).Ollama, 2);
  clock->advance(std::chrono::minutes(9));
  d.Auto(ctx::background());
  EXPECT_EQ(collections, 1);
  clock->advance(std::chrono::minutes(1));
  d.Auto(ctx::background());
  EXPECT_EQ(collections, 2);
}

TEST(Detector, FromACollectionWithNVIDIASMI) {
  testing::TempDir root, tools;
  hostinfo::fixture::writeTool(
      tools, "nvidia-smi",
      hostinfo::fixture::printFor("--query-gpu=uuid,name,driver_version,compute_cap,memory.total,memory.used,"
                                  "memory.free --format=csv,noheader,nounits",
                                  hostinfo::fixture::nvidiaSMI4090));
  hostinfo::SystemCollector collector(
      hostinfo::CollectorOptions{.Run = hostinfo::fixture::toolsIn(tools), .Root = root.path()});
  auto detector = NewDetector([&](const ctx::Context& c) { return collector.Collect(c); });
  Auto a = detector->Auto(ctx::background());
  EXPECT_EQ(a.MLX, 8);
  EXPECT_EQ(a.Ollama, 1);
  EXPECT_EQ(a.LlamaCpp, 2);
}

}  // namespace
}  // namespace halyx::localconcurrency
