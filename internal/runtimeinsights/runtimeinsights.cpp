#include "internal/runtimeinsights/runtimeinsights.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <boost/json/parse.hpp>

#include "internal/fileio/fileio.h"
#include "internal/hostinfo/hostinfo.h"
#include "internal/hostmetrics/facility.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimeinsights {

namespace {

constexpr double twoTo64 = 18446744073709551616.0;

std::optional<uint64_t> wholeBytes(double v) {
  if (!std::isfinite(v) || v < 0 || v >= twoTo64 || std::floor(v) != v) return std::nullopt;
  return static_cast<uint64_t>(v);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

struct walkTotals {
  uint64_t bytes = 0;
  int64_t entries = 0;
};

// Counts the regular files below dir without following links. A directory
// that vanished is skipped; any other failure ends the walk.
errs::Status walk(const std::string& dir, walkTotals& totals) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return errs::fail(errs::from_errno(errno, "open " + dir));
  }
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& name : names) {
    std::string path = joinPath(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return errs::fail(errs::from_errno(errno, "lstat " + path));
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto r = walk(path, totals); !r) return r;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    totals.entries += 1;
    totals.bytes += st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  return {};
}

}  // namespace

std::optional<uint64_t> cacheSize(const boost::json::value* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64()) {
    int64_t v = value->get_int64();
    if (v < 0) return std::nullopt;
    return static_cast<uint64_t>(v);
  }
  if (value->is_double()) return wholeBytes(value->get_double());
  if (!value->is_string()) return std::nullopt;
  std::string text = textfmt::ascii_upper(textfmt::trim_space(std::string_view(value->get_string())));
  if (text.empty() || text == "AUTO") return std::nullopt;
  static constexpr std::pair<std::string_view, double> units[] = {
      {"TIB", 1099511627776.0}, {"TB", 1099511627776.0}, {"GIB", 1073741824.0}, {"GB", 1073741824.0},
      {"MIB", 1048576.0},       {"MB", 1048576.0},       {"KIB", 1024.0},       {"KB", 1024.0},
      {"B", 1.0}};
  double multiplier = 1;
  for (const auto& [suffix, m] : units) {
    if (text.ends_with(suffix)) {
      text.resize(text.size() - suffix.size());
      multiplier = m;
      break;
    }
  }
  std::string number(textfmt::trim_space(text));
  if (number.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size() || std::isnan(v) || v < 0) return std::nullopt;
  return wholeBytes(v * multiplier);
}

std::pair<std::optional<uint64_t>, std::optional<uint64_t>> mlxCacheLimits(std::string_view content) {
  if (content.empty()) return {};
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(content, ec);
  if (ec || !doc.is_object()) return {};
  const auto* cache = doc.get_object().if_contains("cache");
  if (cache == nullptr || !cache->is_object()) return {};
  const auto& o = cache->get_object();
  return {cacheSize(o.if_contains("ssd_cache_max_size")), cacheSize(o.if_contains("hot_cache_max_size"))};
}

errs::Result<domain::RuntimeCacheMetrics> scanMLXCache(const std::string& base, const std::string& cache) {
  domain::RuntimeCacheMetrics m;
  m.Kind = "mlx-kv";
  walkTotals totals;
  if (auto st = walk(cache, totals); !st) return errs::fail(st.error());
  m.DiskUsedBytes = totals.bytes;
  m.EntryCount = totals.entries;
  if (auto settings = fileio::read_file(joinPath(base, "settings.json"), maxRuntimeSettingsBytes)) {
    auto [disk, memory] = mlxCacheLimits(*settings);
    m.DiskLimitBytes = disk;
    m.MemoryLimitBytes = memory;
  }
  return m;
}

errs::Result<std::pair<double, uint64_t>> readProcessCounters(const ctx::Context&, int pid) {
  if (pid <= 0) return errs::fail("runtime process ID is invalid");
  static const hostmetrics::Facility facility;
  auto times = facility.ProcessCPUTimes(pid);
  if (!times) return errs::fail(times.error());
  auto resident = facility.ProcessResidentBytes(pid);
  if (!resident) return errs::fail(resident.error());
  return std::pair<double, uint64_t>{times->User + times->System + times->Iowait, *resident};
}

Collector::Collector(Options options)
    : readProcess(readProcessCounters),
      processes_(std::move(options.Processes)),
      logicalCores_(std::max<int64_t>(1, hostmetrics::Facility::LogicalCores())) {}

std::shared_ptr<Collector> New(Options options) { return std::make_shared<Collector>(std::move(options)); }

Snapshot Collector::Observe(const ctx::Context& c, const domain::Service& service, std::string_view modelCacheDir,
                            timex::Time now) {
  Snapshot s;
  if (processes_) {
    if (auto [pid, found] = processes_->RuntimeProcessID(service.ID); found) s.Process = processMetrics(c, pid, now);
  }
  if (service.Kind == "mlx") s.Cache = mlxCacheMetrics(textfmt::trim_space(modelCacheDir), now);
  return s;
}

std::optional<domain::RuntimeProcessMetrics> Collector::processMetrics(const ctx::Context& c, int pid,
                                                                       timex::Time now) {
  auto counters = readProcess ? readProcess(c, pid) : errs::Result<std::pair<double, uint64_t>>(errs::fail("none"));
  if (!counters || counters->first < 0) {
    std::lock_guard lock(mu_);
    processPrevious_.erase(pid);
    return std::nullopt;
  }
  auto [cpu, resident] = *counters;
  std::optional<processSample> before;
  {
    std::lock_guard lock(mu_);
    if (auto it = processPrevious_.find(pid); it != processPrevious_.end()) before = it->second;
    processPrevious_[pid] = processSample{now, cpu};
  }
  double utilization = 0;
  if (before && now.after(before->at) && cpu >= before->cpuSeconds) {
    double elapsed = static_cast<double>((now - before->at).count()) / 1e9;
    utilization = (cpu - before->cpuSeconds) / elapsed / static_cast<double>(logicalCores_) * 100;
  }
  return domain::RuntimeProcessMetrics{std::clamp(utilization, 0.0, 100.0), resident};
}

std::optional<domain::RuntimeCacheMetrics> Collector::mlxCacheMetrics(std::string_view modelCacheDir,
                                                                      timex::Time now) {
  if (modelCacheDir.empty()) return std::nullopt;
  std::string base = joinPath(modelCacheDir, "mlx");
  std::string cache = joinPath(base, "ssd-cache");
  {
    std::lock_guard lock(mu_);
    if (auto it = caches_.find(cache); it != caches_.end()) {
      auto age = now - it->second.at;
      if (age.count() >= 0 && age < cacheRefresh_) return it->second.metrics;
    }
  }
  auto scanned = scanMLXCache(base, cache);
  if (!scanned) return std::nullopt;
  std::lock_guard lock(mu_);
  caches_[cache] = cacheSample{now, *scanned};
  return *scanned;
}

}  // namespace halyx::runtimeinsights
