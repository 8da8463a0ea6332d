// What installation takes from runtime supervision: the runtime action records
// and their coded failures, the install state a service record keeps, the
// installer interface the executor calls, the service record forms and the
// version directories below the runtime directory. Installation names them as
// its own; supervision never calls back into this package except through the
// RuntimeInstaller the composition root hands it.
#pragma once

#include "internal/runtimes/action.h"
#include "internal/runtimes/catalog.h"
#include "internal/runtimes/install_state.h"
#include "internal/runtimes/managed_versions.h"
#include "internal/runtimes/records.h"

namespace halyx::runtimeinstall {

// The catalogue and the release records.
using runtimes::Descriptor;
using runtimes::Find;
using runtimes::ReleaseArtifact;
using runtimes::ReleaseManifest;
using runtimes::RuntimePlatform;
using runtimes::cleanManifestRelativePath;
using runtimes::normalizeRuntimeBackend;
using runtimes::runtimeHostGOARCH;
using runtimes::runtimeHostGOOS;

// Runtime actions and their failures.
using runtimes::ActionError;
using runtimes::ActionResult;
using runtimes::CodeActionUnsupported;
using runtimes::CodeInstallFailed;
using runtimes::CodeInsufficientDiskSpace;
using runtimes::CodeInvalidConfiguration;
using runtimes::NewActionError;
using runtimes::RuntimeActionProgress;
using runtimes::RuntimeActionProgressReporter;
using runtimes::ServiceAction;
using runtimes::actionErrorOf;
using runtimes::isServiceStateChanged;
using runtimes::serviceStateChangedError;

// The install state, the installer interface and the service record forms.
using runtimes::ApplyDescriptorDefaults;
using runtimes::BaseURLForPort;
using runtimes::InstallOptions;
using runtimes::InstallStrategyManaged;
using runtimes::ManagedByHalyx;
using runtimes::NewManagedRuntimeInstallState;
using runtimes::RuntimeInstallState;
using runtimes::RuntimeInstallStateFromMetadata;
using runtimes::RuntimeInstaller;
using runtimes::ServiceForDescriptor;
using runtimes::cleanManagedRuntimePathSegment;
using runtimes::managedRuntimeStorageVersion;
using runtimes::managedRuntimeVersionDirectory;
using runtimes::runtimeNotPublishedActionError;
using runtimes::runtimeVersionNotAvailableActionError;

// The version directories.
using runtimes::ApplyManagedRuntimeRetention;
using runtimes::ManagedRuntimePromotionError;
using runtimes::ManagedRuntimeRetentionResult;
using runtimes::ManagedRuntimeSelectionError;
using runtimes::SelectManagedRuntimeVersion;
using runtimes::managedRuntimeStagingDirName;
using runtimes::pathIsInside;
using runtimes::writeManagedRuntimeVersionMetadata;

}  // namespace halyx::runtimeinstall
