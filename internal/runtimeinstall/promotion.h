// Promotion: a staged, extracted release becomes a version directory below the
// runtime directory by one rename, after every check of its inputs and with
// its metadata file already inside. It does not make the version active; the
// installer stores the returned install state.
#pragma once

#include <string>
#include <string_view>

#include "internal/errs/errs.h"
#include "internal/runtimerelease/archive.h"
#include "internal/runtimeinstall/supervision.h"

namespace halyx::runtimeinstall {

using runtimerelease::ReleaseArchiveExtraction;

struct ManagedRuntimePromotionOptions {
  std::string RuntimeDir;
  ReleaseManifest Manifest;
  ReleaseArtifact Artifact;
  ReleaseArchiveExtraction Extraction;
  std::string Action;
  // Zero means now.
  timex::Time UpdatedAt;
};

struct ManagedRuntimePromotion {
  std::string RuntimePath;
  std::string ExecutablePath;
  RuntimeInstallState InstallState;
};

// On failure nothing has been moved.
errs::Result<ManagedRuntimePromotion> PromoteManagedRuntime(const ManagedRuntimePromotionOptions& options);
// The cleaned runtime directory, created (0755) when missing; a symbolic link
// or a non-directory is refused.
errs::Result<std::string> prepareManagedRuntimeRoot(std::string_view runtime_dir);
// The artifact equal, field for field, to one of the manifest's.
bool releaseArtifactInManifest(const ReleaseManifest& manifest, const ReleaseArtifact& artifact);
// A regular file with an execute bit (any mode on Windows).
bool promotionExecutableModeAllowed(unsigned mode);

}  // namespace halyx::runtimeinstall
