#include "internal/runtimeinstall/disk_space.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "internal/config/config.h"

namespace halyx::runtimeinstall {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

errs::Error diskSpaceError(uint64_t required, uint64_t available, bool known) {
  return errs::typed(ManagedRuntimeDiskSpaceError{required, available, known});
}

errs::Result<RuntimeFilesystemSpace> probe(std::string_view path, const RuntimeFilesystemSpaceProvider& provider) {
  if (provider) return provider(path);
  return runtimeFilesystemSpace(path);
}

uint64_t saturatingMul(uint64_t a, uint64_t b) {
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

}  // namespace

uint64_t saturatingAdd(uint64_t a, uint64_t b) { return b > kMax - a ? kMax : a + b; }

std::string runtimeTempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

errs::Result<RuntimeFilesystemSpace> runtimeFilesystemSpace(std::string_view path) {
  struct statfs st {};
  std::string p(path);
  if (::statfs(p.c_str(), &st) != 0) return errs::fail(errs::from_errno(errno, "statfs " + p));
  RuntimeFilesystemSpace out;
  out.AvailableBytes = saturatingMul(static_cast<uint64_t>(st.f_bsize), static_cast<uint64_t>(st.f_bavail));
  int raw[2];
  static_assert(sizeof(raw) == sizeof(st.f_fsid));
  std::memcpy(raw, &st.f_fsid, sizeof raw);
  out.VolumeID = fmt::format("{}:{}", raw[0], raw[1]);
  return out;
}

errs::Status managedRuntimeInitialDiskPreflight(std::string_view runtime_dir, int64_t artifact_bytes,
                                                const RuntimeFilesystemSpaceProvider& provider) {
  if (artifact_bytes <= 0) return {};
  auto size = static_cast<uint64_t>(artifact_bytes);
  auto temp = probe(runtimeTempDir(), provider);
  auto runtime = probe(runtime_dir, provider);
  if (!temp || !runtime) return {};
  if (!temp->VolumeID.empty() && temp->VolumeID == runtime->VolumeID) {
    uint64_t required = saturatingAdd(saturatingMul(size, 2), managedRuntimeDiskReserveBytes);
    uint64_t free = std::min(temp->AvailableBytes, runtime->AvailableBytes);
    if (free < required) return errs::fail(diskSpaceError(required, free, true));
    return {};
  }
  uint64_t required = saturatingAdd(size, managedRuntimeDiskReserveBytes);
  if (temp->AvailableBytes < required) return errs::fail(diskSpaceError(required, temp->AvailableBytes, true));
  if (runtime->AvailableBytes < required) return errs::fail(diskSpaceError(required, runtime->AvailableBytes, true));
  return {};
}

uint64_t managedRuntimeExtractionRequiredBytes(const runtimerelease::ReleaseArchivePlan& plan) {
  uint64_t sum = 0;
  for (const auto& e : plan.Entries) {
    if (!e.Directory && !e.Symlink && e.SizeBytes > 0) sum = saturatingAdd(sum, static_cast<uint64_t>(e.SizeBytes));
  }
  return saturatingAdd(sum, managedRuntimeDiskReserveBytes);
}

errs::Status managedRuntimeExtractionDiskPreflight(std::string_view runtime_dir,
                                                   const runtimerelease::ReleaseArchivePlan& plan,
                                                   const RuntimeFilesystemSpaceProvider& provider) {
  uint64_t required = managedRuntimeExtractionRequiredBytes(plan);
  auto space = probe(runtime_dir, provider);
  if (!space) return {};
  if (space->AvailableBytes < required) return errs::fail(diskSpaceError(required, space->AvailableBytes, true));
  return {};
}

errs::Error managedRuntimeDiskFailure(std::string_view path, uint64_t required_bytes,
                                      const RuntimeFilesystemSpaceProvider& provider, const errs::Error& err) {
  if (!err || !errs::has_errno(err, ENOSPC)) return err;
  auto space = probe(path, provider);
  if (!space) return diskSpaceError(required_bytes, 0, false);
  return diskSpaceError(required_bytes, space->AvailableBytes, true);
}

std::pair<uint64_t, bool> AvailableDiskBytes(std::string_view path) {
  std::string p = config::clean_path(path);
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    std::string parent = config::dir_path(p);
    if (parent == p) return {0, false};
    p = parent;
  }
  auto space = runtimeFilesystemSpace(p);
  if (!space) return {0, false};
  return {space->AvailableBytes, true};
}

errs::Status CheckModelDownloadSpace(std::string_view path, int64_t bytes) {
  if (bytes <= 0) return {};
  auto space = runtimeFilesystemSpace(path);
  if (!space) return {};
  uint64_t required = saturatingAdd(static_cast<uint64_t>(bytes), managedRuntimeDiskReserveBytes);
  if (space->AvailableBytes < required) return errs::fail(diskSpaceError(required, space->AvailableBytes, true));
  return {};
}

}  // namespace halyx::runtimeinstall
