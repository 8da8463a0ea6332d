// The readers behind the sampler, declared for the package's own files, its
// tests and benchmarks.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/hostmetrics/facility.h"
#include "internal/hostmetrics/hostmetrics.h"

namespace halyx::hostmetrics {

// ---- host counters

struct systemReader : HostReader {
  std::function<errs::Result<std::string>()> homeDir;
  std::function<errs::Result<std::pair<uint64_t, uint64_t>>(const ctx::Context&, const std::string&)> diskUsage;
  std::function<errs::Result<CPUTimes>()> cpuTimes;
  std::function<errs::Result<VirtualMemory>()> virtualMemory;
  std::function<errs::Result<std::vector<DiskIOCounter>>()> diskCounters;
  std::function<errs::Result<std::pair<uint64_t, uint64_t>>(const ctx::Context&)> network;
  std::function<int64_t()> logicalCores;

  errs::Result<HostCounters> Read(const ctx::Context& c) override;
};

// The reader over a facility: its files, the user's home volume and the
// process's usable CPUs.
std::shared_ptr<systemReader> newSystemReader(std::shared_ptr<Facility> facility);

bool isLoopbackInterface(std::string_view name);
errs::Result<std::pair<uint64_t, uint64_t>> sumInterfaceCounters(const errs::Result<std::vector<NetIOCounter>>& list);
bool isPartition(std::string_view device);

inline constexpr double raplMaxWattsGuard = 10000;

// Whole-host power from the processor packages' energy counters.
class raplPowerReader : public PowerReader, public PowerScoper {
 public:
  raplPowerReader(std::vector<std::string> domains, std::shared_ptr<timex::Clock> clock);
  std::pair<double, bool> ReadWatts(const ctx::Context& c) override;
  std::string PowerScope() const override { return "cpu-package"; }

 private:
  std::vector<std::string> domains_;
  std::shared_ptr<timex::Clock> now_;
  std::mutex mu_;
  double prevJ_ = 0;
  timex::Time prevAt_;
  bool hasPrev_ = false;
};

// None when no package zone qualifies.
std::shared_ptr<raplPowerReader> newRAPLPowerReader(const std::string& root,
                                                    std::shared_ptr<timex::Clock> clock = nullptr);

// ---- DRM cards

struct drmCard {
  std::string name;
  std::string device;
  std::string vendor;
  std::string pdev;
};

// The entry names of a directory sorted as text; none when it cannot be read.
std::vector<std::string> listDirSorted(const std::string& dir);
std::optional<std::string> readSysfsString(const std::string& path);
std::optional<uint64_t> readSysfsUint(const std::string& path);
std::vector<drmCard> listDRMCards(const std::string& sysRoot);

struct amdgpuDevice {
  drmCard card;
  std::string hwmonDir;
};

class amdgpuProbe : public GPUProbe {
 public:
  amdgpuProbe(std::vector<amdgpuDevice> cards, std::vector<GPUDevice> devices);
  std::vector<GPUDevice> Devices() const override { return devices_; }
  errs::Result<std::vector<GPUReading>> Read(const ctx::Context& c) override;

 private:
  std::vector<amdgpuDevice> cards_;
  std::vector<GPUDevice> devices_;
};

std::shared_ptr<amdgpuProbe> newAMDGPUProbe(const std::string& sysRoot);
std::optional<double> amdgpuPowerWatts(const std::string& hwmonDir);

struct engineTotals {
  std::map<std::string, uint64_t> busyNanos;
  std::map<std::string, uint64_t> busyCycles;
  std::map<std::string, uint64_t> totalCycles;
};

struct fdinfoClient {
  std::string pdev;
  std::string clientID;
  engineTotals totals;
};

std::optional<fdinfoClient> parseFdinfo(std::string_view text);
// Walks the DRM client descriptors of the processes under root/proc in name
// order: visit gets the process's entry name, an open descriptor of its
// directory and the parsed client, for each descriptor that links into
// /dev/dri/ and names a client. False when /proc cannot be listed or stopped
// answered true (asked before each process and descriptor).
bool eachDRMClient(const std::string& root, const std::function<bool()>& stopped,
                   const std::function<void(const std::string& pid, int pidDir, const fdinfoClient& client)>& visit);
// A file of a process directory opened by eachDRMClient.
std::optional<std::string> readProcessFile(int pidDir, const std::string& name, size_t max);
std::map<std::string, engineTotals> scanFdinfo(const std::string& root);
std::optional<double> fdinfoUtilization(const engineTotals& previous, const engineTotals& current, int64_t elapsed);

class fdinfoProbe : public GPUProbe {
 public:
  fdinfoProbe(std::string root, std::vector<std::string> pdevs, std::vector<GPUDevice> devices,
              std::shared_ptr<timex::Clock> clock);
  std::vector<GPUDevice> Devices() const override { return devices_; }
  errs::Result<std::vector<GPUReading>> Read(const ctx::Context& c) override;

 private:
  std::string root_;
  std::vector<std::string> pdevs_;
  std::vector<GPUDevice> devices_;
  std::shared_ptr<timex::Clock> now_;
  std::mutex mu_;
  std::optional<std::map<std::string, engineTotals>> previous_;
  timex::Time prevAt_;
};

// None when no card qualifies.
std::shared_ptr<fdinfoProbe> newFdinfoProbe(const std::string& procRoot, const std::vector<drmCard>& cards,
                                            std::shared_ptr<timex::Clock> clock = nullptr);

// ---- NVIDIA

// Opens shared libraries and finds their entry points.
class dynamicLoader {
 public:
  virtual ~dynamicLoader() = default;
  virtual errs::Result<void*> open(const std::string& name) = 0;
  virtual errs::Result<void*> lookup(void* handle, const std::string& symbol) = 0;
};
// The system's dynamic loader (lazy binding, global symbols).
std::shared_ptr<dynamicLoader> systemLoader();

inline constexpr int nvmlSuccess = 0;
inline constexpr int nvmlErrorNotFound = 6;
inline constexpr int nvmlErrorInsufficientSize = 7;
inline constexpr unsigned nvmlDeviceNameBufferSz = 96;
inline constexpr unsigned maxNVMLProcessSamples = 4096;
inline constexpr uint64_t thermalThrottleMask = 0x60;

using nvmlDevice = void*;
struct nvmlUtilization {
  uint32_t GPU;
  uint32_t Memory;
};
struct nvmlMemory {
  uint64_t Total;
  uint64_t Free;
  uint64_t Used;
};
struct nvmlProcessSample {
  uint32_t PID;
  uint32_t Padding;
  uint64_t Timestamp;
  uint32_t SMUtil;
  uint32_t MemoryUtil;
  uint32_t EncoderUtil;
  uint32_t DecoderUtil;
};
static_assert(sizeof(nvmlProcessSample) == 32);

// The library's entry points; the two optional ones may be null.
struct nvmlLibrary {
  int (*processUtilization)(nvmlDevice, nvmlProcessSample*, unsigned*, unsigned long long) = nullptr;
  int (*throttleReasons)(nvmlDevice, unsigned long long*) = nullptr;
  int (*init)() = nullptr;
  int (*shutdown)() = nullptr;
  int (*deviceCount)(unsigned*) = nullptr;
  int (*handleByIndex)(unsigned, nvmlDevice*) = nullptr;
  int (*name)(nvmlDevice, char*, unsigned) = nullptr;
  int (*utilization)(nvmlDevice, nvmlUtilization*) = nullptr;
  int (*memoryInfo)(nvmlDevice, nvmlMemory*) = nullptr;
  int (*powerUsage)(nvmlDevice, unsigned*) = nullptr;
  int (*temperature)(nvmlDevice, int, unsigned*) = nullptr;
};

inline const errs::Error& ErrNVMLInit = errs::sentinel("hostmetrics: nvml init failed");

errs::Result<nvmlLibrary> openNVML(dynamicLoader& loader);
errs::Result<std::shared_ptr<GPUProbe>> newNVMLProbe(const nvmlLibrary& lib);
errs::Result<std::shared_ptr<GPUProbe>> openNVMLProbe(dynamicLoader& loader);
std::string nvmlDeviceName(const nvmlLibrary& lib, nvmlDevice handle);

inline constexpr std::chrono::seconds nvidiaSMIMinInterval{5};

struct nvidiaSMIRow {
  std::string name;
  GPUReading reading;
};
std::vector<nvidiaSMIRow> parseNVIDIASMIRows(std::string_view text);
std::optional<double> nvidiaSMIFloat(std::string_view field);
// None when the command fails or lists no GPU.
std::shared_ptr<GPUProbe> newNVIDIASMIProbe(const ctx::Context& c, hostinfo::CommandRunner run,
                                            std::shared_ptr<timex::Clock> clock = nullptr);

using nvmlOpener = std::function<errs::Result<std::shared_ptr<GPUProbe>>()>;
std::vector<std::shared_ptr<GPUProbe>> discoverLinuxProbes(const ctx::Context& c, const std::string& sysRoot,
                                                           const std::string& procRoot, const nvmlOpener& openNVML,
                                                           const hostinfo::CommandRunner& run);
std::vector<std::shared_ptr<GPUProbe>> DefaultGPUProbes(const ctx::Context& c, uint64_t hostMemory);

// ---- insights

struct systemInsightsReader : InsightsReader {
  std::function<errs::Result<SwapMemory>(const ctx::Context&)> swap;
  std::shared_ptr<InsightsReader> platform;
  hostmetrics::Insights ReadInsights(const ctx::Context& c) override;
};

struct processCounter {
  int32_t PID = 0;
  std::string Name;
  int64_t GPUIndex = -1;
  uint64_t Nanos = 0;
};

inline constexpr std::chrono::milliseconds gpuProcessScanTimeout{100};
inline constexpr size_t maxGPUProcesses = 12;

// Swap, memory stall and the DRM clients' processes under a root.
class linuxInsights : public InsightsReader {
 public:
  linuxInsights(std::string root, std::shared_ptr<timex::Clock> clock);
  hostmetrics::Insights ReadInsights(const ctx::Context& c) override;

 private:
  std::string root_;
  std::shared_ptr<timex::Clock> now_;
  std::optional<std::map<std::string, processCounter>> previous_;
  timex::Time prevAt_;
};

std::optional<double> memoryStallPercent(std::string_view text);
// The DRM clients' counters by "pdev:client" and whether any client was met;
// none when the context ends during the scan.
std::pair<std::map<std::string, processCounter>, bool> scanGPUProcessCounters(const ctx::Context& c,
                                                                              const std::string& root);
std::vector<GPUProcess> processCounterRates(const std::map<std::string, processCounter>& previous,
                                            const std::map<std::string, processCounter>& current, int64_t elapsed,
                                            std::string_view source);
std::vector<GPUProcess> limitGPUProcesses(const std::vector<GPUProcess>& rows);
std::string safeProcessName(std::string_view text);
// "Process" when the process is gone; empty when its name cannot be read.
std::string gpuProcessName(const Facility& facility, int32_t pid);

}  // namespace halyx::hostmetrics
