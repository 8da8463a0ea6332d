// Live figures of each local runtime: the CPU share and resident memory of its
// process, and for MLX runtimes how much of the key-value cache on disk is in
// use and what limits its settings set.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "internal/ctx/ctx.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/runtimes/supervised.h"
#include "internal/timex/timex.h"

namespace halyx::runtimeinsights {

inline constexpr std::chrono::seconds defaultCacheRefresh{15};
inline constexpr size_t maxRuntimeSettingsBytes = 1048576;

struct Snapshot {
  std::optional<domain::RuntimeProcessMetrics> Process;
  std::optional<domain::RuntimeCacheMetrics> Cache;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // What can be measured of the runtime now; never fails.
  virtual Snapshot Observe(const ctx::Context& c, const domain::Service& service, std::string_view modelCacheDir,
                           timex::Time now) = 0;
};

struct Options {
  // Without one, no process figures.
  std::shared_ptr<runtimes::RuntimeProcessIDResolver> Processes;
};

// Keeps the previous reading of each process (CPU use needs two) and reuses a
// cache scan for 15 s. One mutex guards both tables and is never held during
// a process read or a directory scan.
class Collector : public Provider {
 public:
  explicit Collector(Options options);
  Snapshot Observe(const ctx::Context& c, const domain::Service& service, std::string_view modelCacheDir,
                   timex::Time now) override;

  std::optional<domain::RuntimeProcessMetrics> processMetrics(const ctx::Context& c, int pid, timex::Time now);
  std::optional<domain::RuntimeCacheMetrics> mlxCacheMetrics(std::string_view modelCacheDir, timex::Time now);

  // Reads a process's CPU seconds and resident bytes.
  std::function<errs::Result<std::pair<double, uint64_t>>(const ctx::Context&, int pid)> readProcess;

 private:
  struct processSample {
    timex::Time at;
    double cpuSeconds = 0;
  };
  struct cacheSample {
    timex::Time at;
    std::optional<domain::RuntimeCacheMetrics> metrics;
  };
  std::shared_ptr<runtimes::RuntimeProcessIDResolver> processes_;
  std::mutex mu_;
  std::map<int, processSample> processPrevious_;
  std::map<std::string, cacheSample> caches_;
  int64_t logicalCores_ = 1;
  std::chrono::nanoseconds cacheRefresh_ = defaultCacheRefresh;
};

std::shared_ptr<Collector> New(Options options);

// CPU seconds (every CPU time figure of the process) and resident bytes.
errs::Result<std::pair<double, uint64_t>> readProcessCounters(const ctx::Context& c, int pid);
errs::Result<domain::RuntimeCacheMetrics> scanMLXCache(const std::string& base, const std::string& cache);
// The disk and memory limits of an MLX settings file.
std::pair<std::optional<uint64_t>, std::optional<uint64_t>> mlxCacheLimits(std::string_view content);
// One size setting: a whole number of bytes, or a text with a binary unit
// ("64GB" and "64 GiB" are both 2^36 bytes); none for "auto" or anything else.
std::optional<uint64_t> cacheSize(const boost::json::value* value);

}  // namespace halyx::runtimeinsights
