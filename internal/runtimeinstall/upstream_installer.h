// The installer of the "feed" install policy: it installs the release a
// resolver names (the signed release feed, with its release history for an
// exact version) and then stages, promotes and retains versions exactly as the
// manifest installer does. The archive is fetched with a bounded, hashed
// download whose digest and size are checked against the resolved release.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
// already unlinked file (the merged bundle when the release comes in several
// parts), its size and its lower-case hex SHA-256. Every temporary file it
// made is closed with it; none has a name once created.
struct assembledUpstreamRuntimeArtifact {
  int File = -1;
  int64_t SizeBytes = 0;
  std::string SHA256;
  std::vector<int> files;
  assembledUpstreamRuntimeArtifact() = default;
  assembledUpstreamRuntimeArtifact(assembledUpstreamRuntimeArtifact&& o) noexcept;
  assembledUpstreamRuntimeArtifact& operator=(assembledUpstreamRuntimeArtifact&&) = delete;
  ~assembledUpstreamRuntimeArtifact();
};

// Checks the resolved artifact and its components, downloads each within the
// size limit, compares digests where they are published and merges the
// component zips into the base zip.
errs::Result<assembledUpstreamRuntimeArtifact> assembleUpstreamRuntimeArtifact(
    const ctx::Context& c, const std::shared_ptr<RuntimeArtifactHTTPClient>& client,
    const UpstreamRuntimeArtifact& candidate, int64_t max_bytes, const RuntimeActionProgressReporter& progress);
errs::Status validateUpstreamRuntimeComponent(const UpstreamRuntimeComponent& component);
// Writes one zip holding every entry of the given zips (base first) to the
// destination; a file path may occur once over all of them, a directory is
// written where it first occurs, and the expanded content is bounded.
errs::Status mergeUpstreamZipComponentsWithLimit(const std::vector<int>& files, int destination,
                                                 int64_t max_expanded_bytes);
// The byte count and lower-case hex SHA-256 of a file, read from its start.
errs::Result<std::pair<int64_t, std::string>> upstreamArchiveFileDigest(int file, int64_t max_bytes);
errs::Status validateUpstreamRuntimeArtifact(const UpstreamRuntimeArtifact& artifact);
// An absolute https URL without credentials ("artifact.url").
errs::Status validateUpstreamURL(std::string_view raw);

}  // namespace halyx::runtimeinstall
