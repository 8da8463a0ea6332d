// Start-up configuration of the runtime service: the QUAV_HALYX_* environment
// and, where the operating system offers them, managed preferences, turned
// into one plain record that is read once and never changed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/managedsettings/managedsettings.h"

namespace halyx::config {

// ---- built-in values

inline constexpr int DefaultPort = 3939;
inline constexpr int64_t ManagedConfigurationSchemaVersion = 1;
inline constexpr std::string_view DefaultHost = "127.0.0.1";
inline constexpr std::string_view DefaultDatabasePath = "runtime-data/halyx.db";
inline constexpr std::string_view DefaultRuntimeDir = "runtime-data/runtimes";
inline constexpr std::string_view DefaultCLIProxyDataDir = "runtime-data/cliproxy";
inline constexpr std::string_view DefaultSearchEngineDir = "runtime-data/search-engine";
inline constexpr std::string_view DefaultKeyringService = "quav-halyx";
// Id of the built-in key that verifies the default runtime release feed.
inline constexpr std::string_view DefaultRuntimeReleaseFeedKeyID = "wihw-fglyqnv-ulqi-3";

inline const errs::Error& ErrMissingAuthToken = errs::sentinel("QUAV_HALYX_TOKEN is required");

// The runtime release channel of this build ("stable" unless the build sets another).
std::string_view BuildRuntimeReleaseChannel();
// The update channel of this build; "dev" selects the staging control plane.
std::string_view build_update_channel();
// The catalogue root under which the runtime feeds are published.
std::string_view catalog_root();
// The two community control-plane endpoints of this build.
std::string_view control_plane_production_url();
std::string_view control_plane_staging_url();
// The built-in Ed25519 key of the default release feed; none when the build
// carries no valid key (the default feed then cannot be verified).
std::optional<std::array<uint8_t, 32>> default_runtime_release_feed_public_key();
// catalog root + "/v3/runtime/" + channel + "/runtime-release-feed.signed.json".
std::string default_runtime_release_feed_url(std::string_view channel);

// ---- lookups that tests replace

// An environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The user's home directory.
using HomeDirLookup = std::function<errs::Result<std::string>()>;

EnvLookup system_env_lookup();
// HOME (the user profile folder on Windows); unset or empty is an error.
HomeDirLookup system_home_dir();

// home/.quav-halyx/models, or the relative .quav-halyx/models when the home
// directory cannot be found or is blank.
std::string default_model_cache_dir(const HomeDirLookup& home);
// default_model_cache_dir of the operating system's home, computed once.
const std::string& DefaultModelCacheDir();

// ---- records

// How runtimes may be installed: "upstream", "feed", "manifest", "path" or "disabled".
using RuntimeInstallPolicy = std::string;
inline constexpr std::string_view RuntimeInstallPolicyUpstream = "upstream";
inline constexpr std::string_view RuntimeInstallPolicyFeed = "feed";
inline constexpr std::string_view RuntimeInstallPolicyManifest = "manifest";
inline constexpr std::string_view RuntimeInstallPolicyPath = "path";
inline constexpr std::string_view RuntimeInstallPolicyDisabled = "disabled";

// "disabled" or "managed".
using ManagedCodingAgentPolicy = std::string;
inline constexpr std::string_view ManagedCodingAgentPolicyDisabled = "disabled";
inline constexpr std::string_view ManagedCodingAgentPolicyManaged = "managed";

struct ClusterMember {
  std::string ID;
  std::string Host;     // without brackets
  std::string BaseURL;  // "http://host:port", an IPv6 host in brackets
  friend bool operator==(const ClusterMember&, const ClusterMember&) = default;
};

struct RuntimeManifestTrustedKey {
  std::string ID;
  std::array<uint8_t, 32> PublicKey{};  // Ed25519
  friend bool operator==(const RuntimeManifestTrustedKey&, const RuntimeManifestTrustedKey&) = default;
};

struct ManagedCodingAgentConfiguration {
  ManagedCodingAgentPolicy Policy;
  std::string CodexModel;
  std::string ClaudeCodeModel;
  friend bool operator==(const ManagedCodingAgentConfiguration&, const ManagedCodingAgentConfiguration&) = default;
};

struct ManagedRuntimeConfiguration {
  int64_t SchemaVersion = ManagedConfigurationSchemaVersion;
  RuntimeInstallPolicy InstallPolicy;  // "feed", "disabled" or empty when not managed
  std::string ReleaseFeedChannel;      // empty when not managed
  std::optional<ManagedCodingAgentConfiguration> CodingAgents;
  friend bool operator==(const ManagedRuntimeConfiguration&, const ManagedRuntimeConfiguration&) = default;
};

// What a platform's managed-preference reader returns. Messages name the values
// "ManagementSchemaVersion", "RuntimeInstallPolicy", "RuntimeReleaseChannel",
// "CodingAgentConfigurationPolicy", "CodingAgentCodexModel" and "CodingAgentClaudeCodeModel".
struct ManagedPreferenceValues {
  std::optional<int64_t> SchemaVersion;
  std::optional<std::string> InstallPolicy;
  std::optional<std::string> ReleaseFeedChannel;
  std::optional<std::string> CodingAgentPolicy;
  std::optional<std::string> CodexModel;
  std::optional<std::string> ClaudeCodeModel;
};
using ManagedPreferenceReader = std::function<errs::Result<ManagedPreferenceValues>()>;

struct Config {
  std::string Host;
  int Port = 0;
  std::string AuthToken;
  std::string DatabasePath;
  std::string ConnectorStatePath;
  std::string RuntimeDir;
  std::string ModelCacheDir;
  std::string KeyringService;
  std::string CredentialKeyFile;
  std::string CredentialFile;
  std::vector<std::string> CORSOrigins;
  std::string CLIProxyDataDir;
  std::string SearchEngineDir;
  std::string SearchEngineBundle;
  std::string ImageGalleryDir;
  std::string RuntimeInstallPolicy;  // a RuntimeInstallPolicy
  std::map<std::string, std::string> RuntimeManifestURLs;
  std::vector<RuntimeManifestTrustedKey> RuntimeManifestTrustedKeys;
  int64_t RuntimeManifestMaxBytes = 0;
  std::string RuntimeReleaseFeedURL;
  std::vector<RuntimeManifestTrustedKey> RuntimeReleaseFeedTrustedKeys;
  std::string RuntimeReleaseFeedChannel;
  int64_t RuntimeReleaseFeedMaxBytes = 0;
  int64_t RuntimeArtifactMaxBytes = 0;
  std::vector<ClusterMember> ClusterMembers;
  std::string ClusterSim;
  std::string ClusterAssetBaseURL;
  std::string ControlPlaneURL;
  std::optional<config::ManagedRuntimeConfiguration> ManagedRuntimeConfiguration;
  // The organisation's managed-settings policy as installed beside the
  // database ("managed-settings-policy.json"); never absent after loading.
  std::shared_ptr<managedsettings::Installation> ManagedSettings;

  // The listen address "host:port"; an IPv6 host (with or without brackets) in brackets.
  std::string Address() const;
  // The policy when set; else "feed" with feed settings, "manifest" with manifest settings, else "feed".
  std::string EffectiveRuntimeInstallPolicy() const;
  bool DownloadedRuntimeInstallsEnabled() const;
  bool PathRuntimeInstallsEnabled() const;
  // A copy with the default release feed of the channel filled in when the
  // effective policy is "feed" and no feed URL or key is given.
  Config WithRuntimeInstallDefaults() const;
  // The consistency rules of the install settings.
  errs::Status ValidateRuntimeInstallPolicy() const;

  friend bool operator==(const Config&, const Config&) = default;
};

// ---- loading

// Where loading reads from; an empty member means the operating system's.
struct Sources {
  EnvLookup lookup_env;
  ManagedPreferenceReader read_managed_preferences;
  // The trusted keys of the organisation that manages this machine; empty
  // means organisationPolicyKeys.
  managedsettings::KeySource policy_keys;
};

// The organisation keys policies are verified against. No way for a machine
// to come to trust such keys exists yet, so there are none: an installed
// policy file then loads as unverified and applies nothing.
std::vector<managedsettings::TrustedKey> organisationPolicyKeys();

// Reads the managed preferences and the environment, once, at start.
errs::Result<Config> LoadFromEnv();
errs::Result<Config> LoadFromEnv(const Sources& sources);

// The managed preferences alone; nullopt when the platform gives none.
errs::Result<std::optional<ManagedRuntimeConfiguration>> LoadManagedRuntimeConfiguration();
errs::Result<std::optional<ManagedRuntimeConfiguration>> LoadManagedRuntimeConfiguration(
    const ManagedPreferenceReader& reader);

// The platform's reader. Linux has no managed preferences: six absent values.
errs::Result<ManagedPreferenceValues> platformManagedPreferenceValues();

// For a feed URL under catalog root + "/v3/runtime/", the same URL in the older
// "/v2/runtime/" layout; empty for any other URL.
std::string RuntimeReleaseFeedFallbackURL(std::string_view feed_url);

struct CommunityControlPlaneInput {
  bool Development = false;
  std::string Channel;   // the build's update channel
  std::string Override;  // QUAV_HALYX_CONTROL_PLANE_URL
};
// The community control-plane base URL: an override (any in a development
// build, else only one of the two built-in endpoints), else staging for
// development builds and the "dev" update channel, else production.
errs::Result<std::string> community_control_plane_url(const CommunityControlPlaneInput& in);

// ---- machine setup roots

struct SetupRoots {
  std::string DataRoot;
  std::string StateRoot;
  friend bool operator==(const SetupRoots&, const SetupRoots&) = default;
};
// home/.local/share/quav-halyx/data and home/.config/Quav/Halyx.
SetupRoots PosixSetupRoots(std::string_view home);
// folder/quav-halyx/data and folder/Quav/Halyx.
SetupRoots WindowsSetupRoots(std::string_view local_app_data);

// ---- lexical paths, with the platform's separator

// Repeated separators collapsed, "." removed, ".." resolved, no trailing
// separator; empty becomes ".".
std::string clean_path(std::string_view path);
// The non-empty elements joined and cleaned; "" when all are empty.
std::string join_path(std::initializer_list<std::string_view> elements);
// All but the last element, cleaned ("." for a bare name).
std::string dir_path(std::string_view path);
// Trimmed of white space, cleaned and made absolute against the working
// directory; "" stays "", and a relative path that cannot be made absolute is
// returned cleaned.
std::string absolute_path(std::string_view path);

}  // namespace halyx::config
