// What every source of runtime releases answers the installers and the update
// checker: given a runtime's catalogue entry and a target platform, one
// downloadable archive and its version. Optional abilities (the backends a
// release offers, a lookup of one exact version) are separate interfaces that
// callers test for.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/runtimeinstall/supervision.h"

namespace halyx::runtimeinstall {

struct UpstreamRuntimeComponent {
  std::string URL;
  std::string SHA256;
  std::string ArchiveFormat;
  int64_t SizeBytes = 0;
  friend bool operator==(const UpstreamRuntimeComponent&, const UpstreamRuntimeComponent&) = default;
};

struct UpstreamRuntimeArtifact {
  std::string RuntimeVersion;
  std::string Backend;
  std::string URL;
  // 64 lower-case hex digits; may be empty (then nothing is compared).
  std::string SHA256;
  std::string ArchiveFormat;
  // 0: not announced.
  int64_t SizeBytes = 0;
  // Further zip archives merged into the base archive before staging.
  std::vector<UpstreamRuntimeComponent> Components;
  friend bool operator==(const UpstreamRuntimeArtifact&, const UpstreamRuntimeArtifact&) = default;
};

// "runtime release is not published for this platform".
inline const errs::Error& ErrRuntimeReleaseNotPublished =
    errs::sentinel("runtime release is not published for this platform");
// The cause's text; matches both the cause and ErrRuntimeReleaseNotPublished.
errs::Error runtimeReleaseNotPublishedError(const errs::Error& cause);

class UpstreamRuntimeResolver {
 public:
  virtual ~UpstreamRuntimeResolver() = default;
  virtual errs::Result<UpstreamRuntimeArtifact> Resolve(const ctx::Context& c, const Descriptor& descriptor,
                                                        const RuntimePlatform& platform) = 0;
};

struct ResolvedWithBackends {
  UpstreamRuntimeArtifact Artifact;
  // The backends the release offers for the platform.
  std::vector<std::string> Backends;
};

// A resolver that also tells which backends the release offers.
class RuntimeBackendAwareResolver {
 public:
  virtual ~RuntimeBackendAwareResolver() = default;
  virtual errs::Result<ResolvedWithBackends> ResolveWithBackends(const ctx::Context& c, const Descriptor& descriptor,
                                                                 const RuntimePlatform& platform) = 0;
};

// A resolver that finds one exact release version.
class VersionedUpstreamRuntimeResolver {
 public:
  virtual ~VersionedUpstreamRuntimeResolver() = default;
  virtual errs::Result<UpstreamRuntimeArtifact> ResolveVersion(const ctx::Context& c, const Descriptor& descriptor,
                                                               const RuntimePlatform& platform,
                                                               std::string_view runtime_version) = 0;
};

// One runtime id (trimmed) answered by its own resolver, every other by the
// default. Filled once by its builder, only read afterwards.
class RuntimeIDOverrideResolver : public UpstreamRuntimeResolver,
                                  public RuntimeBackendAwareResolver,
                                  public VersionedUpstreamRuntimeResolver {
 public:
  using Overrides = std::map<std::string, std::shared_ptr<UpstreamRuntimeResolver>, std::less<>>;
  RuntimeIDOverrideResolver(std::shared_ptr<UpstreamRuntimeResolver> fallback, Overrides overrides)
      : default_(std::move(fallback)), override_(std::move(overrides)) {}

  errs::Result<UpstreamRuntimeArtifact> Resolve(const ctx::Context& c, const Descriptor& descriptor,
                                                const RuntimePlatform& platform) override;
  errs::Result<ResolvedWithBackends> ResolveWithBackends(const ctx::Context& c, const Descriptor& descriptor,
                                                         const RuntimePlatform& platform) override;
  errs::Result<UpstreamRuntimeArtifact> ResolveVersion(const ctx::Context& c, const Descriptor& descriptor,
                                                       const RuntimePlatform& platform,
                                                       std::string_view runtime_version) override;

 private:
  errs::Result<UpstreamRuntimeResolver*> choose(const Descriptor& descriptor) const;

  std::shared_ptr<UpstreamRuntimeResolver> default_;
  Overrides override_;
};

// The platform of this machine now, as the composition root computes it from
// the host's backends.
using RuntimePlatformProvider = std::function<RuntimePlatform(const ctx::Context&)>;

// The provider's platform (with an empty OS or Arch taken from the fallback),
// else the fallback; then an empty OS is "linux" and an empty Arch "amd64".
RuntimePlatform runtimePlatformForContext(const ctx::Context& c, const RuntimePlatform& fallback,
                                          const RuntimePlatformProvider& provider);

}  // namespace halyx::runtimeinstall
