// Host insights on Linux: swap, the memory stall share of the kernel's
// pressure-stall information and the processes using the GPUs; the merging,
// ordering and naming of process rows; the insight history values.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "internal/fileio/fileio.h"
#include "internal/hostinfo/hostinfo.h"
#include "internal/hostmetrics/internal.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::hostmetrics {

Insights systemInsightsReader::ReadInsights(const ctx::Context& c) {
  Insights record = platform ? platform->ReadInsights(c) : Insights{};
  if (swap) {
    if (auto s = swap(c); s && s->Total >= s->Used) {
      record.SwapUsedBytes = s->Used;
      record.SwapTotalBytes = s->Total;
    }
  }
  return record;
}

std::optional<double> memoryStallPercent(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    auto f = textfmt::fields(text.substr(start, nl - start));
    start = nl + 1;
    if (f.size() < 2 || f[0] != "some") continue;
    for (size_t i = 1; i < f.size(); ++i) {
      if (!f[i].starts_with("avg10=")) continue;
      std::string value(f[i].substr(6));
      char* end = nullptr;
      double v = std::strtod(value.c_str(), &end);
      if (value.empty() || end != value.c_str() + value.size() || !(v >= 0 && v <= 100)) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

std::string safeProcessName(std::string_view text) {
  std::string kept;
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = textfmt::decode_rune(text, i);
    i += n;
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) continue;
    textfmt::append_utf8(kept, r);
  }
  std::string_view t = textfmt::trim_space(kept);
  size_t runes = 0, end = 0;
  while (end < t.size() && runes < 80) {
    end += textfmt::decode_rune(t, end).second;
    ++runes;
  }
  return std::string(t.substr(0, end));
}

std::string gpuProcessName(const Facility& facility, int32_t pid) {
  if (!facility.ProcessExists(pid)) return "Process";
  auto name = facility.ProcessName(pid);
  if (!name) return {};
  return safeProcessName(*name);
}

std::vector<GPUProcess> limitGPUProcesses(const std::vector<GPUProcess>& rows) {
  std::vector<GPUProcess> merged;
  std::map<std::string, size_t> at;
  for (const auto& row : rows) {
    std::string key = std::to_string(row.GPUIndex) + ":" + std::to_string(row.PID) + ":" + row.Source;
    auto [it, inserted] = at.try_emplace(key, merged.size());
    if (inserted) {
      merged.push_back(row);
      continue;
    }
    GPUProcess next = row;
    const GPUProcess& earlier = merged[it->second];
    if (next.GPUTimeMillisPerSecond && earlier.GPUTimeMillisPerSecond) {
      next.GPUTimeMillisPerSecond = *next.GPUTimeMillisPerSecond + *earlier.GPUTimeMillisPerSecond;
    }
    merged[it->second] = std::move(next);
  }
  std::vector<std::pair<double, GPUProcess>> kept;
  for (auto& row : merged) {
    double activity = row.UtilizationPercent       ? *row.UtilizationPercent * 10
                      : row.GPUTimeMillisPerSecond ? *row.GPUTimeMillisPerSecond
                                                   : 0;
    if (row.PID <= 0 || !(activity > 0) || !std::isfinite(activity)) continue;
    row.Name = safeProcessName(row.Name);
    if (row.Name.empty()) row.Name = "Process";
    kept.emplace_back(activity, std::move(row));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<GPUProcess> out;
  for (size_t i = 0; i < kept.size() && i < maxGPUProcesses; ++i) out.push_back(std::move(kept[i].second));
  return out;
}

std::pair<std::map<std::string, processCounter>, bool> scanGPUProcessCounters(const ctx::Context& c,
                                                                              const std::string& root) {
  std::map<std::string, processCounter> table;
  bool supported = false;
  std::string namedPID;
  std::string rawName;
  bool completed = eachDRMClient(
      root, [&] { return c.done(); },
      [&](const std::string& entry, int pidDir, const fdinfoClient& client) {
        int32_t pid = 0;
        auto [p, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), pid, 10);
        if (ec != std::errc() || p != entry.data() + entry.size() || pid <= 0) return;
        if (client.clientID.empty() || client.totals.busyNanos.empty()) return;
        supported = true;
        std::string key = client.pdev + ":" + client.clientID;
        if (table.contains(key)) return;
        if (namedPID != entry) {
          namedPID = entry;
          rawName = readProcessFile(pidDir, "comm", 4096).value_or("");
        }
        uint64_t nanos = 0;
        for (const auto& [engine, v] : client.totals.busyNanos) nanos += v;
        table.emplace(std::move(key), processCounter{pid, safeProcessName(rawName), -1, nanos});
      });
  if (!completed) return {{}, false};
  return {std::move(table), supported};
}

std::vector<GPUProcess> processCounterRates(const std::map<std::string, processCounter>& previous,
                                            const std::map<std::string, processCounter>& current, int64_t elapsed,
                                            std::string_view source) {
  std::vector<GPUProcess> rows;
  if (elapsed <= 0) return rows;
  double seconds = static_cast<double>(elapsed) / 1e9;
  for (const auto& [key, now] : current) {
    auto before = previous.find(key);
    if (before == previous.end() || before->second.PID != now.PID || before->second.Name != now.Name ||
        now.Nanos < before->second.Nanos) {
      continue;
    }
    double perSecond = static_cast<double>(now.Nanos - before->second.Nanos) / 1e6 / seconds;
    if (!(perSecond > 0)) continue;
    GPUProcess row;
    row.PID = now.PID;
    row.Name = now.Name;
    row.GPUIndex = now.GPUIndex;
    row.GPUTimeMillisPerSecond = perSecond;
    row.Source = std::string(source);
    rows.push_back(std::move(row));
  }
  return rows;
}

linuxInsights::linuxInsights(std::string root, std::shared_ptr<timex::Clock> clock)
    : root_(root.empty() ? "/" : std::move(root)), now_(clock ? std::move(clock) : timex::system_clock()) {}

Insights linuxInsights::ReadInsights(const ctx::Context& c) {
  Insights record;
  if (c.done()) return record;
  if (auto pressure = fileio::read_file(hostinfo::underRoot(root_, "proc/pressure/memory"), 65536)) {
    record.MemoryStallPercent = memoryStallPercent(*pressure);
  }
  auto [scanCtx, cancel] = ctx::with_timeout(c, gpuProcessScanTimeout);
  ctx::CancelGuard guard(cancel);
  auto [current, supported] = scanGPUProcessCounters(scanCtx, root_);
  timex::Time now = now_->now();
  if (supported && previous_) {
    record.GPUProcesses = processCounterRates(*previous_, current, (now - prevAt_).count(), "drm-fdinfo");
  }
  if (supported) {
    previous_ = std::move(current);
  } else {
    previous_.reset();
  }
  prevAt_ = now;
  return record;
}

}  // namespace halyx::hostmetrics
