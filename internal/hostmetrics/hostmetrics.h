// Live host metrics: one record per tick with CPU, memory, network and disk
// rates, the space of the user's data volume, per-GPU load, memory, power and
// temperature, whole-host power and host insights (swap, memory stall, the
// processes using the GPUs).
//
// The sampler owns no task and no timer: its caller ticks it. It reads
// nothing itself but asks its readers, each optional: a host reader of
// cumulative counters, an ordered list of GPU probes, a power reader and an
// insights reader. Nothing here logs or fails a caller: a reading that cannot
// be made is left out.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/hostinfo/hostinfo.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::hostmetrics {

inline constexpr std::string_view SampleObject = "quav.halyx.host_metrics";

// Which values a GPU can report.
struct GPUCapabilities {
  bool ActiveTime = false;
  bool MemoryActivity = false;
  bool Utilization = false;
  bool Memory = false;
  bool Power = false;
  bool Temperature = false;
  friend bool operator==(const GPUCapabilities&, const GPUCapabilities&) = default;
};

// What a probe reports once per GPU.
struct GPUDevice {
  std::string Name;
  // "NVIDIA", "AMD", "Intel" or empty.
  std::string Vendor;
  // The probe: "nvml", "nvidia-smi", "amdgpu-sysfs" or "drm-fdinfo".
  std::string Source;
  // 0 when unknown.
  uint64_t MemoryTotalBytes = 0;
  // "reported" or empty.
  std::string MemoryConfidence;
  GPUCapabilities Supports;
  friend bool operator==(const GPUDevice&, const GPUDevice&) = default;
};

// One probe read of one GPU.
struct GPUReading {
  std::optional<double> ActiveTimePercent;
  std::optional<double> MemoryActivityPercent;
  std::optional<bool> ThermalThrottling;
  std::optional<double> UtilizationPercent;
  std::optional<uint64_t> MemoryUsedBytes;
  std::optional<uint64_t> MemoryTotalBytes;
  std::optional<double> PowerWatts;
  std::optional<double> TemperatureCelsius;
  friend bool operator==(const GPUReading&, const GPUReading&) = default;
};

struct DiskSpace {
  uint64_t TotalBytes = 0;
  uint64_t AvailableBytes = 0;
  std::optional<uint64_t> AvailableForImportantUsageBytes;
  friend bool operator==(const DiskSpace&, const DiskSpace&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("totalBytes", &DiskSpace::TotalBytes),
                           field("availableBytes", &DiskSpace::AvailableBytes),
                           field("availableForImportantUsageBytes", &DiskSpace::AvailableForImportantUsageBytes,
                                 omitempty));
  }
};

// One host read; the CPU, network and disk figures are cumulative.
struct HostCounters {
  double CPUBusySeconds = 0;
  double CPUTotalSeconds = 0;
  int64_t LogicalCores = 0;
  uint64_t MemoryTotalBytes = 0;
  uint64_t MemoryAvailableBytes = 0;
  uint64_t NetworkReceiveBytes = 0;
  uint64_t NetworkTransmitBytes = 0;
  std::optional<hostmetrics::DiskSpace> DiskSpace;
  uint64_t DiskReadBytes = 0;
  uint64_t DiskWriteBytes = 0;
  friend bool operator==(const HostCounters&, const HostCounters&) = default;
};

struct CPUSample {
  double UtilizationPercent = 0;
  int64_t LogicalCores = 0;
  friend bool operator==(const CPUSample&, const CPUSample&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("utilizationPercent", &CPUSample::UtilizationPercent),
                           jsonx::field("logicalCores", &CPUSample::LogicalCores));
  }
};

struct MemorySample {
  uint64_t TotalBytes = 0;
  uint64_t UsedBytes = 0;
  uint64_t AvailableBytes = 0;
  friend bool operator==(const MemorySample&, const MemorySample&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("totalBytes", &MemorySample::TotalBytes),
                           jsonx::field("usedBytes", &MemorySample::UsedBytes),
                           jsonx::field("availableBytes", &MemorySample::AvailableBytes));
  }
};

struct NetworkSample {
  double ReceiveBytesPerSecond = 0;
  double TransmitBytesPerSecond = 0;
  friend bool operator==(const NetworkSample&, const NetworkSample&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("receiveBytesPerSecond", &NetworkSample::ReceiveBytesPerSecond),
                           jsonx::field("transmitBytesPerSecond", &NetworkSample::TransmitBytesPerSecond));
  }
};

struct DiskSample {
  std::optional<DiskSpace> Space;
  double ReadBytesPerSecond = 0;
  double WriteBytesPerSecond = 0;
  friend bool operator==(const DiskSample&, const DiskSample&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("space", &DiskSample::Space, jsonx::omitempty),
                           jsonx::field("readBytesPerSecond", &DiskSample::ReadBytesPerSecond),
                           jsonx::field("writeBytesPerSecond", &DiskSample::WriteBytesPerSecond));
  }
};

struct GPUSample {
  std::optional<double> ActiveTimePercent;
  std::optional<double> MemoryActivityPercent;
  std::optional<bool> ThermalThrottling;
  // The GPU's position in the sampler's device list, from 0.
  int64_t Index = 0;
  std::string Name;
  std::string Vendor;
  std::string Source;
  std::optional<double> UtilizationPercent;
  std::optional<uint64_t> MemoryUsedBytes;
  std::optional<uint64_t> MemoryTotalBytes;
  std::string MemoryConfidence;
  std::optional<double> PowerWatts;
  std::optional<double> TemperatureCelsius;
  friend bool operator==(const GPUSample&, const GPUSample&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using G = GPUSample;
    return std::make_tuple(
        field("activeTimePercent", &G::ActiveTimePercent, omitempty),
        field("memoryActivityPercent", &G::MemoryActivityPercent, omitempty),
        field("thermalThrottling", &G::ThermalThrottling, omitempty), field("index", &G::Index),
        field("name", &G::Name), field("vendor", &G::Vendor), field("source", &G::Source),
        field("utilizationPercent", &G::UtilizationPercent, omitempty),
        field("memoryUsedBytes", &G::MemoryUsedBytes, omitempty),
        field("memoryTotalBytes", &G::MemoryTotalBytes, omitempty),
        field("memoryConfidence", &G::MemoryConfidence, omitempty), field("powerWatts", &G::PowerWatts, omitempty),
        field("temperatureCelsius", &G::TemperatureCelsius, omitempty));
  }
};

struct MemoryBandwidth {
  double ReadBytesPerSecond = 0;
  double WriteBytesPerSecond = 0;
  std::string Source;
  std::string Confidence;
  friend bool operator==(const MemoryBandwidth&, const MemoryBandwidth&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("readBytesPerSecond", &MemoryBandwidth::ReadBytesPerSecond),
                           field("writeBytesPerSecond", &MemoryBandwidth::WriteBytesPerSecond),
                           field("source", &MemoryBandwidth::Source),
                           field("confidence", &MemoryBandwidth::Confidence));
  }
};

// A process that uses a GPU.
struct GPUProcess {
  int32_t PID = 0;
  std::string Name;
  // The GPU's Index, or -1 when the process's GPU is not known.
  int64_t GPUIndex = -1;
  std::optional<double> UtilizationPercent;
  // Milliseconds of GPU busy time per second.
  std::optional<double> GPUTimeMillisPerSecond;
  // "nvml" or "drm-fdinfo".
  std::string Source;
  friend bool operator==(const GPUProcess&, const GPUProcess&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("pid", &GPUProcess::PID), field("name", &GPUProcess::Name),
                           field("gpuIndex", &GPUProcess::GPUIndex),
                           field("utilizationPercent", &GPUProcess::UtilizationPercent, omitempty),
                           field("gpuTimeMillisPerSecond", &GPUProcess::GPUTimeMillisPerSecond, omitempty),
                           field("source", &GPUProcess::Source));
  }
};

// Host insights. Thermal state, memory pressure, memory bandwidth and
// neural-engine power come from readers of other platforms; on Linux they
// stay absent.
struct Insights {
  std::optional<double> NeuralEnginePowerWatts;
  std::string ThermalState;
  std::string MemoryPressure;
  std::optional<double> MemoryStallPercent;
  std::optional<uint64_t> SwapUsedBytes;
  std::optional<uint64_t> SwapTotalBytes;
  std::optional<hostmetrics::MemoryBandwidth> MemoryBandwidth;
  // Written (possibly as []) whenever the list exists.
  std::optional<std::vector<GPUProcess>> GPUProcesses;
  friend bool operator==(const Insights&, const Insights&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using I = Insights;
    return std::make_tuple(field("neuralEnginePowerWatts", &I::NeuralEnginePowerWatts, omitempty),
                           field("thermalState", &I::ThermalState, omitempty),
                           field("memoryPressure", &I::MemoryPressure, omitempty),
                           field("memoryStallPercent", &I::MemoryStallPercent, omitempty),
                           field("swapUsedBytes", &I::SwapUsedBytes, omitempty),
                           field("swapTotalBytes", &I::SwapTotalBytes, omitempty),
                           field("memoryBandwidth", &I::MemoryBandwidth, omitempty),
                           field("gpuProcesses", &I::GPUProcesses, omitempty));
  }
};

// One live host metrics record ("quav.halyx.host_metrics").
struct Sample {
  std::optional<hostmetrics::Insights> Insights;
  std::string Object;
  timex::Time At;
  // Milliseconds since the previous call's time, truncated.
  int64_t IntervalMs = 0;
  CPUSample CPU;
  MemorySample Memory;
  NetworkSample Network;
  DiskSample Disk;
  // Never left out: [] on a machine without GPUs.
  std::vector<GPUSample> GPUs;
  std::optional<double> PowerWatts;
  // What the power covers ("cpu-package").
  std::string PowerScope;
  friend bool operator==(const Sample&, const Sample&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using S = Sample;
    return std::make_tuple(field("insights", &S::Insights, omitempty), field("object", &S::Object),
                           field("at", &S::At), field("intervalMs", &S::IntervalMs), field("cpu", &S::CPU),
                           field("memory", &S::Memory), field("network", &S::Network), field("disk", &S::Disk),
                           field("gpus", &S::GPUs), field("powerWatts", &S::PowerWatts, omitempty),
                           field("powerScope", &S::PowerScope, omitempty));
  }
};

// ---- readers

class HostReader {
 public:
  virtual ~HostReader() = default;
  virtual errs::Result<HostCounters> Read(const ctx::Context& c) = 0;
};

class GPUProbe {
 public:
  virtual ~GPUProbe() = default;
  // The probe's GPUs, fixed for its life.
  virtual std::vector<GPUDevice> Devices() const = 0;
  // One reading per device, in the same order.
  virtual errs::Result<std::vector<GPUReading>> Read(const ctx::Context& c) = 0;
};

// A GPU probe that can also tell which processes use its GPUs; GPUIndex of
// its rows is the position within the probe.
class ProcessInsightProbe {
 public:
  virtual ~ProcessInsightProbe() = default;
  // The rows and whether the probe supports process figures at all.
  virtual std::pair<std::vector<GPUProcess>, bool> ProcessInsights(const ctx::Context& c) = 0;
};

class PowerReader {
 public:
  virtual ~PowerReader() = default;
  // Watts and whether they are valid.
  virtual std::pair<double, bool> ReadWatts(const ctx::Context& c) = 0;
};

// A power reader that names what its watts cover.
class PowerScoper {
 public:
  virtual ~PowerScoper() = default;
  virtual std::string PowerScope() const = 0;
};

class InsightsReader {
 public:
  virtual ~InsightsReader() = default;
  virtual hostmetrics::Insights ReadInsights(const ctx::Context& c) = 0;
};

struct Options {
  std::shared_ptr<InsightsReader> Insights;
  std::shared_ptr<HostReader> Host;
  // The order is the order of the GPU indices in every sample and channel.
  std::vector<std::shared_ptr<GPUProbe>> GPUs;
  std::shared_ptr<PowerReader> Power;
};

// The one-time labelling of a sampler's GPUs from the hardware inventory, on
// its own thread; the sampler must outlive it. Destroying it waits for the
// thread; cancel the context it was started with first to make that quick.
class LabelTask {
 public:
  LabelTask() = default;
  LabelTask(LabelTask&&) = default;
  LabelTask& operator=(LabelTask&&) = default;
  ~LabelTask();
  // Waits until the labelling ended.
  void Wait();

 private:
  friend class Sampler;
  std::thread thread_;
};

class Sampler {
 public:
  explicit Sampler(Options options);

  // One record from the counters since the previous call at an earlier time;
  // the first call after construction only primes. Never fails: a failed host
  // read gives none and keeps the previous counters.
  std::optional<hostmetrics::Sample> Sample(const ctx::Context& c, timex::Time now);
  // A copy of the last record.
  std::optional<hostmetrics::Sample> Latest() const;
  // The GPU templates with their current names and no readings.
  std::vector<GPUSample> Devices() const;
  // The per-GPU history channels ("gpu0.utilizationPercent", ...); their names
  // and order are stored data.
  std::vector<std::string> GPUChannels() const;
  // The per-GPU history values of one record, lined up with GPUChannels; none
  // when any flagged value is missing.
  std::optional<std::vector<double>> GPUValues(const hostmetrics::Sample& sample) const;
  // Starts labelling generic GPU names from the inventory's model names.
  [[nodiscard]] LabelTask LabelFromInventory(const ctx::Context& c, std::shared_ptr<hostinfo::Collector> source);

  // Replaces the insights reader (set once while the sampler is built).
  void setInsights(std::shared_ptr<InsightsReader> reader);
  // Relabels from a snapshot's devices.
  void applyInventory(const std::vector<hostinfo::Device>& devices);

 private:
  std::vector<GPUSample> readGPUs(const ctx::Context& c);
  std::optional<hostmetrics::Insights> readInsights(const ctx::Context& c);

  std::shared_ptr<InsightsReader> insights_;
  std::shared_ptr<HostReader> host_;
  std::vector<std::shared_ptr<GPUProbe>> gpus_;
  std::shared_ptr<PowerReader> power_;
  mutable std::mutex mu_;
  std::optional<HostCounters> previous_;
  timex::Time prevAt_;
  std::optional<hostmetrics::Sample> latest_;
  std::vector<GPUSample> devices_;
};

std::shared_ptr<Sampler> New(Options options);

// The Linux sampler: host counters from /proc, package power from the
// powercap zones, GPU probes discovered once, and the Linux insights.
std::shared_ptr<Sampler> NewDefault(const ctx::Context& c);

// The sixteen "host-insights" history values, in their stored order; none when
// the record is absent or holds no usable value.
std::optional<std::array<double, 16>> InsightValues(const std::optional<Insights>& insights);

// ---- recent GPU active time and power (other platforms only)

// A source of one optional reading.
using windowedSource = std::function<std::optional<double>()>;

// Keeps the last valid reading for 250 ms.
class windowed {
 public:
  windowed(windowedSource source, std::shared_ptr<timex::Clock> clock);
  std::pair<double, bool> read(const std::function<bool(double)>& valid);

 private:
  std::mutex mu_;
  windowedSource source_;
  std::shared_ptr<timex::Clock> now_;
  std::optional<double> last_;
  timex::Time lastAt_;
};

class GPUActiveTime {
 public:
  explicit GPUActiveTime(std::shared_ptr<windowed> w) : w_(std::move(w)) {}
  // The recent active time as a fraction from 0 to 1.
  std::pair<double, bool> Fraction() const;

 private:
  std::shared_ptr<windowed> w_;
};

class GPUPower {
 public:
  explicit GPUPower(std::shared_ptr<windowed> w) : w_(std::move(w)) {}
  std::pair<double, bool> Watts() const;

 private:
  std::shared_ptr<windowed> w_;
};

// Linux has no source for either.
errs::Result<std::shared_ptr<GPUActiveTime>> NewGPUActiveTime();
errs::Result<std::shared_ptr<GPUPower>> NewGPUPower();

}  // namespace halyx::hostmetrics
