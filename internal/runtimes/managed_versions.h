// The installed versions of a managed runtime on disk: the layout below the
// runtime directory (runtimeDir/<service id>/<storage version>), the version
// metadata file ".quav-halyx-runtime.json" written once into a staging
// directory and read back for selection, the selection of a retained version,
// the retention of the newest previous versions, removal of all versions, and
// the launcher of the managed MLX runtime that cluster workers run. None of
// them follows a symbolic link in place of a directory of the tree.
#pragma once

#include <string>
#include <string_view>

#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/runtimes/install_state.h"
#include "internal/timex/timex.h"

namespace halyx::runtimes {

inline constexpr std::string_view managedRuntimeVersionMetadataName = ".quav-halyx-runtime.json";
inline constexpr std::string_view managedRuntimeStagingDirName = ".staging";
// Previous versions that retention keeps by default.
inline constexpr int managedRuntimeDefaultPreviousVersions = 5;

// "managed runtime promotion <field>: <message>".
struct ManagedRuntimePromotionError {
  std::string Field;
  std::string Message;
  std::string Error() const { return "managed runtime promotion " + Field + ": " + Message; }
};

// "managed runtime selection <field>: <message>".
struct ManagedRuntimeSelectionError {
  std::string Field;
  std::string Message;
  std::string Error() const { return "managed runtime selection " + Field + ": " + Message; }
};

// "managed runtime retention <field>: <message>".
struct ManagedRuntimeRetentionError {
  std::string Field;
  std::string Message;
  std::string Error() const { return "managed runtime retention " + Field + ": " + Message; }
};

// "managed runtime uninstall <field>: <message>".
struct ManagedRuntimeUninstallError {
  std::string Field;
  std::string Message;
  std::string Error() const { return "managed runtime uninstall " + Field + ": " + Message; }
};

// Whether the action is one of the nine service actions.
bool isServiceAction(std::string_view action);

// ---- layout

// The cleaned runtime directory joined with the trimmed id; plain errors.
errs::Result<std::string> managedRuntimeServiceDirectory(std::string_view runtime_dir, std::string_view service_id);
// True when target lies strictly below root (lexically).
bool pathIsInside(std::string_view root, std::string_view target);
std::string managedRuntimeVersionMetadataPath(std::string_view version_dir);
// A runtime version that arrives from outside: one trimmed path segment
// without control characters.
errs::Result<std::string> CleanManagedRuntimeVersion(std::string_view version);

// ---- the metadata file

// Writes the file into a staging directory: compact JSON and a line feed,
// mode 0600, created exclusively. Failures are ManagedRuntimePromotionErrors.
errs::Status writeManagedRuntimeVersionMetadata(std::string_view version_dir, std::string_view runtime_id,
                                                const RuntimeInstallState& state);

struct ManagedRuntimeVersionMetadata {
  RuntimeInstallState State;
  timex::Time PromotedAt;
};
// The state recorded in a version directory's file, checked against the
// runtime id and the directory's name (ManagedRuntimeSelectionErrors).
errs::Result<ManagedRuntimeVersionMetadata> readManagedRuntimeVersionMetadata(std::string_view version_dir,
                                                                              std::string_view runtime_id,
                                                                              std::string_view runtime_version);
errs::Status validateSelectableManagedRuntimeState(const Descriptor& descriptor, const RuntimeInstallState& state);

// ---- selection

struct ManagedRuntimeSelectionOptions {
  std::string RuntimeDir;
  std::string RuntimeID;
  // The storage version (a version directory's name).
  std::string RuntimeVersion;
  // The state's last action; empty means "rollback".
  std::string Action;
  // Zero means now.
  timex::Time UpdatedAt;
};

// The install state that makes a retained version active once stored in the
// service record. Reads only.
errs::Result<RuntimeInstallState> SelectManagedRuntimeVersion(const ManagedRuntimeSelectionOptions& options);
// The version directory exists and is a real directory.
errs::Status requireManagedRuntimeVersionDirectory(std::string_view version_dir);

// ---- retention

struct ManagedRuntimeRetentionOptions {
  std::string RuntimeDir;
  std::string RuntimeID;
  std::string ActiveVersion;
  // 0 or less: managedRuntimeDefaultPreviousVersions.
  int KeepPrevious = 0;
};

struct ManagedRuntimeRetentionResult {
  // The active version included.
  int KeptVersions = 0;
  int RemovedVersions = 0;
};

// Keeps the active version and the newest previous ones (by promotion time,
// else the directory's modification time; equal times keep the greater name)
// and deletes the rest. Every candidate is checked before anything is
// deleted; a failed deletion returns the counts reached with the error.
struct ManagedRuntimeRetentionOutcome {
  ManagedRuntimeRetentionResult Result;
  errs::Error Err;
};
ManagedRuntimeRetentionOutcome ApplyManagedRuntimeRetention(const ManagedRuntimeRetentionOptions& options);

struct managedRuntimeRetentionCandidate {
  std::string version;
  std::string path;
  bool active = false;
  timex::Time promotedAt;
};
// Negative when a comes first: the later promotion, then the greater name.
int compareRetentionCandidates(const managedRuntimeRetentionCandidate& a, const managedRuntimeRetentionCandidate& b);

// ---- removal

// Removes the runtime's whole directory; returns how many version directories
// it held. A missing root or runtime directory removes nothing (0); a blank
// runtime directory or one that is not a real directory is refused.
errs::Result<int> RemoveManagedRuntimeVersions(std::string_view runtime_dir, std::string_view runtime_id);

// The managed MLX runtime's launcher for cluster workers.
errs::Result<std::string> ResolveClusterWorkerBundle(std::string_view runtime_dir, const domain::Service& service);

}  // namespace halyx::runtimes
