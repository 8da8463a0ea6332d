#include "internal/runtimeinstall/promotion.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "internal/config/config.h"
#include "internal/fileio/fileio.h"
#include "internal/runtimeinstall/supervision.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimeinstall {

namespace {

errs::Error promotionError(std::string field, std::string message, errs::Error cause = {}) {
  std::vector<errs::Error> causes;
  if (cause) causes.push_back(cause);
  return errs::typed(ManagedRuntimePromotionError{std::move(field), std::move(message)}, std::move(causes));
}

errs::Status validatePromotionExtraction(const ReleaseArchiveExtraction& extraction, const ReleaseArtifact& artifact) {
  auto path = cleanManifestRelativePath(artifact.ExecutablePath);
  if (!path) return errs::fail(promotionError("artifact.executablePath", "must be a relative archive path"));
  if (*path != extraction.Plan.Executable.Path) {
    return errs::fail(promotionError("extraction.plan", "must match the selected artifact executable"));
  }
  if (extraction.Plan.Executable.Directory) {
    return errs::fail(promotionError("extraction.plan", "must identify an executable file"));
  }
  return {};
}

errs::Result<std::string> validatePromotionStagingDirectory(const std::string& staging_root, std::string_view dir) {
  auto trimmed = textfmt::trim_space(dir);
  std::string cleaned = trimmed.empty() ? std::string() : config::clean_path(trimmed);
  if (cleaned.empty() || cleaned == ".") return errs::fail(promotionError("extraction.destination", "must be set"));
  if (!pathIsInside(staging_root, cleaned)) {
    return errs::fail(promotionError("extraction.destination", "must be inside the runtime staging directory"));
  }
  struct stat st {};
  if (::lstat(cleaned.c_str(), &st) != 0) {
    return errs::fail(promotionError("extraction.destination", "could not inspect staging directory", errs::from_errno(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return errs::fail(promotionError("extraction.destination", "must be a real staging directory"));
  return cleaned;
}

errs::Result<std::string> validatePromotionExecutable(const std::string& staging_dir, std::string_view reported,
                                                      std::string_view artifact_path) {
  auto rel = cleanManifestRelativePath(artifact_path);
  if (!rel) return errs::fail(promotionError("artifact.executablePath", "must be a relative archive path"));
  std::string expected = staging_dir + "/" + *rel;
  if (config::clean_path(reported) != expected) {
    return errs::fail(promotionError("extraction.executablePath", "must match the selected artifact executable"));
  }
  struct stat st {};
  if (::stat(expected.c_str(), &st) != 0) {
    return errs::fail(promotionError("extraction.executablePath", "must exist in the staging directory"));
  }
  if (S_ISDIR(st.st_mode) || !promotionExecutableModeAllowed(st.st_mode)) {
    return errs::fail(promotionError("extraction.executablePath", "must point to an executable file"));
  }
  return expected;
}

errs::Status ensurePromotionTargetAvailable(const std::string& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return errs::fail(promotionError("target", "must not already exist"));
  if (errno != ENOENT) return errs::fail(promotionError("target", "could not inspect target", errs::from_errno(errno)));
  return {};
}

// One rename that never replaces what appeared at the target meanwhile (a
// plain rename would replace an empty directory).
errs::Status renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return errs::fail(errs::from_errno(errno, "rename " + from));
  struct stat ignored {};
  if (::lstat(to.c_str(), &ignored) == 0) return errs::fail(errs::from_errno(EEXIST, "rename " + from));
  if (std::rename(from.c_str(), to.c_str()) != 0) return errs::fail(errs::from_errno(errno, "rename " + from));
  return {};
}

}  // namespace

bool promotionExecutableModeAllowed(unsigned mode) {
  if (!S_ISREG(mode)) return false;
  if (runtimeHostGOOS == "windows") return true;
  return (mode & 0111) != 0;
}

bool releaseArtifactInManifest(const ReleaseManifest& manifest, const ReleaseArtifact& artifact) {
  for (const auto& a : manifest.Artifacts) {
    if (a == artifact) return true;
  }
  return false;
}

errs::Result<std::string> prepareManagedRuntimeRoot(std::string_view runtime_dir) {
  auto trimmed = textfmt::trim_space(runtime_dir);
  if (trimmed.empty()) return errs::fail(promotionError("runtimeDir", "must be set"));
  std::string root = config::clean_path(trimmed);
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno != ENOENT) return errs::fail(promotionError("runtimeDir", "could not inspect runtime directory", errs::from_errno(errno)));
    if (auto made = fileio::make_dirs(root, 0755); !made) {
      return errs::fail(promotionError("runtimeDir", "could not create runtime directory", made.error()));
    }
    if (::lstat(root.c_str(), &st) != 0) {
      return errs::fail(promotionError("runtimeDir", "could not inspect runtime directory", errs::from_errno(errno)));
    }
  }
  if (!S_ISDIR(st.st_mode)) return errs::fail(promotionError("runtimeDir", "must be a real directory"));
  return root;
}

errs::Result<ManagedRuntimePromotion> PromoteManagedRuntime(const ManagedRuntimePromotionOptions& o) {
  if (auto st = runtimerelease::ValidateReleaseManifest(o.Manifest); !st) return errs::fail(st.error());
  if (!releaseArtifactInManifest(o.Manifest, o.Artifact)) {
    return errs::fail(promotionError("artifact", "must be present in the validated manifest"));
  }
  // Exact id: a manifest id that only matches after trimming finds nothing
  // here, and the metadata writer refuses the incomplete state.
  Descriptor descriptor = Find(o.Manifest.RuntimeID).value_or(Descriptor{});
  if (auto st = validatePromotionExtraction(o.Extraction, o.Artifact); !st) return errs::fail(st.error());
  auto root = prepareManagedRuntimeRoot(o.RuntimeDir);
  if (!root) return errs::fail(root.error());
  auto release = cleanManagedRuntimePathSegment(o.Manifest.RuntimeVersion);
  if (!release) return errs::fail(promotionError("manifest.runtimeVersion", "must be a single path segment"));
  std::string storage = managedRuntimeStorageVersion(*release, o.Artifact.Backend);
  auto target = managedRuntimeVersionDirectory(*root, o.Manifest.RuntimeID, storage);
  if (!target) return errs::fail(promotionError("target", "must stay inside the runtime directory"));
  auto staging = validatePromotionStagingDirectory(*root + "/" + std::string(managedRuntimeStagingDirName),
                                                   o.Extraction.Destination);
  if (!staging) return errs::fail(staging.error());
  if (auto exe = validatePromotionExecutable(*staging, o.Extraction.ExecutablePath, o.Artifact.ExecutablePath); !exe) {
    return errs::fail(exe.error());
  }
  timex::Time at = o.UpdatedAt.is_zero() ? timex::now() : o.UpdatedAt;
  RuntimeInstallState state = NewManagedRuntimeInstallState(descriptor, o.Manifest, o.Artifact, o.Action, at);
  state.RuntimeVersion = storage;
  if (auto st = writeManagedRuntimeVersionMetadata(*staging, descriptor.ID, state); !st) return errs::fail(st.error());
  if (auto st = ensurePromotionTargetAvailable(*target); !st) return errs::fail(st.error());
  if (auto made = fileio::make_dirs(config::dir_path(*target), 0755); !made) {
    return errs::fail(promotionError("target", "could not create runtime parent directory", made.error()));
  }
  if (auto moved = renameNoReplace(*staging, *target); !moved) {
    return errs::fail(promotionError("target", "could not promote staging directory", moved.error()));
  }
  auto exe_rel = cleanManifestRelativePath(o.Artifact.ExecutablePath);
  return ManagedRuntimePromotion{*target, *target + "/" + *exe_rel, std::move(state)};
}

}  // namespace halyx::runtimeinstall
