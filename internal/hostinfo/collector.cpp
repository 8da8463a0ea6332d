// The system collector: host facts, then (for a full collection) the GPUs
// with their ids, runtime views and problems.
#include <sched.h>
#include <unistd.h>

#include "internal/hostinfo/internal.h"
#include "internal/textfmt/textfmt.h"
#include "internal/version/version.h"

namespace halyx::hostinfo {

namespace {

int64_t usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

// The processors usable by the process when it started.
const int64_t startCPUs = usableCPUs();

}  // namespace

SystemCollector::SystemCollector(CollectorOptions options) : options_(std::move(options)) {
  if (options_.Root.empty()) options_.Root = "/";
  if (!options_.ReadMemory) options_.ReadMemory = DefaultMemoryReader(options_.Root);
  if (!options_.Run) options_.Run = execRun;
  if (!options_.Clock) options_.Clock = timex::system_clock();
  if (options_.OS.empty()) options_.OS = std::string(version::os_name());
}

Snapshot SystemCollector::CollectHost(const ctx::Context& c) {
  Snapshot s;
  s.Host.OS = options_.OS;
  s.Host.Arch = std::string(version::arch_name());
  s.Host.LogicalCPUCount = startCPUs;
  if (auto m = options_.ReadMemory(c, options_.Run)) {
    s.Host.TotalMemoryBytes = safeInt64(m->TotalBytes);
    s.Host.AvailableMemoryBytes = safeInt64(m->AvailableBytes);
    s.Host.AvailableMemoryConfidence = m->AvailableConfidence;
  }
  s.GeneratedAt = timex::format_rfc3339(options_.Clock->now());
  s.Object = std::string(SnapshotObject);
  return s;
}

std::pair<Snapshot, std::vector<RuntimeDevice>> SystemCollector::CollectRuntimeDevices(const ctx::Context& c) {
  Snapshot s = CollectHost(c);
  s.Devices = collectDevices(c, options_.Run, s.Host, options_.Root);
  std::vector<RuntimeDevice> runtime;
  std::map<std::string, int64_t> counts;
  bool identityLimited = false;
  for (size_t i = 0; i < s.Devices.size(); ++i) {
    Device& d = s.Devices[i];
    std::string id = "gpu-" + std::to_string(i + 1);
    if (options_.Identity) {
      std::optional<std::string> stable;
      if (!d.nativeID.empty()) stable = options_.Identity->Encode(c, d);
      if (stable) {
        id = std::move(*stable);
      } else {
        identityLimited = true;
      }
    }
    d.ID = id;
    std::string key = textfmt::ascii_lower(textfmt::trim_space(d.Backend));
    int64_t position = counts[key]++;
    std::map<std::string, int64_t> indices = d.backendIndices;
    indices.try_emplace(key, position);
    std::map<std::string, std::string> selectors = d.backendSelectors;
    if (std::string selector = backendVisibilitySelector(key, d.nativeID); !selector.empty()) {
      selectors.try_emplace(key, std::move(selector));
    }
    RuntimeDevice rd;
    rd.DeviceID = id;
    rd.Backend = key;
    rd.AvailableBackends = d.AvailableBackends;
    rd.NativeID = d.nativeID;
    rd.Index = indices[key];
    rd.BackendIndices = std::move(indices);
    rd.BackendSelectors = std::move(selectors);
    runtime.push_back(std::move(rd));
    for (const auto& code : d.ProblemCodes) s.Problems.push_back(Problem{code, id});
  }
  if (s.Devices.empty()) s.Problems.push_back(Problem{std::string(GPUNotDetected), ""});
  if (identityLimited) s.Problems.push_back(Problem{std::string(GPUIdentityUnavailable), ""});
  return {std::move(s), std::move(runtime)};
}

Snapshot SystemCollector::Collect(const ctx::Context& c) { return CollectRuntimeDevices(c).first; }

std::shared_ptr<SystemCollector> NewCollector() { return std::make_shared<SystemCollector>(); }

std::shared_ptr<SystemCollector> NewCollectorWithDeviceIdentity(std::shared_ptr<credentials::Vault> vault) {
  CollectorOptions o;
  o.Identity = newDeviceIdentityEncoder(std::move(vault));
  return std::make_shared<SystemCollector>(std::move(o));
}

Snapshot Collect(const ctx::Context& c) { return NewCollector()->Collect(c); }

Snapshot Current() { return NewCollector()->CollectHost(ctx::background()); }

std::pair<uint64_t, CeilingSource> WiredGPUCeilingBytes(uint64_t totalBytes) {
  // The wired-limit and GPU-limit readers exist only on macOS; here neither
  // reports a value.
  if (totalBytes > 0) return {DefaultUnifiedCeilingBytes(totalBytes), CeilingUnifiedShare};
  return {0, CeilingTotalMemory};
}

uint64_t DefaultUnifiedCeilingBytes(uint64_t totalBytes) {
  // total × 66 / 100 without overflowing for the largest totals.
  return totalBytes / 100 * 66 + totalBytes % 100 * 66 / 100;
}

}  // namespace halyx::hostinfo
