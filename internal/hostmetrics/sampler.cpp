// The sampler: rates from counter deltas, GPU readings per probe, power and
// insights, the latest record, the per-GPU history channels and the labelling
// of generic GPU names from the hardware inventory.
#include <cmath>
#include <map>

#include "internal/hostmetrics/internal.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::hostmetrics {

namespace {

std::string vendorFamily(std::string_view text) {
  std::string l = textfmt::ascii_lower(text);
  auto has = [&](std::string_view w) { return l.find(w) != std::string::npos; };
  if (has("nvidia") || has("geforce")) return "NVIDIA";
  if (has("amd") || has("radeon") || has("advanced micro")) return "AMD";
  if (has("intel")) return "Intel";
  if (has("apple")) return "Apple";
  return {};
}

bool genericGPUName(std::string_view name, std::string_view vendor) {
  std::string_view n = textfmt::trim_space(name);
  return n.empty() || n == "GPU" || n == std::string(textfmt::trim_space(vendor)) + " GPU";
}

double rate(uint64_t now, uint64_t before, std::chrono::nanoseconds elapsed) {
  if (now < before || elapsed.count() <= 0) return 0;
  return static_cast<double>(now - before) / (static_cast<double>(elapsed.count()) / 1e9);
}

// The channel suffixes of a GPU's capabilities, in their stored order.
template <class F>
void eachCapability(const GPUCapabilities& caps, F&& f) {
  if (caps.Utilization) f("utilizationPercent");
  if (caps.Memory) f("memoryUsedBytes");
  if (caps.Power) f("powerWatts");
  if (caps.Temperature) f("temperatureCelsius");
  if (caps.MemoryActivity) f("memoryActivityPercent");
  if (caps.ActiveTime) {
    f("activeTimePercent");
    f("activeTimeAvailable");
  }
}

}  // namespace

Sampler::Sampler(Options options)
    : insights_(std::move(options.Insights)),
      host_(std::move(options.Host)),
      gpus_(std::move(options.GPUs)),
      power_(std::move(options.Power)) {
  for (const auto& probe : gpus_) {
    if (!probe) continue;
    for (const auto& d : probe->Devices()) {
      GPUSample g;
      g.Index = static_cast<int64_t>(devices_.size());
      g.Name = d.Name;
      g.Vendor = d.Vendor;
      g.Source = d.Source;
      g.MemoryConfidence = d.MemoryConfidence;
      if (d.Supports.Memory && d.MemoryTotalBytes != 0) g.MemoryTotalBytes = d.MemoryTotalBytes;
      devices_.push_back(std::move(g));
    }
  }
}

std::shared_ptr<Sampler> New(Options options) { return std::make_shared<Sampler>(std::move(options)); }

void Sampler::setInsights(std::shared_ptr<InsightsReader> reader) {
  std::lock_guard lock(mu_);
  insights_ = std::move(reader);
}

std::optional<Sample> Sampler::Sample(const ctx::Context& c, timex::Time now) {
  if (!host_) return std::nullopt;
  auto counters = host_->Read(c);
  if (!counters) return std::nullopt;

  std::lock_guard lock(mu_);
  std::optional<HostCounters> before = std::move(previous_);
  timex::Time beforeAt = prevAt_;
  previous_ = *counters;
  prevAt_ = now;
  if (!before || !now.after(beforeAt)) return std::nullopt;

  const HostCounters& cur = *counters;
  std::chrono::nanoseconds elapsed = now - beforeAt;
  hostmetrics::Sample s;
  double busy = cur.CPUBusySeconds - before->CPUBusySeconds;
  double total = cur.CPUTotalSeconds - before->CPUTotalSeconds;
  s.CPU.UtilizationPercent = total > 0 && busy > 0 ? std::min(busy / total * 100, 100.0) : 0;
  s.CPU.LogicalCores = cur.LogicalCores;
  s.Memory.TotalBytes = cur.MemoryTotalBytes;
  s.Memory.AvailableBytes = cur.MemoryAvailableBytes;
  s.Memory.UsedBytes = cur.MemoryTotalBytes - std::min(cur.MemoryAvailableBytes, cur.MemoryTotalBytes);
  s.Network.ReceiveBytesPerSecond = rate(cur.NetworkReceiveBytes, before->NetworkReceiveBytes, elapsed);
  s.Network.TransmitBytesPerSecond = rate(cur.NetworkTransmitBytes, before->NetworkTransmitBytes, elapsed);
  s.Disk.ReadBytesPerSecond = rate(cur.DiskReadBytes, before->DiskReadBytes, elapsed);
  s.Disk.WriteBytesPerSecond = rate(cur.DiskWriteBytes, before->DiskWriteBytes, elapsed);
  s.Disk.Space = cur.DiskSpace;
  s.GPUs = readGPUs(c);
  s.Object = std::string(SampleObject);
  s.At = now;
  s.IntervalMs = elapsed.count() / 1'000'000;
  if (power_) {
    if (auto* scoper = dynamic_cast<PowerScoper*>(power_.get())) s.PowerScope = scoper->PowerScope();
    if (auto [watts, valid] = power_->ReadWatts(c); valid) s.PowerWatts = watts;
  }
  s.Insights = readInsights(c);
  latest_ = s;
  return s;
}

std::vector<GPUSample> Sampler::readGPUs(const ctx::Context& c) {
  std::vector<GPUSample> out = devices_;
  size_t offset = 0;
  for (const auto& probe : gpus_) {
    if (!probe) continue;
    size_t n = probe->Devices().size();
    auto readings = probe->Read(c);
    if (readings && readings->size() == n) {
      for (size_t i = 0; i < n && offset + i < out.size(); ++i) {
        const GPUReading& r = (*readings)[i];
        GPUSample& g = out[offset + i];
        g.ActiveTimePercent = r.ActiveTimePercent;
        g.UtilizationPercent = r.UtilizationPercent;
        g.MemoryUsedBytes = r.MemoryUsedBytes;
        g.PowerWatts = r.PowerWatts;
        g.TemperatureCelsius = r.TemperatureCelsius;
        g.MemoryActivityPercent = r.MemoryActivityPercent;
        g.ThermalThrottling = r.ThermalThrottling;
        if (r.MemoryTotalBytes) g.MemoryTotalBytes = r.MemoryTotalBytes;
      }
    }
    offset += n;
  }
  return out;
}

std::optional<Sample> Sampler::Latest() const {
  std::lock_guard lock(mu_);
  return latest_;
}

std::vector<GPUSample> Sampler::Devices() const {
  std::lock_guard lock(mu_);
  return devices_;
}

std::vector<std::string> Sampler::GPUChannels() const {
  std::vector<std::string> out;
  int64_t i = 0;
  for (const auto& probe : gpus_) {
    if (!probe) continue;
    for (const auto& d : probe->Devices()) {
      std::string prefix = "gpu" + std::to_string(i) + ".";
      eachCapability(d.Supports, [&](std::string_view suffix) { out.push_back(prefix + std::string(suffix)); });
      ++i;
    }
  }
  return out;
}

std::optional<std::vector<double>> Sampler::GPUValues(const hostmetrics::Sample& sample) const {
  std::vector<double> out;
  size_t i = 0;
  for (const auto& probe : gpus_) {
    if (!probe) continue;
    for (const auto& d : probe->Devices()) {
      if (i >= sample.GPUs.size()) return std::nullopt;
      const GPUSample& g = sample.GPUs[i];
      auto need = [&](const std::optional<double>& v) {
        if (!v) return false;
        out.push_back(*v);
        return true;
      };
      if (d.Supports.Utilization && !need(g.UtilizationPercent)) return std::nullopt;
      if (d.Supports.Memory) {
        if (!g.MemoryUsedBytes) return std::nullopt;
        out.push_back(static_cast<double>(*g.MemoryUsedBytes));
      }
      if (d.Supports.Power && !need(g.PowerWatts)) return std::nullopt;
      if (d.Supports.Temperature && !need(g.TemperatureCelsius)) return std::nullopt;
      if (d.Supports.MemoryActivity && !need(g.MemoryActivityPercent)) return std::nullopt;
      if (d.Supports.ActiveTime) {
        const auto& a = g.ActiveTimePercent;
        bool usable = a && std::isfinite(*a) && *a >= 0 && *a <= 100;
        out.push_back(usable ? *a : 0);
        out.push_back(usable ? 1 : 0);
      }
      ++i;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<Insights> Sampler::readInsights(const ctx::Context& c) {
  hostmetrics::Insights record = insights_ ? insights_->ReadInsights(c) : hostmetrics::Insights{};
  std::vector<GPUProcess> rows = record.GPUProcesses.value_or(std::vector<GPUProcess>{});
  bool supported = record.GPUProcesses.has_value();
  int64_t offset = 0;
  for (const auto& probe : gpus_) {
    if (!probe) continue;
    if (auto* processes = dynamic_cast<ProcessInsightProbe*>(probe.get())) {
      auto [probeRows, ok] = processes->ProcessInsights(c);
      if (ok) {
        for (auto& row : probeRows) {
          row.GPUIndex += offset;
          rows.push_back(std::move(row));
        }
        supported = true;
      }
    }
    offset += static_cast<int64_t>(probe->Devices().size());
  }
  if (supported) record.GPUProcesses = limitGPUProcesses(rows);
  if (insights_ || supported) return record;
  return std::nullopt;
}

void Sampler::applyInventory(const std::vector<hostinfo::Device>& devices) {
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& d : devices) groups[vendorFamily(d.Vendor + " " + d.Name)].push_back(d.Name);
  std::lock_guard lock(mu_);
  std::map<std::string, size_t> seen;
  for (auto& g : devices_) {
    std::string family = vendorFamily(g.Vendor);
    size_t k = seen[family]++;
    const auto& names = groups[family];
    if (names.size() > k && genericGPUName(g.Name, g.Vendor) && !textfmt::trim_space(names[k]).empty()) {
      g.Name = names[k];
    }
  }
  if (latest_) {
    for (size_t i = 0; i < latest_->GPUs.size() && i < devices_.size(); ++i) latest_->GPUs[i].Name = devices_[i].Name;
  }
}

LabelTask::~LabelTask() { Wait(); }

void LabelTask::Wait() {
  if (thread_.joinable()) thread_.join();
}

LabelTask Sampler::LabelFromInventory(const ctx::Context& c, std::shared_ptr<hostinfo::Collector> source) {
  LabelTask task;
  if (!source) return task;
  task.thread_ = std::thread([this, c, source = std::move(source)] { applyInventory(source->Collect(c).Devices); });
  return task;
}

std::optional<std::array<double, 16>> InsightValues(const std::optional<Insights>& insights) {
  if (!insights) return std::nullopt;
  std::array<double, 16> v{};
  bool any = false;
  auto put = [&](size_t at, size_t available, std::optional<double> value) {
    if (!value || !std::isfinite(*value) || *value < 0) return;
    v[at] = *value;
    v[available] = 1;
    any = true;
  };
  auto bytes = [](const std::optional<uint64_t>& b) -> std::optional<double> {
    if (!b) return std::nullopt;
    return static_cast<double>(*b);
  };
  put(0, 7, bytes(insights->SwapUsedBytes));
  put(1, 8, bytes(insights->SwapTotalBytes));
  if (insights->MemoryBandwidth) {
    put(2, 9, insights->MemoryBandwidth->ReadBytesPerSecond);
    put(3, 10, insights->MemoryBandwidth->WriteBytesPerSecond);
  }
  put(4, 11, insights->MemoryStallPercent);
  static const std::map<std::string, double, std::less<>> thermal{
      {"normal", 0}, {"moderate", 1}, {"heavy", 2}, {"critical", 3}, {"sleeping", 4}};
  static const std::map<std::string, double, std::less<>> pressure{{"normal", 0}, {"warning", 1}, {"critical", 2}};
  if (auto it = thermal.find(insights->ThermalState); it != thermal.end()) put(5, 12, it->second);
  if (auto it = pressure.find(insights->MemoryPressure); it != pressure.end()) put(6, 13, it->second);
  put(14, 15, insights->NeuralEnginePowerWatts);
  if (!any) return std::nullopt;
  return v;
}

// ---- windowed readers

namespace {
constexpr std::chrono::milliseconds gpuActiveTimeMinWindow{250};
constexpr double gpuPowerMaxWatts = 1000;
}  // namespace

windowed::windowed(windowedSource source, std::shared_ptr<timex::Clock> clock)
    : source_(std::move(source)), now_(clock ? std::move(clock) : timex::system_clock()) {}

std::pair<double, bool> windowed::read(const std::function<bool(double)>& valid) {
  if (!source_) return {0, false};
  std::lock_guard lock(mu_);
  timex::Time now = now_->now();
  if (last_ && now - lastAt_ < gpuActiveTimeMinWindow) return {*last_, true};
  std::optional<double> v = source_();
  if (v && valid(*v)) {
    last_ = v;
    lastAt_ = now;
    return {*v, true};
  }
  last_.reset();
  return {0, false};
}

std::pair<double, bool> GPUActiveTime::Fraction() const {
  if (!w_) return {0, false};
  auto [percent, ok] = w_->read([](double v) { return std::isfinite(v) && v >= 0 && v <= 100; });
  if (!ok) return {0, false};
  return {percent / 100, true};
}

std::pair<double, bool> GPUPower::Watts() const {
  if (!w_) return {0, false};
  return w_->read([](double v) { return std::isfinite(v) && v >= 0 && v <= gpuPowerMaxWatts; });
}

errs::Result<std::shared_ptr<GPUActiveTime>> NewGPUActiveTime() {
  return errs::fail("hostmetrics: GPU active time is not available");
}

errs::Result<std::shared_ptr<GPUPower>> NewGPUPower() { return errs::fail("hostmetrics: GPU power is not available"); }

}  // namespace halyx::hostmetrics
