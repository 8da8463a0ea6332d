// The probes over the kernel's DRM interfaces: amdgpu's sysfs figures, and the
// load of every other DRM GPU from the per-client engine counters in fdinfo.
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <unordered_set>

#include "internal/fileio/fileio.h"
#include "internal/hostinfo/hostinfo.h"
#include "internal/hostmetrics/internal.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::hostmetrics {

namespace {

std::string vendorName(std::string_view id) {
  if (id == "0x1002") return "AMD";
  if (id == "0x10de") return "NVIDIA";
  if (id == "0x8086") return "Intel";
  return {};
}

uint64_t fdinfoNumber(std::string_view value) {
  auto f = textfmt::fields(value);
  if (f.empty()) return 0;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), v, 10);
  if (ec != std::errc() || p != f[0].data() + f[0].size()) return 0;
  return v;
}

}  // namespace

std::vector<std::string> listDirSorted(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> readSysfsString(const std::string& path) {
  auto text = fileio::read_file(path, 1 << 20);
  if (!text) return std::nullopt;
  return std::string(textfmt::trim_space(*text));
}

std::optional<uint64_t> readSysfsUint(const std::string& path) {
  auto text = readSysfsString(path);
  if (!text) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v, 10);
  if (text->empty() || ec != std::errc() || p != text->data() + text->size()) return std::nullopt;
  return v;
}

std::vector<drmCard> listDRMCards(const std::string& sysRoot) {
  std::string dir = sysRoot + "/class/drm";
  std::vector<drmCard> cards;
  for (const auto& name : listDirSorted(dir)) {
    if (!name.starts_with("card") || name.find('-') != std::string::npos) continue;
    std::string device = dir + "/" + name + "/device";
    auto vendor = readSysfsString(device + "/vendor");
    if (!vendor) continue;
    drmCard card{name, device, textfmt::ascii_lower(*vendor), ""};
    if (auto target = fileio::read_link(device)) card.pdev = target->substr(target->rfind('/') + 1);
    cards.push_back(std::move(card));
  }
  return cards;
}

// ---- amdgpu

std::optional<double> amdgpuPowerWatts(const std::string& hwmonDir) {
  for (const char* file : {"power1_average", "power1_input"}) {
    if (auto uw = readSysfsUint(hwmonDir + "/" + file)) return static_cast<double>(*uw) / 1e6;
  }
  return std::nullopt;
}

namespace {

std::string findHwmon(const std::string& device) {
  std::string pattern = device + "/hwmon/hwmon*";
  glob_t g{};
  std::vector<std::string> matches;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) matches.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
  ::globfree(&g);
  std::sort(matches.begin(), matches.end());
  return matches.empty() ? std::string() : matches.front();
}

}  // namespace

amdgpuProbe::amdgpuProbe(std::vector<amdgpuDevice> cards, std::vector<GPUDevice> devices)
    : cards_(std::move(cards)), devices_(std::move(devices)) {}

std::shared_ptr<amdgpuProbe> newAMDGPUProbe(const std::string& sysRoot) {
  std::vector<amdgpuDevice> cards;
  std::vector<GPUDevice> devices;
  for (auto& card : listDRMCards(sysRoot)) {
    if (card.vendor != "0x1002" || !readSysfsUint(card.device + "/gpu_busy_percent")) continue;
    amdgpuDevice a{card, findHwmon(card.device)};
    GPUDevice d;
    auto product = readSysfsString(card.device + "/product_name");
    d.Name = product && !product->empty() ? *product : "AMD GPU";
    d.Vendor = "AMD";
    d.Source = "amdgpu-sysfs";
    d.MemoryConfidence = "reported";
    d.Supports.Utilization = true;
    if (auto total = readSysfsUint(card.device + "/mem_info_vram_total")) {
      d.MemoryTotalBytes = *total;
      d.Supports.Memory = true;
    }
    if (!a.hwmonDir.empty()) {
      d.Supports.Power = amdgpuPowerWatts(a.hwmonDir).has_value();
      d.Supports.Temperature = readSysfsUint(a.hwmonDir + "/temp1_input").has_value();
    }
    cards.push_back(std::move(a));
    devices.push_back(std::move(d));
  }
  if (cards.empty()) return nullptr;
  return std::make_shared<amdgpuProbe>(std::move(cards), std::move(devices));
}

errs::Result<std::vector<GPUReading>> amdgpuProbe::Read(const ctx::Context&) {
  std::vector<GPUReading> out;
  for (const auto& a : cards_) {
    GPUReading r;
    if (auto busy = readSysfsUint(a.card.device + "/gpu_busy_percent")) {
      r.UtilizationPercent = static_cast<double>(std::min<uint64_t>(*busy, 100));
    }
    if (auto used = readSysfsUint(a.card.device + "/mem_info_vram_used")) r.MemoryUsedBytes = *used;
    if (!a.hwmonDir.empty()) {
      r.PowerWatts = amdgpuPowerWatts(a.hwmonDir);
      if (auto milli = readSysfsUint(a.hwmonDir + "/temp1_input")) r.TemperatureCelsius = static_cast<double>(*milli) / 1000;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// ---- fdinfo

std::optional<fdinfoClient> parseFdinfo(std::string_view text) {
  fdinfoClient client;
  bool hasPdev = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    if (line.size() > 64 * 1024) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view value = textfmt::trim_space(line.substr(colon + 1));
    if (key == "drm-pdev") {
      client.pdev = std::string(value);
      hasPdev = true;
    } else if (key == "drm-client-id") {
      client.clientID = std::string(value);
    } else if (key.starts_with("drm-total-cycles-")) {
      client.totals.totalCycles[std::string(key.substr(17))] = fdinfoNumber(value);
    } else if (key.starts_with("drm-cycles-")) {
      client.totals.busyCycles[std::string(key.substr(11))] = fdinfoNumber(value);
    } else if (key.starts_with("drm-engine-")) {
      client.totals.busyNanos[std::string(key.substr(11))] = fdinfoNumber(value);
    }
  }
  if (!hasPdev) return std::nullopt;
  return client;
}

namespace {

class dirFd {
 public:
  explicit dirFd(int fd = -1) : fd_(fd) {}
  ~dirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  dirFd(const dirFd&) = delete;
  dirFd& operator=(const dirFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The entry names of an open directory (the descriptor stays open).
std::vector<std::string> namesIn(int fd) {
  std::vector<std::string> names;
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return names;
  }
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

std::optional<std::string> readAt(int dir, const std::string& name, size_t max) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  dirFd owned(fd);
  auto text = fileio::read_fd(fd, name, max);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

bool eachDRMClient(const std::string& root, const std::function<bool()>& stopped,
                   const std::function<void(const std::string& pid, int pidDir, const fdinfoClient& client)>& visit) {
  dirFd proc(::open(hostinfo::underRoot(root, "proc").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() < 0) return false;
  std::vector<std::string> pids = namesIn(proc.get());
  std::sort(pids.begin(), pids.end());
  for (const auto& pid : pids) {
    if (stopped && stopped()) return false;
    if (pid[0] < '0' || pid[0] > '9') continue;
    dirFd pidDir(::openat(proc.get(), pid.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (pidDir.get() < 0) continue;
    dirFd fds(::openat(pidDir.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fds.get() < 0) continue;
    std::optional<dirFd> infos;
    for (const auto& fd : namesIn(fds.get())) {
      if (stopped && stopped()) return false;
      char target[256];
      ssize_t n = ::readlinkat(fds.get(), fd.c_str(), target, sizeof target);
      if (n < 0 || !std::string_view(target, static_cast<size_t>(n)).starts_with("/dev/dri/")) continue;
      if (!infos) infos.emplace(::openat(pidDir.get(), "fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (infos->get() < 0) break;
      auto text = readAt(infos->get(), fd, 1 << 20);
      if (!text) continue;
      if (auto client = parseFdinfo(*text)) visit(pid, pidDir.get(), *client);
    }
  }
  return true;
}

std::optional<std::string> readProcessFile(int pidDir, const std::string& name, size_t max) {
  return readAt(pidDir, name, max);
}

std::map<std::string, engineTotals> scanFdinfo(const std::string& root) {
  std::map<std::string, engineTotals> cards;
  std::unordered_set<std::string> seen;
  eachDRMClient(root, nullptr, [&](const std::string&, int, const fdinfoClient& client) {
    if (!seen.insert(client.pdev + "/" + client.clientID).second) return;
    engineTotals& t = cards[client.pdev];
    for (const auto& [e, v] : client.totals.busyNanos) t.busyNanos[e] += v;
    for (const auto& [e, v] : client.totals.busyCycles) t.busyCycles[e] += v;
    for (const auto& [e, v] : client.totals.totalCycles) t.totalCycles[e] += v;
  });
  return cards;
}

std::optional<double> fdinfoUtilization(const engineTotals& previous, const engineTotals& current, int64_t elapsed) {
  if (elapsed <= 0) return std::nullopt;
  double best = 0;
  bool found = false;
  for (const auto& [engine, now] : current.busyNanos) {
    auto before = previous.busyNanos.find(engine);
    if (before == previous.busyNanos.end() || now < before->second) continue;
    best = std::max(best, static_cast<double>(now - before->second) / static_cast<double>(elapsed) * 100);
    found = true;
  }
  for (const auto& [engine, busy] : current.busyCycles) {
    auto busyBefore = previous.busyCycles.find(engine);
    auto total = current.totalCycles.find(engine);
    auto totalBefore = previous.totalCycles.find(engine);
    if (busyBefore == previous.busyCycles.end() || total == current.totalCycles.end() ||
        totalBefore == previous.totalCycles.end() || busy < busyBefore->second ||
        totalBefore->second >= total->second) {
      continue;
    }
    best = std::max(best, static_cast<double>(busy - busyBefore->second) /
                              static_cast<double>(total->second - totalBefore->second) * 100);
    found = true;
  }
  if (!found) return std::nullopt;
  return std::min(best, 100.0);
}

fdinfoProbe::fdinfoProbe(std::string root, std::vector<std::string> pdevs, std::vector<GPUDevice> devices,
                         std::shared_ptr<timex::Clock> clock)
    : root_(std::move(root)),
      pdevs_(std::move(pdevs)),
      devices_(std::move(devices)),
      now_(clock ? std::move(clock) : timex::system_clock()) {}

std::shared_ptr<fdinfoProbe> newFdinfoProbe(const std::string& procRoot, const std::vector<drmCard>& cards,
                                            std::shared_ptr<timex::Clock> clock) {
  std::vector<std::string> pdevs;
  std::vector<GPUDevice> devices;
  for (const auto& card : cards) {
    if (card.vendor == "0x1002" || card.vendor == "0x10de" || card.pdev.empty()) continue;
    GPUDevice d;
    auto product = readSysfsString(card.device + "/product_name");
    std::string vendor = vendorName(card.vendor);
    if (product && !product->empty()) {
      d.Name = *product;
    } else {
      d.Name = vendor.empty() ? "GPU" : vendor + " GPU";
    }
    d.Vendor = card.vendor == "0x8086" ? "Intel" : "";
    d.Source = "drm-fdinfo";
    d.Supports.Utilization = true;
    pdevs.push_back(card.pdev);
    devices.push_back(std::move(d));
  }
  if (pdevs.empty()) return nullptr;
  return std::make_shared<fdinfoProbe>(procRoot, std::move(pdevs), std::move(devices), std::move(clock));
}

errs::Result<std::vector<GPUReading>> fdinfoProbe::Read(const ctx::Context&) {
  std::lock_guard lock(mu_);
  timex::Time now = now_->now();
  auto current = scanFdinfo(root_);
  auto previous = std::move(previous_);
  timex::Time previousAt = prevAt_;
  previous_ = current;
  prevAt_ = now;
  std::vector<GPUReading> out(pdevs_.size());
  if (!previous) return out;
  for (size_t i = 0; i < pdevs_.size(); ++i) {
    auto cur = current.find(pdevs_[i]);
    if (cur == current.end()) {
      out[i].UtilizationPercent = 0;
      continue;
    }
    auto before = previous->find(pdevs_[i]);
    if (before == previous->end()) continue;
    out[i].UtilizationPercent = fdinfoUtilization(before->second, cur->second, (now - previousAt).count());
  }
  return out;
}

}  // namespace halyx::hostmetrics
