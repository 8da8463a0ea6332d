// The installed versions of a managed runtime on disk: selecting a retained
// version (reading and checking its ".quav-halyx-runtime.json"), removing all
// versions of a runtime, and the launcher of the managed MLX runtime that
// cluster workers run. None of them follows a symbolic link in place of a
// directory of the tree.
#pragma once

#include <string>
#include <string_view>

#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/runtimes/install_state.h"
#include "internal/timex/timex.h"

namespace halyx::runtimes {

inline constexpr std::string_view managedRuntimeVersionMetadataName = ".quav-halyx-runtime.json";

// "managed runtime selection <field>: <message>".
struct ManagedRuntimeSelectionError {
  std::string Field;
  std::string Message;
  std::string Error() const { return "managed runtime selection " + Field + ": " + Message; }
};

// "managed runtime uninstall <field>: <message>".
struct ManagedRuntimeUninstallError {
  std::string Field;
  std::string Message;
  std::string Error() const { return "managed runtime uninstall " + Field + ": " + Message; }
};

// Whether the action is one of the nine service actions.
bool isServiceAction(std::string_view action);

// The install state recorded in a version directory's metadata file, checked
// against the runtime id and the directory's name.
errs::Result<RuntimeInstallState> readManagedRuntimeVersionMetadata(std::string_view version_dir,
                                                                    std::string_view runtime_id,
                                                                    std::string_view runtime_version);
errs::Status validateSelectableManagedRuntimeState(const Descriptor& descriptor, const RuntimeInstallState& state);

// The install state of a retained version, with LastAction the action
// ("rollback" when empty) and UpdatedAt the time (now when zero). Writes nothing.
errs::Result<RuntimeInstallState> SelectManagedRuntimeVersion(std::string_view runtime_dir,
                                                              std::string_view runtime_id,
                                                              std::string_view runtime_version,
                                                              std::string_view action, timex::Time now);

// Removes the runtime's whole directory; returns how many version directories
// it held. A missing root or runtime directory removes nothing (0); a blank
// runtime directory or one that is not a real directory is refused.
errs::Result<int> RemoveManagedRuntimeVersions(std::string_view runtime_dir, std::string_view runtime_id);

// The managed MLX runtime's launcher for cluster workers.
errs::Result<std::string> ResolveClusterWorkerBundle(std::string_view runtime_dir, const domain::Service& service);

}  // namespace halyx::runtimes
