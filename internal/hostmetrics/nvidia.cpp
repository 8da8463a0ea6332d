// NVIDIA GPUs: the management library loaded at run time, or nvidia-smi at
// most once every 5 s when the library cannot be opened.
#include <dlfcn.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <map>

#include "internal/hostmetrics/internal.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::hostmetrics {

namespace {

class dlLoader : public dynamicLoader {
 public:
  errs::Result<void*> open(const std::string& name) override {
    void* h = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    if (h == nullptr) {
      const char* e = ::dlerror();
      return errs::fail(e != nullptr ? std::string(e) : "dlopen " + name + " failed");
    }
    return h;
  }
  errs::Result<void*> lookup(void* handle, const std::string& symbol) override {
    ::dlerror();
    void* p = ::dlsym(handle, symbol.c_str());
    if (p == nullptr) {
      const char* e = ::dlerror();
      return errs::fail(e != nullptr ? std::string(e) : "undefined symbol: " + symbol);
    }
    return p;
  }
};

template <class F>
errs::Status bindSymbol(dynamicLoader& loader, void* handle, const char* name, F& slot) {
  auto p = loader.lookup(handle, name);
  if (!p) return errs::fail(errs::errorf("hostmetrics: bind {}: {}", name, p.error()));
  slot = reinterpret_cast<F>(*p);
  return {};
}

GPUDevice nvmlDeviceRecord(std::string name, uint64_t total) {
  GPUDevice d;
  d.Name = std::move(name);
  d.Vendor = "NVIDIA";
  d.Source = "nvml";
  d.MemoryTotalBytes = total;
  d.MemoryConfidence = "reported";
  d.Supports = GPUCapabilities{.MemoryActivity = true, .Utilization = true, .Memory = true, .Power = true,
                               .Temperature = true};
  return d;
}

class nvmlProbe : public GPUProbe, public ProcessInsightProbe {
 public:
  nvmlProbe(nvmlLibrary lib, std::vector<nvmlDevice> handles, std::vector<GPUDevice> devices)
      : lib_(lib), handles_(std::move(handles)), devices_(std::move(devices)) {}

  std::vector<GPUDevice> Devices() const override { return devices_; }

  errs::Result<std::vector<GPUReading>> Read(const ctx::Context&) override {
    std::lock_guard lock(mu_);
    std::vector<GPUReading> out;
    for (nvmlDevice h : handles_) {
      GPUReading r;
      nvmlUtilization u{};
      if (lib_.utilization(h, &u) == nvmlSuccess) {
        r.UtilizationPercent = u.GPU;
        if (u.Memory <= 100) r.MemoryActivityPercent = u.Memory;
      }
      unsigned long long reasons = 0;
      if (lib_.throttleReasons != nullptr && lib_.throttleReasons(h, &reasons) == nvmlSuccess) {
        r.ThermalThrottling = (reasons & thermalThrottleMask) != 0;
      }
      nvmlMemory m{};
      if (lib_.memoryInfo(h, &m) == nvmlSuccess) {
        r.MemoryUsedBytes = m.Used;
        r.MemoryTotalBytes = m.Total;
      }
      unsigned milliwatts = 0;
      if (lib_.powerUsage(h, &milliwatts) == nvmlSuccess) r.PowerWatts = milliwatts / 1000.0;
      unsigned celsius = 0;
      if (lib_.temperature(h, 0, &celsius) == nvmlSuccess) r.TemperatureCelsius = celsius;
      out.push_back(std::move(r));
    }
    return out;
  }

  std::pair<std::vector<GPUProcess>, bool> ProcessInsights(const ctx::Context& c) override {
    std::lock_guard lock(mu_);
    if (lib_.processUtilization == nullptr) return {{}, false};
    bool supported = false;
    std::vector<GPUProcess> rows;
    for (size_t i = 0; i < handles_.size(); ++i) {
      if (c.done()) break;
      nvmlDevice h = handles_[i];
      auto stored = timestamps_.find(h);
      bool primed = stored != timestamps_.end();
      uint64_t last = primed ? stored->second : 0;
      unsigned count = 0;
      int rc = lib_.processUtilization(h, nullptr, &count, last);
      if (rc == nvmlErrorNotFound || (rc == nvmlSuccess && count == 0)) {
        supported = true;
        continue;
      }
      if (rc != nvmlSuccess && rc != nvmlErrorInsufficientSize) continue;
      if (count < 1 || count > maxNVMLProcessSamples) continue;
      std::vector<nvmlProcessSample> samples(count);
      unsigned got = count;
      if (lib_.processUtilization(h, samples.data(), &got, last) != nvmlSuccess || got > count) continue;
      std::map<uint32_t, nvmlProcessSample> byPID;
      for (unsigned k = 0; k < got; ++k) {
        const auto& s = samples[k];
        if (s.Timestamp <= last || s.SMUtil > 100) continue;
        auto [it, inserted] = byPID.try_emplace(s.PID, s);
        if (!inserted && s.Timestamp > it->second.Timestamp) it->second = s;
        if (s.Timestamp > timestamps_[h]) timestamps_[h] = s.Timestamp;
      }
      // The first batch of a device only primes its timestamp.
      if (!primed) continue;
      for (const auto& [pid, s] : byPID) {
        GPUProcess row;
        row.PID = static_cast<int32_t>(pid);
        row.GPUIndex = static_cast<int64_t>(i);
        row.UtilizationPercent = s.SMUtil;
        row.Source = "nvml";
        rows.push_back(std::move(row));
      }
      supported = true;
    }
    rows = limitGPUProcesses(rows);
    for (auto& row : rows) row.Name = processName ? processName(row.PID) : std::string();
    return {std::move(rows), supported};
  }

  std::function<std::string(int32_t)> processName;

 private:
  nvmlLibrary lib_;
  std::vector<nvmlDevice> handles_;
  std::vector<GPUDevice> devices_;
  std::map<nvmlDevice, uint64_t> timestamps_;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<dynamicLoader> systemLoader() { return std::make_shared<dlLoader>(); }

errs::Result<nvmlLibrary> openNVML(dynamicLoader& loader) {
  auto handle = loader.open("libnvidia-ml.so.1");
  if (!handle) return errs::fail(handle.error());
  nvmlLibrary lib;
  for (auto st : {bindSymbol(loader, *handle, "nvmlInit_v2", lib.init),
                  bindSymbol(loader, *handle, "nvmlShutdown", lib.shutdown),
                  bindSymbol(loader, *handle, "nvmlDeviceGetCount_v2", lib.deviceCount),
                  bindSymbol(loader, *handle, "nvmlDeviceGetHandleByIndex_v2", lib.handleByIndex),
                  bindSymbol(loader, *handle, "nvmlDeviceGetName", lib.name),
                  bindSymbol(loader, *handle, "nvmlDeviceGetUtilizationRates", lib.utilization),
                  bindSymbol(loader, *handle, "nvmlDeviceGetMemoryInfo", lib.memoryInfo),
                  bindSymbol(loader, *handle, "nvmlDeviceGetPowerUsage", lib.powerUsage),
                  bindSymbol(loader, *handle, "nvmlDeviceGetTemperature", lib.temperature)}) {
    if (!st) return errs::fail(st.error());
  }
  (void)bindSymbol(loader, *handle, "nvmlDeviceGetProcessUtilization", lib.processUtilization);
  (void)bindSymbol(loader, *handle, "nvmlDeviceGetCurrentClocksThrottleReasons", lib.throttleReasons);
  return lib;
}

std::string nvmlDeviceName(const nvmlLibrary& lib, nvmlDevice handle) {
  char buf[nvmlDeviceNameBufferSz] = {};
  if (lib.name(handle, buf, nvmlDeviceNameBufferSz) != nvmlSuccess) return "NVIDIA GPU";
  std::string_view raw(buf, nvmlDeviceNameBufferSz);
  while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  raw = raw.substr(0, raw.find('\0'));
  std::string name(textfmt::trim_space(raw));
  return name.empty() ? "NVIDIA GPU" : name;
}

errs::Result<std::shared_ptr<GPUProbe>> newNVMLProbe(const nvmlLibrary& lib) {
  if (int rc = lib.init(); rc != nvmlSuccess) return errs::fail(errs::errorf("{}: code {}", ErrNVMLInit, rc));
  unsigned count = 0;
  if (int rc = lib.deviceCount(&count); rc != nvmlSuccess || count == 0) {
    lib.shutdown();
    return errs::fail(errs::errorf("{}: no devices (code {})", ErrNVMLInit, rc));
  }
  std::vector<nvmlDevice> handles;
  std::vector<GPUDevice> devices;
  for (unsigned i = 0; i < count; ++i) {
    nvmlDevice h = nullptr;
    if (lib.handleByIndex(i, &h) != nvmlSuccess) continue;
    nvmlMemory m{};
    uint64_t total = lib.memoryInfo(h, &m) == nvmlSuccess ? m.Total : 0;
    handles.push_back(h);
    devices.push_back(nvmlDeviceRecord(nvmlDeviceName(lib, h), total));
  }
  if (handles.empty()) {
    lib.shutdown();
    return errs::fail(errs::errorf("{}: no device handles", ErrNVMLInit));
  }
  auto probe = std::make_shared<nvmlProbe>(lib, std::move(handles), std::move(devices));
  probe->processName = [facility = std::make_shared<Facility>()](int32_t pid) {
    return gpuProcessName(*facility, pid);
  };
  return std::shared_ptr<GPUProbe>(std::move(probe));
}

errs::Result<std::shared_ptr<GPUProbe>> openNVMLProbe(dynamicLoader& loader) {
  auto lib = openNVML(loader);
  if (!lib) return errs::fail(lib.error());
  return newNVMLProbe(*lib);
}

// ---- nvidia-smi

std::optional<double> nvidiaSMIFloat(std::string_view field) {
  if (field.empty() || field == "[N/A]") return std::nullopt;
  std::string text(field);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno == ERANGE || v < 0 || std::isnan(v)) return std::nullopt;
  return v;
}

std::vector<nvidiaSMIRow> parseNVIDIASMIRows(std::string_view text) {
  std::vector<nvidiaSMIRow> rows;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    std::vector<std::string_view> f;
    size_t from = 0;
    while (true) {
      size_t comma = line.find(',', from);
      f.push_back(textfmt::trim_space(line.substr(from, comma == std::string_view::npos ? comma : comma - from)));
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
    if (f.size() != 7) continue;
    nvidiaSMIRow row;
    row.name = f[1].empty() ? "NVIDIA GPU" : std::string(f[1]);
    row.reading.UtilizationPercent = nvidiaSMIFloat(f[2]);
    auto bytes = [](std::optional<double> mib) -> std::optional<uint64_t> {
      if (!mib) return std::nullopt;
      double b = *mib * 1048576;
      if (!(b < 18446744073709551616.0)) return std::nullopt;
      return static_cast<uint64_t>(b);
    };
    row.reading.MemoryUsedBytes = bytes(nvidiaSMIFloat(f[3]));
    row.reading.MemoryTotalBytes = bytes(nvidiaSMIFloat(f[4]));
    row.reading.PowerWatts = nvidiaSMIFloat(f[5]);
    row.reading.TemperatureCelsius = nvidiaSMIFloat(f[6]);
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

errs::Result<std::vector<nvidiaSMIRow>> querySMI(const ctx::Context& c, const hostinfo::CommandRunner& run) {
  auto out = run(c, "nvidia-smi",
                 {"--query-gpu=index,name,utilization.gpu,memory.used,memory.total,power.draw,temperature.gpu",
                  "--format=csv,noheader,nounits"});
  if (!out) return errs::fail(out.error());
  return parseNVIDIASMIRows(*out);
}

class nvidiaSMIProbe : public GPUProbe {
 public:
  nvidiaSMIProbe(hostinfo::CommandRunner run, std::shared_ptr<timex::Clock> clock, std::vector<GPUDevice> devices,
                 std::vector<GPUReading> first)
      : run_(std::move(run)), now_(std::move(clock)), devices_(std::move(devices)), lastAt_(now_->now()),
        lastRead_(std::move(first)) {}

  std::vector<GPUDevice> Devices() const override { return devices_; }

  errs::Result<std::vector<GPUReading>> Read(const ctx::Context& c) override {
    std::lock_guard lock(mu_);
    timex::Time now = now_->now();
    if (now - lastAt_ >= nvidiaSMIMinInterval) {
      if (auto rows = querySMI(c, run_); rows && rows->size() == devices_.size()) {
        lastRead_.clear();
        for (auto& r : *rows) lastRead_.push_back(std::move(r.reading));
      }
      lastAt_ = now;
    }
    return lastRead_;
  }

 private:
  hostinfo::CommandRunner run_;
  std::shared_ptr<timex::Clock> now_;
  std::vector<GPUDevice> devices_;
  std::mutex mu_;
  timex::Time lastAt_;
  std::vector<GPUReading> lastRead_;
};

}  // namespace

std::shared_ptr<GPUProbe> newNVIDIASMIProbe(const ctx::Context& c, hostinfo::CommandRunner run,
                                            std::shared_ptr<timex::Clock> clock) {
  if (!run) return nullptr;
  auto rows = querySMI(c, run);
  if (!rows || rows->empty()) return nullptr;
  std::vector<GPUDevice> devices;
  std::vector<GPUReading> readings;
  for (auto& r : *rows) {
    GPUDevice d;
    d.Name = r.name;
    d.Vendor = "NVIDIA";
    d.Source = "nvidia-smi";
    d.MemoryTotalBytes = r.reading.MemoryTotalBytes.value_or(0);
    d.MemoryConfidence = "reported";
    d.Supports = GPUCapabilities{.Utilization = true, .Memory = true, .Power = true, .Temperature = true};
    devices.push_back(std::move(d));
    readings.push_back(std::move(r.reading));
  }
  return std::make_shared<nvidiaSMIProbe>(std::move(run), clock ? std::move(clock) : timex::system_clock(),
                                          std::move(devices), std::move(readings));
}

// ---- discovery

std::vector<std::shared_ptr<GPUProbe>> discoverLinuxProbes(const ctx::Context& c, const std::string& sysRoot,
                                                           const std::string& procRoot, const nvmlOpener& openNVML,
                                                           const hostinfo::CommandRunner& run) {
  std::vector<std::shared_ptr<GPUProbe>> probes;
  std::shared_ptr<GPUProbe> nvidia;
  if (openNVML) {
    if (auto p = openNVML()) nvidia = *p;
  }
  if (!nvidia) nvidia = newNVIDIASMIProbe(c, run);
  if (nvidia) probes.push_back(std::move(nvidia));
  if (auto amd = newAMDGPUProbe(sysRoot)) probes.push_back(std::move(amd));
  if (auto other = newFdinfoProbe(procRoot, listDRMCards(sysRoot))) probes.push_back(std::move(other));
  return probes;
}

std::vector<std::shared_ptr<GPUProbe>> DefaultGPUProbes(const ctx::Context& c, uint64_t) {
  return discoverLinuxProbes(
      c, "/sys", "/", [] { return openNVMLProbe(*systemLoader()); }, hostinfo::execRun);
}

}  // namespace halyx::hostmetrics
