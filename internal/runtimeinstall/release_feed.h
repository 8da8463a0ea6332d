// The signed runtime release feed and release history: which release of each
// managed runtime to install (the feed: one promoted release per runtime,
// channel, platform and backend) and which exact versions exist (the
// history). What this build cannot use is skipped release by release, so a
// feed written for a newer service stays readable. Also the resolver the
// "feed" install policy resolves releases through, and the HTTP source that
// fetches the signed documents.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/client.h"
#include "internal/runtimerelease/errors.h"
#include "internal/runtimerelease/manifest.h"
#include "internal/runtimeinstall/resolver.h"

namespace halyx::runtimeinstall {

using runtimerelease::ReleaseManifestTrustedKey;
using runtimerelease::ReleaseManifestTrustedKeys;
using runtimerelease::RuntimeReleaseFeedError;

inline constexpr int64_t RuntimeReleaseFeedSchemaVersion = 2;
inline constexpr int64_t RuntimeReleaseHistorySchemaVersion = 3;
inline constexpr std::string_view defaultRuntimeReleaseChannel = "stable";

struct RuntimeReleaseRef {
  std::string Type;
  std::string Repo;
  std::string Tag;
  std::string URL;
  friend bool operator==(const RuntimeReleaseRef&, const RuntimeReleaseRef&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using R = RuntimeReleaseRef;
    return std::make_tuple(jsonx::field("type", &R::Type, jsonx::omitempty), jsonx::field("repo", &R::Repo, jsonx::omitempty),
                           jsonx::field("tag", &R::Tag, jsonx::omitempty), jsonx::field("url", &R::URL, jsonx::omitempty));
  }
};

struct RuntimeRelease {
  std::string RuntimeID;
  std::string Channel;
  std::string RuntimeVersion;
  std::string MinHalyxRuntimeVersion;
  std::string PublishedAt;
  std::optional<RuntimeReleaseRef> Source;
  std::vector<ReleaseArtifact> Artifacts;
  friend bool operator==(const RuntimeRelease&, const RuntimeRelease&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using R = RuntimeRelease;
    return std::make_tuple(jsonx::field("runtimeId", &R::RuntimeID), jsonx::field("channel", &R::Channel),
                           jsonx::field("runtimeVersion", &R::RuntimeVersion),
                           jsonx::field("minHalyxRuntimeVersion", &R::MinHalyxRuntimeVersion, jsonx::omitempty),
                           jsonx::field("publishedAt", &R::PublishedAt, jsonx::omitempty),
                           jsonx::field("source", &R::Source, jsonx::omitempty), jsonx::field("artifacts", &R::Artifacts));
  }
};

struct RuntimeReleaseFeed {
  int64_t SchemaVersion = 0;
  std::string GeneratedAt;
  std::vector<RuntimeRelease> Releases;
  friend bool operator==(const RuntimeReleaseFeed&, const RuntimeReleaseFeed&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using F = RuntimeReleaseFeed;
    return std::make_tuple(jsonx::field("schemaVersion", &F::SchemaVersion),
                           jsonx::field("generatedAt", &F::GeneratedAt, jsonx::omitempty),
                           jsonx::field("releases", &F::Releases));
  }
};

struct SelectedRuntimeRelease {
  RuntimeRelease Release;
  ReleaseManifest Manifest;
  ReleaseArtifact Artifact;
};

// ---- the document

// The usable releases only; unknown keys are ignored at every level.
errs::Result<RuntimeReleaseFeed> ParseRuntimeReleaseFeed(std::string_view bytes);
// Envelope, header checks and signature, then ParseRuntimeReleaseFeed.
errs::Result<RuntimeReleaseFeed> ParseSignedRuntimeReleaseFeed(std::string_view envelope,
                                                               const ReleaseManifestTrustedKeys& trusted_keys);
errs::Status ValidateRuntimeReleaseFeed(const RuntimeReleaseFeed& feed);
// The first release in feed order for the runtime and channel (and version,
// when one is given) that this service may install and that has an artifact
// for the platform; nullopt when none.
errs::Result<std::optional<SelectedRuntimeRelease>> SelectRuntimeReleaseVersionForPlatform(
    const RuntimeReleaseFeed& feed, std::string_view runtime_id, std::string_view channel,
    std::string_view runtime_version, const RuntimePlatform& platform, std::string_view halyx_version);
// The normalised backends of the release's artifacts for the platform.
std::vector<std::string> runtimeReleaseBackendsForPlatform(const RuntimeRelease& release, const RuntimePlatform& platform);

// [1, 2, 3] for "v1.2.3"; nullopt for anything that is not a dotted version.
std::optional<std::vector<int64_t>> parseDottedHalyxVersion(std::string_view text);
// Whether this service's version may install a release with this minimum. A
// "+build" suffix of the service's version is not part of the comparison.
bool runtimeReleaseCompatibleWithHalyx(std::string_view minimum, std::string_view halyx_version);

// ---- sources and the resolver

class RuntimeReleaseFeedSource {
 public:
  virtual ~RuntimeReleaseFeedSource() = default;
  virtual errs::Result<RuntimeReleaseFeed> Feed(const ctx::Context& c) = 0;
};

struct RuntimeReleaseFeedResolverOptions {
  // The current feed; the history, consulted first for an exact version.
  std::shared_ptr<RuntimeReleaseFeedSource> Source;
  std::shared_ptr<RuntimeReleaseFeedSource> VersionSource;
  // Trimmed; empty means "stable".
  std::string Channel;
  // Used when a call passes a platform with an empty OS.
  RuntimePlatform Platform;
  std::string HalyxRuntimeVersion;
};

class RuntimeReleaseFeedResolver : public UpstreamRuntimeResolver,
                                   public RuntimeBackendAwareResolver,
                                   public VersionedUpstreamRuntimeResolver {
 public:
  explicit RuntimeReleaseFeedResolver(RuntimeReleaseFeedResolverOptions options) : o_(std::move(options)) {}

  errs::Result<UpstreamRuntimeArtifact> Resolve(const ctx::Context& c, const Descriptor& descriptor,
                                                const RuntimePlatform& platform) override;
  errs::Result<ResolvedWithBackends> ResolveWithBackends(const ctx::Context& c, const Descriptor& descriptor,
                                                         const RuntimePlatform& platform) override;
  errs::Result<UpstreamRuntimeArtifact> ResolveVersion(const ctx::Context& c, const Descriptor& descriptor,
                                                       const RuntimePlatform& platform,
                                                       std::string_view runtime_version) override;

 private:
  RuntimePlatform completePlatform(const RuntimePlatform& platform) const;
  std::string channel() const;

  RuntimeReleaseFeedResolverOptions o_;
};

// ---- the signed feed over HTTP

// The HTTP client of installers, sources and resolvers: a request in, a
// response naming the URL that answered out.
using RuntimeArtifactHTTPClient = httpclient::Doer;

inline constexpr int64_t defaultRuntimeReleaseFeedMaxBytes = 4194304;
// "runtime release feed is not published": the feed address answered 404.
inline const errs::Error& errRuntimeReleaseFeedNotFound = errs::sentinel("runtime release feed is not published");

struct SignedRuntimeReleaseFeedHTTPSourceOptions {
  std::string FeedURL;
  // Tried only when FeedURL answers 404.
  std::string FallbackFeedURL;
  ReleaseManifestTrustedKeys TrustedKeys;
  // Absent: the default download client, which follows no redirect.
  std::shared_ptr<RuntimeArtifactHTTPClient> Client;
  // 0 or less: 4 MiB.
  int64_t MaxBytes = 0;
};

errs::Status ValidateSignedRuntimeReleaseFeedHTTPSourceOptions(const SignedRuntimeReleaseFeedHTTPSourceOptions& o);

class SignedRuntimeReleaseFeedHTTPSource : public RuntimeReleaseFeedSource {
 public:
  // Keeps a private copy: addresses trimmed, keys copied. Checks nothing.
  explicit SignedRuntimeReleaseFeedHTTPSource(SignedRuntimeReleaseFeedHTTPSourceOptions options);
  // The envelope bytes: one bounded GET without redirects, the fallback
  // address once after a 404.
  errs::Result<std::string> SignedFeed(const ctx::Context& c);
  errs::Result<RuntimeReleaseFeed> Feed(const ctx::Context& c) override;
  const SignedRuntimeReleaseFeedHTTPSourceOptions& options() const { return o_; }

 private:
  SignedRuntimeReleaseFeedHTTPSourceOptions o_;
};

}  // namespace halyx::runtimeinstall
