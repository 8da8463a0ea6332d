#include "internal/runtimes/managed_versions.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <boost/json/parse.hpp>

#include "internal/config/config.h"
#include "internal/fileio/fileio.h"
#include "internal/runtimes/managed_inventory.h"
#include "internal/runtimes/records.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimes {

namespace {

namespace fs = std::filesystem;

errs::Error selectionError(std::string field, std::string message) {
  return errs::typed(ManagedRuntimeSelectionError{std::move(field), std::move(message)}, {});
}

errs::Error uninstallError(std::string field, std::string message, errs::Error cause = {}) {
  std::vector<errs::Error> causes;
  if (cause) causes.push_back(cause);
  return errs::typed(ManagedRuntimeUninstallError{std::move(field), std::move(message)}, std::move(causes));
}

bool supportedRuntimeBackend(std::string_view backend) {
  static const std::set<std::string, std::less<>> backends = {"",     "automatic", "cpu",   "metal",
                                                               "cuda", "rocm",      "vulkan", "sycl"};
  return backends.contains(backend);
}

// lstat of a path: 0 when it does not exist, -1 on another failure.
int managedVersionsLstat(const std::string& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) == 0) return 1;
  return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

}  // namespace

bool isServiceAction(std::string_view action) {
  static const std::set<std::string, std::less<>> actions = {"install", "uninstall", "start",  "stop",    "restart",
                                                              "enable",  "disable",   "update", "rollback"};
  return actions.contains(action);
}

errs::Result<RuntimeInstallState> readManagedRuntimeVersionMetadata(std::string_view version_dir,
                                                                    std::string_view runtime_id,
                                                                    std::string_view runtime_version) {
  std::string path = std::string(version_dir) + "/" + std::string(managedRuntimeVersionMetadataName);
  auto text = fileio::read_file(path);
  if (!text) {
    if (errs::has_errno(text.error(), ENOENT))
      return errs::fail(selectionError("metadata", "must exist for retained runtime selection"));
    return errs::fail(selectionError("metadata", "could not read runtime metadata"));
  }
  boost::system::error_code ec;
  auto value = boost::json::parse(*text, ec);
  if (ec || !value.is_object()) return errs::fail(selectionError("metadata", "must be valid JSON"));
  const auto& o = value.get_object();
  if (metadataText(o, "serviceId") != runtime_id || metadataText(o, "runtimeVersion") != runtime_version) {
    return errs::fail(selectionError("metadata", "must match the selected runtime version"));
  }
  RuntimeInstallState state;
  state.Strategy = metadataText(o, "strategy");
  state.Executable = metadataText(o, "executable");
  state.RuntimeVersion = metadataText(o, "runtimeVersion");
  state.ReleaseVersion = metadataText(o, "releaseVersion");
  state.Backend = metadataText(o, "backend");
  state.ExecutablePath = metadataText(o, "executablePath");
  state.LastAction = metadataText(o, "lastAction");
  state.UpdatedAt = metadataText(o, "promotedAt");
  if (!timex::parse_rfc3339(state.UpdatedAt)) {
    return errs::fail(selectionError("metadata.promotedAt", "must be an RFC3339 timestamp"));
  }
  return state;
}

errs::Status validateSelectableManagedRuntimeState(const Descriptor& descriptor, const RuntimeInstallState& state) {
  if (state.Strategy != InstallStrategyManaged) return errs::fail(selectionError("metadata.strategy", "must be managed"));
  if (state.Executable != descriptor.Executable) {
    return errs::fail(selectionError("metadata.executable", "must match the runtime descriptor"));
  }
  if (!state.ReleaseVersion.empty()) {
    auto release = cleanManagedRuntimePathSegment(state.ReleaseVersion);
    if (!release || *release != state.ReleaseVersion) {
      return errs::fail(selectionError("metadata.releaseVersion", "must be a single path segment"));
    }
  }
  if (!supportedRuntimeBackend(state.Backend)) {
    return errs::fail(selectionError("metadata.backend", "must be a supported runtime backend"));
  }
  auto version = cleanManagedRuntimePathSegment(state.RuntimeVersion);
  if (!version || *version != state.RuntimeVersion) {
    return errs::fail(selectionError("metadata.runtimeVersion", "must be a single path segment"));
  }
  auto exe_path = cleanManifestRelativePath(state.ExecutablePath);
  if (!exe_path || *exe_path != state.ExecutablePath) {
    return errs::fail(selectionError("metadata.executablePath", "must be a relative archive path"));
  }
  auto slash = state.ExecutablePath.rfind('/');
  std::string last = slash == std::string::npos ? state.ExecutablePath : state.ExecutablePath.substr(slash + 1);
  if (last != descriptor.Executable && !(runtimeHostGOOS == "windows" && last == descriptor.Executable + ".exe")) {
    return errs::fail(selectionError("metadata.executablePath", "must match the runtime descriptor"));
  }
  if (!state.LastAction.empty() && !isServiceAction(state.LastAction)) {
    return errs::fail(selectionError("metadata.lastAction", "must be a service action"));
  }
  return {};
}

errs::Result<RuntimeInstallState> SelectManagedRuntimeVersion(std::string_view runtime_dir,
                                                              std::string_view runtime_id,
                                                              std::string_view runtime_version,
                                                              std::string_view action_in, timex::Time now) {
  std::string action(textfmt::trim_space(action_in));
  if (action.empty()) action = "rollback";
  if (!isServiceAction(action)) return errs::fail(selectionError("action", "must be a service action"));

  std::string root = config::clean_path(textfmt::trim_space(runtime_dir));
  if (textfmt::trim_space(runtime_dir).empty()) {
    return errs::fail(selectionError("runtimeDir", "does not contain managed runtimes"));
  }
  struct stat st {};
  int found = managedVersionsLstat(root, st);
  if (found < 0) return errs::fail(selectionError("runtimeDir", "could not inspect runtime directory"));
  if (found == 0 || !S_ISDIR(st.st_mode)) {
    return errs::fail(selectionError("runtimeDir", "does not contain managed runtimes"));
  }
  auto descriptor = Find(textfmt::trim_space(runtime_id));
  if (!descriptor || !descriptor->Managed || descriptor->Executable.empty()) {
    return errs::fail(selectionError("runtimeId", "must reference a cataloged managed runtime"));
  }
  auto version = cleanManagedRuntimePathSegment(runtime_version);
  if (!version) return errs::fail(selectionError("runtimeVersion", "must be a single path segment"));
  std::string service_dir = root + "/" + descriptor->ID;
  std::string version_dir = service_dir + "/" + *version;
  // Neither the runtime's directory nor the version's may lead elsewhere.
  for (const auto& dir : {service_dir, version_dir}) {
    struct stat dst {};
    if (managedVersionsLstat(dir, dst) == 1 && S_ISLNK(dst.st_mode)) {
      return errs::fail(selectionError("runtimeVersion", "must stay inside the runtime directory"));
    }
  }
  auto state = readManagedRuntimeVersionMetadata(version_dir, descriptor->ID, *version);
  if (!state) return errs::fail(state.error());
  if (auto valid = validateSelectableManagedRuntimeState(*descriptor, *state); !valid) return errs::fail(valid.error());
  std::string exe = version_dir + "/" + state->ExecutablePath;
  struct stat est {};
  if (::stat(exe.c_str(), &est) != 0 || !S_ISREG(est.st_mode)) {
    return errs::fail(selectionError("executablePath", "must reference an installed executable"));
  }
  state->LastAction = action;
  state->UpdatedAt = timex::format_rfc3339nano(now.is_zero() ? timex::now() : now);
  return state;
}

errs::Result<int> RemoveManagedRuntimeVersions(std::string_view runtime_dir, std::string_view runtime_id) {
  // A blank runtime directory, or one that is a link to another place, is
  // never a root to delete below.
  auto inspected = inspectManagedRuntimeInventoryRoot(runtime_dir);
  if (!inspected) {
    return errs::fail(uninstallError("runtimeDir", "could not inspect runtime directory", inspected.error()));
  }
  if (!inspected->Present) return 0;
  const std::string& root = inspected->Path;
  struct stat st {};
  int found = 0;
  auto descriptor = Find(runtime_id);
  if (!descriptor || !descriptor->Managed || descriptor->Executable.empty()) {
    return errs::fail(uninstallError("runtimeId", "must reference a cataloged managed runtime"));
  }
  std::string service_dir = root + "/" + descriptor->ID;
  found = managedVersionsLstat(service_dir, st);
  if (found < 0) return errs::fail(uninstallError("runtimeId", "could not inspect runtime directory"));
  if (found == 0) return 0;
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return errs::fail(uninstallError("runtimeId", "must be a real runtime directory"));
  }
  std::error_code ec;
  int count = 0;
  for (fs::directory_iterator it(service_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    auto status = it->symlink_status(type_ec);
    if (type_ec) {
      ec = type_ec;
      break;
    }
    if (!fs::is_directory(status)) continue;
    auto name = it->path().filename().string();
    auto clean = cleanManagedRuntimePathSegment(name);
    if (clean && *clean == name) ++count;
  }
  if (ec) {
    return errs::fail(uninstallError("runtimeId", "could not read runtime versions", errs::New(ec.message())));
  }
  fs::remove_all(service_dir, ec);
  if (ec) {
    return errs::fail(uninstallError("runtimeId", "could not remove runtime versions", errs::New(ec.message())));
  }
  return count;
}

errs::Result<std::string> ResolveClusterWorkerBundle(std::string_view runtime_dir, const domain::Service& service) {
  if (textfmt::trim_space(runtime_dir).empty()) return errs::fail("runtime directory is not configured");
  auto state = RuntimeInstallStateFromMetadata(service.Metadata);
  if (!state || state->Strategy != InstallStrategyManaged) {
    return errs::fail("the MLX runtime is not managed-installed");
  }
  if (state->RuntimeVersion.empty() || state->ExecutablePath.empty()) {
    return errs::fail("the MLX runtime install metadata is incomplete");
  }
  auto path = managedRuntimeExecutablePath(runtime_dir, service.ID, state->RuntimeVersion, state->ExecutablePath);
  if (!path) return errs::fail(errs::errorf("invalid MLX runtime install path: {}", path.error()));
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    return errs::fail(errs::errorf("the MLX runtime executable is missing: {}", errs::New(std::strerror(errno))));
  }
  if (S_ISDIR(st.st_mode)) return errs::fail("the MLX runtime executable path is a directory");
  return *path;
}

}  // namespace halyx::runtimes
