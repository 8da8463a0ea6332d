// What is installed for a runtime, as its service record remembers it; the
// path rules of a managed install; and the installer interface through which
// runtimes are installed and updated.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "internal/ctx/ctx.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/runtimes/action.h"
#include "internal/runtimerelease/manifest.h"
#include "internal/runtimes/catalog.h"
#include "internal/timex/timex.h"

namespace halyx::runtimes {

// The release documents' records as installation uses them.
using runtimerelease::ReleaseArtifact;
using runtimerelease::ReleaseManifest;
using runtimerelease::RuntimePlatform;
using runtimerelease::cleanManifestRelativePath;
using runtimerelease::normalizeRuntimeBackend;

// The install state kept in a service record's metadata under "runtimeInstall".
struct RuntimeInstallState {
  // "path": found on the search path; "managed": installed in the runtime directory.
  std::string Strategy;
  std::string Executable;
  std::string RuntimeVersion;
  std::string ReleaseVersion;
  std::string Backend;
  // Slash-separated, relative to the version directory.
  std::string ExecutablePath;
  std::string LastAction;
  std::string UpdatedAt;

  // The metadata form: "strategy", "executable", "lastAction", "updatedAt"
  // always; the others when set ("releaseVersion" only when it differs from
  // the runtime version).
  boost::json::object Metadata() const;

  friend bool operator==(const RuntimeInstallState&, const RuntimeInstallState&) = default;
};

inline constexpr std::string_view InstallStrategyPath = "path";
inline constexpr std::string_view InstallStrategyManaged = "managed";

// The install state of a metadata map; present only when the "runtimeInstall"
// object names both a strategy and an executable (values of other types read
// as empty).
std::optional<RuntimeInstallState> RuntimeInstallStateFromMetadata(const boost::json::object& metadata);

// Strategy "path", the descriptor's executable, the action and the time.
RuntimeInstallState NewPathRuntimeInstallState(const Descriptor& descriptor, std::string_view action,
                                               timex::Time updated_at);
// Strategy "managed" for the release and artifact: the storage version, the
// release version, the normalised backend and the artifact's executable path.
RuntimeInstallState NewManagedRuntimeInstallState(const Descriptor& descriptor, const ReleaseManifest& manifest,
                                                  const ReleaseArtifact& artifact, std::string_view action,
                                                  timex::Time updated_at);
// The name of a version directory: the release version itself without a
// backend, else "variant-" + backend + "-" + 32 hex digits of SHA-256(release).
std::string managedRuntimeStorageVersion(std::string_view release_version, std::string_view backend);

// Why this machine cannot take an install of the runtime; empty when it can.
errs::Error runtimeHostInstallBlocker(std::string_view runtime_id);
// The same for a machine described by its OS, architecture and macOS major
// version (0: unknown).
errs::Error runtimeInstallBlockerFor(std::string_view runtime_id, std::string_view os, std::string_view arch,
                                     int macos_major);
// RUNTIME_VERSION_NOT_AVAILABLE for a requested version.
errs::Error runtimeVersionNotAvailableActionError(std::string_view version, const Descriptor& descriptor);
// RUNTIME_NOT_AVAILABLE_FOR_INSTALL: no release of the runtime for this machine.
errs::Error runtimeNotPublishedActionError(const Descriptor& descriptor);
// "Apple Foundation Models" or "This runtime", as user messages name a runtime.
std::string runtimeInstallDisplayName(std::string_view runtime_id);

// Catalogue defaults applied, stopped, managed, no "pid", marked, with the
// selected install state.
domain::Service managedSelectedService(const domain::Service& service, const Descriptor& descriptor,
                                       const RuntimeInstallState& state);
// Catalogue defaults applied, stopped, no base URL, managed, without "pid",
// "runtimeInstall", "statusProbe" and "executableProbe", marked.
domain::Service uninstalledRuntimeService(const domain::Service& service, const Descriptor& descriptor);

// runtimeDir/<service id>/<version>, each of the two a single clean segment.
errs::Result<std::string> managedRuntimeVersionDirectory(std::string_view runtime_dir, std::string_view service_id,
                                                         std::string_view runtime_version);

// ---- installers

struct InstallOptions {
  int64_t Port = 0;
  std::string RuntimeVersion;
  std::optional<runtimecopy::Source> ArtifactSource;
  std::string Backend;
  RuntimeActionProgressReporter Progress;
};

class RuntimeInstaller {
 public:
  virtual ~RuntimeInstaller() = default;
  // The returned record is what the runner stores; the details go into the
  // job's metadata. A failure after files changed is a state change.
  virtual ActionResult Install(const ctx::Context& c, const domain::Service& service, const ServiceAction& action,
                               const InstallOptions& options) = 0;
};

}  // namespace halyx::runtimes
