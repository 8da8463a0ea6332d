// Readiness of single devices against scripted probe tools, and the host's
// backend preferences.
#include <gtest/gtest.h>

#include "internal/hostinfo/fixture_test.h"
#include "internal/hostinfo/internal.h"

namespace halyx::hostinfo {
namespace {

using fixture::GiB;
using fixture::MiB;

// Answers command lines from a table and counts the runs.
struct ScriptedTools {
  std::map<std::string, std::string> outputs;
  std::map<std::string, int> runs;
  CommandRunner runner() {
    return [this](const ctx::Context&, std::string_view program,
                  const std::vector<std::string>& args) -> errs::Result<std::string> {
      std::string line(program);
      for (const auto& a : args) line += " " + a;
      ++runs[line];
      auto it = outputs.find(line);
      if (it == outputs.end()) return errs::fail("exec: not found");
      return it->second;
    };
  }
};

constexpr std::string_view rocmOne = R"(Agent 1
  Uuid: GPU-8a4bd2
  Marketing Name: AMD Radeon RX 7900 XTX
  Vendor Name: AMD
  Device Type: GPU
  Chip ID: 29772(0x744c)
)";

constexpr std::string_view vulkanAMD = R"(GPU0:
	vendorID = 0x1002
	deviceID = 0x744c
	deviceType = PHYSICAL_DEVICE_TYPE_DISCRETE_GPU
	deviceName = AMD Radeon RX 7900 XTX (RADV NAVI31)
)";

Device amdCard(std::string hardwareID, std::string name) {
  linuxDRMRecord r;
  r.Vendor = "AMD";
  r.DeviceID = "0x" + hardwareID;
  r.Name = std::move(name);
  r.VRAMTotal = 24 * GiB;
  r.VRAMUsed = 1 * GiB;
  return *deviceFromLinuxDRM(r, Host{});
}

Host linuxHost() { return Host{.OS = "linux", .Arch = "amd64", .AvailableMemoryBytes = 10 * GiB}; }

TEST(Readiness, AMDWithROCmAndVulkan) {
  ScriptedTools tools;
  tools.outputs["rocminfo"] = rocmOne;
  tools.outputs["vulkaninfo --summary"] = vulkanAMD;
  Device d = amdCard("744c", "Navi 31");
  backendProber prober(ctx::background(), tools.runner(), {d});
  d = finalizeDeviceReadinessWithProber(linuxHost(), d, &prober);
  EXPECT_EQ(d.AvailableBackends, (std::vector<std::string>{"rocm", "vulkan"}));
  EXPECT_EQ(d.Backend, "rocm");
  EXPECT_EQ(d.Readiness, "ready");
  EXPECT_EQ(d.DriverStatus, "ready");
  EXPECT_EQ(d.backendIndices, (std::map<std::string, int64_t>{{"rocm", 0}, {"vulkan", 0}}));
  EXPECT_EQ(d.backendSelectors, (std::map<std::string, std::string>{{"rocm", "GPU-8a4bd2"}}));
  // Memory was reported by the kernel: no full vulkaninfo run.
  EXPECT_EQ(tools.runs.count("vulkaninfo"), 0u);

  // Every command line runs once per collection however many devices ask.
  Device again = amdCard("744c", "Navi 31");
  finalizeDeviceReadinessWithProber(linuxHost(), again, &prober);
  EXPECT_EQ(tools.runs["rocminfo"], 1);
  EXPECT_EQ(tools.runs["vulkaninfo --summary"], 1);
}

TEST(Readiness, TwoAMDModelsOneListed) {
  ScriptedTools tools;
  tools.outputs["rocminfo"] = rocmOne;
  Device listed = amdCard("744c", "Navi 31");
  Device other = amdCard("73bf", "Navi 21");
  backendProber prober(ctx::background(), tools.runner(), {listed, other});
  EXPECT_TRUE(prober.supports("rocminfo", {}, listed));
  EXPECT_FALSE(prober.supports("rocminfo", {}, other));
  other = finalizeDeviceReadinessWithProber(linuxHost(), other, &prober);
  EXPECT_EQ(other.Readiness, "unavailable");
  EXPECT_EQ(other.ProblemCodes, (std::vector<std::string>{"GPU_DEVICE_UNAVAILABLE"}));
}

TEST(Readiness, NVIDIAWithoutDriverAndThenWithVulkanMemory) {
  linuxDRMRecord r;
  r.Vendor = "NVIDIA";
  r.DeviceID = "0x2684";
  r.Name = "NVIDIA GeForce RTX 4090";
  Device bare = *deviceFromLinuxDRM(r, Host{});

  ScriptedTools nothing;
  backendProber none(ctx::background(), nothing.runner(), {bare});
  Device missing = finalizeDeviceReadinessWithProber(linuxHost(), bare, &none);
  EXPECT_EQ(missing.Backend, "");
  EXPECT_EQ(missing.Readiness, "unavailable");
  EXPECT_EQ(missing.DriverStatus, "unavailable");
  EXPECT_EQ(missing.ProblemCodes, (std::vector<std::string>{"GPU_DRIVER_MISSING", "GPU_MEMORY_UNKNOWN"}));

  ScriptedTools tools;
  tools.outputs["vulkaninfo --summary"] =
      "GPU0:\n vendorID = 0x10de\n deviceID = 0x2684\n deviceType = DISCRETE_GPU\n deviceName = RTX 4090\n";
  tools.outputs["vulkaninfo"] =
      "GPU0:\n vendorID = 0x10de\n deviceID = 0x2684\n deviceType = DISCRETE_GPU\n deviceName = RTX 4090\n"
      "memoryHeaps[0]:\n size = 25757220864\n budget = 24000000000\n usage = 4000000000\n"
      " MEMORY_HEAP_DEVICE_LOCAL_BIT\nmemoryTypes[0]:\n";
  backendProber prober(ctx::background(), tools.runner(), {bare});
  Device vk = finalizeDeviceReadinessWithProber(linuxHost(), bare, &prober);
  EXPECT_EQ(vk.Backend, "vulkan");
  EXPECT_EQ(vk.MemoryKind, "dedicated");
  EXPECT_EQ(vk.MemoryConfidence, "reported");
  EXPECT_EQ(vk.MemoryTotalBytes, 25757220864);
  EXPECT_EQ(vk.MemoryUsedBytes, 4000000000);
  EXPECT_EQ(vk.MemoryFreeBytes, 20000000000);
  EXPECT_EQ(vk.Readiness, "ready");
  EXPECT_TRUE(vk.ProblemCodes.empty());
}

TEST(Readiness, IntelIntegratedWithSYCL) {
  linuxDRMRecord r;
  r.Vendor = "Intel";
  r.Name = "Intel Corporation Alder Lake-P GT2 [Iris Xe Graphics]";
  Host host = linuxHost();
  host.TotalMemoryBytes = 16 * GiB;
  Device d = *deviceFromLinuxDRM(r, host);
  ScriptedTools tools;
  tools.outputs["sycl-ls"] = "[level_zero:gpu:0] Intel(R) Level-Zero, Intel(R) Iris(R) Xe Graphics 1.3 [1.3.26241]\n";
  backendProber prober(ctx::background(), tools.runner(), {d});
  d = finalizeDeviceReadinessWithProber(host, d, &prober);
  EXPECT_EQ(d.Backend, "sycl");
  EXPECT_EQ(d.MemoryKind, "unified");
  EXPECT_EQ(d.Readiness, "ready");
  EXPECT_EQ(d.SafelyAllocatableMemoryBytes, 8 * GiB);
}

TEST(Readiness, OperatingSystemSelectsTheTools) {
  Device d = amdCard("744c", "Navi 31");
  ScriptedTools tools;
  tools.outputs["hipInfo"] = "device# 0\nName: AMD Radeon RX 7900 XTX\n";
  tools.outputs["rocminfo"] = rocmOne;
  backendProber windows(ctx::background(), tools.runner(), {d});
  Device onWindows = finalizeDeviceReadinessWithProber(Host{.OS = "windows"}, d, &windows);
  EXPECT_EQ(onWindows.Backend, "rocm");
  EXPECT_EQ(tools.runs.count("rocminfo"), 0u);

  auto before = tools.runs;
  backendProber darwin(ctx::background(), tools.runner(), {d});
  Device onDarwin = finalizeDeviceReadinessWithProber(Host{.OS = "darwin"}, d, &darwin);
  EXPECT_EQ(onDarwin.Backend, "");
  EXPECT_EQ(tools.runs, before);
}

TEST(Readiness, MemoryProblemsLimitAReadyDevice) {
  Device noTotal;
  noTotal.Vendor = "NVIDIA";
  noTotal.Backend = "cuda";
  noTotal = finalizeDeviceReadinessWithProber(linuxHost(), noTotal, nullptr);
  EXPECT_EQ(noTotal.Readiness, "limited");
  EXPECT_EQ(noTotal.ProblemCodes, (std::vector<std::string>{"GPU_MEMORY_UNKNOWN"}));

  Device partial;
  partial.Vendor = "NVIDIA";
  partial.Backend = "cuda";
  partial.MemoryTotalBytes = 8 * GiB;
  partial.MemoryConfidence = "partial";
  partial = finalizeDeviceReadinessWithProber(linuxHost(), partial, nullptr);
  EXPECT_EQ(partial.Readiness, "limited");
  EXPECT_EQ(partial.ProblemCodes, (std::vector<std::string>{"GPU_TELEMETRY_LIMITED"}));
}

TEST(Readiness, SafeMemoryReserves) {
  Device dedicated{.MemoryKind = "dedicated", .MemoryTotalBytes = 8 * GiB, .MemoryFreeBytes = 600 * MiB};
  EXPECT_EQ(safelyAllocatableMemory(dedicated, Host{}), 0);
  Device unified{.MemoryKind = "unified", .MemoryTotalBytes = 16 * GiB};
  EXPECT_EQ(safelyAllocatableMemory(unified, Host{.AvailableMemoryBytes = 10 * GiB}), 8 * GiB);
  Device large{.MemoryKind = "dedicated", .MemoryTotalBytes = 24 * GiB, .MemoryFreeBytes = 20 * GiB};
  EXPECT_EQ(safelyAllocatableMemory(large, Host{}), 20 * GiB - 24 * GiB / 10);
}

TEST(BackendPreferences, UsableBackendsInFixedOrder) {
  Snapshot s;
  s.Host = Host{.OS = "linux", .Arch = "amd64"};
  EXPECT_TRUE(RuntimeBackendPreferences(s).empty());
  s.Devices.push_back(Device{.AvailableBackends = {"vulkan", "rocm"}, .Readiness = "limited"});
  s.Devices.push_back(Device{.AvailableBackends = {"cuda"}, .Readiness = "unavailable"});
  EXPECT_EQ(RuntimeBackendPreferences(s), (std::vector<std::string>{"rocm", "vulkan"}));
  s.Host = Host{.OS = "darwin", .Arch = "arm64"};
  EXPECT_EQ(RuntimeBackendPreferences(s), (std::vector<std::string>{"metal", "rocm", "vulkan"}));
  EXPECT_EQ(preferredBackend("NVIDIA", {"Vulkan"}), "vulkan");
  EXPECT_EQ(preferredBackend("Acme", {" OpenCL "}), "opencl");
  EXPECT_EQ(appendUniqueBackend({"cuda"}, " CUDA "), (std::vector<std::string>{"cuda"}));
}

}  // namespace
}  // namespace halyx::hostinfo
