// Which runtime installer and update checker the install policy selects, with
// their signed feed, history and manifest sources.
#include "internal/app/root.h"
#include "internal/runtimes/install.h"
#include "internal/runtimeinstall/managed_installer.h"
#include "internal/runtimeinstall/upstream_installer.h"
#include "internal/runtimeinstall/upstream_resolver.h"
#include "internal/textfmt/textfmt.h"
#include "internal/version/version.h"

namespace halyx::app {

namespace {

constexpr std::string_view kFeedSuffix = "/runtime-release-feed.signed.json";
constexpr std::string_view kHistorySuffix = "/runtime-release-history.signed.json";

// The client of upstream installs and listings: the given client kept under
// the upstream redirect rule, else the built-in upstream client.
std::shared_ptr<runtimeinstall::RuntimeArtifactHTTPClient> upstreamClient(const RuntimeInstallerDeps& deps) {
  if (!deps.Client) return runtimeinstall::defaultUpstreamRuntimeHTTPClient();
  return std::make_shared<runtimeinstall::UpstreamRedirectClient>(deps.Client);
}

runtimeinstall::SignedRuntimeReleaseFeedHTTPSourceOptions releaseFeedSourceOf(
    const config::Config& cfg, std::shared_ptr<runtimeinstall::RuntimeArtifactHTTPClient> client) {
  runtimeinstall::SignedRuntimeReleaseFeedHTTPSourceOptions o;
  o.FeedURL = cfg.RuntimeReleaseFeedURL;
  o.FallbackFeedURL = config::RuntimeReleaseFeedFallbackURL(cfg.RuntimeReleaseFeedURL);
  o.TrustedKeys = releaseManifestTrustedKeysFromConfig(cfg.RuntimeReleaseFeedTrustedKeys);
  o.Client = std::move(client);
  o.MaxBytes = cfg.RuntimeReleaseFeedMaxBytes;
  return o;
}

runtimeinstall::SignedReleaseManifestHTTPSourceOptions releaseManifestSourceOf(
    const config::Config& cfg, std::shared_ptr<runtimeinstall::RuntimeArtifactHTTPClient> client) {
  runtimeinstall::SignedReleaseManifestHTTPSourceOptions o;
  o.ManifestURLs = cfg.RuntimeManifestURLs;
  o.TrustedKeys = releaseManifestTrustedKeysFromConfig(cfg.RuntimeManifestTrustedKeys);
  o.Client = std::move(client);
  o.MaxBytes = cfg.RuntimeManifestMaxBytes;
  return o;
}

// The feed resolver: the current feed, the history when there is one, the
// configured channel and this build's version.
std::shared_ptr<runtimeinstall::RuntimeReleaseFeedResolver> feedResolver(
    const config::Config& cfg, std::shared_ptr<runtimeinstall::RuntimeReleaseFeedSource> source,
    std::shared_ptr<runtimeinstall::RuntimeReleaseFeedSource> history) {
  return std::make_shared<runtimeinstall::RuntimeReleaseFeedResolver>(runtimeinstall::RuntimeReleaseFeedResolverOptions{
      std::move(source), std::move(history), cfg.RuntimeReleaseFeedChannel, {}, std::string(version::Version())});
}

// Public release listings, read through the given client under the upstream
// redirect rule (the built-in upstream client when none is given).
std::shared_ptr<runtimeinstall::UpstreamRuntimeResolver> defaultUpstreamResolver(const RuntimeInstallerDeps& deps) {
  return runtimeinstall::NewDefaultUpstreamRuntimeResolver({.Client = upstreamClient(deps)});
}

// The feed answers every runtime but the CLI proxy, which always comes from
// its pinned upstream release.
std::shared_ptr<runtimeinstall::UpstreamRuntimeResolver> cliProxyUpstreamOverride(
    std::shared_ptr<runtimeinstall::UpstreamRuntimeResolver> feed, const RuntimeInstallerDeps& deps) {
  return std::make_shared<runtimeinstall::RuntimeIDOverrideResolver>(
      std::move(feed), runtimeinstall::RuntimeIDOverrideResolver::Overrides{{"cliproxy", defaultUpstreamResolver(deps)}});
}

}  // namespace

std::vector<runtimerelease::ReleaseManifestTrustedKey> releaseManifestTrustedKeysFromConfig(
    const std::vector<config::RuntimeManifestTrustedKey>& keys) {
  std::vector<runtimerelease::ReleaseManifestTrustedKey> out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    out.push_back({k.ID, "ed25519", std::string(reinterpret_cast<const char*>(k.PublicKey.data()), k.PublicKey.size())});
  }
  return out;
}

RuntimePlatform runtimeInstallPlatform(const std::vector<RuntimePlatform>& platforms) {
  if (!platforms.empty()) return platforms.front();
  RuntimePlatform p;
  p.OS = std::string(version::os_name());
  p.Arch = std::string(version::arch_name());
  return p;
}

errs::Result<std::shared_ptr<runtimeinstall::SignedRuntimeReleaseFeedHTTPSource>>
runtimeReleaseFeedHTTPSourceFromConfigWithClient(const config::Config& cfg,
                                                 std::shared_ptr<runtimeinstall::RuntimeArtifactHTTPClient> client) {
  auto o = releaseFeedSourceOf(cfg, std::move(client));
  if (auto st = runtimeinstall::ValidateSignedRuntimeReleaseFeedHTTPSourceOptions(o); !st) return errs::fail(st.error());
  return std::make_shared<runtimeinstall::SignedRuntimeReleaseFeedHTTPSource>(std::move(o));
}

std::shared_ptr<runtimeinstall::SignedRuntimeReleaseFeedHTTPSource> runtimeReleaseHistoryHTTPSourceFromConfigWithClient(
    const config::Config& cfg, std::shared_ptr<runtimeinstall::RuntimeArtifactHTTPClient> client) {
  std::string feed(textfmt::trim_space(cfg.RuntimeReleaseFeedURL));
  if (feed.size() <= kFeedSuffix.size() || !feed.ends_with(kFeedSuffix)) return nullptr;
  auto o = releaseFeedSourceOf(cfg, std::move(client));
  o.FeedURL = feed.substr(0, feed.size() - kFeedSuffix.size()) + std::string(kHistorySuffix);
  o.FallbackFeedURL = config::RuntimeReleaseFeedFallbackURL(o.FeedURL);
  return std::make_shared<runtimeinstall::SignedRuntimeReleaseFeedHTTPSource>(std::move(o));
}

errs::Result<std::shared_ptr<runtimeinstall::SignedReleaseManifestHTTPSource>> signedReleaseManifestHTTPSourceFromConfigWithClient(
    const config::Config& cfg, std::shared_ptr<runtimeinstall::RuntimeArtifactHTTPClient> client) {
  auto o = releaseManifestSourceOf(cfg, std::move(client));
  if (auto st = runtimeinstall::ValidateSignedReleaseManifestHTTPSourceOptions(o); !st) return errs::fail(st.error());
  return std::make_shared<runtimeinstall::SignedReleaseManifestHTTPSource>(std::move(o));
}

errs::Result<std::shared_ptr<runtimes::RuntimeInstaller>> runtimeInstallerFromConfigWithProviderAndClient(
    config::Config in, const std::vector<RuntimePlatform>& platforms, const RuntimeInstallerDeps& deps) {
  config::Config cfg = in.WithRuntimeInstallDefaults();
  if (auto st = cfg.ValidateRuntimeInstallPolicy(); !st) return errs::fail(st.error());
  std::string policy = cfg.EffectiveRuntimeInstallPolicy();
  RuntimePlatform platform = runtimeInstallPlatform(platforms);
  using Installer = std::shared_ptr<runtimes::RuntimeInstaller>;
  if (policy == config::RuntimeInstallPolicyFeed) {
    if (textfmt::trim_space(cfg.RuntimeReleaseFeedURL).empty() || cfg.RuntimeReleaseFeedTrustedKeys.empty()) {
      return errs::fail(fmt::format("{} requires a signed release feed URL and trusted keys", policy));
    }
    auto source = runtimeReleaseFeedHTTPSourceFromConfigWithClient(cfg, deps.Client);
    if (!source) return errs::fail(source.error());
    auto resolver = feedResolver(cfg, *source, runtimeReleaseHistoryHTTPSourceFromConfigWithClient(cfg, deps.Client));
    runtimeinstall::UpstreamRuntimeInstallerOptions o;
    o.RuntimeDir = cfg.RuntimeDir;
    o.Resolver = cliProxyUpstreamOverride(std::move(resolver), deps);
    o.Client = upstreamClient(deps);
    o.MaxBytes = cfg.RuntimeArtifactMaxBytes;
    o.Platform = platform;
    o.PlatformProvider = deps.PlatformProvider;
    return Installer(runtimeinstall::NewUpstreamRuntimeInstaller(std::move(o)));
  }
  if (policy == config::RuntimeInstallPolicyManifest) {
    if (cfg.RuntimeManifestURLs.empty() || cfg.RuntimeManifestTrustedKeys.empty()) {
      return errs::fail(fmt::format("{} requires signed manifest URLs and trusted keys", policy));
    }
    auto source = signedReleaseManifestHTTPSourceFromConfigWithClient(cfg, deps.Client);
    if (!source) return errs::fail(source.error());
    runtimeinstall::ManagedRuntimeInstallerOptions o;
    o.RuntimeDir = cfg.RuntimeDir;
    o.ManifestSource = *source;
    o.Client = deps.Client;
    o.MaxBytes = cfg.RuntimeArtifactMaxBytes;
    o.Platform = platform;
    o.PlatformProvider = deps.PlatformProvider;
    return Installer(runtimeinstall::NewManagedRuntimeInstaller(std::move(o)));
  }
  if (policy == config::RuntimeInstallPolicyUpstream) {
    runtimeinstall::UpstreamRuntimeInstallerOptions o;
    o.RuntimeDir = cfg.RuntimeDir;
    o.Resolver = defaultUpstreamResolver(deps);
    o.Client = upstreamClient(deps);
    o.MaxBytes = cfg.RuntimeArtifactMaxBytes;
    o.Platform = platform;
    o.PlatformProvider = deps.PlatformProvider;
    return Installer(runtimeinstall::NewUpstreamRuntimeInstaller(std::move(o)));
  }
  if (policy == config::RuntimeInstallPolicyDisabled) return Installer(std::make_shared<runtimes::DisabledRuntimeInstaller>());
  if (policy == config::RuntimeInstallPolicyPath) return Installer();
  return errs::fail(fmt::format("unsupported runtime install policy {}", textfmt::quote(policy)));
}

RuntimeUpdateCheckerOptions runtimeUpdateCheckerFromConfigWithProviderAndClient(
    const config::Config& in, const std::vector<RuntimePlatform>& platforms, const RuntimeInstallerDeps& deps) {
  config::Config cfg = in.WithRuntimeInstallDefaults();
  RuntimeUpdateCheckerOptions o;
  std::string policy = cfg.EffectiveRuntimeInstallPolicy();
  o.DownloadedInstallsEnabled = cfg.DownloadedRuntimeInstallsEnabled();
  o.PathRuntimeInstalls = cfg.PathRuntimeInstallsEnabled();
  o.Source = std::string(textfmt::trim_space(policy));
  o.Channel = std::string(textfmt::trim_space(cfg.RuntimeReleaseFeedChannel));
  o.Platform = runtimeInstallPlatform(platforms);
  o.PlatformProvider = deps.PlatformProvider;
  if (policy == config::RuntimeInstallPolicyFeed) {
    auto source = std::make_shared<runtimeinstall::SignedRuntimeReleaseFeedHTTPSource>(releaseFeedSourceOf(cfg, deps.Client));
    o.Resolver = cliProxyUpstreamOverride(feedResolver(cfg, source, nullptr), deps);
  } else if (policy == config::RuntimeInstallPolicyManifest) {
    o.Resolver = std::make_shared<runtimeinstall::ReleaseManifestResolver>(
        std::make_shared<runtimeinstall::SignedReleaseManifestHTTPSource>(releaseManifestSourceOf(cfg, deps.Client)));
  } else if (policy == config::RuntimeInstallPolicyUpstream) {
    o.Resolver = defaultUpstreamResolver(deps);
  }
  return o;
}

}  // namespace halyx::app
