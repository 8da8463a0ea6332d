// Host insights: pressure, swap, DRM process rates and the merged rows.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/hostinfo/fixture_test.h"
#include "internal/hostmetrics/internal.h"

namespace halyx::hostmetrics {
namespace {

using namespace std::chrono_literals;
using hostinfo::fixture::writeUnder;

TEST(Insights, MemoryStall) {
  EXPECT_EQ(memoryStallPercent("some avg10=1.50 avg60=0.80 avg300=0.20 total=12345\n"
                               "full avg10=0.50 avg60=0.10 avg300=0.00 total=100\n"),
            1.5);
  EXPECT_FALSE(memoryStallPercent("some avg10=150 avg60=0 avg300=0 total=1\n"));
  EXPECT_FALSE(memoryStallPercent("full avg10=1.00\n"));
  EXPECT_EQ(memoryStallPercent("some total=1\nsome avg10=2.25\n"), 2.25);
}

TEST(Insights, SwapOfTheFacility) {
  testing::TempDir root;
  writeUnder(root, "proc/meminfo", "MemTotal: 100 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
  auto facility = std::make_shared<Facility>(root.path());
  systemInsightsReader reader;
  reader.swap = [facility](const ctx::Context&) { return facility->Swap(); };
  auto record = reader.ReadInsights(ctx::background());
  EXPECT_EQ(record.SwapUsedBytes, 0u);
  EXPECT_EQ(record.SwapTotalBytes, 0u);
  auto values = InsightValues(record);
  ASSERT_TRUE(values);
  EXPECT_EQ((*values)[7], 1);
  EXPECT_EQ((*values)[8], 1);

  reader.swap = [](const ctx::Context&) -> errs::Result<SwapMemory> { return SwapMemory{10, 20}; };
  EXPECT_FALSE(reader.ReadInsights(ctx::background()).SwapTotalBytes);
}

TEST(Insights, RowsMergeOrderAndCap) {
  std::vector<GPUProcess> rows;
  rows.push_back(GPUProcess{.PID = 10, .Name = "a", .GPUIndex = -1, .GPUTimeMillisPerSecond = 5, .Source = "drm-fdinfo"});
  rows.push_back(GPUProcess{.PID = 10, .Name = "a", .GPUIndex = -1, .GPUTimeMillisPerSecond = 7, .Source = "drm-fdinfo"});
  rows.push_back(GPUProcess{.PID = 11, .Name = "b", .GPUIndex = 0, .GPUTimeMillisPerSecond = 25, .Source = "drm-fdinfo"});
  rows.push_back(GPUProcess{.PID = 12, .Name = "", .GPUIndex = 0, .UtilizationPercent = 3, .Source = "nvml"});
  rows.push_back(GPUProcess{.PID = 0, .Name = "kernel", .GPUIndex = 0, .UtilizationPercent = 90, .Source = "nvml"});
  rows.push_back(GPUProcess{.PID = 13, .Name = "idle", .GPUIndex = 0, .UtilizationPercent = 0, .Source = "nvml"});
  auto out = limitGPUProcesses(rows);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].PID, 12);  // 3 % weighs 30 ms per second
  EXPECT_EQ(out[0].Name, "Process");
  EXPECT_EQ(out[1].PID, 11);
  EXPECT_EQ(out[2].GPUTimeMillisPerSecond, 12);

  std::vector<GPUProcess> many;
  for (int i = 1; i <= 20; ++i) {
    many.push_back(GPUProcess{.PID = i, .Name = "p", .GPUTimeMillisPerSecond = double(i), .Source = "drm-fdinfo"});
  }
  auto capped = limitGPUProcesses(many);
  ASSERT_EQ(capped.size(), 12u);
  EXPECT_EQ(capped.front().PID, 20);
  EXPECT_EQ(capped.back().PID, 9);
}

TEST(Insights, SafeNames) {
  EXPECT_EQ(safeProcessName("ollama\n"), "ollama");
  EXPECT_EQ(safeProcessName(" a\x01\x7f" "b\xc2\x85 "), "ab");
  std::string longName(100, 'x');
  EXPECT_EQ(safeProcessName(longName), std::string(80, 'x'));
  std::string wide;
  for (int i = 0; i < 90; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(safeProcessName(wide).size(), 160u);
}

void drmClient(const testing::TempDir& root, int pid, std::string_view comm, int fd, std::string_view client,
               uint64_t nanos) {
  std::string base = "proc/" + std::to_string(pid);
  writeUnder(root, base + "/comm", std::string(comm) + "\n");
  std::filesystem::create_directories(root.file(base + "/fd"));
  std::string link = root.file(base + "/fd/" + std::to_string(fd));
  if (!std::filesystem::is_symlink(link)) std::filesystem::create_symlink("/dev/dri/renderD128", link);
  writeUnder(root, base + "/fdinfo/" + std::to_string(fd),
             "drm-pdev:\t0000:00:02.0\ndrm-client-id:\t" + std::string(client) + "\ndrm-engine-render:\t" +
                 std::to_string(nanos) + " ns\ndrm-engine-video:\t10 ns\n");
}

TEST(Insights, LinuxReadsPrimeThenRate) {
  testing::TempDir root{"halyx-proc"};
  writeUnder(root, "proc/pressure/memory", "some avg10=12.00 avg60=0 avg300=0 total=1\n");
  drmClient(root, 100, "llama-server", 3, "1", 1000);
  drmClient(root, 200, "firefox", 4, "2", 5000);
  auto clock = std::make_shared<timex::FakeClock>(timex::Time::from_unix(1'700'000'000));
  linuxInsights reader(root.path(), clock);

  auto first = reader.ReadInsights(ctx::background());
  EXPECT_EQ(first.MemoryStallPercent, 12);
  EXPECT_FALSE(first.GPUProcesses);

  clock->advance(2s);
  drmClient(root, 100, "llama-server", 3, "1", 1000 + 500'000'000);
  // Another process got pid 200: no row for it.
  drmClient(root, 200, "other", 4, "2", 9'000'000);
  auto second = reader.ReadInsights(ctx::background());
  ASSERT_TRUE(second.GPUProcesses);
  ASSERT_EQ(second.GPUProcesses->size(), 1u);
  EXPECT_EQ(second.GPUProcesses->at(0), (GPUProcess{.PID = 100, .Name = "llama-server", .GPUIndex = -1,
                                                    .GPUTimeMillisPerSecond = 250, .Source = "drm-fdinfo"}));

  auto values = InsightValues(second);
  ASSERT_TRUE(values);
  std::array<double, 16> want{};
  want[4] = 12;
  want[11] = 1;
  EXPECT_EQ(*values, want);

  auto [done, cancel] = ctx::with_cancel(ctx::background());
  cancel();
  EXPECT_EQ(reader.ReadInsights(done), Insights{});
}

TEST(Insights, ValuesOfOtherPlatforms) {
  EXPECT_FALSE(InsightValues(std::nullopt));
  EXPECT_FALSE(InsightValues(Insights{}));
  Insights mac{.NeuralEnginePowerWatts = 1.5, .ThermalState = "serious", .MemoryPressure = "warning",
               .MemoryBandwidth = MemoryBandwidth{100, 50, "counters", "reported"}};
  auto v = InsightValues(mac).value();
  EXPECT_EQ(v[5], 0);
  EXPECT_EQ(v[12], 0);
  EXPECT_EQ(v[6], 1);
  EXPECT_EQ(v[13], 1);
  EXPECT_EQ(v[2], 100);
  EXPECT_EQ(v[3], 50);
  EXPECT_EQ(v[14], 1.5);
  EXPECT_EQ(v[15], 1);
}

TEST(Insights, RealHostSmoke) {
  // Two ticks over this machine's own /proc.
  auto sampler = NewDefault(ctx::background());
  auto t0 = timex::now();
  EXPECT_FALSE(sampler->Sample(ctx::background(), t0));
  auto sample = sampler->Sample(ctx::background(), t0 + 1s);
  ASSERT_TRUE(sample);
  EXPECT_GT(sample->Memory.TotalBytes, 0u);
  EXPECT_GT(sample->CPU.LogicalCores, 0);
  EXPECT_GE(sample->CPU.UtilizationPercent, 0);
  EXPECT_LE(sample->CPU.UtilizationPercent, 100);
  ASSERT_TRUE(sample->Insights);
  EXPECT_TRUE(sampler->Latest());
}

}  // namespace
}  // namespace halyx::hostmetrics
