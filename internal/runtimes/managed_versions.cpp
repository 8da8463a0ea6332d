#include "internal/runtimes/managed_versions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "internal/config/config.h"
#include "internal/fileio/fileio.h"
#include "internal/jsonx/jsonx.h"
#include "internal/runtimes/managed_inventory.h"
#include "internal/runtimes/records.h"
#include "internal/textfmt/textfmt.h"
#include "internal/timex/timex.h"

namespace halyx::runtimes {

namespace {

namespace fs = std::filesystem;

// A metadata file is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxMetadataBytes = 64 * 1024;

errs::Error promotionError(std::string field, std::string message) {
  return errs::typed(ManagedRuntimePromotionError{std::move(field), std::move(message)});
}
errs::Error selectionError(std::string field, std::string message) {
  return errs::typed(ManagedRuntimeSelectionError{std::move(field), std::move(message)});
}
errs::Error retentionError(std::string field, std::string message, errs::Error cause = {}) {
  std::vector<errs::Error> causes;
  if (cause) causes.push_back(cause);
  return errs::typed(ManagedRuntimeRetentionError{std::move(field), std::move(message)}, std::move(causes));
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

// lstat of a path: 1 found, 0 missing, -1 another failure (errno kept).
int lstatPath(const std::string& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) == 0) return 1;
  return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

bool passesSegmentRule(std::string_view value) { return cleanManagedRuntimePathSegment(value).has_value(); }

// A variant's directory name is the one its release version and backend make.
bool variantIdentityHolds(const RuntimeInstallState& s) {
  if (s.Backend.empty()) return true;
  const std::string& release = s.ReleaseVersion.empty() ? s.RuntimeVersion : s.ReleaseVersion;
  return managedRuntimeStorageVersion(release, s.Backend) == s.RuntimeVersion;
}

// The file's form, keys in this order.
struct MetadataRecord {
  std::string ServiceID;
  std::string Strategy;
  std::string Executable;
  std::string RuntimeVersion;
  std::string ReleaseVersion;
  std::string Backend;
  std::string ExecutablePath;
  std::string LastAction;
  std::string PromotedAt;
  template <class = void>
  static constexpr auto json_fields() {
    using M = MetadataRecord;
    return std::make_tuple(
        jsonx::field("serviceId", &M::ServiceID), jsonx::field("strategy", &M::Strategy),
        jsonx::field("executable", &M::Executable), jsonx::field("runtimeVersion", &M::RuntimeVersion),
        jsonx::field("releaseVersion", &M::ReleaseVersion, jsonx::omitempty),
        jsonx::field("backend", &M::Backend, jsonx::omitempty), jsonx::field("executablePath", &M::ExecutablePath),
        jsonx::field("lastAction", &M::LastAction), jsonx::field("promotedAt", &M::PromotedAt));
  }
};

}  // namespace

bool isServiceAction(std::string_view action) {
  static const std::set<std::string, std::less<>> actions = {"install", "uninstall", "start",  "stop",    "restart",
                                                              "enable",  "disable",   "update", "rollback"};
  return actions.contains(action);
}

// ---- layout

errs::Result<std::string> managedRuntimeServiceDirectory(std::string_view runtime_dir, std::string_view service_id) {
  auto dir = textfmt::trim_space(runtime_dir);
  if (dir.empty()) return errs::fail("runtime directory must be set");
  auto id = cleanManagedRuntimePathSegment(service_id);
  if (!id) return errs::fail(errs::errorf("service id {}", id.error()));
  return config::clean_path(dir) + "/" + *id;
}

bool pathIsInside(std::string_view root, std::string_view target) {
  std::string r = config::clean_path(root);
  std::string t = config::clean_path(target);
  if ((r.front() == '/') != (t.front() == '/')) return false;
  if (r == ".") return t != "." && t != ".." && !t.starts_with("../") && t.front() != '/';
  std::string prefix = r == "/" ? "/" : r + "/";
  return t.size() > prefix.size() && t.starts_with(prefix);
}

std::string managedRuntimeVersionMetadataPath(std::string_view version_dir) {
  return std::string(version_dir) + "/" + std::string(managedRuntimeVersionMetadataName);
}

errs::Result<std::string> CleanManagedRuntimeVersion(std::string_view version) {
  return cleanManagedRuntimePathSegment(version);
}

// ---- the metadata file

errs::Status writeManagedRuntimeVersionMetadata(std::string_view version_dir, std::string_view runtime_id,
                                                const RuntimeInstallState& state) {
  if (state.Strategy != InstallStrategyManaged || runtime_id.empty() || state.RuntimeVersion.empty() ||
      state.Executable.empty() || state.ExecutablePath.empty()) {
    return errs::fail(promotionError("metadata", "managed install state is incomplete"));
  }
  if (!passesSegmentRule(state.RuntimeVersion)) {
    return errs::fail(promotionError("metadata.runtimeVersion", "must be a single path segment"));
  }
  if (!cleanManifestRelativePath(state.ExecutablePath)) {
    return errs::fail(promotionError("metadata.executablePath", "must be a relative archive path"));
  }
  if (!state.ReleaseVersion.empty() && !passesSegmentRule(state.ReleaseVersion)) {
    return errs::fail(promotionError("metadata.releaseVersion", "must be a single path segment"));
  }
  if (!supportedRuntimeBackend(state.Backend)) {
    return errs::fail(promotionError("metadata.backend", "must be a supported runtime backend"));
  }
  if (!variantIdentityHolds(state)) {
    return errs::fail(promotionError("metadata.runtimeVersion", "must match the backend variant identity"));
  }
  std::string path = managedRuntimeVersionMetadataPath(version_dir);
  struct stat st {};
  int found = lstatPath(path, st);
  if (found > 0) return errs::fail(promotionError("metadata", "must not already exist"));
  if (found < 0) return errs::fail(promotionError("metadata", "could not inspect metadata file"));

  MetadataRecord record{std::string(runtime_id), state.Strategy,       state.Executable,
                        state.RuntimeVersion,    state.ReleaseVersion, state.Backend,
                        state.ExecutablePath,    state.LastAction,     state.UpdatedAt};
  std::string text = jsonx::encode(record) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return errs::fail(promotionError("metadata", "must not already exist"));
    return errs::fail(promotionError("metadata", "could not write runtime metadata"));
  }
  auto written = fileio::write_all(fd, text, path);
  bool ok = written && ::fchmod(fd, 0600) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(path.c_str());
    return errs::fail(promotionError("metadata", "could not write runtime metadata"));
  }
  return {};
}

errs::Result<ManagedRuntimeVersionMetadata> readManagedRuntimeVersionMetadata(std::string_view version_dir,
                                                                              std::string_view runtime_id,
                                                                              std::string_view runtime_version) {
  std::string path = managedRuntimeVersionMetadataPath(version_dir);
  // A link in its place is not this service's file.
  auto text = fileio::read_file(path, {.limit = kMaxMetadataBytes, .follow_links = false});
  if (!text) {
    if (errs::has_errno(text.error(), ENOENT)) {
      return errs::fail(selectionError("metadata", "must exist for retained runtime selection"));
    }
    return errs::fail(selectionError("metadata", "could not read runtime metadata"));
  }
  auto record = jsonx::decode<MetadataRecord>(*text);
  if (!record) return errs::fail(selectionError("metadata", "must be valid JSON"));
  if (record->ServiceID != runtime_id || record->RuntimeVersion != runtime_version) {
    return errs::fail(selectionError("metadata", "must match the selected runtime version"));
  }
  ManagedRuntimeVersionMetadata out;
  out.State = RuntimeInstallState{record->Strategy,       record->Executable,     record->RuntimeVersion,
                                  record->ReleaseVersion, record->Backend,        record->ExecutablePath,
                                  record->LastAction,     record->PromotedAt};
  auto promoted = timex::parse_rfc3339(record->PromotedAt);
  if (!promoted) return errs::fail(selectionError("metadata.promotedAt", "must be an RFC3339 timestamp"));
  out.PromotedAt = *promoted;
  return out;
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
  if (!variantIdentityHolds(state)) {
    return errs::fail(selectionError("metadata.runtimeVersion", "must match the backend variant identity"));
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

// ---- selection

errs::Status requireManagedRuntimeVersionDirectory(std::string_view version_dir) {
  struct stat st {};
  int found = lstatPath(std::string(version_dir), st);
  if (found == 0) return errs::fail(selectionError("runtimeVersion", "must reference a retained managed runtime version"));
  if (found < 0) return errs::fail(selectionError("runtimeVersion", "could not inspect runtime version"));
  if (!S_ISDIR(st.st_mode)) return errs::fail(selectionError("runtimeVersion", "must be a real runtime directory"));
  return {};
}

errs::Result<RuntimeInstallState> SelectManagedRuntimeVersion(const ManagedRuntimeSelectionOptions& options) {
  auto root = inspectManagedRuntimeInventoryRoot(options.RuntimeDir);
  if (!root) return errs::fail(selectionError("runtimeDir", "could not inspect runtime directory"));
  if (!root->Present) return errs::fail(selectionError("runtimeDir", "does not contain managed runtimes"));
  auto descriptor = Find(textfmt::trim_space(options.RuntimeID));
  if (!descriptor || !descriptor->Managed || descriptor->Executable.empty()) {
    return errs::fail(selectionError("runtimeId", "must reference a cataloged managed runtime"));
  }
  auto version = cleanManagedRuntimePathSegment(options.RuntimeVersion);
  if (!version) return errs::fail(selectionError("runtimeVersion", "must be a single path segment"));
  auto version_dir = managedRuntimeVersionDirectory(root->Path, descriptor->ID, *version);
  if (!version_dir) return errs::fail(selectionError("runtimeVersion", "must stay inside the runtime directory"));
  // The runtime's own directory may not lead elsewhere either.
  struct stat sst {};
  if (lstatPath(root->Path + "/" + descriptor->ID, sst) == 1 && !S_ISDIR(sst.st_mode)) {
    return errs::fail(selectionError("runtimeVersion", "must stay inside the runtime directory"));
  }
  if (auto st = requireManagedRuntimeVersionDirectory(*version_dir); !st) return errs::fail(st.error());
  auto metadata = readManagedRuntimeVersionMetadata(*version_dir, descriptor->ID, *version);
  if (!metadata) return errs::fail(metadata.error());
  RuntimeInstallState state = std::move(metadata->State);
  if (auto valid = validateSelectableManagedRuntimeState(*descriptor, state); !valid) return errs::fail(valid.error());
  std::string exe = *version_dir + "/" + state.ExecutablePath;
  struct stat est {};
  if (::stat(exe.c_str(), &est) != 0 || !S_ISREG(est.st_mode)) {
    return errs::fail(selectionError("executablePath", "must reference an installed executable"));
  }
  timex::Time at = options.UpdatedAt.is_zero() ? timex::now() : options.UpdatedAt;
  std::string action = options.Action.empty() ? "rollback" : options.Action;
  if (!isServiceAction(action)) return errs::fail(selectionError("action", "must be a service action"));
  state.LastAction = action;
  state.UpdatedAt = timex::format_rfc3339nano(at);
  return state;
}

// ---- retention

int compareRetentionCandidates(const managedRuntimeRetentionCandidate& a, const managedRuntimeRetentionCandidate& b) {
  if (a.promotedAt != b.promotedAt) return a.promotedAt.after(b.promotedAt) ? -1 : 1;
  if (a.version != b.version) return a.version > b.version ? -1 : 1;
  return 0;
}

ManagedRuntimeRetentionOutcome ApplyManagedRuntimeRetention(const ManagedRuntimeRetentionOptions& options) {
  ManagedRuntimeRetentionOutcome out;
  auto fail = [&](errs::Error err) {
    out.Err = std::move(err);
    return out;
  };
  auto root = inspectManagedRuntimeInventoryRoot(options.RuntimeDir);
  if (!root) return fail(retentionError("runtimeDir", "could not inspect runtime directory", root.error()));
  if (!root->Present) return out;
  auto descriptor = Find(textfmt::trim_space(options.RuntimeID));
  if (!descriptor || !descriptor->Managed || descriptor->Executable.empty()) {
    return fail(retentionError("runtimeId", "must reference a cataloged managed runtime"));
  }
  auto active = cleanManagedRuntimePathSegment(options.ActiveVersion);
  if (!active) return fail(retentionError("activeVersion", "must be a single path segment"));
  auto service_dir = managedRuntimeServiceDirectory(root->Path, descriptor->ID);
  if (!service_dir) return fail(retentionError("runtimeId", "must be a single path segment"));

  struct stat sst {};
  int found = lstatPath(*service_dir, sst);
  if (found == 0) return fail(retentionError("activeVersion", "must exist before retention"));
  if (found < 0 || !S_ISDIR(sst.st_mode)) return fail(retentionError("runtimeId", "could not read runtime versions"));
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(*service_dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return fail(retentionError("runtimeId", "could not read runtime versions", errs::New(ec.message())));
  std::sort(names.begin(), names.end());

  std::vector<managedRuntimeRetentionCandidate> candidates;
  bool has_active = false;
  for (const auto& name : names) {
    std::string path = *service_dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return fail(retentionError("runtimeVersion", "could not inspect runtime version", errs::from_errno(errno)));
    }
    if (S_ISLNK(st.st_mode)) return fail(retentionError("runtimeVersion", "must be a real directory"));
    if (!S_ISDIR(st.st_mode)) continue;
    auto clean = cleanManagedRuntimePathSegment(name);
    if (!clean || *clean != name) continue;
    managedRuntimeRetentionCandidate c{name, path, name == *active,
                                       timex::Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
    if (auto metadata = readManagedRuntimeVersionMetadata(path, descriptor->ID, name);
        metadata && validateSelectableManagedRuntimeState(*descriptor, metadata->State) &&
        !metadata->PromotedAt.is_zero()) {
      c.promotedAt = metadata->PromotedAt;
    }
    has_active = has_active || c.active;
    candidates.push_back(std::move(c));
  }
  if (!has_active) return fail(retentionError("activeVersion", "must exist before retention"));

  std::vector<managedRuntimeRetentionCandidate> previous;
  for (auto& c : candidates) {
    if (!c.active) previous.push_back(std::move(c));
  }
  std::stable_sort(previous.begin(), previous.end(),
                   [](const auto& a, const auto& b) { return compareRetentionCandidates(a, b) < 0; });
  int keep = options.KeepPrevious > 0 ? options.KeepPrevious : managedRuntimeDefaultPreviousVersions;
  out.Result.KeptVersions = 1;
  for (size_t i = 0; i < previous.size(); ++i) {
    if (static_cast<int>(i) < keep) {
      ++out.Result.KeptVersions;
      continue;
    }
    fs::remove_all(previous[i].path, ec);
    if (ec) return fail(retentionError("runtimeVersion", "could not remove retired runtime version", errs::New(ec.message())));
    ++out.Result.RemovedVersions;
  }
  return out;
}

// ---- removal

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
  found = lstatPath(service_dir, st);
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
