// Finalising a discovered device: the backends that reach it, its preferred
// backend, memory filled from Vulkan, readiness, driver status, problems and
// the memory that can safely be given to a model; and the host's backend
// preferences for runtime builds.
#include <algorithm>

#include "internal/hostinfo/internal.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::hostinfo {

namespace {

struct probeTool {
  std::string_view command;
  std::vector<std::string> args;
  std::string_view backend;
};

std::vector<probeTool> probeTools(std::string_view vendor, std::string_view os) {
  if (vendor == "intel") return {{"sycl-ls", {}, "sycl"}, {"vulkaninfo", {"--summary"}, "vulkan"}};
  if (vendor == "nvidia") return {{"vulkaninfo", {"--summary"}, "vulkan"}};
  if (vendor == "amd") {
    return {{os == "windows" ? "hipInfo" : "rocminfo", {}, "rocm"}, {"vulkaninfo", {"--summary"}, "vulkan"}};
  }
  return {};
}

std::vector<std::string_view> preferredOrder(std::string_view vendor) {
  if (vendor == "amd") return {"rocm", "vulkan", "metal"};
  if (vendor == "intel") return {"sycl", "vulkan", "metal"};
  if (vendor == "nvidia") return {"cuda", "vulkan"};
  if (vendor == "apple") return {"metal"};
  return {};
}

bool containsFold(const std::vector<std::string>& list, std::string_view value) {
  std::string want = textfmt::ascii_lower(value);
  return std::any_of(list.begin(), list.end(), [&](const auto& v) { return textfmt::ascii_lower(v) == want; });
}

constexpr int64_t unifiedReserve = 2147483648;
constexpr int64_t dedicatedReserve = 536870912;

}  // namespace

std::vector<std::string> appendUniqueBackend(std::vector<std::string> list, std::string_view backend) {
  std::string b = textfmt::ascii_lower(textfmt::trim_space(backend));
  if (b.empty() || containsFold(list, b)) return list;
  list.push_back(std::move(b));
  return list;
}

std::vector<std::string> appendUniqueProblem(std::vector<std::string> codes, std::string_view code) {
  if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.emplace_back(code);
  return codes;
}

std::string preferredBackend(std::string_view vendor, const std::vector<std::string>& available) {
  for (auto candidate : preferredOrder(textfmt::ascii_lower(textfmt::trim_space(vendor)))) {
    if (containsFold(available, candidate)) return std::string(candidate);
  }
  if (!available.empty()) return textfmt::ascii_lower(textfmt::trim_space(available.front()));
  return {};
}

int64_t safelyAllocatableMemory(const Device& device, const Host& host) {
  int64_t available = device.MemoryFreeBytes;
  if (device.MemoryKind == "unified" && available <= 0) available = host.AvailableMemoryBytes;
  if (available <= 0) return 0;
  int64_t reserve = std::max(device.MemoryTotalBytes / 10, device.MemoryKind == "unified" ? unifiedReserve
                                                                                          : dedicatedReserve);
  return available > reserve ? available - reserve : 0;
}

Device finalizeDeviceReadinessWithProber(const Host& host, Device device, backendProber* prober) {
  device.AvailableBackends = appendUniqueBackend(std::move(device.AvailableBackends), device.Backend);
  if (host.OS != "darwin" && prober != nullptr) {
    for (const auto& tool : probeTools(textfmt::ascii_lower(device.Vendor), host.OS)) {
      if (!prober->supports(tool.command, tool.args, device)) continue;
      device.AvailableBackends = appendUniqueBackend(std::move(device.AvailableBackends), tool.backend);
      device = withBackendReference(tool.backend, prober, tool.command, tool.args, std::move(device));
    }
  }
  device.Backend = preferredBackend(device.Vendor, device.AvailableBackends);
  if (containsFold(device.AvailableBackends, "vulkan")) device = withVulkanMemory(prober, std::move(device));

  if (!device.Backend.empty() && device.DriverStatus != "unavailable") device.DriverStatus = "ready";
  if (device.DriverStatus.empty()) device.DriverStatus = "unknown";

  if (!device.Backend.empty()) {
    device.Readiness = "ready";
  } else {
    device.Readiness = "unavailable";
    if (textfmt::ascii_lower(device.Vendor) == "nvidia") {
      device.DriverStatus = "unavailable";
      device.ProblemCodes = appendUniqueProblem(std::move(device.ProblemCodes), GPUDriverMissing);
    } else if (prober != nullptr && prober->sawUnmatchedVendorDevice(device)) {
      device.ProblemCodes = appendUniqueProblem(std::move(device.ProblemCodes), GPUDeviceUnavailable);
    } else {
      device.ProblemCodes = appendUniqueProblem(std::move(device.ProblemCodes), GPUBackendMissing);
    }
  }

  bool memoryProblem = false;
  if (device.MemoryTotalBytes <= 0) {
    device.ProblemCodes = appendUniqueProblem(std::move(device.ProblemCodes), GPUMemoryUnknown);
    memoryProblem = true;
  } else if (device.MemoryFreeBytes <= 0 && device.MemoryConfidence != "reported") {
    device.ProblemCodes = appendUniqueProblem(std::move(device.ProblemCodes), GPUTelemetryLimited);
    memoryProblem = true;
  }
  if (memoryProblem && device.Readiness == "ready") device.Readiness = "limited";

  device.SafelyAllocatableMemoryBytes = safelyAllocatableMemory(device, host);
  return device;
}

std::vector<std::string> RuntimeBackendPreferences(const Snapshot& snapshot) {
  std::vector<std::string> out;
  for (std::string_view candidate : {"metal", "cuda", "rocm", "sycl", "vulkan"}) {
    bool usable = candidate == "metal" && snapshot.Host.OS == "darwin" && snapshot.Host.Arch == "arm64";
    for (const auto& d : snapshot.Devices) {
      if (usable) break;
      if ((d.Readiness == "ready" || d.Readiness == "limited") && containsFold(d.AvailableBackends, candidate)) {
        usable = true;
      }
    }
    if (usable) out.emplace_back(candidate);
  }
  return out;
}

}  // namespace halyx::hostinfo
