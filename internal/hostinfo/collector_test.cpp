// Full collections over fixture roots and fake tools on a test search path.
#include <gtest/gtest.h>

#include "internal/hostinfo/fixture_test.h"
#include "internal/hostinfo/internal.h"

namespace halyx::hostinfo {
namespace {

using fixture::MiB;

class Collection : public ::testing::Test {
 protected:
  testing::TempDir root{"halyx-root"};
  testing::TempDir tools{"halyx-tools"};
  std::shared_ptr<timex::FakeClock> clock =
      std::make_shared<timex::FakeClock>(timex::parse_rfc3339("2026-03-01T10:04:05.75Z").value());

  void SetUp() override {
    fixture::writeUnder(root, "proc/meminfo", "MemTotal: 33554432 kB\nMemAvailable: 16777216 kB\n");
  }
  SystemCollector collector(std::shared_ptr<DeviceIdentityEncoder> identity = nullptr) {
    return SystemCollector(CollectorOptions{
        .Run = fixture::toolsIn(tools), .Clock = clock, .Identity = std::move(identity), .Root = root.path()});
  }
};

TEST_F(Collection, NoGPUGivesOnlyTheNotDetectedProblem) {
  auto s = collector().Collect(ctx::background());
  std::string json = jsonx::encode(s);
  EXPECT_EQ(json.find("\"devices\""), std::string::npos) << json;
  EXPECT_TRUE(json.starts_with(R"({"object":"quav.halyx.hardware_telemetry","generatedAt":"2026-03-01T10:04:05Z",)"
                               R"("host":{"os":"linux","arch":"amd64","logicalCpuCount":)"))
      << json;
  EXPECT_TRUE(json.ends_with(R"("totalMemoryBytes":34359738368,"availableMemoryBytes":17179869184,)"
                             R"("availableMemoryConfidence":"reported"},"problems":[{"code":"GPU_NOT_DETECTED"}]})"))
      << json;

  // The host-only form has neither devices nor problems.
  std::string current = jsonx::encode(Current());
  EXPECT_EQ(current.find("\"devices\""), std::string::npos);
  EXPECT_EQ(current.find("\"problems\""), std::string::npos);
}

TEST_F(Collection, UnreadableMeminfoFallsBackToTheKernelEstimate) {
  fixture::writeUnder(root, "proc/meminfo", "MemTotal: 0 kB\n");
  auto s = collector().Collect(ctx::background());
  EXPECT_EQ(s.Host.AvailableMemoryConfidence, "estimated");
  EXPECT_GT(s.Host.TotalMemoryBytes, 0);
}

TEST_F(Collection, NVIDIAGPUWithVulkanAndStableIDs) {
  fixture::writeTool(tools, "nvidia-smi",
                     fixture::printFor("--query-gpu=uuid,name,driver_version,compute_cap,memory.total,memory.used,"
                                       "memory.free --format=csv,noheader,nounits",
                                       fixture::nvidiaSMI4090));
  fixture::writeTool(tools, "vulkaninfo", fixture::printFor("--summary", fixture::vulkanSummary4090));
  // The same card seen by the kernel is not listed twice.
  fixture::writeDRMCard(root, "card0", {{"vendor", "0x10de\n"}, {"device", "0x2684\n"},
                                        {"uevent", "DRIVER=nvidia\nPCI_SLOT_NAME=0000:01:00.0\n"}});

  auto vault = std::make_shared<credentials::MemoryVault>();
  struct CountingStores : credentials::Vault {
    std::shared_ptr<credentials::Vault> inner;
    int stores = 0;
    errs::Result<credentials::Secret> Resolve(const ctx::Context& c, const credentials::Ref& r) override {
      return inner->Resolve(c, r);
    }
    errs::Status Store(const ctx::Context& c, const credentials::Ref& r, const credentials::Secret& s) override {
      ++stores;
      return inner->Store(c, r, s);
    }
    errs::Status Delete(const ctx::Context& c, const credentials::Ref& r) override { return inner->Delete(c, r); }
  };
  auto counting = std::make_shared<CountingStores>();
  counting->inner = vault;

  auto [s, runtime] = collector(newDeviceIdentityEncoder(counting)).CollectRuntimeDevices(ctx::background());
  ASSERT_EQ(s.Devices.size(), 1u);
  const Device& d = s.Devices[0];
  EXPECT_EQ(d.Backend, "cuda");
  EXPECT_EQ(d.AvailableBackends, (std::vector<std::string>{"cuda", "vulkan"}));
  EXPECT_EQ(d.Readiness, "ready");
  EXPECT_EQ(d.DriverStatus, "ready");
  EXPECT_TRUE(d.ProblemCodes.empty());
  EXPECT_TRUE(s.Problems.empty());
  // A tenth of the total exceeds the 512 MiB minimum reserve.
  EXPECT_EQ(d.SafelyAllocatableMemoryBytes, 23012 * MiB - 24564 * MiB / 10);
  EXPECT_TRUE(d.ID.starts_with("gpu-"));
  EXPECT_EQ(d.ID.size(), 20u);

  // A second collector over the same vault agrees without storing again.
  auto again = collector(newDeviceIdentityEncoder(counting)).Collect(ctx::background());
  EXPECT_EQ(again.Devices.at(0).ID, d.ID);
  EXPECT_EQ(counting->stores, 1);

  ASSERT_EQ(runtime.size(), 1u);
  EXPECT_EQ(runtime[0].DeviceID, d.ID);
  EXPECT_EQ(runtime[0].Backend, "cuda");
  EXPECT_EQ(runtime[0].Index, 0);
  EXPECT_EQ(runtime[0].BackendIndices, (std::map<std::string, int64_t>{{"cuda", 0}, {"vulkan", 0}}));
  EXPECT_EQ(runtime[0].BackendSelectors, (std::map<std::string, std::string>{{"cuda", "GPU-1b2c"}}));

  // The UUID never reaches JSON.
  std::string json = jsonx::encode(s);
  EXPECT_EQ(json.find("GPU-1b2c"), std::string::npos) << json;
  EXPECT_EQ(json.find("0000:01:00.0"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("availableBackends":["cuda","vulkan"],"readiness":"ready")"), std::string::npos) << json;
}

TEST_F(Collection, KernelCardsNamedThroughLSPCI) {
  fixture::writeTool(tools, "lspci",
                     fixture::printFor("-D -nn",
                                       "0000:00:02.0 VGA compatible controller [0300]: Intel Corporation Alder Lake-P "
                                       "GT2 [Iris Xe Graphics] [8086:46a6] (rev 0c)\n"
                                       "0000:03:00.0 VGA compatible controller [0300]: Advanced Micro Devices, Inc. "
                                       "[AMD/ATI] Navi 31 [Radeon RX 7900 XT/7900 XTX] [1002:744c] (rev c8)\n"));
  fixture::writeDRMCard(root, "card0", {{"vendor", "0x1002\n"}, {"device", "0x744c\n"},
                                        {"uevent", "PCI_SLOT_NAME=0000:03:00.0\n"},
                                        {"mem_info_vram_total", "25753026560\n"},
                                        {"mem_info_vram_used", "1000000000\n"}});
  fixture::writeDRMCard(root, "card1", {{"vendor", "0x8086\n"}, {"device", "0x46a6\n"},
                                        {"uevent", "PCI_SLOT_NAME=0000:00:02.0\n"}});
  fixture::writeDRMCard(root, "card2", {{"vendor", "0x1002\n"}, {"device", "0x73BF\n"},
                                        {"uevent", "PCI_SLOT_NAME=0000:0a:00.0\n"},
                                        {"mem_info_vram_total", "100"}, {"mem_info_vram_used", "200"}});
  fixture::writeDRMCard(root, "card3", {{"vendor", "0x1234\n"}, {"device", "0x1111\n"}});
  fixture::writeDRMCard(root, "card4", {{"vendor", "0x8086\n"}, {"product_name", "Intel Arc A770\n"}});

  auto s = collector().Collect(ctx::background());
  ASSERT_EQ(s.Devices.size(), 4u);
  const auto& amd = s.Devices[0];
  EXPECT_EQ(amd.ID, "gpu-1");
  EXPECT_EQ(amd.Name, "Advanced Micro Devices, Inc. [AMD/ATI] Navi 31 [Radeon RX 7900 XT/7900 XTX]");
  EXPECT_EQ(amd.MemoryKind, "dedicated");
  EXPECT_EQ(amd.MemoryFreeBytes, 25753026560 - 1000000000);
  EXPECT_EQ(amd.hardwareID, "744c");
  EXPECT_EQ(amd.nativeID, "0000:03:00.0");
  // Two AMD models and no tool that reaches either.
  EXPECT_EQ(amd.ProblemCodes, (std::vector<std::string>{"GPU_BACKEND_MISSING"}));
  EXPECT_EQ(amd.Readiness, "unavailable");

  const auto& intel = s.Devices[1];
  EXPECT_EQ(intel.Name, "Intel Corporation Alder Lake-P GT2 [Iris Xe Graphics]");
  EXPECT_EQ(intel.MemoryKind, "unified");
  EXPECT_EQ(intel.MemoryConfidence, "estimated");
  EXPECT_TRUE(intel.Integrated);
  EXPECT_EQ(intel.MemoryTotalBytes, 34359738368);
  EXPECT_EQ(intel.MemoryFreeBytes, 17179869184);

  const auto& unnamed = s.Devices[2];
  EXPECT_EQ(unnamed.Name, "AMD GPU (73bf)");
  EXPECT_EQ(unnamed.MemoryFreeBytes, 0);
  EXPECT_EQ(unnamed.MemoryUsedBytes, 200);

  const auto& arc = s.Devices[3];
  EXPECT_EQ(arc.Name, "Intel Arc A770");
  EXPECT_EQ(arc.MemoryKind, "unknown");
  EXPECT_EQ(arc.MemoryConfidence, "unknown");
  EXPECT_FALSE(arc.Integrated);
  EXPECT_EQ(arc.ProblemCodes, (std::vector<std::string>{"GPU_BACKEND_MISSING", "GPU_MEMORY_UNKNOWN"}));

  ASSERT_FALSE(s.Problems.empty());
  EXPECT_EQ(s.Problems.front(), (Problem{"GPU_BACKEND_MISSING", "gpu-1"}));
  EXPECT_EQ(s.Problems.back(), (Problem{"GPU_MEMORY_UNKNOWN", "gpu-4"}));
}

TEST_F(Collection, PositionalIDForADeviceWithoutNativeID) {
  fixture::writeTool(tools, "nvidia-smi",
                     fixture::printFor("--query-gpu=uuid,name,driver_version,compute_cap,memory.total,memory.used,"
                                       "memory.free --format=csv,noheader,nounits",
                                       "GPU-aaaa, NVIDIA A100, 550.1, 8.0, 40960, 0, 40960\n"
                                       "NVIDIA A10, 24576, 0, 24576\n"));
  auto encoder = newDeviceIdentityEncoder(credentials::NewMemoryVault());
  auto [s, runtime] = collector(encoder).CollectRuntimeDevices(ctx::background());
  ASSERT_EQ(s.Devices.size(), 2u);
  EXPECT_EQ(s.Devices[0].ID.size(), 20u);
  EXPECT_EQ(s.Devices[1].ID, "gpu-2");
  ASSERT_FALSE(s.Problems.empty());
  EXPECT_EQ(s.Problems.back(), (Problem{"GPU_IDENTITY_UNAVAILABLE", ""}));
  EXPECT_EQ(std::count(s.Problems.begin(), s.Problems.end(), Problem{"GPU_IDENTITY_UNAVAILABLE", ""}), 1);
  // Two CUDA devices are numbered in order.
  ASSERT_EQ(runtime.size(), 2u);
  EXPECT_EQ(runtime[0].Index, 0);
  EXPECT_EQ(runtime[1].Index, 1);
}

TEST_F(Collection, ABackendIndexFromTheProbeToolIsKept) {
  fixture::writeTool(tools, "rocminfo", R"(cat <<'EOF'
Agent 1
  Uuid: GPU-a1
  Marketing Name: AMD Radeon PRO W7800
  Vendor Name: AMD
  Device Type: GPU
  Chip ID: 29768(0x7448)
Agent 2
  Uuid: GPU-a2
  Marketing Name: AMD Radeon PRO W7800
  Vendor Name: AMD
  Device Type: GPU
  Chip ID: 29768(0x7448)
Agent 3
  Uuid: GPU-a3
  Marketing Name: AMD Instinct MI210
  Vendor Name: AMD
  Device Type: GPU
  Chip ID: 29631(0x740f)
Agent 4
  Uuid: GPU-8a4bd2
  Marketing Name: AMD Radeon RX 7900 XTX
  Vendor Name: AMD
  Device Type: GPU
  Chip ID: 29772(0x744c)
EOF
)");
  fixture::writeDRMCard(root, "card0", {{"vendor", "0x1002"}, {"device", "0x744c"},
                                        {"unique_id", "GPU-8a4bd2"}, {"mem_info_vram_total", "25753026560"},
                                        {"mem_info_vram_used", "0"}});
  auto [s, runtime] = collector().CollectRuntimeDevices(ctx::background());
  ASSERT_EQ(s.Devices.size(), 1u);
  EXPECT_EQ(s.Devices[0].Backend, "rocm");
  ASSERT_EQ(runtime.size(), 1u);
  EXPECT_EQ(runtime[0].Index, 3);
  EXPECT_EQ(runtime[0].BackendSelectors, (std::map<std::string, std::string>{{"rocm", "GPU-8a4bd2"}}));
}

TEST(Ceiling, SixtySixPercentOfUnifiedMemoryOnLinux) {
  EXPECT_EQ(WiredGPUCeilingBytes(0), (std::pair<uint64_t, CeilingSource>{0, CeilingTotalMemory}));
  uint64_t total = 64ULL << 30;
  EXPECT_EQ(WiredGPUCeilingBytes(total), (std::pair<uint64_t, CeilingSource>{total * 66 / 100, CeilingUnifiedShare}));
  EXPECT_EQ(WiredGPUCeilingBytes(101).first, 66u);
  EXPECT_EQ(DefaultUnifiedCeilingBytes(UINT64_MAX), UINT64_MAX / 100 * 66 + UINT64_MAX % 100 * 66 / 100);
}

}  // namespace
}  // namespace halyx::hostinfo
