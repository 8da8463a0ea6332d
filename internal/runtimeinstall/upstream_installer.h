// The installer of the "feed" install policy: it installs the release a
// resolver names (the signed release feed, with its release history for an
// exact version) and then stages, promotes and retains versions exactly as the
// manifest installer does. The archive is fetched with a bounded, hashed
// download whose digest and size are checked against the resolved release.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/runtimeinstall/managed_installer.h"
#include "internal/runtimeinstall/resolver.h"

namespace halyx::runtimeinstall {

struct UpstreamRuntimeInstallerOptions : ManagedRuntimeDownloadOptions {
  std::shared_ptr<UpstreamRuntimeResolver> Resolver;
};

class UpstreamRuntimeInstaller : public RuntimeInstaller {
 public:
  explicit UpstreamRuntimeInstaller(UpstreamRuntimeInstallerOptions options);
  ActionResult Install(const ctx::Context& c, const domain::Service& service, const ServiceAction& action,
                       const InstallOptions& options) override;

 private:
  errs::Result<ManagedRuntimeStage> stageForPlatform(const ctx::Context& c, const Descriptor& descriptor,
                                                     const RuntimePlatform& platform,
                                                     const UpstreamRuntimeArtifact& candidate,
                                                     const std::shared_ptr<RuntimeArtifactHTTPClient>& client,
                                                     const RuntimeActionProgressReporter& progress);

  UpstreamRuntimeInstallerOptions o_;
};

std::shared_ptr<UpstreamRuntimeInstaller> NewUpstreamRuntimeInstaller(UpstreamRuntimeInstallerOptions options);

// The downloaded archive of a resolved release, ready to stage: an open,
// already unlinked file, its size and its lower-case hex SHA-256.
struct assembledUpstreamRuntimeArtifact {
  int File = -1;
  int64_t SizeBytes = 0;
  std::string SHA256;
  assembledUpstreamRuntimeArtifact() = default;
  assembledUpstreamRuntimeArtifact(assembledUpstreamRuntimeArtifact&& o) noexcept;
  assembledUpstreamRuntimeArtifact& operator=(assembledUpstreamRuntimeArtifact&&) = delete;
  ~assembledUpstreamRuntimeArtifact();
};

// Checks the resolved artifact, downloads it within the size limit and
// compares its digest with the published one (when there is one). Releases in
// several parts are refused: joining parts is not part of this build.
errs::Result<assembledUpstreamRuntimeArtifact> assembleUpstreamRuntimeArtifact(
    const ctx::Context& c, const std::shared_ptr<RuntimeArtifactHTTPClient>& client,
    const UpstreamRuntimeArtifact& candidate, int64_t max_bytes, const RuntimeActionProgressReporter& progress);
errs::Status validateUpstreamRuntimeArtifact(const UpstreamRuntimeArtifact& artifact);

}  // namespace halyx::runtimeinstall
