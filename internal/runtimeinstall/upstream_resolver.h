// Which public release archive of a runtime fits a platform, read from the
// publishers' own release listings instead of the signed feed: Ollama and the
// llama.cpp server from their GitHub releases, the CLI proxy from one pinned
// GitHub release whose digest must agree with its checksum file and with a
// table built into this program, and the vendor's MLX and foundation-models
// bundles from the vendor's asset host. The resolver only decides what to
// download; the installer downloads and checks it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "internal/runtimeinstall/resolver.h"
#include "internal/runtimeinstall/release_feed.h"

namespace halyx::runtimeinstall {

inline constexpr std::string_view defaultGitHubAPIBaseURL = "https://api.github.com";
inline constexpr std::string_view defaultGitHubWebHost = "github.com";
inline constexpr std::string_view defaultGitHubAssetHost = "release-assets.githubusercontent.com";
inline constexpr std::string_view defaultMLXAssetURL =
    "https://runtime-assets.quavhalyx.com/quav-halyx/runtime/mlx/latest/quav-halyx-mlx.tgz";
inline constexpr std::string_view defaultFoundationModelsAssetURL =
    "https://runtime-assets.quavhalyx.com/quav-halyx/runtime/foundationmodels/latest/quav-halyx-afm.tgz";
inline constexpr std::string_view cliProxyPinnedTag = "v8.0.32";
inline constexpr int64_t githubJSONMaxBytes = 4194304;
inline constexpr int64_t cliProxyChecksumsMaxBytes = 65536;
inline constexpr int64_t quavRuntimeMetadataMaxBytes = 1048576;
inline constexpr int llamaCppReleaseMaxPages = 4;
inline constexpr int llamaCppReleasePageSize = 30;

// Matched by identity: no asset of the release fits the candidates.
inline const errs::Error& errCompatibleReleaseAssetNotFound = errs::sentinel("compatible release asset was not found");

// Asset name to SHA-256 of the pinned CLI-proxy release. The values come from
// the release process; an asset without a value is never installed.
const std::map<std::string, std::string, std::less<>>& cliProxyPinnedSHA256();

struct UpstreamRuntimeResolverOptions {
  // Absent: the built-in upstream client (redirects only as the upstream
  // rule allows).
  std::shared_ptr<RuntimeArtifactHTTPClient> Client;
  std::string GitHubAPIBaseURL;
  std::string GitHubToken;
  std::string MLXAssetURL;
  std::string FoundationModelsAssetURL;
  // Absent: the built-in table.
  std::optional<std::map<std::string, std::string, std::less<>>> CLIProxyPinnedSHA256;
};

struct githubReleaseAsset {
  std::string Name;
  std::string BrowserDownloadURL;
  int64_t Size = 0;
  // "sha256:<hex>" where GitHub publishes the asset's digest.
  std::string Digest;
};
struct githubRelease {
  std::string TagName;
  std::string Body;
  bool Prerelease = false;
  bool Draft = false;
  std::vector<githubReleaseAsset> Assets;
};

// One acceptable asset, in preference order.
struct upstreamAssetCandidate {
  std::string Name;
  std::shared_ptr<RE2> NamePattern;
  std::string ArchiveFormat;
  std::string Backend;
  std::vector<std::string> Companions;
};

// "tar.zst", "tar.gz" (also ".tgz"), "zip" by suffix; else empty.
std::string archiveFormatForName(std::string_view name);
errs::Result<std::pair<UpstreamRuntimeArtifact, std::string>> releaseArtifactAndNameFromCandidates(
    const githubRelease& release, const std::vector<upstreamAssetCandidate>& candidates);
errs::Result<std::vector<upstreamAssetCandidate>> llamaCppAssetCandidates(const RuntimePlatform& platform,
                                                                          std::string_view build);
errs::Result<std::vector<upstreamAssetCandidate>> cliProxyAssetCandidates(const RuntimePlatform& platform,
                                                                          std::string_view tag);
// The digest of a file from a checksum listing ("<hex>  [*]<name>" lines).
errs::Result<std::string> sha256FromChecksumsFile(std::string_view text, std::string_view name);

class DefaultUpstreamRuntimeResolver : public UpstreamRuntimeResolver {
 public:
  explicit DefaultUpstreamRuntimeResolver(UpstreamRuntimeResolverOptions options);
  errs::Result<UpstreamRuntimeArtifact> Resolve(const ctx::Context& c, const Descriptor& descriptor,
                                                const RuntimePlatform& platform) override;

 private:
  struct quavRuntimeAsset {
    std::string_view runtimeID, label, archiveName, manifestObject, backend;
  };
  errs::Result<boost::json::value> githubJSON(const ctx::Context& c, std::string_view path);
  errs::Result<githubRelease> githubReleaseAt(const ctx::Context& c, std::string_view path);
  errs::Result<std::vector<githubRelease>> githubReleases(const ctx::Context& c, std::string_view path);
  errs::Result<UpstreamRuntimeArtifact> resolveOllama(const ctx::Context& c, const RuntimePlatform& platform);
  errs::Result<UpstreamRuntimeArtifact> resolveLlamaCpp(const ctx::Context& c, const RuntimePlatform& platform);
  errs::Result<UpstreamRuntimeArtifact> resolveCLIProxy(const ctx::Context& c, const RuntimePlatform& platform);
  errs::Result<std::string> cliProxyReleaseSHA256(const ctx::Context& c, const githubRelease& release,
                                                  std::string_view asset_name);
  errs::Result<UpstreamRuntimeArtifact> resolveMLX(const ctx::Context& c, const RuntimePlatform& platform);
  errs::Result<UpstreamRuntimeArtifact> resolveFoundationModels(const ctx::Context& c, const RuntimePlatform& platform);
  errs::Result<UpstreamRuntimeArtifact> resolveQuavRuntimeAsset(const ctx::Context& c, const quavRuntimeAsset& asset,
                                                                std::string_view asset_url);
  errs::Result<std::string> downloadQuavRuntimeMetadata(const ctx::Context& c, const quavRuntimeAsset& asset,
                                                        const std::string& url, std::string_view name);

  std::shared_ptr<RuntimeArtifactHTTPClient> client_;
  std::string githubAPIBaseURL_;
  std::string githubToken_;
  std::string mlxAssetURL_;
  std::string foundationModelsAssetURL_;
  std::map<std::string, std::string, std::less<>> pinned_;
};

std::shared_ptr<DefaultUpstreamRuntimeResolver> NewDefaultUpstreamRuntimeResolver(UpstreamRuntimeResolverOptions options);

// The redirect rule of upstream fetches: at most nine redirects, https only,
// no credentials, and the same host, except GitHub's web host, which may hand
// over to its release-asset host. The previous requests run oldest first.
struct UpstreamRedirectHosts {
  std::string WebHost{defaultGitHubWebHost};
  std::string AssetHost{defaultGitHubAssetHost};
};
errs::Status upstreamRedirectAllowed(const UpstreamRedirectHosts& hosts, std::string_view next_url,
                                     const std::vector<std::string>& previous_urls);

// Follows redirects itself, under the upstream redirect rule, over a client
// that follows none; a credential header never crosses to another host.
class UpstreamRedirectClient : public RuntimeArtifactHTTPClient {
 public:
  UpstreamRedirectClient(std::shared_ptr<RuntimeArtifactHTTPClient> inner, UpstreamRedirectHosts hosts = {})
      : inner_(std::move(inner)), hosts_(std::move(hosts)) {}
  errs::Result<httpclient::Response> Do(const ctx::Context& c, httpclient::Request req) override;

 private:
  std::shared_ptr<RuntimeArtifactHTTPClient> inner_;
  UpstreamRedirectHosts hosts_;
};

// The built-in client of upstream fetches: verified TLS, no time limit, the
// upstream redirect rule.
std::shared_ptr<RuntimeArtifactHTTPClient> defaultUpstreamRuntimeHTTPClient();

}  // namespace halyx::runtimeinstall
