#include "internal/runtimes/managed_inventory.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "internal/config/config.h"
#include "internal/runtimes/install_state.h"
#include "internal/runtimes/managed_versions.h"
#include "internal/runtimes/records.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimes {

namespace managed_inventory_detail {

namespace fs = std::filesystem;

errs::Error inventoryError(std::string field, std::string message, errs::Error cause = {}) {
  std::vector<errs::Error> causes;
  if (cause) causes.push_back(cause);
  return errs::typed(ManagedRuntimeInventoryError{std::move(field), std::move(message)}, std::move(causes));
}

// lstat of a path: 1 found, 0 missing, -1 another failure (errno kept).
int inventoryLstat(const std::string& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) == 0) return 1;
  return errno == ENOENT ? 0 : -1;
}

bool listableDescriptor(const Descriptor& d) { return d.Managed && !d.Executable.empty(); }

void sortRows(std::vector<ManagedRuntimeVersion>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const ManagedRuntimeVersion& a, const ManagedRuntimeVersion& b) {
    return compareManagedRuntimeVersions(a, b) < 0;
  });
}

}  // namespace managed_inventory_detail

errs::Result<ManagedRuntimeInventoryRoot> inspectManagedRuntimeInventoryRoot(std::string_view runtime_dir) {
  using namespace managed_inventory_detail;
  std::string_view trimmed = textfmt::trim_space(runtime_dir);
  if (trimmed.empty()) return errs::fail(inventoryError("runtimeDir", "must be set"));
  ManagedRuntimeInventoryRoot root;
  root.Path = config::clean_path(trimmed);
  struct stat st {};
  int found = inventoryLstat(root.Path, st);
  if (found == 0) return root;
  if (found < 0) {
    return errs::fail(inventoryError("runtimeDir", "could not inspect runtime directory", errs::from_errno(errno)));
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return errs::fail(inventoryError("runtimeDir", "must be a real directory"));
  }
  root.Present = true;
  return root;
}

int compareManagedRuntimeVersions(const ManagedRuntimeVersion& a, const ManagedRuntimeVersion& b) {
  if (int c = a.RuntimeID.compare(b.RuntimeID); c != 0) return c;
  return a.RuntimeVersion.compare(b.RuntimeVersion);
}

errs::Result<std::vector<ManagedRuntimeVersion>> listManagedRuntimeVersionsForDescriptor(std::string_view root,
                                                                                        const Descriptor& descriptor) {
  using namespace managed_inventory_detail;
  auto id = cleanManagedRuntimePathSegment(descriptor.ID);
  if (!id) return errs::fail(inventoryError("runtimeId", "must be a single path segment"));
  std::string service_dir = std::string(root) + "/" + *id;
  struct stat st {};
  int found = inventoryLstat(service_dir, st);
  if (found == 0) return std::vector<ManagedRuntimeVersion>{};
  if (found < 0) {
    return errs::fail(inventoryError("runtimeId", "could not inspect runtime directory", errs::from_errno(errno)));
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return errs::fail(inventoryError("runtimeId", "must be a real runtime directory"));
  }

  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(service_dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return errs::fail(inventoryError("runtimeId", "could not read runtime versions", errs::New(ec.message())));
  std::sort(names.begin(), names.end());

  std::vector<ManagedRuntimeVersion> rows;
  for (const auto& name : names) {
    std::string version_dir = service_dir + "/" + name;
    struct stat vst {};
    int exists = inventoryLstat(version_dir, vst);
    if (exists == 0) continue;  // removed while listing
    if (exists < 0) {
      return errs::fail(inventoryError("runtimeId", "could not read runtime versions", errs::from_errno(errno)));
    }
    if (S_ISLNK(vst.st_mode)) return errs::fail(inventoryError("runtimeVersion", "must be a real directory"));
    if (!S_ISDIR(vst.st_mode)) continue;
    auto clean = cleanManagedRuntimePathSegment(name);
    if (!clean || *clean != name) continue;
    ManagedRuntimeVersion row;
    row.RuntimeID = *id;
    row.RuntimeVersion = name;
    // A missing or unreadable metadata file only leaves the row bare.
    if (auto state = readManagedRuntimeVersionMetadata(version_dir, *id, name)) {
      row.ReleaseVersion = state->State.ReleaseVersion.empty() ? state->State.RuntimeVersion : state->State.ReleaseVersion;
      row.Backend = state->State.Backend;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

errs::Result<std::vector<ManagedRuntimeVersion>> ListManagedRuntimeVersions(std::string_view runtime_dir) {
  using namespace managed_inventory_detail;
  auto root = inspectManagedRuntimeInventoryRoot(runtime_dir);
  if (!root) return errs::fail(root.error());
  std::vector<ManagedRuntimeVersion> rows;
  if (!root->Present) return rows;
  for (const auto& d : Descriptors()) {
    if (!listableDescriptor(d)) continue;
    auto listed = listManagedRuntimeVersionsForDescriptor(root->Path, d);
    if (!listed) return errs::fail(listed.error());
    for (auto& row : *listed) rows.push_back(std::move(row));
  }
  sortRows(rows);
  return rows;
}

errs::Result<std::vector<ManagedRuntimeVersion>> ListManagedRuntimeVersionsForRuntime(std::string_view runtime_dir,
                                                                                      std::string_view runtime_id) {
  using namespace managed_inventory_detail;
  auto root = inspectManagedRuntimeInventoryRoot(runtime_dir);
  if (!root) return errs::fail(root.error());
  if (!root->Present) return std::vector<ManagedRuntimeVersion>{};
  std::string_view id = textfmt::trim_space(runtime_id);
  if (id.empty()) return errs::fail(inventoryError("runtimeId", "must be set"));
  auto descriptor = Find(id);
  if (!descriptor || !listableDescriptor(*descriptor)) {
    return errs::fail(inventoryError("runtimeId", "must reference a cataloged managed runtime"));
  }
  auto rows = listManagedRuntimeVersionsForDescriptor(root->Path, *descriptor);
  if (!rows) return errs::fail(rows.error());
  sortRows(*rows);
  return rows;
}

std::vector<ManagedRuntimeVersion> ManagedRuntimeVersionsWithActiveState(std::vector<ManagedRuntimeVersion> rows,
                                                                         const domain::Service& service) {
  auto state = RuntimeInstallStateFromMetadata(service.Metadata);
  if (!state || state->Strategy != InstallStrategyManaged || state->RuntimeVersion.empty()) return rows;
  for (auto& row : rows) row.Active = row.RuntimeID == service.ID && row.RuntimeVersion == state->RuntimeVersion;
  return rows;
}

std::optional<std::map<std::string, std::string>> ActiveEngineVersions(const ctx::Context& c,
                                                                       std::string_view runtime_dir,
                                                                       const FindServiceFunc& find_service) {
  using namespace managed_inventory_detail;
  if (!find_service) return std::nullopt;
  std::map<std::string, std::string> versions;
  for (const auto& d : Descriptors()) {
    if (!listableDescriptor(d)) continue;
    auto found = find_service(c, d.ID);
    if (!found || !found->has_value()) continue;
    auto rows = ListManagedRuntimeVersionsForRuntime(runtime_dir, d.ID);
    if (!rows || rows->empty()) continue;
    for (const auto& row : ManagedRuntimeVersionsWithActiveState(std::move(*rows), **found)) {
      const std::string& version = row.ReleaseVersion.empty() ? row.RuntimeVersion : row.ReleaseVersion;
      if (row.Active && !version.empty()) {
        versions[d.Kind] = version;
        break;
      }
    }
  }
  if (versions.empty()) return std::nullopt;
  return versions;
}

}  // namespace halyx::runtimes
