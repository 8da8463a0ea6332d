// Free disk space before a runtime download and before every extraction:
// every install keeps 256 MiB free beyond what it writes. A check that cannot
// read the free space passes; a write that fails because the disk is full is
// reported with the same typed error as a refused check.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/errs/errs.h"
#include "internal/runtimerelease/archive.h"

namespace halyx::runtimeinstall {

inline constexpr uint64_t managedRuntimeDiskReserveBytes = 268435456;

struct RuntimeFilesystemSpace {
  // Bytes an unprivileged process may still write on the volume.
  uint64_t AvailableBytes = 0;
  // Equal texts mean the same volume; empty means unknown.
  std::string VolumeID;
};
using RuntimeFilesystemSpaceProvider = std::function<errs::Result<RuntimeFilesystemSpace>(std::string_view path)>;

// Its text is always "managed runtime staging has insufficient disk space".
struct ManagedRuntimeDiskSpaceError {
  uint64_t RequiredBytes = 0;
  uint64_t AvailableBytes = 0;
  bool AvailableBytesKnown = false;
  std::string Error() const { return "managed runtime staging has insufficient disk space"; }
};

// statfs of the path.
errs::Result<RuntimeFilesystemSpace> runtimeFilesystemSpace(std::string_view path);
// The operating system's temporary directory: TMPDIR, else "/tmp".
std::string runtimeTempDir();

// Before a download of size bytes (0 or less: unknown, passes): the temporary
// directory and the runtime directory, as one volume or two.
errs::Status managedRuntimeInitialDiskPreflight(std::string_view runtime_dir, int64_t artifact_bytes,
                                                const RuntimeFilesystemSpaceProvider& provider);
// Before an extraction: the plan's regular-file bytes in the runtime directory.
errs::Status managedRuntimeExtractionDiskPreflight(std::string_view runtime_dir,
                                                   const runtimerelease::ReleaseArchivePlan& plan,
                                                   const RuntimeFilesystemSpaceProvider& provider);
// The plan's regular-file bytes plus the reserve (saturating).
uint64_t managedRuntimeExtractionRequiredBytes(const runtimerelease::ReleaseArchivePlan& plan);
// err unchanged unless it is (or wraps) ENOSPC; then the typed error with the
// free space of path when it can be read.
errs::Error managedRuntimeDiskFailure(std::string_view path, uint64_t required_bytes,
                                      const RuntimeFilesystemSpaceProvider& provider, const errs::Error& err);

// Free bytes of the nearest existing directory of path, and whether known.
std::pair<uint64_t, bool> AvailableDiskBytes(std::string_view path);
// Room for bytes plus the reserve at path (itself); passes when unreadable.
errs::Status CheckModelDownloadSpace(std::string_view path, int64_t bytes);

// a + b, or the largest value when that would overflow.
uint64_t saturatingAdd(uint64_t a, uint64_t b);

}  // namespace halyx::runtimeinstall
