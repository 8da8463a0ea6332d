// GPU probes: the management library through a fake loader, nvidia-smi
// through a scripted runner, and the DRM probes over fixture trees.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/hostinfo/fixture_test.h"
#include "internal/hostmetrics/internal.h"

namespace halyx::hostmetrics {
namespace {

using namespace std::chrono_literals;
using hostinfo::fixture::writeUnder;

// ---- a scripted management library

struct FakeNVML {
  int initRC = 0;
  unsigned count = 1;
  std::vector<unsigned> failingHandles;
  nvmlUtilization util{37, 12};
  nvmlMemory memory{25769803776, 24696061952, 1073741824};
  unsigned milliwatts = 45500;
  unsigned celsius = 61;
  unsigned long long reasons = 0x40;
  std::vector<nvmlProcessSample> samples;
  int shutdowns = 0;
};
FakeNVML fake;

nvmlDevice handleOf(unsigned i) { return reinterpret_cast<nvmlDevice>(static_cast<uintptr_t>(i + 1)); }

int fInit() { return fake.initRC; }
int fShutdown() {
  ++fake.shutdowns;
  return 0;
}
int fCount(unsigned* n) {
  *n = fake.count;
  return 0;
}
int fHandle(unsigned i, nvmlDevice* h) {
  if (std::find(fake.failingHandles.begin(), fake.failingHandles.end(), i) != fake.failingHandles.end()) return 999;
  *h = handleOf(i);
  return 0;
}
int fName(nvmlDevice h, char* buf, unsigned len) {
  std::string name = h == handleOf(0) ? "NVIDIA L4 " : "";
  std::snprintf(buf, len, "%s", name.c_str());
  return 0;
}
int fUtil(nvmlDevice, nvmlUtilization* u) {
  *u = fake.util;
  return 0;
}
int fMemory(nvmlDevice, nvmlMemory* m) {
  *m = fake.memory;
  return 0;
}
int fPower(nvmlDevice, unsigned* mw) {
  *mw = fake.milliwatts;
  return 0;
}
int fTemperature(nvmlDevice, int sensor, unsigned* c) {
  if (sensor != 0) return 2;
  *c = fake.celsius;
  return 0;
}
int fReasons(nvmlDevice, unsigned long long* bits) {
  *bits = fake.reasons;
  return 0;
}
int fProcesses(nvmlDevice, nvmlProcessSample* buf, unsigned* n, unsigned long long) {
  if (fake.samples.empty()) return nvmlErrorNotFound;
  if (buf == nullptr || *n < fake.samples.size()) {
    *n = static_cast<unsigned>(fake.samples.size());
    return nvmlErrorInsufficientSize;
  }
  std::copy(fake.samples.begin(), fake.samples.end(), buf);
  *n = static_cast<unsigned>(fake.samples.size());
  return 0;
}

struct FakeLoader : dynamicLoader {
  std::map<std::string, void*> symbols{
      {"nvmlInit_v2", reinterpret_cast<void*>(&fInit)},
      {"nvmlShutdown", reinterpret_cast<void*>(&fShutdown)},
      {"nvmlDeviceGetCount_v2", reinterpret_cast<void*>(&fCount)},
      {"nvmlDeviceGetHandleByIndex_v2", reinterpret_cast<void*>(&fHandle)},
      {"nvmlDeviceGetName", reinterpret_cast<void*>(&fName)},
      {"nvmlDeviceGetUtilizationRates", reinterpret_cast<void*>(&fUtil)},
      {"nvmlDeviceGetMemoryInfo", reinterpret_cast<void*>(&fMemory)},
      {"nvmlDeviceGetPowerUsage", reinterpret_cast<void*>(&fPower)},
      {"nvmlDeviceGetTemperature", reinterpret_cast<void*>(&fTemperature)},
      {"nvmlDeviceGetProcessUtilization", reinterpret_cast<void*>(&fProcesses)},
      {"nvmlDeviceGetCurrentClocksThrottleReasons", reinterpret_cast<void*>(&fReasons)},
  };
  std::string opened;
  errs::Result<void*> open(const std::string& name) override {
    opened = name;
    return reinterpret_cast<void*>(this);
  }
  errs::Result<void*> lookup(void*, const std::string& symbol) override {
    auto it = symbols.find(symbol);
    if (it == symbols.end()) return errs::fail("undefined symbol: " + symbol);
    return it->second;
  }
};

struct ZeroCounters : HostReader {
  errs::Result<HostCounters> Read(const ctx::Context&) override { return HostCounters{}; }
};

class NVML : public ::testing::Test {
 protected:
  void SetUp() override { fake = FakeNVML{}; }
};

TEST_F(NVML, ReadsTheFiveChannelsOfAGPU) {
  FakeLoader loader;
  auto probe = openNVMLProbe(loader);
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(loader.opened, "libnvidia-ml.so.1");
  auto devices = (*probe)->Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].Name, "NVIDIA L4");
  EXPECT_EQ(devices[0].MemoryTotalBytes, 25769803776u);

  auto host = std::make_shared<ZeroCounters>();
  Sampler s(Options{.Host = host, .GPUs = {*probe}});
  EXPECT_EQ(s.GPUChannels(),
            (std::vector<std::string>{"gpu0.utilizationPercent", "gpu0.memoryUsedBytes", "gpu0.powerWatts",
                                      "gpu0.temperatureCelsius", "gpu0.memoryActivityPercent"}));
  auto t0 = timex::Time::from_unix(1'700'000'000);
  s.Sample(ctx::background(), t0);
  auto sample = s.Sample(ctx::background(), t0 + 1s);
  ASSERT_TRUE(sample);
  EXPECT_EQ(s.GPUValues(*sample), (std::vector<double>{37, 1073741824, 45.5, 61, 12}));
  EXPECT_EQ(sample->GPUs[0].ThermalThrottling, true);

  // A memory percent above 100 is no reading, and the tick records nothing.
  fake.util = {37, 255};
  fake.reasons = 0x04;
  auto reading = (*probe)->Read(ctx::background()).value().at(0);
  EXPECT_EQ(reading.UtilizationPercent, 37);
  EXPECT_FALSE(reading.MemoryActivityPercent);
  EXPECT_EQ(reading.ThermalThrottling, false);
  sample = s.Sample(ctx::background(), t0 + 2s);
  EXPECT_FALSE(s.GPUValues(*sample));
}

TEST_F(NVML, FailuresOfTheLibrary) {
  FakeLoader missing;
  missing.symbols.erase("nvmlDeviceGetPowerUsage");
  EXPECT_EQ(openNVMLProbe(missing).error().message(),
            "hostmetrics: bind nvmlDeviceGetPowerUsage: undefined symbol: nvmlDeviceGetPowerUsage");

  FakeLoader loader;
  fake.initRC = 3;
  auto init = openNVMLProbe(loader);
  EXPECT_EQ(init.error().message(), "hostmetrics: nvml init failed: code 3");
  EXPECT_TRUE(errs::is(init.error(), ErrNVMLInit));

  fake = FakeNVML{};
  fake.count = 0;
  EXPECT_EQ(openNVMLProbe(loader).error().message(), "hostmetrics: nvml init failed: no devices (code 0)");
  EXPECT_EQ(fake.shutdowns, 1);

  // A device whose handle fails is skipped; the next takes its place.
  fake = FakeNVML{};
  fake.count = 3;
  fake.failingHandles = {0};
  auto probe = openNVMLProbe(loader);
  ASSERT_TRUE(probe);
  auto devices = (*probe)->Devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].Name, "NVIDIA GPU");
  fake.failingHandles = {0, 1, 2};
  EXPECT_EQ(openNVMLProbe(loader).error().message(), "hostmetrics: nvml init failed: no device handles");
}

TEST_F(NVML, ProcessSamplesPrimeThenReportNewer) {
  FakeLoader loader;
  auto probe = openNVMLProbe(loader);
  ASSERT_TRUE(probe);
  auto* processes = dynamic_cast<ProcessInsightProbe*>(probe->get());
  ASSERT_NE(processes, nullptr);
  // No samples at all: supported, no rows.
  EXPECT_EQ(processes->ProcessInsights(ctx::background()), (std::pair<std::vector<GPUProcess>, bool>{{}, true}));

  uint32_t self = static_cast<uint32_t>(::getpid());
  fake.samples = {{self, 0, 100, 20, 0, 0, 0}, {self, 0, 90, 50, 0, 0, 0}};
  auto first = processes->ProcessInsights(ctx::background());
  EXPECT_TRUE(first.first.empty());  // the first batch only primes

  fake.samples = {{self, 0, 100, 99, 0, 0, 0}, {self, 0, 150, 30, 0, 0, 0}, {7, 0, 160, 101, 0, 0, 0}};
  auto [rows, supported] = processes->ProcessInsights(ctx::background());
  EXPECT_TRUE(supported);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].PID, static_cast<int32_t>(self));
  EXPECT_EQ(rows[0].UtilizationPercent, 30);
  EXPECT_EQ(rows[0].Source, "nvml");
  EXPECT_FALSE(rows[0].Name.empty());

  FakeLoader noProcesses;
  noProcesses.symbols.erase("nvmlDeviceGetProcessUtilization");
  auto without = openNVMLProbe(noProcesses);
  EXPECT_FALSE(dynamic_cast<ProcessInsightProbe*>(without->get())->ProcessInsights(ctx::background()).second);
}

// ---- nvidia-smi

TEST(NVIDIASMI, RowsAndTheFiveSecondPace) {
  auto rows = parseNVIDIASMIRows("0, NVIDIA A10, 37, 1024, 24576, [N/A], 55\n1, , 1, 2, 3, 4\n2,,1,2,3,4,5,6\n");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "NVIDIA A10");
  EXPECT_EQ(rows[0].reading, (GPUReading{.UtilizationPercent = 37, .MemoryUsedBytes = 1073741824,
                                         .MemoryTotalBytes = 25769803776, .TemperatureCelsius = 55}));
  EXPECT_EQ(parseNVIDIASMIRows("0, , 1, 2, 3, 4, 5").at(0).name, "NVIDIA GPU");
  EXPECT_FALSE(nvidiaSMIFloat("-1"));
  EXPECT_FALSE(nvidiaSMIFloat("abc"));

  int runs = 0;
  std::string output = "0, NVIDIA A10, 37, 1024, 24576, [N/A], 55\n";
  hostinfo::CommandRunner run = [&](const ctx::Context&, std::string_view program,
                                    const std::vector<std::string>& args) -> errs::Result<std::string> {
    ++runs;
    EXPECT_EQ(program, "nvidia-smi");
    EXPECT_EQ(args.at(0),
              "--query-gpu=index,name,utilization.gpu,memory.used,memory.total,power.draw,temperature.gpu");
    if (output.empty()) return errs::fail("exit status 9");
    return output;
  };
  auto clock = std::make_shared<timex::FakeClock>(timex::Time::from_unix(1'700'000'000));
  auto probe = newNVIDIASMIProbe(ctx::background(), run, clock);
  ASSERT_TRUE(probe);
  auto device = probe->Devices().at(0);
  EXPECT_EQ(device.Source, "nvidia-smi");
  EXPECT_TRUE(device.Supports.Power);
  EXPECT_EQ(device.MemoryTotalBytes, 25769803776u);

  clock->advance(2s);
  output = "0, NVIDIA A10, 99, 1024, 24576, 70, 55\n";
  EXPECT_EQ(probe->Read(ctx::background()).value().at(0).UtilizationPercent, 37);
  EXPECT_EQ(runs, 1);
  clock->advance(3s);
  EXPECT_EQ(probe->Read(ctx::background()).value().at(0).UtilizationPercent, 99);
  EXPECT_EQ(runs, 2);
  // A failed run keeps the last readings and is not retried for 5 s.
  output.clear();
  clock->advance(5s);
  EXPECT_EQ(probe->Read(ctx::background()).value().at(0).UtilizationPercent, 99);
  clock->advance(1s);
  probe->Read(ctx::background());
  EXPECT_EQ(runs, 3);

  output.clear();
  EXPECT_FALSE(newNVIDIASMIProbe(ctx::background(), run, clock));
}

// ---- DRM

struct DRMFixture {
  testing::TempDir sys{"halyx-sys"};
  // A card whose device link points at its PCI address.
  std::string card(std::string_view name, std::string_view pdev, std::map<std::string, std::string> files) {
    std::string target = "devices/pci0000:00/" + std::string(pdev);
    std::filesystem::create_directories(sys.file(target));
    for (const auto& [f, content] : files) writeUnder(sys, target + "/" + f, content);
    std::filesystem::create_directories(sys.file("class/drm/" + std::string(name)));
    std::filesystem::create_symlink("../../../" + target, sys.file("class/drm/" + std::string(name) + "/device"));
    return sys.file(target);
  }
};

TEST(DRM, CardsAndTheAMDGPUProbe) {
  DRMFixture fx;
  std::string amd = fx.card("card1", "0000:03:00.0",
                            {{"vendor", "0x1002\n"}, {"gpu_busy_percent", "104\n"},
                             {"mem_info_vram_total", "25753026560\n"}, {"mem_info_vram_used", "1000\n"},
                             {"product_name", "AMD Radeon RX 7900 XTX\n"}});
  writeUnder(fx.sys, "devices/pci0000:00/0000:03:00.0/hwmon/hwmon3/power1_input", "45000000\n");
  writeUnder(fx.sys, "devices/pci0000:00/0000:03:00.0/hwmon/hwmon3/temp1_input", "61500\n");
  fx.card("card0", "0000:00:02.0", {{"vendor", "0x8086\n"}});
  fx.card("card2", "0000:04:00.0", {{"vendor", "0x1002\n"}});  // no busy file: no probe reports it
  std::filesystem::create_directories(fx.sys.file("class/drm/card0-DP-1"));
  std::filesystem::create_directories(fx.sys.file("class/drm/renderD128"));

  auto cards = listDRMCards(fx.sys.path());
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].name, "card0");
  EXPECT_EQ(cards[0].pdev, "0000:00:02.0");
  EXPECT_EQ(cards[1].vendor, "0x1002");

  auto probe = newAMDGPUProbe(fx.sys.path());
  ASSERT_TRUE(probe);
  auto devices = probe->Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0], (GPUDevice{.Name = "AMD Radeon RX 7900 XTX", .Vendor = "AMD", .Source = "amdgpu-sysfs",
                                   .MemoryTotalBytes = 25753026560, .MemoryConfidence = "reported",
                                   .Supports = {.Utilization = true, .Memory = true, .Power = true,
                                                .Temperature = true}}));
  auto readings = probe->Read(ctx::background()).value();
  EXPECT_EQ(readings.at(0), (GPUReading{.UtilizationPercent = 100, .MemoryUsedBytes = 1000, .PowerWatts = 45,
                                        .TemperatureCelsius = 61.5}));
}

TEST(DRM, FdinfoClientsAndBusiestEngine) {
  auto client = parseFdinfo("pos:\t0\ndrm-driver:\ti915\ndrm-pdev:\t0000:00:02.0\ndrm-client-id:\t7\n"
                            "drm-engine-render:\t1500 ns\ndrm-cycles-video:\t10\ndrm-total-cycles-video:\t40\n");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->pdev, "0000:00:02.0");
  EXPECT_EQ(client->totals.busyNanos.at("render"), 1500u);
  EXPECT_EQ(client->totals.busyCycles.at("video"), 10u);
  EXPECT_EQ(client->totals.totalCycles.at("video"), 40u);
  EXPECT_FALSE(parseFdinfo("drm-engine-render:\t1500 ns\n"));

  engineTotals before, after;
  before.busyNanos = {{"render", 0}, {"video", 0}};
  after.busyNanos = {{"render", 250'000'000}, {"video", 500'000'000}};
  EXPECT_EQ(fdinfoUtilization(before, after, 1'000'000'000), 50);
  before.busyCycles = {{"compute", 10}};
  before.totalCycles = {{"compute", 100}};
  after.busyCycles = {{"compute", 80}};
  after.totalCycles = {{"compute", 200}};
  EXPECT_EQ(fdinfoUtilization(before, after, 1'000'000'000), 70);
  EXPECT_FALSE(fdinfoUtilization(before, after, 0));
  EXPECT_FALSE(fdinfoUtilization(engineTotals{}, after, 1));
}

// A process holding DRM clients under a fixture /proc.
void drmProcess(const testing::TempDir& root, int pid, std::string_view comm,
                const std::vector<std::pair<int, std::string>>& fdinfos) {
  std::string base = "proc/" + std::to_string(pid);
  writeUnder(root, base + "/comm", std::string(comm) + "\n");
  std::filesystem::create_directories(root.file(base + "/fd"));
  for (const auto& [fd, info] : fdinfos) {
    std::filesystem::create_symlink("/dev/dri/renderD128", root.file(base + "/fd/" + std::to_string(fd)));
    writeUnder(root, base + "/fdinfo/" + std::to_string(fd), info);
  }
}

std::string fdinfoText(std::string_view client, uint64_t renderNanos) {
  return "drm-pdev:\t0000:00:02.0\ndrm-client-id:\t" + std::string(client) +
         "\ndrm-engine-render:\t" + std::to_string(renderNanos) + " ns\n";
}

TEST(DRM, FdinfoProbeCountsEachClientOnce) {
  testing::TempDir root{"halyx-root"};
  drmProcess(root, 100, "game", {{4, fdinfoText("1", 1000)}, {5, fdinfoText("1", 1000)}});
  drmProcess(root, 200, "shared", {{3, fdinfoText("1", 1000)}});
  std::filesystem::create_directories(root.file("proc/300/fd"));
  std::filesystem::create_symlink("/dev/null", root.file("proc/300/fd/0"));
  auto totals = scanFdinfo(root.path());
  EXPECT_EQ(totals["0000:00:02.0"].busyNanos["render"], 1000u);

  auto clock = std::make_shared<timex::FakeClock>(timex::Time::from_unix(1'700'000'000));
  auto probe = newFdinfoProbe(root.path(),
                              {drmCard{"card0", root.file("none"), "0x8086", "0000:00:02.0"},
                               drmCard{"card1", root.file("none"), "0x10de", "0000:01:00.0"},
                               drmCard{"card2", root.file("none"), "0x1234", "0000:05:00.0"}},
                              clock);
  ASSERT_TRUE(probe);
  auto devices = probe->Devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].Name, "Intel GPU");
  EXPECT_EQ(devices[1].Name, "GPU");
  EXPECT_EQ(devices[1].Vendor, "");
  auto first = probe->Read(ctx::background()).value();
  EXPECT_FALSE(first[0].UtilizationPercent);
  EXPECT_FALSE(first[1].UtilizationPercent);
  clock->advance(1s);
  writeUnder(root, "proc/100/fdinfo/4", fdinfoText("1", 1000 + 250'000'000));
  writeUnder(root, "proc/100/fdinfo/5", fdinfoText("1", 1000 + 250'000'000));
  auto second = probe->Read(ctx::background()).value();
  EXPECT_EQ(second[0].UtilizationPercent, 25);
  // Nobody has the other card open: 0 from the second read on.
  EXPECT_EQ(second[1].UtilizationPercent, 0);
}

TEST(Discovery, NVMLFirstThenNVIDIASMIThenDRM) {
  DRMFixture fx;
  fx.card("card0", "0000:00:02.0", {{"vendor", "0x8086\n"}});
  fx.card("card1", "0000:01:00.0", {{"vendor", "0x10de\n"}});
  testing::TempDir proc;
  hostinfo::CommandRunner smi = [](const ctx::Context&, std::string_view, const std::vector<std::string>&)
      -> errs::Result<std::string> { return std::string("0, NVIDIA A10, 1, 2, 3, 4, 5\n"); };
  hostinfo::CommandRunner none = [](const ctx::Context&, std::string_view, const std::vector<std::string>&)
      -> errs::Result<std::string> { return errs::fail("exec: not found"); };
  auto noNVML = [] { return errs::Result<std::shared_ptr<GPUProbe>>(errs::fail("no library")); };

  auto withSMI = discoverLinuxProbes(ctx::background(), fx.sys.path(), proc.path(), noNVML, smi);
  ASSERT_EQ(withSMI.size(), 2u);
  EXPECT_EQ(withSMI[0]->Devices().at(0).Source, "nvidia-smi");
  EXPECT_EQ(withSMI[1]->Devices().size(), 1u);  // the NVIDIA card is never an fdinfo GPU
  EXPECT_EQ(withSMI[1]->Devices().at(0).Source, "drm-fdinfo");

  auto without = discoverLinuxProbes(ctx::background(), fx.sys.path(), proc.path(), noNVML, none);
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(without[0]->Devices().at(0).Vendor, "Intel");
}

}  // namespace
}  // namespace halyx::hostmetrics
