// The readers of tool output and kernel files, fed recorded text.
#include <gtest/gtest.h>

#include "internal/hostinfo/fixture_test.h"
#include "internal/hostinfo/internal.h"

namespace halyx::hostinfo {
namespace {

using fixture::MiB;

TEST(NVIDIASMI, ReadsBothQueryFormsAndTheBareForm) {
  auto seven = parseNVIDIASMI("GPU-1b2c, NVIDIA GeForce RTX 4090, 550.54.14, 8.9, 24564, 1234, 23012\n");
  ASSERT_EQ(seven.size(), 1u);
  EXPECT_EQ(seven[0].Name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(seven[0].DriverVersion, "550.54.14");
  EXPECT_EQ(seven[0].MemoryTotalBytes, int64_t(24564 * MiB));
  EXPECT_EQ(seven[0].MemoryUsedBytes, int64_t(1234 * MiB));
  EXPECT_EQ(seven[0].MemoryFreeBytes, int64_t(23012 * MiB));
  EXPECT_EQ(seven[0].nativeID, "GPU-1b2c");
  EXPECT_EQ(seven[0].Backend, "cuda");
  EXPECT_EQ(seven[0].MemoryKind, "dedicated");

  auto five = parseNVIDIASMI("GPU-77aa, Tesla T4, 15360, [N/A], 15000\n");
  ASSERT_EQ(five.size(), 1u);
  EXPECT_EQ(five[0].MemoryUsedBytes, 0);
  EXPECT_EQ(five[0].DriverVersion, "");
  EXPECT_EQ(five[0].MemoryFreeBytes, int64_t(15000 * MiB));

  auto bare = parseNVIDIASMI("Quadro  P400 , 1024, 0, 1024\n\nbroken, line\n");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].Name, "Quadro P400");
  EXPECT_EQ(bare[0].MemoryTotalBytes, 1073741824);
  EXPECT_EQ(bare[0].nativeID, "");
}

TEST(NVIDIASMI, MebibyteConversionGuardsOverflow) {
  EXPECT_EQ(mibToBytes(" 2 "), 2 * MiB);
  EXPECT_EQ(mibToBytes("17592186044415"), 17592186044415ULL * MiB);
  EXPECT_EQ(mibToBytes("17592186044416"), 0u);
  EXPECT_EQ(mibToBytes("[N/A]"), 0u);
  EXPECT_EQ(mibToBytes("-1"), 0u);
  EXPECT_EQ(mibToBytes("0"), 0u);
  EXPECT_EQ(parseUintText("0x744C"), 0x744cu);
  EXPECT_EQ(parseUintText(" 17163091968\n"), 17163091968u);
  EXPECT_EQ(parseUintText("nonsense"), 0u);
}

TEST(LSPCI, NamesSlotsWithoutIDBrackets) {
  auto names = parseLinuxPCINames(
      "0000:00:02.0 VGA compatible controller [0300]: Intel Corporation Alder Lake-P GT2 [Iris Xe Graphics] "
      "[8086:46a6] (rev 0c)\n"
      "0000:03:00.0 VGA compatible controller [0300]: Advanced Micro Devices, Inc. [AMD/ATI] Navi 31 "
      "[Radeon RX 7900 XT/7900 XTX] [1002:744c] (rev c8)\n"
      "0000:04:00.0 Ethernet controller [0200]: Intel Corporation I225-V [8086:15f3] (rev 03)\n"
      "0000:05:00.0 3D controller: NVIDIA Corporation AD102 [GeForce RTX 4090] [10de:2684] [rev a1]\n");
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(names["0000:00:02.0"], "Intel Corporation Alder Lake-P GT2 [Iris Xe Graphics]");
  EXPECT_EQ(names["0000:03:00.0"], "Advanced Micro Devices, Inc. [AMD/ATI] Navi 31 [Radeon RX 7900 XT/7900 XTX]");
  EXPECT_EQ(names["0000:05:00.0"], "NVIDIA Corporation AD102 [GeForce RTX 4090]");
  EXPECT_EQ(stripTrailingPCIIDs("Vendor [Marketing] [1002:744c] (rev c8)"), "Vendor [Marketing]");
}

TEST(Meminfo, TotalAvailableAndConfidence) {
  auto m = parseLinuxMeminfo("MemTotal:       16309252 kB\nMemFree: 100 kB\nMemAvailable:   9000000 kB\n");
  EXPECT_EQ(m.TotalBytes, 16309252ULL * 1024);
  EXPECT_EQ(m.AvailableBytes, 9000000ULL * 1024);
  EXPECT_EQ(m.AvailableConfidence, "reported");

  auto noAvailable = parseLinuxMeminfo("MemTotal: 1024 kB\ngarbage\nMemAvailable: x kB\n");
  EXPECT_EQ(noAvailable.TotalBytes, 1048576u);
  EXPECT_EQ(noAvailable.AvailableConfidence, "unknown");

  // A value whose bytes overflow 64 bits is skipped, not wrapped.
  auto huge = parseLinuxMeminfo("MemTotal: 18014398509481984 kB\n");
  EXPECT_EQ(huge.TotalBytes, 0u);
  EXPECT_EQ(addUint64(UINT64_MAX, 1), 0u);
  EXPECT_EQ(mulUint64(UINT64_MAX, 2), 0u);
  EXPECT_EQ(mulUint64(0, 2), 0u);
}

TEST(OSRelease, PrettyNameForms) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\u00e9\"", "Say \"hi\" \u00e9"},
      {"PRETTY_NAME='Arch Linux'", "Arch Linux"},
      {"PRETTY_NAME=Plain Name", "Plain Name"},
      {"  PRETTY_NAME=`Back quoted`  ", "Back quoted"},
      {"PRETTY_NAME=\"first\"\nPRETTY_NAME=\"second\"", "first"},
      {"PRETTY_NAME=\"" + std::string(97, 'x') + "\"", ""},
      {"PRETTY_NAME=\"" + std::string(96, 'x') + "\"", std::string(96, 'x')},
      {"PRETTY_NAME=\"tab\\there\"", ""},
      {"NAME=none", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(osVersionFromRelease(c.text), c.want) << c.text;
}

TEST(DeviceText, CleanCollapsesSpacesAndCutsAt120Bytes) {
  EXPECT_EQ(cleanDeviceText("  AMD \t Radeon\n Pro  "), "AMD Radeon Pro");
  EXPECT_EQ(cleanDeviceText(std::string(200, 'a')).size(), 120u);
}

TEST(HardwareID, Normalisation) {
  EXPECT_EQ(normalizeHardwareID("PCI\\VEN_1002&DEV_744C&SUBSYS_0E3B1002"), "744c");
  EXPECT_EQ(normalizeHardwareID("0x56A0"), "56a0");
  EXPECT_EQ(normalizeHardwareID("0x0000"), "");
  EXPECT_EQ(normalizeHardwareID("29772(0x744c)"), "744c");
  EXPECT_EQ(normalizeHardwareID("0x10 then 0x00ab"), "ab");
  EXPECT_EQ(normalizeHardwareID("  0744C "), "744c");
  EXPECT_EQ(normalizeHardwareID("gfx1100"), "");
}

TEST(ProbeNames, MatchingRules) {
  EXPECT_TRUE(probeNamesMatch("NVIDIA GeForce RTX 4090", "GeForce RTX 4090 Laptop GPU"));
  EXPECT_FALSE(probeNamesMatch("AMD Radeon Graphics", "AMD Radeon Pro"));
  EXPECT_TRUE(probeNamesMatch("Intel(R) Arc(TM) A770 Graphics", "Intel Arc A770"));
  EXPECT_TRUE(probeNamesMatch("Radeon Instinct Mobile Workstation", "Instinct Workstation Mobile"));
  EXPECT_FALSE(probeNamesMatch("", "anything"));
  EXPECT_EQ(normalizeProbeText("Intel(R) Arc(TM)  A770"), "intel r arc tm a770");
  EXPECT_EQ(probeVendor("Advanced Micro Devices [AMD]"), "AMD");
  EXPECT_EQ(probeVendor("GeForce GTX 1080"), "NVIDIA");
  EXPECT_EQ(probeVendor("llvmpipe"), "");
}

TEST(ProbeCommands, NameSelectsTheParser) {
  EXPECT_EQ(backendProbeCommandName("C:\\Program Files\\AMD\\ROCm\\bin\\HIPINFO.EXE"), "hipinfo");
  EXPECT_EQ(backendProbeCommandName(" /usr/bin/sycl-ls "), "sycl-ls");
  EXPECT_EQ(backendProbeCommandName("vulkaninfo"), "vulkaninfo");
  EXPECT_TRUE(backendProbeDevices("lspci", "Device#0\nName: AMD Radeon").empty());
}

TEST(ROCmInfo, ListsGPUAgentsOnly) {
  constexpr std::string_view out = R"(ROCk module is loaded
=====================
HSA Agents
==========
*******
Agent 1
*******
  Name:                    AMD Ryzen 9 7950X 16-Core Processor
  Uuid:                    CPU-XX
  Marketing Name:          AMD Ryzen 9 7950X 16-Core Processor
  Vendor Name:             CPU
  Feature:                 None specified
  Device Type:             CPU
*******
Agent 2
*******
  Name:                    gfx1100
  Uuid:                    GPU-8a4bd2
  Marketing Name:          AMD Radeon RX 7900 XTX
  Vendor Name:             AMD
  Feature:                 KERNEL_DISPATCH
  Device Type:             GPU
  Chip ID:                 29772(0x744c)
*******
Agent 3
*******
  Name:                    gfx1030
  Uuid:                    GPU-11ff
  Marketing Name:
  Vendor Name:             AMD
  Device Type:             GPU
  Chip ID:                 29631(0x73bf)
)";
  auto devices = backendProbeDevices("rocminfo", out);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0], (backendProbeDevice{.vendor = "AMD", .name = "AMD Radeon RX 7900 XTX", .hardwareID = "744c",
                                            .nativeID = "GPU-8a4bd2", .index = 0}));
  EXPECT_EQ(devices[1].name, "gfx1030");
  EXPECT_EQ(devices[1].index, 1);
  EXPECT_EQ(devices[1].hardwareID, "73bf");
}

TEST(SYCLLs, PrefersLevelZero) {
  auto devices = backendProbeDevices(
      "sycl-ls",
      "[opencl:cpu:0] Intel(R) OpenCL, 13th Gen Intel(R) Core(TM) i7 OpenCL 3.0 (Build 0) [2023.16.7.0.21_160000]\n"
      "[opencl:gpu:1] Intel(R) OpenCL Graphics, Intel(R) Arc(TM) A770 Graphics OpenCL 3.0 NEO  [23.17.26241.33]\n"
      "[ext_oneapi_level_zero:gpu:0] Intel(R) Level-Zero, Intel(R) Arc(TM) A770 Graphics 1.3 [1.3.26241]\n");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].index, 0);
  EXPECT_EQ(devices[0].name, "Intel(R) Level-Zero, Intel(R) Arc(TM) A770 Graphics 1.3 [1.3.26241]");

  auto openCLOnly = backendProbeDevices("sycl-ls", "[opencl:gpu:1] Intel(R) OpenCL Graphics, Intel(R) UHD\nno bracket\n");
  ASSERT_EQ(openCLOnly.size(), 1u);
  EXPECT_EQ(openCLOnly[0].index, 0);
}

TEST(VulkanInfo, SummaryListsGPUsWithoutMemory) {
  auto devices = backendProbeDevices("vulkaninfo", R"(Devices:
========
GPU0:
	vendorID           = 0x10de
	deviceID           = 0x2684
	deviceType         = PHYSICAL_DEVICE_TYPE_DISCRETE_GPU
	deviceName         = NVIDIA GeForce RTX 4090
GPU1:
	vendorID           = 0x10005
	deviceType         = PHYSICAL_DEVICE_TYPE_CPU
	deviceName         = llvmpipe (LLVM 17.0.6, 256 bits)
)");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0], (backendProbeDevice{.vendor = "NVIDIA", .name = "NVIDIA GeForce RTX 4090",
                                            .hardwareID = "2684", .index = 0}));
}

TEST(VulkanInfo, FullOutputSumsDeviceLocalHeaps) {
  constexpr std::string_view full = R"(GPU0:
VkPhysicalDeviceProperties:
	deviceName        = AMD Radeon RX 7900 XTX (RADV NAVI31)
	deviceType        = PHYSICAL_DEVICE_TYPE_DISCRETE_GPU
	vendorID          = 0x1002
	deviceID          = 0x744c
VkPhysicalDeviceMemoryProperties:
memoryHeaps: count = 2
	memoryHeaps[0]:
		size   = 25753026560 (0x5ff000000) (23.98 GiB)
		budget = 25000000000 (0x5d21dba00) (23.28 GiB)
		usage  = 1000000000 (0x3b9aca00) (953.67 MiB)
		flags: count = 1
			MEMORY_HEAP_DEVICE_LOCAL_BIT
	memoryHeaps[1]:
		size   = 33000000000
		budget = 30000000000
		usage  = 0
		flags:
			None
memoryTypes: count = 11
	memoryTypes[0]:
		heapIndex     = 0
GPU1:
VkPhysicalDeviceProperties:
	deviceName        = AMD Radeon Pro W7800
	deviceType        = PHYSICAL_DEVICE_TYPE_DISCRETE_GPU
	vendorID          = 0x1002
	deviceID          = 0x7448
memoryHeaps: count = 1
	memoryHeaps[0]:
		size   = 34359738368
		flags: count = 1
			MEMORY_HEAP_DEVICE_LOCAL_BIT
memoryTypes: count = 1
)";
  auto devices = backendProbeDevices("vulkaninfo", full);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].memoryTotal, 25753026560u);
  EXPECT_EQ(devices[0].memoryUsed, 1000000000u);
  EXPECT_EQ(devices[0].memoryFree, 24000000000u);
  EXPECT_TRUE(devices[0].memoryFreeKnown);
  EXPECT_EQ(devices[0].hardwareID, "744c");
  // A local heap without budget gives the total, free unknown.
  EXPECT_EQ(devices[1].memoryTotal, 34359738368u);
  EXPECT_FALSE(devices[1].memoryFreeKnown);
  EXPECT_EQ(devices[1].memoryUsed, 0u);
  EXPECT_EQ(devices[1].index, 1);
}

TEST(HIPInfo, DeviceHeadersAndLooseLines) {
  auto devices = backendProbeDevices("hipInfo.exe",
                                     "device#  1\nName: AMD Radeon RX 7900 XTX\n"
                                     "device# 2\nName: NVIDIA GeForce\n"
                                     "Found AMD Radeon PRO W7900 device\n");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].index, 1);
  EXPECT_EQ(devices[0].name, "AMD Radeon RX 7900 XTX");
  EXPECT_EQ(devices[1].index, 1);
  EXPECT_EQ(devices[1].name, "Found AMD Radeon PRO W7900 device");
}

}  // namespace
}  // namespace halyx::hostinfo
