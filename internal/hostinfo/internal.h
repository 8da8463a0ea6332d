// The steps of a collection, declared for the package's own files and tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/hostinfo/hostinfo.h"

namespace halyx::hostinfo {

// ---- memory and operating system

memoryRead parseLinuxMeminfo(std::string_view text);
// The cleaned PRETTY_NAME of an os-release text.
std::string osVersionFromRelease(std::string_view text);
uint64_t addUint64(uint64_t a, uint64_t b);
uint64_t mulUint64(uint64_t a, uint64_t b);

// ---- discovery

struct linuxDRMRecord {
  std::string Vendor;
  std::string DeviceID;
  std::string PCISlot;
  std::string UniqueID;
  std::string ProductName;
  std::string Name;
  uint64_t VRAMTotal = 0;
  uint64_t VRAMUsed = 0;
};

std::string cleanDeviceText(std::string_view text);
uint64_t mibToBytes(std::string_view text);
uint64_t parseUintText(std::string_view text);
int64_t safeInt64(uint64_t v);

std::vector<Device> parseNVIDIASMI(std::string_view output);
std::vector<Device> collectNVIDIAGPUs(const ctx::Context& c, const CommandRunner& run);
std::map<std::string, std::string> parseLinuxPCINames(std::string_view output);
std::string stripTrailingPCIIDs(std::string_view text);
std::optional<linuxDRMRecord> readLinuxDRMRecord(const std::string& deviceDir);
std::optional<Device> deviceFromLinuxDRM(const linuxDRMRecord& record, const Host& host);
std::vector<Device> collectPlatformDevices(const ctx::Context& c, const CommandRunner& run, const Host& host,
                                           std::string_view root);
std::vector<Device> removeVendorDevices(const std::vector<Device>& devices, std::string_view vendor);
std::vector<Device> compactDevices(const std::vector<Device>& devices);
std::vector<Device> collectDevices(const ctx::Context& c, const CommandRunner& run, const Host& host,
                                   std::string_view root);

// ---- backend probe tools

inline constexpr std::chrono::seconds backendProbeTimeout{2};

struct backendProbeDevice {
  std::string vendor;
  std::string name;
  std::string hardwareID;
  std::string nativeID;
  int64_t index = 0;
  uint64_t memoryTotal = 0;
  uint64_t memoryUsed = 0;
  uint64_t memoryFree = 0;
  bool memoryFreeKnown = false;
  friend bool operator==(const backendProbeDevice&, const backendProbeDevice&) = default;
};

// The tool runs of one collection, each command line run at most once.
class backendProber {
 public:
  backendProber(ctx::Context c, CommandRunner run, std::vector<Device> inventory);

  std::vector<backendProbeDevice> devices(std::string_view command, const std::vector<std::string>& args);
  bool supports(std::string_view command, const std::vector<std::string>& args, const Device& device);
  std::optional<backendProbeDevice> reference(std::string_view command, const std::vector<std::string>& args,
                                              const Device& device);
  bool requiresDeviceMatch(const Device& device) const;
  bool sawUnmatchedVendorDevice(const Device& device) const;

 private:
  struct result {
    std::string raw;
    errs::Error err;
  };
  ctx::Context ctx_;
  CommandRunner run_;
  std::vector<Device> inventory_;
  std::map<std::string, result> results_;
};

std::string backendProbeCommandName(std::string_view command);
std::vector<backendProbeDevice> backendProbeDevices(std::string_view command, std::string_view raw);
std::vector<backendProbeDevice> parseROCmInfo(std::string_view raw);
std::vector<backendProbeDevice> parseSYCLLs(std::string_view raw);
std::vector<backendProbeDevice> parseVulkanInfo(std::string_view raw);
std::vector<backendProbeDevice> parseHIPInfo(std::string_view raw);
std::string normalizeHardwareID(std::string_view value);
std::string probeVendor(std::string_view text);
std::string normalizeProbeText(std::string_view text);
bool probeNamesMatch(std::string_view left, std::string_view right);
bool backendProbeDeviceMatches(const backendProbeDevice& candidate, const Device& device);
std::string backendVisibilitySelector(std::string_view backend, std::string_view nativeID);
Device withBackendReference(std::string_view backend, backendProber* prober, std::string_view command,
                            const std::vector<std::string>& args, Device device);
Device withVulkanMemory(backendProber* prober, Device device);

// ---- readiness

Device finalizeDeviceReadinessWithProber(const Host& host, Device device, backendProber* prober);
std::string preferredBackend(std::string_view vendor, const std::vector<std::string>& available);
std::vector<std::string> appendUniqueBackend(std::vector<std::string> list, std::string_view backend);
std::vector<std::string> appendUniqueProblem(std::vector<std::string> codes, std::string_view code);
int64_t safelyAllocatableMemory(const Device& device, const Host& host);

}  // namespace halyx::hostinfo
