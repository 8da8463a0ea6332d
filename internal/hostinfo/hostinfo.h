// What this machine is: operating system, processor, memory and every GPU with
// its vendor, memory, usable compute backends, readiness and problems, under
// private ids that stay the same across collections and restarts.
//
// A collection reads kernel files and runs a few outside tools (nvidia-smi,
// lspci, rocminfo, sycl-ls, vulkaninfo) without a shell, each under a time and
// output bound. Nothing here fails: a missing tool, file or permission leaves a
// value out and, for devices, adds a problem code.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/credentials/credentials.h"
#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::hostinfo {

inline constexpr std::string_view SnapshotObject = "quav.halyx.hardware_telemetry";

// Problem codes.
inline constexpr std::string_view GPUNotDetected = "GPU_NOT_DETECTED";
inline constexpr std::string_view GPUIdentityUnavailable = "GPU_IDENTITY_UNAVAILABLE";
inline constexpr std::string_view GPUDriverMissing = "GPU_DRIVER_MISSING";
inline constexpr std::string_view GPUDeviceUnavailable = "GPU_DEVICE_UNAVAILABLE";
inline constexpr std::string_view GPUBackendMissing = "GPU_BACKEND_MISSING";
inline constexpr std::string_view GPUMemoryUnknown = "GPU_MEMORY_UNKNOWN";
inline constexpr std::string_view GPUTelemetryLimited = "GPU_TELEMETRY_LIMITED";

struct Host {
  // "linux", "darwin" or "windows".
  std::string OS;
  // "amd64" or "arm64".
  std::string Arch;
  // Logical processors usable by the process when it started.
  int64_t LogicalCPUCount = 0;
  int64_t TotalMemoryBytes = 0;
  int64_t AvailableMemoryBytes = 0;
  // "reported", "estimated" or "unknown"; empty when memory could not be read.
  std::string AvailableMemoryConfidence;

  friend bool operator==(const Host&, const Host&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("os", &Host::OS), field("arch", &Host::Arch),
                           field("logicalCpuCount", &Host::LogicalCPUCount, omitempty),
                           field("totalMemoryBytes", &Host::TotalMemoryBytes, omitempty),
                           field("availableMemoryBytes", &Host::AvailableMemoryBytes, omitempty),
                           field("availableMemoryConfidence", &Host::AvailableMemoryConfidence, omitempty));
  }
};

// One GPU. The last four members are the device's own identifiers and backend
// numbering: they never leave the process in JSON, so a snapshot shows no
// vendor UUID or PCI slot.
struct Device {
  // "gpu-" and 16 lower-case base32 characters, or "gpu-" and the 1-based
  // position in the snapshot.
  std::string ID;
  std::string Kind;
  // Cleaned model name, at most 120 bytes.
  std::string Name;
  // "NVIDIA", "AMD" or "Intel".
  std::string Vendor;
  // Preferred compute backend: "cuda", "rocm", "sycl", "vulkan" or "metal".
  std::string Backend;
  std::vector<std::string> AvailableBackends;
  // "ready", "limited" or "unavailable".
  std::string Readiness;
  // "ready", "unknown" or "unavailable".
  std::string DriverStatus;
  std::string DriverVersion;
  // "dedicated", "unified" or "unknown".
  std::string MemoryKind;
  int64_t MemoryTotalBytes = 0;
  int64_t MemoryUsedBytes = 0;
  int64_t MemoryFreeBytes = 0;
  int64_t SafelyAllocatableMemoryBytes = 0;
  // "reported", "estimated", "partial" or "unknown".
  std::string MemoryConfidence;
  bool Integrated = false;
  int64_t GPUCores = 0;
  std::vector<std::string> ProblemCodes;

  // The NVIDIA UUID ("GPU-..."), the kernel's unique id or the PCI slot.
  std::string nativeID;
  // Normalised PCI device id: lower-case hex without leading zeros.
  std::string hardwareID;
  // Per backend, the device's index in that backend's own numbering.
  std::map<std::string, int64_t> backendIndices;
  // Per backend, what selects this device through the backend's visibility setting.
  std::map<std::string, std::string> backendSelectors;

  friend bool operator==(const Device&, const Device&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using D = Device;
    return std::make_tuple(
        field("id", &D::ID), field("kind", &D::Kind), field("name", &D::Name, omitempty),
        field("vendor", &D::Vendor, omitempty), field("backend", &D::Backend, omitempty),
        field("availableBackends", &D::AvailableBackends, omitempty), field("readiness", &D::Readiness, omitempty),
        field("driverStatus", &D::DriverStatus, omitempty), field("driverVersion", &D::DriverVersion, omitempty),
        field("memoryKind", &D::MemoryKind, omitempty), field("memoryTotalBytes", &D::MemoryTotalBytes, omitempty),
        field("memoryUsedBytes", &D::MemoryUsedBytes, omitempty),
        field("memoryFreeBytes", &D::MemoryFreeBytes, omitempty),
        field("safelyAllocatableMemoryBytes", &D::SafelyAllocatableMemoryBytes, omitempty),
        field("memoryConfidence", &D::MemoryConfidence, omitempty), field("integrated", &D::Integrated, omitempty),
        field("gpuCores", &D::GPUCores, omitempty), field("problemCodes", &D::ProblemCodes, omitempty));
  }
};

struct Problem {
  std::string Code;
  std::string DeviceID;

  friend bool operator==(const Problem&, const Problem&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("code", &Problem::Code),
                           jsonx::field("deviceId", &Problem::DeviceID, jsonx::omitempty));
  }
};

struct Snapshot {
  std::string Object;
  // UTC, RFC 3339 with whole seconds.
  std::string GeneratedAt;
  hostinfo::Host Host;
  // GPUs in discovery order.
  std::vector<Device> Devices;
  // Device problems in device order, then snapshot-wide ones.
  std::vector<Problem> Problems;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("object", &Snapshot::Object), field("generatedAt", &Snapshot::GeneratedAt),
                           field("host", &Snapshot::Host), field("devices", &Snapshot::Devices, omitempty),
                           field("problems", &Snapshot::Problems, omitempty));
  }
};

// The placement view of one device; every list and map is the caller's copy.
struct RuntimeDevice {
  std::string DeviceID;
  // The preferred backend trimmed and lower-cased, possibly empty.
  std::string Backend;
  std::vector<std::string> AvailableBackends;
  std::string NativeID;
  // Index within Backend's device numbering.
  int64_t Index = 0;
  std::map<std::string, int64_t> BackendIndices;
  std::map<std::string, std::string> BackendSelectors;

  friend bool operator==(const RuntimeDevice&, const RuntimeDevice&) = default;
};

// ---- kernel files

// root joined with a path given from "/" ("/" + "proc/meminfo" is "/proc/meminfo").
std::string underRoot(std::string_view root, std::string_view path);

// ---- outside tools

// Runs a program found through the search path, without a shell, and gives its
// standard output.
using CommandRunner = std::function<errs::Result<std::string>(const ctx::Context&, std::string_view program,
                                                              const std::vector<std::string>& args)>;

inline const errs::Error& ErrHostCommandOutputTooLarge = errs::sentinel("hardware probe output is too large");

inline constexpr size_t maxHostCommandOutputBytes = 8388608;
inline constexpr std::chrono::seconds hostCommandTimeout{3};

struct RunLimits {
  std::chrono::nanoseconds Timeout = hostCommandTimeout;
  size_t MaxOutputBytes = maxHostCommandOutputBytes;
  // The directories searched for a program named without a "/", in the form
  // of PATH; empty means the process's PATH at the time of the run.
  std::string SearchPath;
};

// Runs the program with an empty standard input and standard error discarded,
// under the caller's context and the time limit; the program and everything it
// started are killed when either ends. Output beyond the limit fails the run
// with ErrHostCommandOutputTooLarge whatever the exit status; a missing
// program, a non-zero exit or a kill fails it too.
errs::Result<std::string> RunBounded(const ctx::Context& c, std::string_view program,
                                     const std::vector<std::string>& args, const RunLimits& limits);
// RunBounded with 3 s and 8 MiB.
errs::Result<std::string> execRun(const ctx::Context& c, std::string_view program,
                                  const std::vector<std::string>& args);
// A runner with these limits (a test points SearchPath at its fake tools).
CommandRunner NewCommandRunner(RunLimits limits);

// ---- memory

struct memoryRead {
  uint64_t TotalBytes = 0;
  uint64_t AvailableBytes = 0;
  std::string AvailableConfidence;
};
using MemoryReader = std::function<errs::Result<memoryRead>(const ctx::Context&, const CommandRunner&)>;

// "/proc/meminfo" under root when it names a total, else the kernel's
// system-information call ("estimated").
MemoryReader DefaultMemoryReader(std::string root = "/");

// ---- private device ids

inline constexpr std::string_view DeviceIdentityRef = "credential://system/hardware-device-identity";

// Derives a device's id from its kind, vendor and native id with a key that is
// created once per installation and kept in the credential vault. The key is
// resolved (or created) once under the mutex and then held for the encoder's
// life; a failure leaves nothing held, so the next call tries again.
class DeviceIdentityEncoder {
 public:
  using RandomSource = std::function<errs::Result<std::string>(size_t n)>;
  explicit DeviceIdentityEncoder(std::shared_ptr<credentials::Vault> vault, RandomSource random = nullptr);

  // "gpu-" and 16 lower-case base32 characters; none without a native id or key.
  std::optional<std::string> Encode(const ctx::Context& c, const Device& device);
  // A copy of the key, resolved or created on first use.
  std::optional<std::string> identityKey(const ctx::Context& c);

 private:
  std::shared_ptr<credentials::Vault> vault_;
  RandomSource random_;
  std::mutex mu_;
  std::string key_;
};

// None for an absent vault.
std::shared_ptr<DeviceIdentityEncoder> newDeviceIdentityEncoder(std::shared_ptr<credentials::Vault> vault);

// ---- the collector

// Usable GPU memory ceiling of a unified-memory machine and where it came from.
using CeilingSource = std::string_view;
inline constexpr CeilingSource CeilingWiredLimit = "iogpu.wired_limit_mb";
inline constexpr CeilingSource CeilingMacOSGPULimit = "macOS GPU limit";
inline constexpr CeilingSource CeilingUnifiedShare = "66% of unified memory";
inline constexpr CeilingSource CeilingTotalMemory = "total system memory";

class Collector {
 public:
  virtual ~Collector() = default;
  virtual Snapshot Collect(const ctx::Context& c) = 0;
};

struct CollectorOptions {
  // Default: DefaultMemoryReader over Root.
  MemoryReader ReadMemory;
  // Default: execRun.
  CommandRunner Run;
  // Default: the system clock.
  std::shared_ptr<timex::Clock> Clock;
  // Stable private device ids; none gives positional ids.
  std::shared_ptr<DeviceIdentityEncoder> Identity;
  // The file-system root under which "sys/class/drm" is read; default "/".
  std::string Root;
  // The operating system whose rules apply; default this build's.
  std::string OS;
};

// Holds no state of its own besides the identity key: many tasks may collect
// at once, each collection with its own probe cache.
class SystemCollector : public Collector {
 public:
  explicit SystemCollector(CollectorOptions options = {});

  // The full snapshot.
  Snapshot Collect(const ctx::Context& c) override;
  // The full snapshot and one runtime view per device, in the same order.
  std::pair<Snapshot, std::vector<RuntimeDevice>> CollectRuntimeDevices(const ctx::Context& c);
  // Host facts only: no tool runs, no devices, no problems.
  Snapshot CollectHost(const ctx::Context& c);

 private:
  CollectorOptions options_;
};

std::shared_ptr<SystemCollector> NewCollector();
// A collector whose devices get stable private ids keyed through the vault;
// an absent vault gives positional ids.
std::shared_ptr<SystemCollector> NewCollectorWithDeviceIdentity(std::shared_ptr<credentials::Vault> vault);

// A full snapshot with positional device ids.
Snapshot Collect(const ctx::Context& c);
// A host-only snapshot under a fresh background context.
Snapshot Current();

// The cleaned PRETTY_NAME of "/etc/os-release", read once per process.
std::string OSVersion();

std::pair<uint64_t, CeilingSource> WiredGPUCeilingBytes(uint64_t totalBytes);
uint64_t DefaultUnifiedCeilingBytes(uint64_t totalBytes);

// The backends runtime builds should be chosen for, in the order metal, cuda,
// rocm, sycl, vulkan: those some ready or limited device offers ("metal" also
// on macOS on arm64). Possibly none.
std::vector<std::string> RuntimeBackendPreferences(const Snapshot& snapshot);

}  // namespace halyx::hostinfo
