// The Linux host metrics facility: CPU times, memory and swap, block-device
// and network-interface counters and per-process figures, read from /proc
// under a configurable root; file-system usage and the usable CPU count from
// the kernel.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/errs/errs.h"

namespace halyx::hostmetrics {

// Seconds summed over all CPUs.
struct CPUTimes {
  double User = 0, Nice = 0, System = 0, Idle = 0, Iowait = 0, Irq = 0, Softirq = 0, Steal = 0, Guest = 0,
         GuestNice = 0;
};

struct VirtualMemory {
  uint64_t Total = 0;
  // Memory available to new work.
  uint64_t Available = 0;
};

struct SwapMemory {
  uint64_t Total = 0;
  uint64_t Used = 0;
};

struct DiskIOCounter {
  std::string Name;
  uint64_t ReadBytes = 0;
  uint64_t WriteBytes = 0;
};

struct NetIOCounter {
  std::string Name;
  uint64_t BytesRecv = 0;
  uint64_t BytesSent = 0;
};

// Seconds a process spent.
struct ProcessTimes {
  double User = 0, System = 0, Iowait = 0;
};

class Facility {
 public:
  // root is where "proc" is read; default "/".
  explicit Facility(std::string root = "/");

  errs::Result<CPUTimes> CPUTimesTotal() const;
  errs::Result<VirtualMemory> Memory() const;
  errs::Result<SwapMemory> Swap() const;
  errs::Result<std::vector<DiskIOCounter>> DiskCounters() const;
  errs::Result<std::vector<NetIOCounter>> NetCounters() const;
  bool ProcessExists(int pid) const;
  errs::Result<ProcessTimes> ProcessCPUTimes(int pid) const;
  errs::Result<uint64_t> ProcessResidentBytes(int pid) const;
  // The raw "comm" text.
  errs::Result<std::string> ProcessName(int pid) const;
  const std::string& root() const { return root_; }

  // The logical CPUs this process may use.
  static int64_t LogicalCores();
  // Total bytes and bytes available to the user of the file system holding path.
  static errs::Result<std::pair<uint64_t, uint64_t>> DiskUsage(const std::string& path);
  // The user's home directory.
  static errs::Result<std::string> HomeDir();

 private:
  errs::Result<std::string> read(const std::string& rel) const;
  std::string root_;
};

}  // namespace halyx::hostmetrics
