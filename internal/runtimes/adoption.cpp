#include "internal/runtimes/adoption.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/fileio/fileio.h"

#include "internal/config/config.h"
#include "internal/runtimes/install_state.h"
#include "internal/runtimes/records.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimes {

namespace {

errs::Result<std::string> absolute_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return config::clean_path(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof(cwd)) == nullptr) return errs::fail(errs::from_errno(errno, "getwd"));
  return config::clean_path(std::string(cwd) + "/" + std::string(path));
}

// Shell-style match of a name against "prefix*" (the only patterns used here).
bool matches_prefix_star(std::string_view name, std::string_view prefix) { return name.starts_with(prefix); }

std::vector<std::string> sorted_entries(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (matches_prefix_star(n, prefix)) out.emplace_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

AdoptionHooks& adoptionHooks() {
  static AdoptionHooks hooks{
      .verifyManagedRuntimeProcessIdentity = defaultVerifyManagedRuntimeProcessIdentity,
      .managedRuntimeProcessExecutableMatches = platformManagedRuntimeProcessExecutableMatches,
      .managedRuntimeProcessOwnsTCPPort = platformManagedRuntimeProcessOwnsTCPPort,
      .managedRuntimeProcessPIDForTCPPort = [](int64_t) -> std::optional<int64_t> { return std::nullopt; },
      .processExecutableAbsPath = absolute_path,
      .adoptManagedProcess = [](int64_t pid) -> std::shared_ptr<ManagedProcess> {
        return std::make_shared<adoptedManagedProcess>(static_cast<int>(pid));
      },
  };
  return hooks;
}

std::optional<int64_t> managedRuntimeAdoptablePID(const domain::Service& service) {
  if (service.State != domain::ServiceStateRunning) return std::nullopt;
  auto mark = service.Metadata.find("managedBy");
  if (mark == service.Metadata.end() || !mark->value().is_string()) return std::nullopt;
  const auto& text = mark->value().get_string();
  if (textfmt::trim_space(std::string_view(text.data(), text.size())) != ManagedByHalyx) return std::nullopt;
  auto state = RuntimeInstallStateFromMetadata(service.Metadata);
  if (!state || state->Strategy != InstallStrategyManaged) return std::nullopt;
  auto pid = metadataInt(service.Metadata, "pid");
  if (!pid || *pid <= 0) return std::nullopt;
  return pid;
}

std::optional<std::string> managedRuntimeExpectedExecutablePath(const domain::Service& service,
                                                                const Descriptor& descriptor,
                                                                std::string_view runtime_dir) {
  auto state = RuntimeInstallStateFromMetadata(service.Metadata);
  if (!state || state->Strategy != InstallStrategyManaged) return std::nullopt;
  if (textfmt::trim_space(runtime_dir).empty() || state->RuntimeVersion.empty() || state->ExecutablePath.empty()) {
    return std::nullopt;
  }
  auto cleaned = cleanManifestRelativePath(state->ExecutablePath);
  if (!cleaned || state->Executable != descriptor.Executable) return std::nullopt;
  std::string_view last = *cleaned;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  bool windows = runtimeHostGOOS == "windows";
  if (last != descriptor.Executable && !(windows && last == descriptor.Executable + ".exe")) return std::nullopt;
  auto path = managedRuntimeExecutablePath(runtime_dir, service.ID, state->RuntimeVersion, *cleaned);
  if (!path) return std::nullopt;
  return normalizeProcessExecutablePath(*path);
}

std::vector<std::string> managedRuntimeExpectedProcessExecutablePaths(const domain::Service& service,
                                                                      const Descriptor& descriptor,
                                                                      std::string_view runtime_dir) {
  std::vector<std::string> out;
  auto expected = managedRuntimeExpectedExecutablePath(service, descriptor, runtime_dir);
  if (!expected) return out;
  out.push_back(*expected);
  if (descriptor.Kind == domain::ProviderKindMLX) {
    for (auto& p : managedMLXEmbeddedPythonExecutablePaths(*expected)) out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> managedMLXEmbeddedPythonExecutablePaths(std::string_view launcher_path) {
  std::vector<std::string> out;
  std::string dir = config::dir_path(launcher_path);
  auto root = fileio::real_path(dir);
  if (!root) return out;
  std::string python_dir = *root + "/python";
  for (const auto& cpython : sorted_entries(python_dir, "cpython-")) {
    std::string bin = python_dir + "/" + cpython + "/bin";
    for (const auto& name : sorted_entries(bin, "python3.")) {
      std::string match = bin + "/" + name;
      struct stat st {};
      if (::stat(match.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
      auto resolved = fileio::real_path(match);
      if (!resolved || !pathWithinRoot(*root, *resolved)) continue;
      out.push_back(normalizeProcessExecutablePath(match));
    }
  }
  return out;
}

bool pathWithinRoot(std::string_view root, std::string_view candidate) {
  // Relative path of candidate to root, lexically (both absolute here).
  std::string r = config::clean_path(root);
  std::string c = config::clean_path(candidate);
  if ((r.front() == '/') != (c.front() == '/')) return false;
  if (c == r) return true;
  std::string prefix = r == "/" ? "/" : r + "/";
  return c.starts_with(prefix);
}

std::string normalizeProcessExecutablePath(std::string_view raw) {
  auto trimmed = textfmt::trim_space(raw);
  if (trimmed.empty()) return "";
  std::string cleaned = config::clean_path(trimmed);
  auto abs = adoptionHooks().processExecutableAbsPath(cleaned);
  return abs ? *abs : cleaned;
}

bool processExecutablePathMatches(std::string_view expected, std::string_view actual) {
  std::string e = normalizeProcessExecutablePath(expected);
  std::string a = normalizeProcessExecutablePath(actual);
  if (e.empty() || a.empty()) return false;
  if (runtimeHostGOOS == "windows") return textfmt::ascii_lower(e) == textfmt::ascii_lower(a);
  return e == a;
}

bool defaultVerifyManagedRuntimeProcessIdentity(const domain::Service& service, const Descriptor& descriptor,
                                                std::string_view runtime_dir, int64_t pid, int64_t port) {
  const auto& hooks = adoptionHooks();
  for (const auto& expected : managedRuntimeExpectedProcessExecutablePaths(service, descriptor, runtime_dir)) {
    if (!hooks.managedRuntimeProcessExecutableMatches(pid, expected)) continue;
    if (port <= 0) return true;
    return hooks.managedRuntimeProcessOwnsTCPPort(pid, port);
  }
  return false;
}

bool platformManagedRuntimeProcessExecutableMatches(int64_t pid, std::string_view expected) {
  auto target = fileio::read_link(fmt::format("/proc/{}/exe", pid));
  if (!target) return false;
  return processExecutablePathMatches(expected, *target);
}

bool platformManagedRuntimeProcessOwnsTCPPort(int64_t pid, int64_t port) {
  if (pid <= 0 || port <= 0) return false;
  auto inodes = linuxProcessSocketInodesFromProcRoot("/proc", pid);
  if (!inodes || inodes->empty()) return false;
  return linuxSocketInodesOwnTCPPort(*inodes, port);
}

errs::Result<std::set<std::string>> linuxProcessSocketInodesFromProcRoot(std::string_view proc_root, int64_t pid) {
  std::string dir = fmt::format("{}/{}/fd", proc_root, pid);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errs::fail(errs::from_errno(errno, "open " + dir));
  std::set<std::string> inodes;
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    auto target = fileio::read_link(dir + "/" + std::string(n));
    if (!target) continue;
    if (auto inode = linuxSocketInode(*target)) inodes.insert(std::move(*inode));
  }
  ::closedir(d);
  return inodes;
}

std::optional<std::string> linuxSocketInode(std::string_view target) {
  constexpr std::string_view prefix = "socket:[";
  if (!target.starts_with(prefix) || !target.ends_with("]")) return std::nullopt;
  auto inner = target.substr(prefix.size(), target.size() - prefix.size() - 1);
  if (inner.empty()) return std::nullopt;
  return std::string(inner);
}

bool linuxSocketInodesOwnTCPPort(const std::set<std::string>& inodes, int64_t port, std::string_view proc_root) {
  if (linuxSocketInodesOwnTCPPortFromFile(inodes, port, fmt::format("{}/net/tcp", proc_root))) return true;
  return linuxSocketInodesOwnTCPPortFromFile(inodes, port, fmt::format("{}/net/tcp6", proc_root));
}

bool linuxSocketInodesOwnTCPPortFromFile(const std::set<std::string>& inodes, int64_t port, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  constexpr size_t kMaxLine = 64 * 1024;
  char* line = nullptr;
  size_t cap = 0;
  bool found = false;
  std::string_view fields[10];
  ssize_t n;
  while ((n = ::getline(&line, &cap, f)) >= 0) {
    if (static_cast<size_t>(n) > kMaxLine) break;
    std::string_view rest(line, static_cast<size_t>(n));
    size_t count = 0;
    while (count < 10) {
      size_t start = rest.find_first_not_of(" \t\r\n\v\f");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      size_t end = rest.find_first_of(" \t\r\n\v\f");
      fields[count++] = rest.substr(0, end);
      if (end == std::string_view::npos) {
        rest = {};
        break;
      }
      rest.remove_prefix(end);
    }
    if (count < 10) continue;
    const auto state = fields[3];
    if (state.size() != 2 || state[0] != '0' || (state[1] != 'A' && state[1] != 'a')) continue;
    if (!linuxProcEndpointHasPort(fields[1], port)) continue;
    if (inodes.find(std::string(fields[9])) == inodes.end()) continue;
    found = true;
    break;
  }
  std::free(line);
  std::fclose(f);
  return found;
}

bool linuxProcEndpointHasPort(std::string_view endpoint, int64_t port) {
  endpoint = textfmt::trim_space(endpoint);
  auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == endpoint.size()) return false;
  auto hex = endpoint.substr(colon + 1);
  uint32_t value = 0;
  auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
  if (ec != std::errc() || p != hex.data() + hex.size()) return false;
  return static_cast<int64_t>(value) == port;
}

}  // namespace halyx::runtimes
