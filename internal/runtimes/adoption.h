// Process identity: whether a running process is provably this service's
// runtime. Its executable (read from /proc) must be the executable of the
// service's managed install (for MLX also the bundle's embedded Python), and,
// when a port is known, it must own a listening TCP socket on that port.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/runtimes/catalog.h"
#include "internal/runtimes/process.h"

namespace halyx::runtimes {

// Replaceable steps of the identity check, with their defaults on this platform.
struct AdoptionHooks {
  std::function<bool(const domain::Service&, const Descriptor&, std::string_view runtime_dir, int64_t pid,
                     int64_t port)>
      verifyManagedRuntimeProcessIdentity;
  std::function<bool(int64_t pid, std::string_view expected)> managedRuntimeProcessExecutableMatches;
  std::function<bool(int64_t pid, int64_t port)> managedRuntimeProcessOwnsTCPPort;
  // The process listening on a port; never known on this platform.
  std::function<std::optional<int64_t>(int64_t port)> managedRuntimeProcessPIDForTCPPort;
  std::function<errs::Result<std::string>(std::string_view)> processExecutableAbsPath;
  std::function<std::shared_ptr<ManagedProcess>(int64_t pid)> adoptManagedProcess;
};

// The process-wide hooks (tests replace single steps).
AdoptionHooks& adoptionHooks();

// The stored conditions: state "running", marked by this service, a managed
// install, and a whole "pid" above 0.
std::optional<int64_t> managedRuntimeAdoptablePID(const domain::Service& service);

// The executable a genuine runtime process runs, normalised; nullopt when the
// record holds no usable managed install. The file itself is not looked at.
std::optional<std::string> managedRuntimeExpectedExecutablePath(const domain::Service& service,
                                                                const Descriptor& descriptor,
                                                                std::string_view runtime_dir);
// The expected executable, then for MLX the interpreters of its bundle.
std::vector<std::string> managedRuntimeExpectedProcessExecutablePaths(const domain::Service& service,
                                                                      const Descriptor& descriptor,
                                                                      std::string_view runtime_dir);
// bundle/python/cpython-*/bin/python3.* beside the launcher: regular,
// executable files whose resolved path stays inside the resolved bundle.
std::vector<std::string> managedMLXEmbeddedPythonExecutablePaths(std::string_view launcher_path);

bool pathWithinRoot(std::string_view root, std::string_view candidate);
std::string normalizeProcessExecutablePath(std::string_view raw);
bool processExecutablePathMatches(std::string_view expected, std::string_view actual);

// The identity check of the default hook.
bool defaultVerifyManagedRuntimeProcessIdentity(const domain::Service& service, const Descriptor& descriptor,
                                                std::string_view runtime_dir, int64_t pid, int64_t port);
// /proc/<pid>/exe against the expected path.
bool platformManagedRuntimeProcessExecutableMatches(int64_t pid, std::string_view expected);
// Whether the process owns a listening TCP socket on the port.
bool platformManagedRuntimeProcessOwnsTCPPort(int64_t pid, int64_t port);

// The socket inodes among the process's open files under a proc root.
errs::Result<std::set<std::string>> linuxProcessSocketInodesFromProcRoot(std::string_view proc_root, int64_t pid);
// "socket:[12345]" -> "12345".
std::optional<std::string> linuxSocketInode(std::string_view target);
// net/tcp first, then net/tcp6, under the proc root.
bool linuxSocketInodesOwnTCPPort(const std::set<std::string>& inodes, int64_t port,
                                 std::string_view proc_root = "/proc");
// One table: a listening ("0A") row on the port whose inode is one of the process's.
bool linuxSocketInodesOwnTCPPortFromFile(const std::set<std::string>& inodes, int64_t port, const std::string& path);
// "0100007F:9A1E" has port 39454.
bool linuxProcEndpointHasPort(std::string_view endpoint, int64_t port);

}  // namespace halyx::runtimes
