#include "internal/config/config.h"


#include <cerrno>
#include <set>
#include <utility>

#include <boost/url/parse.hpp>
#include <re2/re2.h>

#include "internal/config/encoding.h"
#include "internal/fileio/fileio.h"
#include "internal/netutil/netutil.h"
#include "internal/textfmt/textfmt.h"
#include "internal/timex/timex.h"
#include "internal/version/version.h"

namespace halyx::config {

namespace {

constexpr const char* kEnvHost = "QUAV_HALYX_HOST";
constexpr const char* kEnvPort = "QUAV_HALYX_PORT";
constexpr const char* kEnvToken = "QUAV_HALYX_TOKEN";
constexpr const char* kEnvTokenFile = "QUAV_HALYX_TOKEN_FILE";
constexpr const char* kEnvDatabasePath = "QUAV_HALYX_DATABASE_PATH";
constexpr const char* kEnvConnectorState = "QUAV_HALYX_CONNECTOR_STATE";
constexpr const char* kEnvRuntimeDir = "QUAV_HALYX_RUNTIME_DIR";
constexpr const char* kEnvModelCacheDir = "QUAV_HALYX_MODEL_CACHE_DIR";
constexpr const char* kEnvKeyringService = "QUAV_HALYX_KEYRING_SERVICE";
constexpr const char* kEnvCredentialKeyFile = "QUAV_HALYX_CREDENTIAL_KEY_FILE";
constexpr const char* kEnvCredentialFile = "QUAV_HALYX_CREDENTIAL_FILE";
constexpr const char* kEnvCORSOrigins = "QUAV_HALYX_CORS_ALLOWED_ORIGINS";
constexpr const char* kEnvCLIProxyDataDir = "QUAV_HALYX_CLIPROXY_DATA_DIR";
constexpr const char* kEnvSearchEngineDir = "QUAV_HALYX_SEARCH_ENGINE_DIR";
constexpr const char* kEnvSearchEngineBundle = "QUAV_HALYX_SEARCH_ENGINE_BUNDLE";
constexpr const char* kEnvInstallPolicy = "QUAV_HALYX_RUNTIME_INSTALL_POLICY";
constexpr const char* kEnvManifestURLs = "QUAV_HALYX_RUNTIME_MANIFEST_URLS";
constexpr const char* kEnvManifestKeys = "QUAV_HALYX_RUNTIME_MANIFEST_TRUSTED_KEYS";
constexpr const char* kEnvManifestMaxBytes = "QUAV_HALYX_RUNTIME_MANIFEST_MAX_BYTES";
constexpr const char* kEnvFeedURL = "QUAV_HALYX_RUNTIME_RELEASE_FEED_URL";
constexpr const char* kEnvFeedKeys = "QUAV_HALYX_RUNTIME_RELEASE_FEED_TRUSTED_KEYS";
constexpr const char* kEnvChannel = "QUAV_HALYX_RUNTIME_RELEASE_CHANNEL";
constexpr const char* kEnvFeedMaxBytes = "QUAV_HALYX_RUNTIME_RELEASE_FEED_MAX_BYTES";
constexpr const char* kEnvArtifactMaxBytes = "QUAV_HALYX_RUNTIME_ARTIFACT_MAX_BYTES";
constexpr const char* kEnvClusterMembers = "QUAV_HALYX_CLUSTER_MEMBERS";
constexpr const char* kEnvClusterAssetBaseURL = "QUAV_HALYX_CLUSTER_ASSET_BASE_URL";
constexpr const char* kEnvClusterSim = "QUAV_HALYX_CLUSTER_SIM";
constexpr const char* kEnvControlPlaneURL = "QUAV_HALYX_CONTROL_PLANE_URL";

constexpr const char* kManagedSchemaVersion = "ManagementSchemaVersion";
constexpr const char* kManagedInstallPolicy = "RuntimeInstallPolicy";
constexpr const char* kManagedChannel = "RuntimeReleaseChannel";
constexpr const char* kManagedCodingAgentPolicy = "CodingAgentConfigurationPolicy";
constexpr const char* kManagedCodexModel = "CodingAgentCodexModel";
constexpr const char* kManagedClaudeCodeModel = "CodingAgentClaudeCodeModel";

// The service token is a secret; a file holding more than this is not a token file.
constexpr size_t kMaxTokenFileBytes = 64 * 1024;

const RE2& runtime_release_channel_pattern() {
  static const RE2 re("^[a-z0-9][a-z0-9._-]{0,63}$");
  return re;
}

const RE2& managed_coding_agent_model_pattern() {
  static const RE2 re("^[A-Za-z0-9@][A-Za-z0-9._:/@-]{0,255}$");
  return re;
}

errs::Error configured_together(std::string_view a, std::string_view b) {
  return errs::errorf("{} and {} must be configured together", a, b);
}

// ---- parsers

errs::Result<int> parsePort(const std::string& text) {
  auto n = parse_decimal(text);
  if (!n) return errs::fail(errs::errorf("parse {}: {}", kEnvPort, n.error()));
  if (*n < 1 || *n > 65535) return errs::fail(errs::errorf("{} must be between 1 and 65535", kEnvPort));
  return static_cast<int>(*n);
}

std::vector<std::string> parseList(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string item = textfmt::trimmed(text.substr(start, comma - start));
    if (!item.empty() && seen.insert(item).second) out.push_back(std::move(item));
    start = comma + 1;
  }
  return out;
}

// Entries in the order written; keys are unique.
using KeyValueList = std::vector<std::pair<std::string, std::string>>;

errs::Result<KeyValueList> parseKeyValueList(std::string_view name, std::string_view text) {
  KeyValueList out;
  if (textfmt::trim_space(text).empty()) return out;
  std::set<std::string> seen;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view entry = text.substr(start, comma - start);
    start = comma + 1;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) return errs::fail(errs::errorf("{} entries must use key=value", name));
    std::string key = textfmt::trimmed(entry.substr(0, eq));
    std::string value = textfmt::trimmed(entry.substr(eq + 1));
    if (key.empty() || value.empty()) return errs::fail(errs::errorf("{} entries must use key=value", name));
    if (!seen.insert(key).second)
      return errs::fail(errs::errorf("{} contains duplicate key {}", name, textfmt::quote(key)));
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

errs::Result<std::map<std::string, std::string>> parseRuntimeManifestURLs(std::string_view text) {
  auto entries = parseKeyValueList(kEnvManifestURLs, text);
  if (!entries) return errs::fail(entries.error());
  return std::map<std::string, std::string>(entries->begin(), entries->end());
}

errs::Result<std::vector<RuntimeManifestTrustedKey>> parseRuntimeTrustedKeys(std::string_view name,
                                                                             std::string_view text) {
  auto entries = parseKeyValueList(name, text);
  if (!entries) return errs::fail(entries.error());
  std::vector<RuntimeManifestTrustedKey> keys;
  for (const auto& [id, value] : *entries) {
    auto key = decode_ed25519_public_key(value);
    if (!key)
      return errs::fail(
          errs::errorf("{} entry {} must contain a base64 Ed25519 public key", name, textfmt::quote(id)));
    keys.push_back(RuntimeManifestTrustedKey{.ID = id, .PublicKey = *key});
  }
  return keys;
}

errs::Result<int64_t> parseOptionalPositiveInt64(std::string_view name, std::string_view text) {
  std::string t = textfmt::trimmed(text);
  if (t.empty()) return int64_t{0};
  auto n = parse_decimal(t);
  if (!n || *n <= 0) return errs::fail(errs::errorf("{} must be a positive integer", name));
  return *n;
}

errs::Result<std::string> parseOptionalBaseURL(std::string_view name, std::string_view text) {
  std::string t = textfmt::trimmed(text);
  if (t.empty()) return std::string();
  auto absolute = [&] { return errs::fail(errs::errorf("{} must be an absolute http or https URL", name)); };
  auto parsed = boost::urls::parse_uri_reference(t);
  if (!parsed) return absolute();
  const auto& u = *parsed;
  if (!u.has_scheme() || !u.has_authority() || u.encoded_host().empty()) return absolute();
  std::string scheme = textfmt::ascii_lower(u.scheme());
  if (scheme != "http" && scheme != "https") return errs::fail(errs::errorf("{} must use http or https", name));
  if (u.has_query() || u.has_fragment() || u.has_userinfo())
    return errs::fail(errs::errorf("{} must not include query, fragment, or credentials", name));
  std::string_view path = u.encoded_path();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return scheme + "://" + std::string(u.encoded_host_and_port()) + std::string(path);
}

std::string currentRuntimeReleaseFeedURL(std::string_view text) {
  std::string url = textfmt::trimmed(text);
  std::string old_prefix = std::string(catalog_root()) + "/v2/runtime/";
  if (url.starts_with(old_prefix))
    return std::string(catalog_root()) + "/v3/runtime/" + url.substr(old_prefix.size());
  return url;
}

errs::Status validateRuntimeReleaseChannel(std::string_view channel) {
  if (!RE2::FullMatch(channel, runtime_release_channel_pattern()))
    return errs::fail(
        errs::errorf("{} must use lowercase letters, numbers, dots, underscores, or hyphens", kEnvChannel));
  return {};
}

errs::Result<std::string> parseRuntimeReleaseChannel(std::string_view text) {
  std::string channel = textfmt::trimmed(text);
  if (channel.empty()) channel = textfmt::trimmed(BuildRuntimeReleaseChannel());
  if (channel.empty()) return std::string("stable");
  if (auto st = validateRuntimeReleaseChannel(channel); !st) return errs::fail(st.error());
  return channel;
}

errs::Result<std::string> parseRuntimeInstallPolicy(std::string_view text, bool manifest_urls, bool feed_url) {
  std::string policy = textfmt::ascii_lower(textfmt::trimmed(text));
  if (policy.empty())
    return std::string(feed_url || !manifest_urls ? RuntimeInstallPolicyFeed : RuntimeInstallPolicyManifest);
  for (std::string_view known : {RuntimeInstallPolicyUpstream, RuntimeInstallPolicyFeed, RuntimeInstallPolicyManifest,
                                 RuntimeInstallPolicyPath, RuntimeInstallPolicyDisabled})
    if (policy == known) return policy;
  return errs::fail(
      errs::errorf("{} must be one of upstream, feed, manifest, path, or disabled", kEnvInstallPolicy));
}

errs::Status validateRuntimeInstallPolicyDownloadConfig(std::string_view policy, bool manifest_urls, bool feed_url) {
  if (manifest_urls && feed_url)
    return errs::fail(errs::errorf("{} and {} cannot both be configured", kEnvManifestURLs, kEnvFeedURL));
  if (policy == RuntimeInstallPolicyFeed && !feed_url)
    return errs::fail(errs::errorf("{}={} requires {} and {}", kEnvInstallPolicy, policy, kEnvFeedURL, kEnvFeedKeys));
  if (policy != RuntimeInstallPolicyFeed && feed_url)
    return errs::fail(
        errs::errorf("{} and {} require {}={}", kEnvFeedURL, kEnvFeedKeys, kEnvInstallPolicy, RuntimeInstallPolicyFeed));
  if (policy == RuntimeInstallPolicyManifest && !manifest_urls)
    return errs::fail(
        errs::errorf("{}={} requires {} and {}", kEnvInstallPolicy, policy, kEnvManifestURLs, kEnvManifestKeys));
  if (policy != RuntimeInstallPolicyManifest && manifest_urls)
    return errs::fail(errs::errorf("{} and {} require {}={}", kEnvManifestURLs, kEnvManifestKeys, kEnvInstallPolicy,
                                   RuntimeInstallPolicyManifest));
  return {};
}

errs::Result<int> parseClusterMemberPort(std::string_view text) {
  auto n = parse_decimal(text);
  if (!n) return errs::fail(n.error());
  if (*n < 1 || *n > 65535) return errs::fail("must be between 1 and 65535");
  return static_cast<int>(*n);
}

errs::Result<std::vector<ClusterMember>> parseClusterMembers(std::string_view text) {
  std::vector<ClusterMember> members;
  if (textfmt::trim_space(text).empty()) return members;
  std::set<std::string> ids;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string entry = textfmt::trimmed(text.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    std::string quoted = textfmt::quote(entry);
    size_t at = entry.find('@');
    std::string id = at == std::string::npos ? std::string() : textfmt::trimmed(std::string_view(entry).substr(0, at));
    std::string address = at == std::string::npos ? std::string() : textfmt::trimmed(std::string_view(entry).substr(at + 1));
    if (at == std::string::npos || id.empty() || address.empty())
      return errs::fail(
          errs::errorf("{} entry {} must be in the form memberID@host:port", kEnvClusterMembers, quoted));
    auto split = netutil::split_host_port(address);
    if (!split)
      return errs::fail(errs::errorf("{} entry {} has an invalid host:port: {}", kEnvClusterMembers, quoted,
                                     split.error()));
    const auto& [host, port_text] = *split;
    if (host.empty()) return errs::fail(errs::errorf("{} entry {} is missing a host", kEnvClusterMembers, quoted));
    auto port = parseClusterMemberPort(port_text);
    if (!port)
      return errs::fail(
          errs::errorf("{} entry {} has an invalid port: {}", kEnvClusterMembers, quoted, port.error()));
    if (!ids.insert(id).second)
      return errs::fail(errs::errorf("{} has a duplicate member id {}", kEnvClusterMembers, textfmt::quote(id)));
    members.push_back(ClusterMember{.ID = id, .Host = host, .BaseURL = "http://" + netutil::join_host_port(host, *port)});
  }
  return members;
}

std::string searchEngineDir(const std::string& search_engine_dir, const std::string& runtime_dir) {
  if (!search_engine_dir.empty()) return search_engine_dir;
  if (!runtime_dir.empty()) return join_path({dir_path(clean_path(runtime_dir)), "search-engine"});
  return std::string(DefaultSearchEngineDir);
}

// The service token from a file: read whole up to a bound, trimmed.
errs::Result<std::string> read_token_file(const std::string& path) {
  auto content = fileio::read_file(path, kMaxTokenFileBytes);
  if (!content) return errs::fail(content.error());
  return textfmt::trimmed(*content);
}

bool has_feed_url(const Config& c) { return !textfmt::trim_space(c.RuntimeReleaseFeedURL).empty(); }

}  // namespace

// ---- managed preferences

errs::Result<ManagedPreferenceValues> platformManagedPreferenceValues() { return ManagedPreferenceValues{}; }

errs::Result<std::optional<ManagedRuntimeConfiguration>> LoadManagedRuntimeConfiguration() {
  return LoadManagedRuntimeConfiguration(platformManagedPreferenceValues);
}

errs::Result<std::optional<ManagedRuntimeConfiguration>> LoadManagedRuntimeConfiguration(
    const ManagedPreferenceReader& reader) {
  auto values = reader ? reader() : platformManagedPreferenceValues();
  if (!values) return errs::fail(errs::wrap(values.error(), "read managed configuration"));
  const ManagedPreferenceValues& v = *values;
  if (!v.SchemaVersion && !v.InstallPolicy && !v.ReleaseFeedChannel && !v.CodingAgentPolicy && !v.CodexModel &&
      !v.ClaudeCodeModel)
    return std::optional<ManagedRuntimeConfiguration>();

  if (!v.SchemaVersion || *v.SchemaVersion != ManagedConfigurationSchemaVersion)
    return errs::fail(errs::errorf("{} must be {}", kManagedSchemaVersion, ManagedConfigurationSchemaVersion));
  ManagedRuntimeConfiguration out;
  out.SchemaVersion = ManagedConfigurationSchemaVersion;

  if (v.InstallPolicy) {
    std::string policy = textfmt::ascii_lower(textfmt::trimmed(*v.InstallPolicy));
    if (policy != RuntimeInstallPolicyFeed && policy != RuntimeInstallPolicyDisabled)
      return errs::fail(errs::errorf("{} must be feed or disabled", kManagedInstallPolicy));
    out.InstallPolicy = policy;
  }
  if (v.ReleaseFeedChannel) {
    std::string channel = textfmt::trimmed(*v.ReleaseFeedChannel);
    if (auto st = validateRuntimeReleaseChannel(channel); !st)
      return errs::fail(errs::errorf("{} is invalid: {}", kManagedChannel, st.error()));
    out.ReleaseFeedChannel = channel;
  }

  if (!v.CodingAgentPolicy) {
    if (v.CodexModel || v.ClaudeCodeModel)
      return errs::fail(
          errs::errorf("{} is required when coding-agent settings are present", kManagedCodingAgentPolicy));
    return std::optional<ManagedRuntimeConfiguration>(std::move(out));
  }
  std::string policy = textfmt::ascii_lower(textfmt::trimmed(*v.CodingAgentPolicy));
  if (policy != ManagedCodingAgentPolicyDisabled && policy != ManagedCodingAgentPolicyManaged)
    return errs::fail(errs::errorf("{} must be disabled or managed", kManagedCodingAgentPolicy));
  std::string codex = textfmt::trimmed(v.CodexModel.value_or(""));
  std::string claude = textfmt::trimmed(v.ClaudeCodeModel.value_or(""));
  for (auto [name, model] : {std::pair<const char*, const std::string*>{kManagedCodexModel, &codex},
                             std::pair<const char*, const std::string*>{kManagedClaudeCodeModel, &claude}}) {
    if (!model->empty() && !RE2::FullMatch(*model, managed_coding_agent_model_pattern()))
      return errs::fail(errs::errorf("{} must be a path-safe model id or alias", name));
  }
  bool any_model = !codex.empty() || !claude.empty();
  if (policy == ManagedCodingAgentPolicyDisabled && any_model)
    return errs::fail(errs::errorf("managed coding-agent models require {}=managed", kManagedCodingAgentPolicy));
  if (policy == ManagedCodingAgentPolicyManaged && !any_model)
    return errs::fail(errs::errorf("{}=managed requires at least one coding-agent model", kManagedCodingAgentPolicy));
  out.CodingAgents = ManagedCodingAgentConfiguration{.Policy = policy, .CodexModel = codex, .ClaudeCodeModel = claude};
  return std::optional<ManagedRuntimeConfiguration>(std::move(out));
}

// ---- built-in feed and control plane

std::string default_runtime_release_feed_url(std::string_view channel) {
  return fmt::format("{}/v3/runtime/{}/runtime-release-feed.signed.json", catalog_root(), channel);
}

std::string RuntimeReleaseFeedFallbackURL(std::string_view feed_url) {
  std::string url = textfmt::trimmed(feed_url);
  std::string prefix = std::string(catalog_root()) + "/v3/runtime/";
  if (!url.starts_with(prefix)) return "";
  return std::string(catalog_root()) + "/v2/runtime/" + url.substr(prefix.size());
}

errs::Result<std::string> community_control_plane_url(const CommunityControlPlaneInput& in) {
  if (!textfmt::trim_space(in.Override).empty()) {
    auto url = parseOptionalBaseURL(kEnvControlPlaneURL, in.Override);
    if (!url) return errs::fail(url.error());
    if (in.Development || *url == control_plane_production_url() || *url == control_plane_staging_url()) return *url;
    return errs::fail(errs::errorf("{} may only name {} or {} outside dev-version binaries", kEnvControlPlaneURL,
                                   control_plane_production_url(), control_plane_staging_url()));
  }
  if (in.Development || textfmt::trim_space(in.Channel) == "dev") return std::string(control_plane_staging_url());
  return std::string(control_plane_production_url());
}

// ---- Config methods

std::string Config::Address() const {
  std::string_view host = Host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return netutil::join_host_port(host, Port);
}

std::string Config::EffectiveRuntimeInstallPolicy() const {
  if (!RuntimeInstallPolicy.empty()) return RuntimeInstallPolicy;
  if (has_feed_url(*this) || !RuntimeReleaseFeedTrustedKeys.empty()) return std::string(RuntimeInstallPolicyFeed);
  if (!RuntimeManifestURLs.empty() || !RuntimeManifestTrustedKeys.empty())
    return std::string(RuntimeInstallPolicyManifest);
  return std::string(RuntimeInstallPolicyFeed);
}

bool Config::DownloadedRuntimeInstallsEnabled() const {
  std::string p = EffectiveRuntimeInstallPolicy();
  return p == RuntimeInstallPolicyUpstream || p == RuntimeInstallPolicyFeed || p == RuntimeInstallPolicyManifest;
}

bool Config::PathRuntimeInstallsEnabled() const { return EffectiveRuntimeInstallPolicy() == RuntimeInstallPolicyPath; }

Config Config::WithRuntimeInstallDefaults() const {
  Config out = *this;
  if (EffectiveRuntimeInstallPolicy() != RuntimeInstallPolicyFeed || has_feed_url(*this) ||
      !RuntimeReleaseFeedTrustedKeys.empty())
    return out;
  std::string channel = textfmt::trimmed(RuntimeReleaseFeedChannel);
  if (channel.empty()) channel = textfmt::trimmed(BuildRuntimeReleaseChannel());
  if (channel.empty()) channel = "stable";
  out.RuntimeInstallPolicy = std::string(RuntimeInstallPolicyFeed);
  out.RuntimeReleaseFeedURL = default_runtime_release_feed_url(channel);
  out.RuntimeReleaseFeedTrustedKeys.clear();
  if (auto key = default_runtime_release_feed_public_key())
    out.RuntimeReleaseFeedTrustedKeys.push_back(
        RuntimeManifestTrustedKey{.ID = std::string(DefaultRuntimeReleaseFeedKeyID), .PublicKey = *key});
  out.RuntimeReleaseFeedChannel = channel;
  return out;
}

errs::Status Config::ValidateRuntimeInstallPolicy() const {
  Config c = WithRuntimeInstallDefaults();
  bool manifest_urls = !c.RuntimeManifestURLs.empty();
  if (manifest_urls != !c.RuntimeManifestTrustedKeys.empty())
    return errs::fail(configured_together(kEnvManifestURLs, kEnvManifestKeys));
  bool feed_url = has_feed_url(c);
  if (feed_url != !c.RuntimeReleaseFeedTrustedKeys.empty())
    return errs::fail(configured_together(kEnvFeedURL, kEnvFeedKeys));
  std::string channel = textfmt::trimmed(c.RuntimeReleaseFeedChannel);
  if (auto st = validateRuntimeReleaseChannel(channel.empty() ? "stable" : channel); !st) return st;
  return validateRuntimeInstallPolicyDownloadConfig(c.EffectiveRuntimeInstallPolicy(), manifest_urls, feed_url);
}

// ---- loading

errs::Result<Config> LoadFromEnv() { return LoadFromEnv(Sources{}); }

errs::Result<Config> LoadFromEnv(const Sources& sources) {
  const EnvLookup env = sources.lookup_env ? sources.lookup_env : system_env_lookup();
  auto raw = [&](const char* name) { return env(name).value_or(""); };
  auto trim = [&](const char* name) { return textfmt::trimmed(raw(name)); };
  Config c;

  auto managed = LoadManagedRuntimeConfiguration(sources.read_managed_preferences);
  if (!managed) return errs::fail(errs::wrap(managed.error(), "managed configuration"));
  c.ManagedRuntimeConfiguration = *managed;

  c.Host = raw(kEnvHost);
  if (c.Host.empty()) c.Host = DefaultHost;

  std::string port_text = raw(kEnvPort);
  auto port = parsePort(port_text.empty() ? std::to_string(DefaultPort) : port_text);
  if (!port) return errs::fail(port.error());
  c.Port = *port;

  c.AuthToken = raw(kEnvToken);
  if (c.AuthToken.empty()) {
    if (std::string path = trim(kEnvTokenFile); !path.empty()) {
      auto token = read_token_file(path);
      if (!token) return errs::fail(errs::errorf("read {}: {}", kEnvTokenFile, token.error()));
      c.AuthToken = *token;
    }
  }
  if (c.AuthToken.empty()) return errs::fail(ErrMissingAuthToken);

  auto manifest_urls = parseRuntimeManifestURLs(trim(kEnvManifestURLs));
  if (!manifest_urls) return errs::fail(manifest_urls.error());
  auto manifest_keys = parseRuntimeTrustedKeys(kEnvManifestKeys, trim(kEnvManifestKeys));
  if (!manifest_keys) return errs::fail(manifest_keys.error());
  auto manifest_max = parseOptionalPositiveInt64(kEnvManifestMaxBytes, raw(kEnvManifestMaxBytes));
  if (!manifest_max) return errs::fail(manifest_max.error());
  std::string feed_url = currentRuntimeReleaseFeedURL(raw(kEnvFeedURL));
  auto feed_keys = parseRuntimeTrustedKeys(kEnvFeedKeys, trim(kEnvFeedKeys));
  if (!feed_keys) return errs::fail(feed_keys.error());

  std::string channel_text = raw(kEnvChannel);
  if (c.ManagedRuntimeConfiguration && !c.ManagedRuntimeConfiguration->ReleaseFeedChannel.empty())
    channel_text = c.ManagedRuntimeConfiguration->ReleaseFeedChannel;
  auto channel = parseRuntimeReleaseChannel(channel_text);
  if (!channel) return errs::fail(channel.error());

  auto feed_max = parseOptionalPositiveInt64(kEnvFeedMaxBytes, raw(kEnvFeedMaxBytes));
  if (!feed_max) return errs::fail(feed_max.error());
  auto artifact_max = parseOptionalPositiveInt64(kEnvArtifactMaxBytes, raw(kEnvArtifactMaxBytes));
  if (!artifact_max) return errs::fail(artifact_max.error());

  if (manifest_urls->empty() != manifest_keys->empty())
    return errs::fail(configured_together(kEnvManifestURLs, kEnvManifestKeys));
  if (feed_url.empty() != feed_keys->empty()) return errs::fail(configured_together(kEnvFeedURL, kEnvFeedKeys));

  std::string policy_text = raw(kEnvInstallPolicy);
  if (c.ManagedRuntimeConfiguration && !c.ManagedRuntimeConfiguration->InstallPolicy.empty()) {
    // A managed policy means the default sources of the managed channel only.
    policy_text = c.ManagedRuntimeConfiguration->InstallPolicy;
    manifest_urls->clear();
    manifest_keys->clear();
    feed_url.clear();
    feed_keys->clear();
  }
  auto policy = parseRuntimeInstallPolicy(policy_text, !manifest_urls->empty(), !feed_url.empty());
  if (!policy) return errs::fail(policy.error());

  c.RuntimeInstallPolicy = *policy;
  c.RuntimeManifestURLs = std::move(*manifest_urls);
  c.RuntimeManifestTrustedKeys = std::move(*manifest_keys);
  c.RuntimeManifestMaxBytes = *manifest_max;
  c.RuntimeReleaseFeedURL = std::move(feed_url);
  c.RuntimeReleaseFeedTrustedKeys = std::move(*feed_keys);
  c.RuntimeReleaseFeedChannel = *channel;
  c.RuntimeReleaseFeedMaxBytes = *feed_max;
  c.RuntimeArtifactMaxBytes = *artifact_max;
  c = c.WithRuntimeInstallDefaults();
  if (auto st = validateRuntimeInstallPolicyDownloadConfig(c.RuntimeInstallPolicy, !c.RuntimeManifestURLs.empty(),
                                                           has_feed_url(c));
      !st)
    return errs::fail(st.error());

  auto members = parseClusterMembers(raw(kEnvClusterMembers));
  if (!members) return errs::fail(members.error());
  c.ClusterMembers = std::move(*members);
  auto asset_base = parseOptionalBaseURL(kEnvClusterAssetBaseURL, raw(kEnvClusterAssetBaseURL));
  if (!asset_base) return errs::fail(asset_base.error());
  c.ClusterAssetBaseURL = std::move(*asset_base);
  auto control_plane = community_control_plane_url(CommunityControlPlaneInput{
      .Development = version::IsDevelopment(),
      .Channel = std::string(build_update_channel()),
      .Override = raw(kEnvControlPlaneURL),
  });
  if (!control_plane) return errs::fail(control_plane.error());
  c.ControlPlaneURL = std::move(*control_plane);

  c.DatabasePath = raw(kEnvDatabasePath);
  if (c.DatabasePath.empty()) c.DatabasePath = DefaultDatabasePath;
  c.ConnectorStatePath = trim(kEnvConnectorState);
  const std::string database_dir = dir_path(c.DatabasePath);

  std::string runtime_dir = trim(kEnvRuntimeDir);
  c.RuntimeDir = runtime_dir.empty() ? std::string(DefaultRuntimeDir) : runtime_dir;
  c.ModelCacheDir = trim(kEnvModelCacheDir);
  if (c.ModelCacheDir.empty()) c.ModelCacheDir = DefaultModelCacheDir();
  c.KeyringService = trim(kEnvKeyringService);
  if (c.KeyringService.empty()) c.KeyringService = DefaultKeyringService;
  c.CredentialKeyFile = trim(kEnvCredentialKeyFile);
  c.CredentialFile = trim(kEnvCredentialFile);
  if (c.CredentialFile.empty()) c.CredentialFile = join_path({database_dir, "credentials.sealed"});
  c.CORSOrigins = parseList(raw(kEnvCORSOrigins));
  c.CLIProxyDataDir = trim(kEnvCLIProxyDataDir);
  if (c.CLIProxyDataDir.empty()) c.CLIProxyDataDir = DefaultCLIProxyDataDir;
  c.SearchEngineDir = searchEngineDir(trim(kEnvSearchEngineDir), runtime_dir);
  c.ImageGalleryDir = join_path({database_dir, "image-gallery"});
  c.SearchEngineBundle = trim(kEnvSearchEngineBundle);
  c.ClusterSim = trim(kEnvClusterSim);

  // The organisation's policy beside the database. Loading never fails: a
  // missing or unverifiable file leaves no policy and says why in its status.
  managedsettings::KeySource keys = sources.policy_keys ? sources.policy_keys : managedsettings::KeySource(organisationPolicyKeys);
  c.ManagedSettings = managedsettings::LoadInstallation(managedsettings::PolicyPath(c.DatabasePath), keys, timex::now());
  return c;
}

std::vector<managedsettings::TrustedKey> organisationPolicyKeys() { return {}; }

}  // namespace halyx::config
