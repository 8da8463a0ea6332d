// Which runtime installer and update checker the install policy selects, with
// their signed feed, history and manifest sources.
#include <limits>

#include <boost/url/parse.hpp>

#include "internal/app/root.h"
#include "internal/textfmt/textfmt.h"
#include "internal/version/version.h"

namespace halyx::app {

namespace {

constexpr std::string_view kFeedSuffix = "/runtime-release-feed.signed.json";
constexpr std::string_view kHistorySuffix = "/runtime-release-history.signed.json";

// Validation failures read "<prefix> <field>: <message>".
errs::Error field_error(std::string_view prefix, std::string_view field, std::string_view message) {
  return errs::New(fmt::format("{} {}: {}", prefix, field, message));
}

constexpr std::string_view kManifestPrefix = "runtime release manifest";
constexpr std::string_view kFeedPrefix = "runtime release feed";
constexpr std::string_view kSourcePrefix = "signed runtime release manifest source";

// A release address is an immutable absolute https URL without credentials.
errs::Status validateReleaseURL(std::string_view field, std::string_view text) {
  std::string_view t = textfmt::trim_space(text);
  if (t.empty()) return errs::fail(field_error(kManifestPrefix, field, "must be set"));
  auto u = boost::urls::parse_absolute_uri(t);
  if (!u || textfmt::ascii_lower(u->scheme()) != "https" || u->host().empty()) {
    return errs::fail(field_error(kManifestPrefix, field, "must be an absolute https URL"));
  }
  if (u->has_userinfo()) return errs::fail(field_error(kManifestPrefix, field, "must not include credentials"));
  if (!u->query().empty() || (u->has_fragment() && !u->fragment().empty())) {
    return errs::fail(field_error(kManifestPrefix, field, "must be immutable and omit query strings and fragments"));
  }
  return {};
}

errs::Status validateTrustedKeys(const std::vector<ReleaseManifestTrustedKey>& keys) {
  for (const auto& k : keys) {
    if (textfmt::trim_space(k.ID).empty()) return errs::fail(field_error(kSourcePrefix, "trustedKeys", "must set key ids"));
    if (k.Algorithm != "ed25519") {
      return errs::fail(field_error(kSourcePrefix, "trustedKeys", "must contain Ed25519 public keys"));
    }
  }
  return {};
}

RuntimeResolver feedResolver(SignedRuntimeReleaseFeedHTTPSourceOptions source,
                             std::optional<SignedRuntimeReleaseFeedHTTPSourceOptions> history,
                             const config::Config& cfg) {
  RuntimeResolver r;
  r.kind = RuntimeResolver::Kind::Feed;
  r.Source = std::move(source);
  r.VersionSource = std::move(history);
  r.Channel = cfg.RuntimeReleaseFeedChannel;
  r.HalyxRuntimeVersion = std::string(version::Version());
  // The CLI proxy always comes from its publisher, never from the feed.
  r.Override["cliproxy"] = RuntimeResolver::Kind::Upstream;
  return r;
}

// The configured feed and manifest sources, not yet validated: the installer
// refuses an invalid one, the update checker takes them as they are.
SignedRuntimeReleaseFeedHTTPSourceOptions releaseFeedSourceOf(const config::Config& cfg) {
  SignedRuntimeReleaseFeedHTTPSourceOptions o;
  o.FeedURL = cfg.RuntimeReleaseFeedURL;
  o.FallbackFeedURL = config::RuntimeReleaseFeedFallbackURL(cfg.RuntimeReleaseFeedURL);
  o.TrustedKeys = releaseManifestTrustedKeysFromConfig(cfg.RuntimeReleaseFeedTrustedKeys);
  o.MaxBytes = cfg.RuntimeReleaseFeedMaxBytes;
  return o;
}
SignedReleaseManifestHTTPSourceOptions releaseManifestSourceOf(const config::Config& cfg) {
  return {cfg.RuntimeManifestURLs, releaseManifestTrustedKeysFromConfig(cfg.RuntimeManifestTrustedKeys),
          cfg.RuntimeManifestMaxBytes};
}

}  // namespace

std::vector<ReleaseManifestTrustedKey> releaseManifestTrustedKeysFromConfig(
    const std::vector<config::RuntimeManifestTrustedKey>& keys) {
  std::vector<ReleaseManifestTrustedKey> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(ReleaseManifestTrustedKey{k.ID, "ed25519", k.PublicKey});
  return out;
}

errs::Status ValidateSignedRuntimeReleaseFeedHTTPSourceOptions(const SignedRuntimeReleaseFeedHTTPSourceOptions& o) {
  if (auto st = validateReleaseURL("feed.url", o.FeedURL); !st) return st;
  if (o.TrustedKeys.empty()) {
    return errs::fail(field_error(kFeedPrefix, "trustedKeys", "must include at least one trusted release key"));
  }
  if (auto st = validateTrustedKeys(o.TrustedKeys); !st) return st;
  if (o.MaxBytes == std::numeric_limits<int64_t>::max()) {
    return errs::fail(field_error(kFeedPrefix, "maxBytes", "must leave room for overflow detection"));
  }
  return {};
}

errs::Status ValidateSignedReleaseManifestHTTPSourceOptions(const SignedReleaseManifestHTTPSourceOptions& o) {
  if (o.ManifestURLs.empty()) {
    return errs::fail(field_error(kSourcePrefix, "manifestURLs", "must configure at least one release manifest"));
  }
  if (o.TrustedKeys.empty()) {
    return errs::fail(field_error(kSourcePrefix, "trustedKeys", "must configure at least one Ed25519 release key"));
  }
  for (const auto& [id, url] : o.ManifestURLs) {
    std::string_view trimmed = textfmt::trim_space(id);
    if (trimmed.empty()) return errs::fail(field_error(kSourcePrefix, "runtimeId", "must be set"));
    if (trimmed.size() != id.size()) {
      return errs::fail(field_error(kSourcePrefix, "runtimeId", "must not include surrounding whitespace"));
    }
    auto d = runtimes::Find(id);
    if (!d) return errs::fail(field_error(kSourcePrefix, "runtimeId", "must reference a cataloged runtime"));
    if (!d->Managed) return errs::fail(field_error(kSourcePrefix, "runtimeId", "must reference a managed runtime"));
    if (d->Executable.empty()) {
      return errs::fail(field_error(kSourcePrefix, "runtimeId", "must reference a runtime with a managed executable"));
    }
    if (auto st = validateReleaseURL("manifest.url", url); !st) return st;
  }
  if (auto st = validateTrustedKeys(o.TrustedKeys); !st) return st;
  if (o.MaxBytes == std::numeric_limits<int64_t>::max()) {
    return errs::fail(field_error(kSourcePrefix, "maxBytes", "must leave room for overflow detection"));
  }
  return {};
}

RuntimePlatform runtimeInstallPlatform(const std::vector<RuntimePlatform>& platforms) {
  if (!platforms.empty()) return platforms.front();
  RuntimePlatform p;
  p.OS = std::string(version::os_name());
  p.Arch = std::string(version::arch_name());
  return p;
}

errs::Result<SignedRuntimeReleaseFeedHTTPSourceOptions> runtimeReleaseFeedHTTPSourceFromConfigWithClient(
    const config::Config& cfg) {
  SignedRuntimeReleaseFeedHTTPSourceOptions o = releaseFeedSourceOf(cfg);
  if (auto st = ValidateSignedRuntimeReleaseFeedHTTPSourceOptions(o); !st) return errs::fail(st.error());
  return o;
}

std::optional<SignedRuntimeReleaseFeedHTTPSourceOptions> runtimeReleaseHistoryHTTPSourceFromConfigWithClient(
    const config::Config& cfg) {
  std::string feed(textfmt::trim_space(cfg.RuntimeReleaseFeedURL));
  if (!feed.ends_with(kFeedSuffix)) return std::nullopt;
  SignedRuntimeReleaseFeedHTTPSourceOptions o;
  o.FeedURL = feed.substr(0, feed.size() - kFeedSuffix.size()) + std::string(kHistorySuffix);
  o.FallbackFeedURL = config::RuntimeReleaseFeedFallbackURL(o.FeedURL);
  o.TrustedKeys = releaseManifestTrustedKeysFromConfig(cfg.RuntimeReleaseFeedTrustedKeys);
  o.MaxBytes = cfg.RuntimeReleaseFeedMaxBytes;
  return o;
}

errs::Result<SignedReleaseManifestHTTPSourceOptions> signedReleaseManifestHTTPSourceFromConfigWithClient(
    const config::Config& cfg) {
  SignedReleaseManifestHTTPSourceOptions o = releaseManifestSourceOf(cfg);
  if (auto st = ValidateSignedReleaseManifestHTTPSourceOptions(o); !st) return errs::fail(st.error());
  return o;
}

errs::Result<std::optional<RuntimeInstaller>> runtimeInstallerFromConfigWithProviderAndClient(
    config::Config in, const std::vector<RuntimePlatform>& platforms) {
  config::Config cfg = in.WithRuntimeInstallDefaults();
  if (auto st = cfg.ValidateRuntimeInstallPolicy(); !st) return errs::fail(st.error());
  std::string policy = cfg.EffectiveRuntimeInstallPolicy();
  RuntimeInstaller inst;
  inst.RuntimeDir = cfg.RuntimeDir;
  inst.MaxBytes = cfg.RuntimeArtifactMaxBytes;
  inst.Platform = runtimeInstallPlatform(platforms);
  if (policy == config::RuntimeInstallPolicyFeed) {
    if (cfg.RuntimeReleaseFeedURL.empty() || cfg.RuntimeReleaseFeedTrustedKeys.empty()) {
      return errs::fail(fmt::format("{} requires a signed release feed URL and trusted keys", policy));
    }
    auto source = runtimeReleaseFeedHTTPSourceFromConfigWithClient(cfg);
    if (!source) return errs::fail(source.error());
    inst.kind = RuntimeInstaller::Kind::Upstream;
    inst.Resolver = feedResolver(*source, runtimeReleaseHistoryHTTPSourceFromConfigWithClient(cfg), cfg);
    return std::optional<RuntimeInstaller>(std::move(inst));
  }
  if (policy == config::RuntimeInstallPolicyManifest) {
    if (cfg.RuntimeManifestURLs.empty() || cfg.RuntimeManifestTrustedKeys.empty()) {
      return errs::fail(fmt::format("{} requires signed manifest URLs and trusted keys", policy));
    }
    auto source = signedReleaseManifestHTTPSourceFromConfigWithClient(cfg);
    if (!source) return errs::fail(source.error());
    inst.kind = RuntimeInstaller::Kind::Managed;
    RuntimeResolver r;
    r.kind = RuntimeResolver::Kind::Manifest;
    r.Manifests = std::move(*source);
    inst.Resolver = std::move(r);
    return std::optional<RuntimeInstaller>(std::move(inst));
  }
  if (policy == config::RuntimeInstallPolicyUpstream) {
    inst.kind = RuntimeInstaller::Kind::Upstream;
    return std::optional<RuntimeInstaller>(std::move(inst));
  }
  if (policy == config::RuntimeInstallPolicyDisabled) {
    inst.kind = RuntimeInstaller::Kind::Disabled;
    return std::optional<RuntimeInstaller>(std::move(inst));
  }
  if (policy == config::RuntimeInstallPolicyPath) return std::optional<RuntimeInstaller>();
  return errs::fail(fmt::format("unsupported runtime install policy {}", textfmt::quote(policy)));
}

RuntimeUpdateCheckerOptions runtimeUpdateCheckerFromConfigWithProviderAndClient(
    const config::Config& cfg, const std::vector<RuntimePlatform>& platforms) {
  RuntimeUpdateCheckerOptions o;
  std::string policy = cfg.EffectiveRuntimeInstallPolicy();
  o.DownloadedInstallsEnabled = cfg.DownloadedRuntimeInstallsEnabled();
  o.PathRuntimeInstalls = cfg.PathRuntimeInstallsEnabled();
  o.Source = std::string(textfmt::trim_space(policy));
  o.Channel = std::string(textfmt::trim_space(cfg.RuntimeReleaseFeedChannel));
  o.Platform = runtimeInstallPlatform(platforms);
  if (policy == config::RuntimeInstallPolicyFeed) {
    o.Resolver = feedResolver(releaseFeedSourceOf(cfg), std::nullopt, cfg);
  } else if (policy == config::RuntimeInstallPolicyManifest) {
    RuntimeResolver r;
    r.kind = RuntimeResolver::Kind::Manifest;
    r.Manifests = releaseManifestSourceOf(cfg);
    o.Resolver = std::move(r);
  } else if (policy == config::RuntimeInstallPolicyUpstream) {
    o.Resolver = RuntimeResolver{};
  }
  return o;
}

}  // namespace halyx::app
