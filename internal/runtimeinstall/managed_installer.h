// The installer of the "manifest" install policy, and the steps it shares with
// the feed installer: reusing or adopting a version already on disk, the
// service record and job details after an install, and the action errors that
// users see (never their causes).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "internal/runtimeinstall/disk_space.h"
#include "internal/runtimeinstall/download.h"
#include "internal/runtimeinstall/supervision.h"
#include "internal/runtimeinstall/manifest_source.h"
#include "internal/runtimeinstall/resolver.h"
#include "internal/timex/timex.h"

namespace halyx::runtimeinstall {

// What the manifest and feed installers share: where versions go, how an
// archive is fetched and for which platform.
struct ManagedRuntimeDownloadOptions {
  std::string RuntimeDir;
  // Absent: the default download client, which follows no redirect.
  std::shared_ptr<RuntimeArtifactHTTPClient> Client;
  // 0 or less: 8 GiB.
  int64_t MaxBytes = 0;
  // Absent: the wall clock.
  std::shared_ptr<timex::Clock> Now;
  // The fallback platform; an empty OS is "linux", an empty Arch "amd64".
  RuntimePlatform Platform;
  RuntimePlatformProvider PlatformProvider;
};

// Sets an absent clock to the wall clock and an empty fallback OS and Arch to
// "linux" and "amd64".
void applyManagedRuntimeDownloadDefaults(ManagedRuntimeDownloadOptions& o);

struct ManagedRuntimeInstallerOptions : ManagedRuntimeDownloadOptions {
  std::shared_ptr<ReleaseManifestSource> ManifestSource;
  RuntimeFilesystemSpaceProvider DiskSpace;
};

class ManagedRuntimeInstaller : public RuntimeInstaller {
 public:
  explicit ManagedRuntimeInstaller(ManagedRuntimeInstallerOptions options);
  ActionResult Install(const ctx::Context& c, const domain::Service& service, const ServiceAction& action,
                       const InstallOptions& options) override;

 private:
  ManagedRuntimeInstallerOptions o_;
};

std::shared_ptr<ManagedRuntimeInstaller> NewManagedRuntimeInstaller(ManagedRuntimeInstallerOptions options);

// ---- shared steps

struct ManagedRuntimeReuse {
  domain::Service Service;
  boost::json::object Details;
  bool Reused = false;
};

// Makes an installed version of the release active without a download when
// the record already names it (or, for "update", names any managed version)
// and it is retained; otherwise adopts a version directory the record does not
// name. Not reused (no error) means the caller downloads.
errs::Result<ManagedRuntimeReuse> maybeReuseManagedRuntimeVersion(std::string_view runtime_dir,
                                                                  const domain::Service& service,
                                                                  const Descriptor& descriptor,
                                                                  std::string_view release_version,
                                                                  std::string_view backend, std::string_view action,
                                                                  const InstallOptions& options, timex::Time updated_at);
errs::Result<ManagedRuntimeReuse> maybeAdoptManagedRuntimeVersion(std::string_view runtime_dir,
                                                                  const domain::Service& service,
                                                                  const Descriptor& descriptor,
                                                                  std::string_view runtime_version,
                                                                  std::string_view action, const InstallOptions& options,
                                                                  timex::Time updated_at);

// Defaults applied, stopped, the requested (else default) port's address,
// managed, without "pid", marked, with the install state.
domain::Service managedInstalledService(const domain::Service& service, const Descriptor& descriptor,
                                        const RuntimeInstallState& state, const InstallOptions& options);
boost::json::object managedInstallActionDetails(const domain::Service& service, const RuntimeInstallState& state,
                                                const ManagedRuntimeStage& stage, std::string_view action,
                                                const ManagedRuntimeRetentionResult& retention,
                                                const errs::Error& retention_err);
boost::json::object managedReusedInstallActionDetails(const domain::Service& service, const RuntimeInstallState& state,
                                                      std::string_view action);

// The catalogue entry of an installable runtime for an "install" or "update"
// of a stopped service, or the action error that refuses it.
errs::Result<Descriptor> installableDescriptor(const domain::Service& service, const ServiceAction& action);
// The client to download through: one bound to the verified peer of the
// options when it serves this very artifact, else the given client (the
// peer's absence is only logged).
std::shared_ptr<RuntimeArtifactHTTPClient> artifactClientFor(const ctx::Context& c,
                                                             std::shared_ptr<RuntimeArtifactHTTPClient> client,
                                                             const InstallOptions& options, const Descriptor& descriptor,
                                                             const RuntimePlatform& platform,
                                                             const UpstreamRuntimeArtifact& expected);
// Promotes a stage (deleting it when that fails, with the failure message
// given), prunes older versions and returns the installed record and details;
// a retention failure returns them with a state-changed failure.
ActionResult promoteAndRetainManagedRuntime(const ctx::Context& c, std::string_view runtime_dir, const domain::Service& service,
                                            const Descriptor& descriptor, const ReleaseManifest& manifest,
                                            const ReleaseArtifact& artifact, const ManagedRuntimeStage& stage,
                                            const ServiceAction& action, const InstallOptions& options,
                                            timex::Time now, std::string_view promotion_failed);

// INSUFFICIENT_DISK_SPACE for a full disk; otherwise RUNTIME_INSTALL_FAILED
// with a sentence chosen by the staging field, else the fallback.
errs::Error managedRuntimeStagingActionError(const errs::Error& err, std::string_view fallback);
// The error's text with each web address cut down to scheme, host and path.
std::string runtimeLogReason(const errs::Error& err);

// Whether a selection failure says the version is simply not on disk.
bool selectionSaysVersionAbsent(const errs::Error& err);

}  // namespace halyx::runtimeinstall
