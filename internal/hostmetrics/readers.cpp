// The host reader (cumulative CPU, memory, network and disk counters and the
// space of the user's data volume) and the processor-package power reader.
#include <algorithm>
#include <charconv>

#include <re2/re2.h>

#include "internal/fileio/fileio.h"
#include "internal/hostinfo/hostinfo.h"
#include "internal/hostmetrics/internal.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::hostmetrics {

namespace {

// Partitions of whole disks, loop, RAM, compressed-RAM and device-mapper
// devices: their traffic is already counted on the disk they belong to.
const RE2& partitionPattern() {
  static const RE2 re(
      "^((sd|vd|xvd|hd)[a-z]+\\d+|(nvme\\d+n\\d+|mmcblk\\d+|md\\d+)p\\d+|loop\\d+|ram\\d+|zram\\d+|dm-\\d+)$");
  return re;
}

}  // namespace

bool isPartition(std::string_view device) { return RE2::FullMatch(device, partitionPattern()); }

bool isLoopbackInterface(std::string_view name) {
  std::string l = textfmt::ascii_lower(name);
  return l == "lo" || l == "lo0" || l.find("loopback") != std::string::npos;
}

errs::Result<std::pair<uint64_t, uint64_t>> sumInterfaceCounters(const errs::Result<std::vector<NetIOCounter>>& list) {
  if (!list) return errs::fail(list.error());
  uint64_t recv = 0, sent = 0;
  for (const auto& n : *list) {
    if (isLoopbackInterface(n.Name)) continue;
    recv += n.BytesRecv;
    sent += n.BytesSent;
  }
  return std::pair<uint64_t, uint64_t>{recv, sent};
}

errs::Result<HostCounters> systemReader::Read(const ctx::Context& c) {
  if (!cpuTimes || !virtualMemory) return errs::fail("hostmetrics: no cpu times reported");
  auto cpu = cpuTimes();
  if (!cpu) return errs::fail(cpu.error());
  auto mem = virtualMemory();
  if (!mem) return errs::fail(mem.error());
  HostCounters h;
  h.LogicalCores = logicalCores ? logicalCores() : 0;
  h.MemoryTotalBytes = mem->Total;
  h.MemoryAvailableBytes = mem->Available;
  h.CPUBusySeconds = cpu->User + cpu->System + cpu->Nice + cpu->Irq + cpu->Softirq + cpu->Steal;
  h.CPUTotalSeconds = h.CPUBusySeconds + cpu->Idle + cpu->Iowait;
  if (diskCounters) {
    if (auto disks = diskCounters()) {
      for (const auto& d : *disks) {
        if (isPartition(d.Name)) continue;
        h.DiskReadBytes += d.ReadBytes;
        h.DiskWriteBytes += d.WriteBytes;
      }
    }
  }
  if (homeDir && diskUsage) {
    if (auto home = homeDir(); home && !home->empty()) {
      if (auto usage = diskUsage(c, *home); usage && usage->first != 0 && usage->first >= usage->second) {
        h.DiskSpace = DiskSpace{usage->first, usage->second, std::nullopt};
      }
    }
  }
  if (network) {
    if (auto net = network(c)) {
      h.NetworkReceiveBytes = net->first;
      h.NetworkTransmitBytes = net->second;
    }
  }
  return h;
}

std::shared_ptr<systemReader> newSystemReader(std::shared_ptr<Facility> facility) {
  auto r = std::make_shared<systemReader>();
  r->homeDir = Facility::HomeDir;
  r->diskUsage = [](const ctx::Context&, const std::string& path) { return Facility::DiskUsage(path); };
  r->cpuTimes = [facility] { return facility->CPUTimesTotal(); };
  r->virtualMemory = [facility] { return facility->Memory(); };
  r->diskCounters = [facility] { return facility->DiskCounters(); };
  r->network = [facility](const ctx::Context&) { return sumInterfaceCounters(facility->NetCounters()); };
  r->logicalCores = Facility::LogicalCores;
  return r;
}

// ---- package power

std::shared_ptr<raplPowerReader> newRAPLPowerReader(const std::string& root, std::shared_ptr<timex::Clock> clock) {
  std::vector<std::string> domains;
  for (const auto& name : listDirSorted(root)) {
    if (name.size() <= 11 || !name.starts_with("intel-rapl:") || name.find(':', 11) != std::string::npos) continue;
    std::string dir = root + "/" + name;
    auto label = fileio::read_file(dir + "/name", 4096);
    if (!label || !textfmt::trim_space(*label).starts_with("package")) continue;
    if (!readSysfsUint(dir + "/energy_uj")) continue;
    domains.push_back(std::move(dir));
  }
  if (domains.empty()) return nullptr;
  return std::make_shared<raplPowerReader>(std::move(domains), std::move(clock));
}

raplPowerReader::raplPowerReader(std::vector<std::string> domains, std::shared_ptr<timex::Clock> clock)
    : domains_(std::move(domains)), now_(clock ? std::move(clock) : timex::system_clock()) {}

std::pair<double, bool> raplPowerReader::ReadWatts(const ctx::Context&) {
  double joules = 0;
  for (const auto& d : domains_) {
    auto uj = readSysfsUint(d + "/energy_uj");
    if (!uj) return {0, false};
    joules += static_cast<double>(*uj) / 1e6;
  }
  timex::Time now = now_->now();
  std::lock_guard lock(mu_);
  double beforeJ = prevJ_;
  timex::Time beforeAt = prevAt_;
  bool had = hasPrev_;
  prevJ_ = joules;
  prevAt_ = now;
  hasPrev_ = true;
  if (!had || !now.after(beforeAt) || joules < beforeJ) return {0, false};
  double watts = (joules - beforeJ) / (static_cast<double>((now - beforeAt).count()) / 1e9);
  if (watts < 0 || watts > raplMaxWattsGuard) return {0, false};
  return {watts, true};
}

}  // namespace halyx::hostmetrics
