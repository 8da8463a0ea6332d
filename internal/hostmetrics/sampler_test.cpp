// The sampler over fixture counters and scripted readers.
#include <gtest/gtest.h>

#include "internal/hostinfo/fixture_test.h"
#include "internal/hostmetrics/internal.h"

namespace halyx::hostmetrics {
namespace {

using namespace std::chrono_literals;
using hostinfo::fixture::writeUnder;

const timex::Time t0 = timex::parse_rfc3339("2026-03-01T10:00:00Z").value();

double clockTicks() { return static_cast<double>(::sysconf(_SC_CLK_TCK)); }

// /proc counters written in seconds and bytes.
struct ProcFixture {
  testing::TempDir root{"halyx-proc"};
  void counters(double user, double system, double nice, double irq, double softirq, double steal, double idle,
                double iowait, uint64_t eth0Recv, uint64_t diskSectors) {
    auto t = [](double s) { return std::to_string(static_cast<uint64_t>(s * clockTicks())); };
    writeUnder(root, "proc/stat",
               "cpu  " + t(user) + " " + t(nice) + " " + t(system) + " " + t(idle) + " " + t(iowait) + " " + t(irq) +
                   " " + t(softirq) + " " + t(steal) + " 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\nintr 1\n");
    writeUnder(root, "proc/net/dev",
               "Inter-|   Receive                |  Transmit\n"
               " face |bytes    packets errs drop fifo frame compressed multicast|bytes packets\n"
               "    lo: 999999 1 0 0 0 0 0 0 999999 1 0 0 0 0 0 0\n"
               "  eth0: " +
                   std::to_string(eth0Recv) + " 10 0 0 0 0 0 0 5000 7 0 0 0 0 0 0\n");
    std::string disks;
    for (const char* name : {"sda", "sda1", "nvme0n1", "nvme0n1p2", "loop3", "dm-0", "md0"}) {
      disks += "   8       0 " + std::string(name) + " 1 0 " + std::to_string(diskSectors) + " 0 1 0 " +
               std::to_string(diskSectors) + " 0 0 0 0\n";
    }
    writeUnder(root, "proc/diskstats", disks);
  }
};

TEST(SampleFromCounters, RatesPowerAndPriming) {
  ProcFixture proc;
  writeUnder(proc.root, "proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
  proc.counters(100, 50, 10, 10, 10, 20, 700, 100, 1'000'000, 1000);
  auto reader = newSystemReader(std::make_shared<Facility>(proc.root.path()));
  reader->homeDir = [] { return std::string("/home/someone"); };
  reader->diskUsage = [](const ctx::Context&, const std::string& path) -> errs::Result<std::pair<uint64_t, uint64_t>> {
    EXPECT_EQ(path, "/home/someone");
    return std::pair<uint64_t, uint64_t>{500, 200};
  };

  testing::TempDir powercap{"halyx-powercap"};
  writeUnder(powercap, "intel-rapl:0/name", "package-0\n");
  writeUnder(powercap, "intel-rapl:0/energy_uj", "1000000000\n");
  writeUnder(powercap, "intel-rapl:0:0/name", "core\n");
  writeUnder(powercap, "intel-rapl:0:0/energy_uj", "5\n");
  writeUnder(powercap, "intel-rapl:1/name", "dram\n");
  writeUnder(powercap, "intel-rapl:1/energy_uj", "7\n");
  auto clock = std::make_shared<timex::FakeClock>(t0);
  auto power = newRAPLPowerReader(powercap.path(), clock);
  ASSERT_TRUE(power);

  Sampler s(Options{.Host = reader, .Power = power});
  EXPECT_FALSE(s.Sample(ctx::background(), t0));
  EXPECT_FALSE(s.Latest());

  // CPU time deltas: user 10, system 5, nice 1, irq 1, softirq 1, steal 2,
  // idle 70, iowait 10 seconds: 20 busy of 100.
  proc.counters(110, 55, 11, 11, 11, 22, 770, 110, 1'000'000 + 4'000'000, 1000 + 2000);
  clock->advance(2s);
  auto second = s.Sample(ctx::background(), t0 + 2s + 1500us);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->IntervalMs, 2001);
  EXPECT_NEAR(second->CPU.UtilizationPercent, 20, 0.01);
  EXPECT_GT(second->CPU.LogicalCores, 0);
  EXPECT_EQ(second->Memory, (MemorySample{1024000, 1024000 - 256000, 256000}));
  EXPECT_NEAR(second->Network.ReceiveBytesPerSecond, 4'000'000 / 2.0015, 0.5);
  EXPECT_EQ(second->Network.TransmitBytesPerSecond, 0);
  // sda, nvme0n1 and md0 each read 2000 more sectors of 512 bytes.
  EXPECT_NEAR(second->Disk.ReadBytesPerSecond, 3 * 2000 * 512 / 2.0015, 0.5);
  EXPECT_EQ(second->Disk.Space, (DiskSpace{500, 200, std::nullopt}));
  // The power reader was asked for the first time: only its scope shows.
  EXPECT_FALSE(second->PowerWatts);
  EXPECT_EQ(second->PowerScope, "cpu-package");
  EXPECT_TRUE(second->GPUs.empty());
  EXPECT_FALSE(second->Insights);

  writeUnder(powercap, "intel-rapl:0/energy_uj", "1090000000\n");
  clock->advance(2s);
  // Receive counts that drop give 0 for the tick, never a wrapped rate.
  proc.counters(110, 55, 11, 11, 11, 22, 770, 110, 10, 3000);
  auto third = s.Sample(ctx::background(), t0 + 4s);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->PowerWatts, 45);
  EXPECT_EQ(third->Network.ReceiveBytesPerSecond, 0);
  EXPECT_EQ(third->CPU.UtilizationPercent, 0);
  std::string json = jsonx::encode(*third);
  EXPECT_TRUE(json.starts_with(R"({"object":"quav.halyx.host_metrics","at":"2026-03-01T10:00:04Z","intervalMs":1998,)"))
      << json;
  EXPECT_TRUE(json.ends_with(R"("gpus":[],"powerWatts":45,"powerScope":"cpu-package"})")) << json;
  EXPECT_NE(json.find(R"("disk":{"space":{"totalBytes":500,"availableBytes":200},"readBytesPerSecond":0,)"),
            std::string::npos)
      << json;
}

TEST(SampleFromCounters, PowerGuards) {
  testing::TempDir powercap;
  writeUnder(powercap, "intel-rapl:0/name", "package-0\n");
  writeUnder(powercap, "intel-rapl:0/energy_uj", "100000000\n");
  auto clock = std::make_shared<timex::FakeClock>(t0);
  auto power = newRAPLPowerReader(powercap.path(), clock);
  ASSERT_TRUE(power);
  auto c = ctx::background();
  EXPECT_FALSE(power->ReadWatts(c).second);
  clock->advance(2s);
  writeUnder(powercap, "intel-rapl:0/energy_uj", "190000000\n");
  EXPECT_EQ(power->ReadWatts(c), (std::pair<double, bool>{45, true}));
  // A counter that wrapped gives nothing; the next call measures from it.
  clock->advance(1s);
  writeUnder(powercap, "intel-rapl:0/energy_uj", "1000\n");
  EXPECT_FALSE(power->ReadWatts(c).second);
  clock->advance(1s);
  writeUnder(powercap, "intel-rapl:0/energy_uj", "10001000\n");
  EXPECT_EQ(power->ReadWatts(c), (std::pair<double, bool>{10, true}));
  // More than 10 kW is not a reading.
  clock->advance(1s);
  writeUnder(powercap, "intel-rapl:0/energy_uj", "20010001000\n");
  EXPECT_FALSE(power->ReadWatts(c).second);
  // An unreadable zone changes nothing.
  std::filesystem::remove(powercap.file("intel-rapl:0/energy_uj"));
  EXPECT_FALSE(power->ReadWatts(c).second);
  EXPECT_FALSE(newRAPLPowerReader(powercap.path() + "/missing"));
}

TEST(SampleFromCounters, HostReaderFallbacks) {
  EXPECT_TRUE(isLoopbackInterface("LO0"));
  EXPECT_TRUE(isLoopbackInterface("Loopback Pseudo-Interface 1"));
  EXPECT_FALSE(isLoopbackInterface("eth0"));
  systemReader r;
  r.cpuTimes = [] { return CPUTimes{.User = 1}; };
  r.virtualMemory = [] { return VirtualMemory{100, 50}; };
  r.network = [](const ctx::Context&) -> errs::Result<std::pair<uint64_t, uint64_t>> { return errs::fail("down"); };
  r.homeDir = []() -> errs::Result<std::string> { return errs::fail("no home"); };
  r.diskUsage = [](const ctx::Context&, const std::string&) -> errs::Result<std::pair<uint64_t, uint64_t>> {
    ADD_FAILURE() << "no home, no usage";
    return std::pair<uint64_t, uint64_t>{0, 0};
  };
  auto h = r.Read(ctx::background());
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->DiskSpace);
  EXPECT_EQ(h->NetworkReceiveBytes, 0u);
  r.virtualMemory = []() -> errs::Result<VirtualMemory> { return errs::fail("no meminfo"); };
  EXPECT_FALSE(r.Read(ctx::background()));
}

// ---- scripted readers

struct Counters : HostReader {
  HostCounters next;
  bool fail = false;
  errs::Result<HostCounters> Read(const ctx::Context&) override {
    if (fail) return errs::fail("unreadable");
    return next;
  }
};

struct Probe : GPUProbe {
  std::vector<GPUDevice> devices;
  std::vector<GPUReading> readings;
  std::vector<GPUDevice> Devices() const override { return devices; }
  errs::Result<std::vector<GPUReading>> Read(const ctx::Context&) override { return readings; }
};

GPUDevice nvmlLike(std::string name) {
  return GPUDevice{.Name = std::move(name),
                   .Vendor = "NVIDIA",
                   .Source = "nvml",
                   .MemoryTotalBytes = 8,
                   .MemoryConfidence = "reported",
                   .Supports = {.MemoryActivity = true, .Utilization = true, .Memory = true, .Power = true,
                                .Temperature = true}};
}

GPUReading fullReading() {
  return GPUReading{.MemoryActivityPercent = 5,
                    .UtilizationPercent = 50,
                    .MemoryUsedBytes = 4,
                    .PowerWatts = 100,
                    .TemperatureCelsius = 60};
}

TEST(Sampler, BaselineMovesOnEveryGoodRead) {
  auto host = std::make_shared<Counters>();
  Sampler s(Options{.Host = host});
  auto c = ctx::background();
  EXPECT_FALSE(s.Sample(c, t0));
  EXPECT_FALSE(s.Sample(c, t0));  // the same time: none, baseline moved
  host->fail = true;
  EXPECT_FALSE(s.Sample(c, t0 + 1s));  // a failed read keeps the baseline
  host->fail = false;
  host->next.MemoryTotalBytes = 10;
  host->next.MemoryAvailableBytes = 20;
  auto sample = s.Sample(c, t0 + 1s);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->IntervalMs, 1000);
  EXPECT_EQ(sample->Memory.UsedBytes, 0u);
  EXPECT_FALSE(Sampler(Options{}).Sample(c, t0));
}

TEST(Sampler, ProbesChannelsAndValues) {
  auto host = std::make_shared<Counters>();
  auto first = std::make_shared<Probe>();
  first->devices = {nvmlLike("A"), nvmlLike("B")};
  first->readings = {fullReading()};  // one too few
  auto second = std::make_shared<Probe>();
  second->devices = {GPUDevice{.Name = "AMD GPU", .Vendor = "AMD", .Source = "amdgpu-sysfs",
                               .Supports = {.ActiveTime = true, .Utilization = true}}};
  second->readings = {GPUReading{.ActiveTimePercent = 150, .UtilizationPercent = 7}};
  Sampler s(Options{.Host = host, .GPUs = {first, second}});

  EXPECT_EQ(s.GPUChannels(), (std::vector<std::string>{
                                 "gpu0.utilizationPercent", "gpu0.memoryUsedBytes", "gpu0.powerWatts",
                                 "gpu0.temperatureCelsius", "gpu0.memoryActivityPercent", "gpu1.utilizationPercent",
                                 "gpu1.memoryUsedBytes", "gpu1.powerWatts", "gpu1.temperatureCelsius",
                                 "gpu1.memoryActivityPercent", "gpu2.utilizationPercent", "gpu2.activeTimePercent",
                                 "gpu2.activeTimeAvailable"}));
  auto c = ctx::background();
  s.Sample(c, t0);
  auto sample = s.Sample(c, t0 + 1s);
  ASSERT_TRUE(sample);
  ASSERT_EQ(sample->GPUs.size(), 3u);
  // The short probe's GPUs keep their templates only; the other probe reads.
  EXPECT_EQ(sample->GPUs[0], (GPUSample{.Index = 0, .Name = "A", .Vendor = "NVIDIA", .Source = "nvml",
                                        .MemoryTotalBytes = 8, .MemoryConfidence = "reported"}));
  EXPECT_EQ(sample->GPUs[2].Index, 2);
  EXPECT_EQ(sample->GPUs[2].UtilizationPercent, 7);
  EXPECT_FALSE(s.GPUValues(*sample));

  first->readings = {fullReading(), fullReading()};
  sample = s.Sample(c, t0 + 2s);
  ASSERT_TRUE(sample);
  EXPECT_EQ(s.GPUValues(*sample), (std::vector<double>{50, 4, 100, 60, 5, 50, 4, 100, 60, 5, 7, 0, 0}));

  // One flagged value missing: nothing for the whole tick.
  first->readings[1].MemoryActivityPercent.reset();
  sample = s.Sample(c, t0 + 3s);
  EXPECT_FALSE(s.GPUValues(*sample));

  // A changed copy never changes the stored record.
  auto latest = s.Latest();
  latest->GPUs[0].Name = "changed";
  latest->GPUs[0].UtilizationPercent = 1;
  EXPECT_EQ(s.Latest()->GPUs[0].Name, "A");
  EXPECT_EQ(s.Latest()->GPUs[0].UtilizationPercent, 50);
}

TEST(Sampler, NoGPUs) {
  auto host = std::make_shared<Counters>();
  Sampler s(Options{.Host = host});
  s.Sample(ctx::background(), t0);
  auto sample = s.Sample(ctx::background(), t0 + 1s);
  ASSERT_TRUE(sample);
  EXPECT_TRUE(s.GPUChannels().empty());
  EXPECT_FALSE(s.GPUValues(*sample));
  EXPECT_NE(jsonx::encode(*sample).find(R"("gpus":[])"), std::string::npos);
}

struct Inventory : hostinfo::Collector {
  hostinfo::Snapshot snapshot;
  hostinfo::Snapshot Collect(const ctx::Context&) override { return snapshot; }
};

TEST(Sampler, InventoryLabelsGenericNames) {
  auto host = std::make_shared<Counters>();
  auto probe = std::make_shared<Probe>();
  probe->devices = {nvmlLike("NVIDIA GPU"), nvmlLike("NVIDIA RTX A6000"),
                    GPUDevice{.Name = "GPU", .Vendor = "", .Source = "drm-fdinfo"}};
  Sampler s(Options{.Host = host, .GPUs = {probe}});
  s.Sample(ctx::background(), t0);
  ASSERT_TRUE(s.Sample(ctx::background(), t0 + 1s));

  auto inventory = std::make_shared<Inventory>();
  inventory->snapshot.Devices = {hostinfo::Device{.Name = "NVIDIA GeForce RTX 4090", .Vendor = "NVIDIA"},
                                 hostinfo::Device{.Name = "NVIDIA L4", .Vendor = "NVIDIA"},
                                 hostinfo::Device{.Name = "Mystery Accelerator", .Vendor = "Acme"}};
  s.LabelFromInventory(ctx::background(), inventory).Wait();
  auto devices = s.Devices();
  EXPECT_EQ(devices[0].Name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(devices[1].Name, "NVIDIA RTX A6000");
  EXPECT_EQ(devices[2].Name, "Mystery Accelerator");
  // The latest record shows the new names before the next tick.
  EXPECT_EQ(s.Latest()->GPUs[0].Name, "NVIDIA GeForce RTX 4090");
  s.LabelFromInventory(ctx::background(), nullptr).Wait();
}

struct ProcessProbe : Probe, ProcessInsightProbe {
  std::vector<GPUProcess> rows;
  std::pair<std::vector<GPUProcess>, bool> ProcessInsights(const ctx::Context&) override { return {rows, true}; }
};

TEST(Sampler, ProcessRowsOfProbesAreOffset) {
  auto host = std::make_shared<Counters>();
  auto plain = std::make_shared<Probe>();
  plain->devices = {nvmlLike("first")};
  auto withRows = std::make_shared<ProcessProbe>();
  withRows->devices = {nvmlLike("second")};
  withRows->rows = {GPUProcess{.PID = 42, .Name = "llama\x01", .GPUIndex = 0, .UtilizationPercent = 30,
                               .Source = "nvml"}};
  Sampler s(Options{.Host = host, .GPUs = {plain, withRows}});
  s.Sample(ctx::background(), t0);
  auto sample = s.Sample(ctx::background(), t0 + 1s);
  ASSERT_TRUE(sample && sample->Insights && sample->Insights->GPUProcesses);
  ASSERT_EQ(sample->Insights->GPUProcesses->size(), 1u);
  EXPECT_EQ(sample->Insights->GPUProcesses->at(0),
            (GPUProcess{.PID = 42, .Name = "llama", .GPUIndex = 1, .UtilizationPercent = 30, .Source = "nvml"}));
}

TEST(Windowed, RecentValuesAndAbsentReaders) {
  EXPECT_EQ(GPUActiveTime(nullptr).Fraction(), (std::pair<double, bool>{0, false}));
  EXPECT_EQ(GPUPower(nullptr).Watts(), (std::pair<double, bool>{0, false}));
  EXPECT_EQ(NewGPUActiveTime().error().message(), "hostmetrics: GPU active time is not available");
  EXPECT_EQ(NewGPUPower().error().message(), "hostmetrics: GPU power is not available");

  auto clock = std::make_shared<timex::FakeClock>(t0);
  int asked = 0;
  std::optional<double> next = 40;
  auto w = std::make_shared<windowed>(
      [&] {
        ++asked;
        return next;
      },
      clock);
  GPUActiveTime active(w);
  EXPECT_EQ(active.Fraction(), (std::pair<double, bool>{0.4, true}));
  clock->advance(100ms);
  next = 90;
  EXPECT_EQ(active.Fraction(), (std::pair<double, bool>{0.4, true}));
  EXPECT_EQ(asked, 1);
  clock->advance(200ms);
  next = 150;  // out of range: no value, and the last one is dropped
  EXPECT_EQ(active.Fraction(), (std::pair<double, bool>{0, false}));
  next = 900;
  EXPECT_EQ(GPUPower(w).Watts(), (std::pair<double, bool>{900, true}));
}

}  // namespace
}  // namespace halyx::hostmetrics
