#include "internal/hostmetrics/facility.h"

#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>

#include "internal/fileio/fileio.h"
#include "internal/hostinfo/hostinfo.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::hostmetrics {

namespace {

constexpr size_t maxProcFileBytes = 4 << 20;

uint64_t parseU64(std::string_view text) {
  uint64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v, 10);
  return v;
}

double ticksPerSecond() {
  static const double ticks = [] {
    long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? static_cast<double>(t) : 100.0;
  }();
  return ticks;
}

template <class F>
void eachLine(std::string_view text, F&& f) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    f(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// The "Key: value kB" figures of meminfo, in bytes.
std::map<std::string, uint64_t, std::less<>> meminfo(std::string_view text) {
  std::map<std::string, uint64_t, std::less<>> out;
  eachLine(text, [&](std::string_view line) {
    auto f = textfmt::fields(line);
    if (f.size() < 2) return;
    std::string_view key = f[0];
    if (key.ends_with(':')) key.remove_suffix(1);
    uint64_t v = parseU64(f[1]);
    uint64_t bytes = 0;
    if (f.size() >= 3 && f[2] == "kB") {
      if (__builtin_mul_overflow(v, uint64_t{1024}, &bytes)) return;
    } else {
      bytes = v;
    }
    out[std::string(key)] = bytes;
  });
  return out;
}

// The fields of /proc/<pid>/stat after the name, the state first.
std::vector<std::string_view> statFields(std::string_view text) {
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return {};
  return textfmt::fields(text.substr(close + 1));
}

}  // namespace

Facility::Facility(std::string root) : root_(root.empty() ? "/" : std::move(root)) {}

errs::Result<std::string> Facility::read(const std::string& rel) const {
  return fileio::read_file(hostinfo::underRoot(root_, rel), maxProcFileBytes);
}

errs::Result<CPUTimes> Facility::CPUTimesTotal() const {
  auto text = read("proc/stat");
  if (!text) return errs::fail(text.error());
  std::optional<CPUTimes> out;
  eachLine(*text, [&](std::string_view line) {
    if (out) return;
    auto f = textfmt::fields(line);
    if (f.empty() || f[0] != "cpu") return;
    double v[10] = {};
    for (size_t i = 1; i < f.size() && i <= 10; ++i) v[i - 1] = static_cast<double>(parseU64(f[i])) / ticksPerSecond();
    out = CPUTimes{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]};
  });
  if (!out) return errs::fail("hostmetrics: no cpu times reported");
  return *out;
}

errs::Result<VirtualMemory> Facility::Memory() const {
  auto text = read("proc/meminfo");
  if (!text) return errs::fail(text.error());
  auto m = meminfo(*text);
  auto total = m.find("MemTotal");
  if (total == m.end()) return errs::fail("hostmetrics: meminfo holds no MemTotal");
  VirtualMemory out;
  out.Total = total->second;
  if (auto available = m.find("MemAvailable"); available != m.end()) {
    out.Available = available->second;
  } else {
    out.Available = m["MemFree"] + m["Buffers"] + m["Cached"];
  }
  return out;
}

errs::Result<SwapMemory> Facility::Swap() const {
  auto text = read("proc/meminfo");
  if (!text) return errs::fail(text.error());
  auto m = meminfo(*text);
  auto total = m.find("SwapTotal");
  auto free = m.find("SwapFree");
  if (total == m.end() || free == m.end()) return errs::fail("hostmetrics: meminfo holds no swap figures");
  return SwapMemory{total->second, total->second >= free->second ? total->second - free->second : 0};
}

errs::Result<std::vector<DiskIOCounter>> Facility::DiskCounters() const {
  auto text = read("proc/diskstats");
  if (!text) return errs::fail(text.error());
  std::vector<DiskIOCounter> out;
  eachLine(*text, [&](std::string_view line) {
    auto f = textfmt::fields(line);
    if (f.size() < 10) return;
    out.push_back(DiskIOCounter{std::string(f[2]), parseU64(f[5]) * 512, parseU64(f[9]) * 512});
  });
  return out;
}

errs::Result<std::vector<NetIOCounter>> Facility::NetCounters() const {
  auto text = read("proc/net/dev");
  if (!text) return errs::fail(text.error());
  std::vector<NetIOCounter> out;
  eachLine(*text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto f = textfmt::fields(line.substr(colon + 1));
    if (f.size() < 9) return;
    out.push_back(NetIOCounter{std::string(textfmt::trim_space(line.substr(0, colon))), parseU64(f[0]),
                               parseU64(f[8])});
  });
  return out;
}

bool Facility::ProcessExists(int pid) const {
  if (pid <= 0) return false;
  struct stat st {};
  return ::stat(hostinfo::underRoot(root_, "proc/" + std::to_string(pid)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

errs::Result<ProcessTimes> Facility::ProcessCPUTimes(int pid) const {
  auto text = read("proc/" + std::to_string(pid) + "/stat");
  if (!text) return errs::fail(text.error());
  auto f = statFields(*text);
  if (f.size() < 13) return errs::fail("hostmetrics: process stat is malformed");
  ProcessTimes t;
  t.User = static_cast<double>(parseU64(f[11])) / ticksPerSecond();
  t.System = static_cast<double>(parseU64(f[12])) / ticksPerSecond();
  if (f.size() > 39) t.Iowait = static_cast<double>(parseU64(f[39])) / ticksPerSecond();
  return t;
}

errs::Result<uint64_t> Facility::ProcessResidentBytes(int pid) const {
  auto text = read("proc/" + std::to_string(pid) + "/statm");
  if (!text) return errs::fail(text.error());
  auto f = textfmt::fields(*text);
  if (f.size() < 2) return errs::fail("hostmetrics: process statm is malformed");
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return parseU64(f[1]) * page;
}

errs::Result<std::string> Facility::ProcessName(int pid) const {
  return read("proc/" + std::to_string(pid) + "/comm");
}

int64_t Facility::LogicalCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

errs::Result<std::pair<uint64_t, uint64_t>> Facility::DiskUsage(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return errs::fail(errs::from_errno(errno, "statvfs " + path));
  uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return std::pair<uint64_t, uint64_t>{static_cast<uint64_t>(st.f_blocks) * unit,
                                       static_cast<uint64_t>(st.f_bavail) * unit};
}

errs::Result<std::string> Facility::HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && pw.pw_dir != nullptr) {
    return std::string(pw.pw_dir);
  }
  return errs::fail("hostmetrics: home directory is unknown");
}

}  // namespace halyx::hostmetrics
