#include "internal/config/config.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/version/version.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::config {
namespace {

using Vars = std::map<std::string, std::string>;

constexpr const char* kKeyA = "8rRO1Yh+8Po+Zon/wuKJonw3HW7AqTleVCzKw+wdB8Q=";
constexpr const char* kKeyB = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

ManagedPreferenceReader no_managed() {
  return [] { return errs::Result<ManagedPreferenceValues>(ManagedPreferenceValues{}); };
}

ManagedPreferenceReader managed(ManagedPreferenceValues v) {
  return [v] { return errs::Result<ManagedPreferenceValues>(v); };
}

Sources sources(Vars vars, ManagedPreferenceReader reader = no_managed()) {
  return Sources{
      .lookup_env = [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
      },
      .read_managed_preferences = std::move(reader),
  };
}

Vars with_token(Vars vars) {
  vars.emplace("QUAV_HALYX_TOKEN", "secret");
  return vars;
}

std::string stable_feed_url() { return std::string(catalog_root()) + "/v3/runtime/stable/runtime-release-feed.signed.json"; }

TEST(LoadFromEnv, OnlyTokenGivesTheDefaults) {
  auto c = LoadFromEnv(sources({{"QUAV_HALYX_TOKEN", " tok "}}));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Host, "127.0.0.1");
  EXPECT_EQ(c->Port, 3939);
  EXPECT_EQ(c->AuthToken, " tok ");  // the variable is taken as it is
  EXPECT_EQ(c->DatabasePath, "runtime-data/halyx.db");
  EXPECT_EQ(c->RuntimeDir, "runtime-data/runtimes");
  EXPECT_EQ(c->CLIProxyDataDir, "runtime-data/cliproxy");
  EXPECT_EQ(c->SearchEngineDir, "runtime-data/search-engine");
  EXPECT_EQ(c->CredentialFile, "runtime-data/credentials.sealed");
  EXPECT_EQ(c->ImageGalleryDir, "runtime-data/image-gallery");
  EXPECT_EQ(c->ModelCacheDir, DefaultModelCacheDir());
  EXPECT_EQ(c->KeyringService, "quav-halyx");
  EXPECT_EQ(c->RuntimeInstallPolicy, "feed");
  EXPECT_EQ(c->RuntimeReleaseFeedChannel, BuildRuntimeReleaseChannel());
  EXPECT_EQ(c->RuntimeReleaseFeedURL, default_runtime_release_feed_url(BuildRuntimeReleaseChannel()));
  ASSERT_EQ(c->RuntimeReleaseFeedTrustedKeys.size(), 1u);
  EXPECT_EQ(c->RuntimeReleaseFeedTrustedKeys[0].ID, "wihw-fglyqnv-ulqi-3");
  EXPECT_EQ(c->RuntimeReleaseFeedTrustedKeys[0].PublicKey, default_runtime_release_feed_public_key());
  EXPECT_TRUE(c->RuntimeManifestURLs.empty());
  EXPECT_EQ(c->RuntimeManifestMaxBytes, 0);
  EXPECT_TRUE(c->CORSOrigins.empty());
  EXPECT_TRUE(c->ClusterMembers.empty());
  EXPECT_EQ(c->ConnectorStatePath, "");
  EXPECT_EQ(c->CredentialKeyFile, "");
  EXPECT_FALSE(c->ManagedRuntimeConfiguration.has_value());
  if (!version::IsDevelopment() && build_update_channel() != "dev") {
    EXPECT_EQ(c->ControlPlaneURL, control_plane_production_url());
  }
  EXPECT_TRUE(c->DownloadedRuntimeInstallsEnabled());
  EXPECT_FALSE(c->PathRuntimeInstallsEnabled());
  EXPECT_TRUE(c->ValidateRuntimeInstallPolicy());
}

TEST(LoadFromEnv, BuildCarriesAValidFeedKeyAndStableChannel) {
  ASSERT_TRUE(default_runtime_release_feed_public_key().has_value())
      << "HALYX_RELEASE_FEED_PUBLIC_KEY must be 32 bytes of standard base64";
  EXPECT_EQ(BuildRuntimeReleaseChannel(), "stable");
  EXPECT_EQ(default_runtime_release_feed_url("stable"), stable_feed_url());
}

TEST(LoadFromEnv, RejectsBadValuesWithTheirMessages) {
  const std::string valid = std::string("k1=") + kKeyA;
  struct Case {
    Vars vars;
    std::string message;
  } cases[] = {
      {{{"QUAV_HALYX_PORT", "0"}}, "QUAV_HALYX_PORT must be between 1 and 65535"},
      {{{"QUAV_HALYX_PORT", "65536"}}, "QUAV_HALYX_PORT must be between 1 and 65535"},
      {{{"QUAV_HALYX_PORT", " 3939"}}, R"(parse QUAV_HALYX_PORT: parsing " 3939": invalid syntax)"},
      {{{"QUAV_HALYX_PORT", "99999999999999999999"}},
       R"(parse QUAV_HALYX_PORT: parsing "99999999999999999999": value out of range)"},
      {{{"QUAV_HALYX_RUNTIME_MANIFEST_URLS", "llama=https://m/1"}, {"QUAV_HALYX_RUNTIME_MANIFEST_TRUSTED_KEYS", valid + ","}},
       "QUAV_HALYX_RUNTIME_MANIFEST_TRUSTED_KEYS entries must use key=value"},
      {{{"QUAV_HALYX_RUNTIME_MANIFEST_URLS", "llama="}}, "QUAV_HALYX_RUNTIME_MANIFEST_URLS entries must use key=value"},
      {{{"QUAV_HALYX_RUNTIME_MANIFEST_URLS", "a=x, a =y"}},
       R"(QUAV_HALYX_RUNTIME_MANIFEST_URLS contains duplicate key "a")"},
      {{{"QUAV_HALYX_RUNTIME_RELEASE_FEED_TRUSTED_KEYS", "k2=not base64"}},
       R"(QUAV_HALYX_RUNTIME_RELEASE_FEED_TRUSTED_KEYS entry "k2" must contain a base64 Ed25519 public key)"},
      {{{"QUAV_HALYX_RUNTIME_RELEASE_FEED_TRUSTED_KEYS", "k3=AAAA"}},  // 3 bytes
       R"(QUAV_HALYX_RUNTIME_RELEASE_FEED_TRUSTED_KEYS entry "k3" must contain a base64 Ed25519 public key)"},
      {{{"QUAV_HALYX_RUNTIME_RELEASE_FEED_TRUSTED_KEYS", "k4=8rRO1Yh+8Po+Zon/wuKJonw3HW7AqTleVCzKw+wdB8Q"}},  // unpadded
       R"(QUAV_HALYX_RUNTIME_RELEASE_FEED_TRUSTED_KEYS entry "k4" must contain a base64 Ed25519 public key)"},
      {{{"QUAV_HALYX_RUNTIME_MANIFEST_MAX_BYTES", "0"}}, "QUAV_HALYX_RUNTIME_MANIFEST_MAX_BYTES must be a positive integer"},
      {{{"QUAV_HALYX_RUNTIME_RELEASE_FEED_MAX_BYTES", "1MB"}},
       "QUAV_HALYX_RUNTIME_RELEASE_FEED_MAX_BYTES must be a positive integer"},
      {{{"QUAV_HALYX_RUNTIME_ARTIFACT_MAX_BYTES", "-5"}}, "QUAV_HALYX_RUNTIME_ARTIFACT_MAX_BYTES must be a positive integer"},
      {{{"QUAV_HALYX_RUNTIME_MANIFEST_URLS", "llama=https://m/1"}},
       "QUAV_HALYX_RUNTIME_MANIFEST_URLS and QUAV_HALYX_RUNTIME_MANIFEST_TRUSTED_KEYS must be configured together"},
      {{{"QUAV_HALYX_RUNTIME_RELEASE_FEED_URL", "https://feed/x.json"}},
       "QUAV_HALYX_RUNTIME_RELEASE_FEED_URL and QUAV_HALYX_RUNTIME_RELEASE_FEED_TRUSTED_KEYS must be configured together"},
      {{{"QUAV_HALYX_RUNTIME_MANIFEST_URLS", "llama=https://m/1"},
        {"QUAV_HALYX_RUNTIME_MANIFEST_TRUSTED_KEYS", valid},
        {"QUAV_HALYX_RUNTIME_RELEASE_FEED_URL", "https://feed/x.json"},
        {"QUAV_HALYX_RUNTIME_RELEASE_FEED_TRUSTED_KEYS", valid}},
       "QUAV_HALYX_RUNTIME_MANIFEST_URLS and QUAV_HALYX_RUNTIME_RELEASE_FEED_URL cannot both be configured"},
      {{{"QUAV_HALYX_RUNTIME_INSTALL_POLICY", "upstream"},
        {"QUAV_HALYX_RUNTIME_RELEASE_FEED_URL", "https://feed/x.json"},
        {"QUAV_HALYX_RUNTIME_RELEASE_FEED_TRUSTED_KEYS", valid}},
       "QUAV_HALYX_RUNTIME_RELEASE_FEED_URL and QUAV_HALYX_RUNTIME_RELEASE_FEED_TRUSTED_KEYS require "
       "QUAV_HALYX_RUNTIME_INSTALL_POLICY=feed"},
      {{{"QUAV_HALYX_RUNTIME_INSTALL_POLICY", "manifest"}},
       "QUAV_HALYX_RUNTIME_INSTALL_POLICY=manifest requires QUAV_HALYX_RUNTIME_MANIFEST_URLS and "
       "QUAV_HALYX_RUNTIME_MANIFEST_TRUSTED_KEYS"},
      {{{"QUAV_HALYX_RUNTIME_INSTALL_POLICY", "path"},
        {"QUAV_HALYX_RUNTIME_MANIFEST_URLS", "llama=https://m/1"},
        {"QUAV_HALYX_RUNTIME_MANIFEST_TRUSTED_KEYS", valid}},
       "QUAV_HALYX_RUNTIME_MANIFEST_URLS and QUAV_HALYX_RUNTIME_MANIFEST_TRUSTED_KEYS require "
       "QUAV_HALYX_RUNTIME_INSTALL_POLICY=manifest"},
      {{{"QUAV_HALYX_RUNTIME_INSTALL_POLICY", "sideload"}},
       "QUAV_HALYX_RUNTIME_INSTALL_POLICY must be one of upstream, feed, manifest, path, or disabled"},
      {{{"QUAV_HALYX_RUNTIME_RELEASE_CHANNEL", "Beta"}},
       "QUAV_HALYX_RUNTIME_RELEASE_CHANNEL must use lowercase letters, numbers, dots, underscores, or hyphens"},
      {{{"QUAV_HALYX_RUNTIME_RELEASE_CHANNEL", std::string(65, 'a')}},
       "QUAV_HALYX_RUNTIME_RELEASE_CHANNEL must use lowercase letters, numbers, dots, underscores, or hyphens"},
      {{{"QUAV_HALYX_CLUSTER_MEMBERS", "gpu1:3939"}},
       R"(QUAV_HALYX_CLUSTER_MEMBERS entry "gpu1:3939" must be in the form memberID@host:port)"},
      {{{"QUAV_HALYX_CLUSTER_MEMBERS", " m1 @ gpu1 "}},
       R"(QUAV_HALYX_CLUSTER_MEMBERS entry "m1 @ gpu1" has an invalid host:port: address gpu1: missing port in address)"},
      {{{"QUAV_HALYX_CLUSTER_MEMBERS", "m1@fe80::1:4000"}},
       R"(QUAV_HALYX_CLUSTER_MEMBERS entry "m1@fe80::1:4000" has an invalid host:port: address fe80::1:4000: too many colons in address)"},
      {{{"QUAV_HALYX_CLUSTER_MEMBERS", "m1@:3939"}}, R"(QUAV_HALYX_CLUSTER_MEMBERS entry "m1@:3939" is missing a host)"},
      {{{"QUAV_HALYX_CLUSTER_MEMBERS", "m1@gpu1:0"}},
       R"(QUAV_HALYX_CLUSTER_MEMBERS entry "m1@gpu1:0" has an invalid port: must be between 1 and 65535)"},
      {{{"QUAV_HALYX_CLUSTER_MEMBERS", "m1@gpu1:http"}},
       R"(QUAV_HALYX_CLUSTER_MEMBERS entry "m1@gpu1:http" has an invalid port: parsing "http": invalid syntax)"},
      {{{"QUAV_HALYX_CLUSTER_MEMBERS", "m1@gpu1:1,m1@gpu2:1"}}, R"(QUAV_HALYX_CLUSTER_MEMBERS has a duplicate member id "m1")"},
      {{{"QUAV_HALYX_CLUSTER_ASSET_BASE_URL", "/assets"}},
       "QUAV_HALYX_CLUSTER_ASSET_BASE_URL must be an absolute http or https URL"},
      {{{"QUAV_HALYX_CLUSTER_ASSET_BASE_URL", "ftp://assets.example"}}, "QUAV_HALYX_CLUSTER_ASSET_BASE_URL must use http or https"},
      {{{"QUAV_HALYX_CLUSTER_ASSET_BASE_URL", "https://user:pw@assets.example"}},
       "QUAV_HALYX_CLUSTER_ASSET_BASE_URL must not include query, fragment, or credentials"},
      {{{"QUAV_HALYX_CLUSTER_ASSET_BASE_URL", "https://assets.example/x?v=1"}},
       "QUAV_HALYX_CLUSTER_ASSET_BASE_URL must not include query, fragment, or credentials"},
  };
  for (const auto& tc : cases) {
    auto c = LoadFromEnv(sources(with_token(tc.vars)));
    ASSERT_FALSE(c) << tc.message;
    EXPECT_EQ(c.error().message(), tc.message);
  }
}

TEST(LoadFromEnv, TokenFromFile) {
  halyx::testing::TempDir dir("halyx-config");
  std::string at_limit(64 * 1024, 't');
  struct Case {
    std::string content;
    std::string token;    // expected on success
    std::string message;  // expected failure
  } cases[] = {
      {"abc\n", "abc", ""},
      {" \t\r\n", "", "QUAV_HALYX_TOKEN is required"},
      {at_limit, at_limit, ""},
  };
  for (const auto& tc : cases) {
    std::string path = dir.write("token", tc.content);
    auto c = LoadFromEnv(sources({{"QUAV_HALYX_TOKEN_FILE", " " + path + "\n"}}));
    if (tc.message.empty()) {
      ASSERT_TRUE(c) << c.error().message();
      EXPECT_EQ(c->AuthToken, tc.token);
    } else {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().message(), tc.message);
    }
  }

  auto blank = LoadFromEnv(sources({{"QUAV_HALYX_TOKEN_FILE", "  "}}));
  ASSERT_FALSE(blank);
  EXPECT_TRUE(errs::is(blank.error(), ErrMissingAuthToken));

  std::string big = dir.write("big", at_limit + "t");
  auto too_big = LoadFromEnv(sources({{"QUAV_HALYX_TOKEN_FILE", big}}));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "read QUAV_HALYX_TOKEN_FILE: " + big + " is larger than 65536 bytes");

  std::string missing = dir.path() + "/missing";
  auto absent = LoadFromEnv(sources({{"QUAV_HALYX_TOKEN_FILE", missing}}));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "read QUAV_HALYX_TOKEN_FILE: open " + missing + ": no such file or directory");

  // The variable wins over the file, which is then not read at all.
  auto both = LoadFromEnv(sources({{"QUAV_HALYX_TOKEN", "env"}, {"QUAV_HALYX_TOKEN_FILE", missing}}));
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(both->AuthToken, "env");
}

TEST(LoadFromEnv, ListsPathsAndMembers) {
  auto c = LoadFromEnv(sources(with_token({
      {"QUAV_HALYX_HOST", "0.0.0.0"},
      {"QUAV_HALYX_PORT", "+8080"},
      {"QUAV_HALYX_CORS_ALLOWED_ORIGINS", " , a , ,b,a"},
      {"QUAV_HALYX_DATABASE_PATH", "/var/lib/halyx//state.db"},
      {"QUAV_HALYX_RUNTIME_DIR", " /srv/halyx/runtimes/ "},
      {"QUAV_HALYX_MODEL_CACHE_DIR", " /models "},
      {"QUAV_HALYX_KEYRING_SERVICE", " halyx-test "},
      {"QUAV_HALYX_CREDENTIAL_KEY_FILE", " /keys/k "},
      {"QUAV_HALYX_CONNECTOR_STATE", " /state/c.json "},
      {"QUAV_HALYX_SEARCH_ENGINE_BUNDLE", " /b.tar.zst "},
      {"QUAV_HALYX_CLUSTER_SIM", " 4x-m4 "},
      {"QUAV_HALYX_CLUSTER_MEMBERS", " m1@gpu1:3939 ,, m2 @ [fe80::1]:4000 "},
      {"QUAV_HALYX_CLUSTER_ASSET_BASE_URL", " HTTPS://Assets.example:8443/cluster// "},
      {"QUAV_HALYX_RUNTIME_MANIFEST_MAX_BYTES", " 1048576 "},
  })));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Port, 8080);
  EXPECT_EQ(c->Address(), "0.0.0.0:8080");
  EXPECT_THAT(c->CORSOrigins, ::testing::ElementsAre("a", "b"));
  EXPECT_EQ(c->DatabasePath, "/var/lib/halyx//state.db");
  EXPECT_EQ(c->CredentialFile, "/var/lib/halyx/credentials.sealed");
  EXPECT_EQ(c->ImageGalleryDir, "/var/lib/halyx/image-gallery");
  EXPECT_EQ(c->RuntimeDir, "/srv/halyx/runtimes/");
  EXPECT_EQ(c->SearchEngineDir, "/srv/halyx/search-engine");
  EXPECT_EQ(c->ModelCacheDir, "/models");
  EXPECT_EQ(c->KeyringService, "halyx-test");
  EXPECT_EQ(c->CredentialKeyFile, "/keys/k");
  EXPECT_EQ(c->ConnectorStatePath, "/state/c.json");
  EXPECT_EQ(c->SearchEngineBundle, "/b.tar.zst");
  EXPECT_EQ(c->ClusterSim, "4x-m4");
  EXPECT_EQ(c->ClusterAssetBaseURL, "https://Assets.example:8443/cluster");
  EXPECT_EQ(c->RuntimeManifestMaxBytes, 1048576);
  EXPECT_THAT(c->ClusterMembers,
              ::testing::ElementsAre(ClusterMember{"m1", "gpu1", "http://gpu1:3939"},
                                   ClusterMember{"m2", "fe80::1", "http://[fe80::1]:4000"}));

  auto explicit_search = LoadFromEnv(sources(
      with_token({{"QUAV_HALYX_RUNTIME_DIR", "/srv/rt"}, {"QUAV_HALYX_SEARCH_ENGINE_DIR", " /srv/search "}})));
  ASSERT_TRUE(explicit_search);
  EXPECT_EQ(explicit_search->SearchEngineDir, "/srv/search");
}

TEST(LoadFromEnv, InstallSources) {
  const std::string key_a = std::string("k-a=") + kKeyA;
  const std::string root(catalog_root());

  auto manifest = LoadFromEnv(sources(with_token({
      {"QUAV_HALYX_RUNTIME_MANIFEST_URLS", "ollama=https://m/o.json, llama = https://m/l.json"},
      {"QUAV_HALYX_RUNTIME_MANIFEST_TRUSTED_KEYS", key_a + std::string(",k-b=") + kKeyB},
  })));
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->RuntimeInstallPolicy, "manifest");
  EXPECT_EQ(manifest->RuntimeManifestURLs,
            (std::map<std::string, std::string>{{"llama", "https://m/l.json"}, {"ollama", "https://m/o.json"}}));
  ASSERT_EQ(manifest->RuntimeManifestTrustedKeys.size(), 2u);
  EXPECT_EQ(manifest->RuntimeManifestTrustedKeys[1].ID, "k-b");
  EXPECT_EQ(manifest->RuntimeManifestTrustedKeys[1].PublicKey[0], 0xd7);
  EXPECT_EQ(manifest->RuntimeReleaseFeedURL, "");
  EXPECT_TRUE(manifest->RuntimeReleaseFeedTrustedKeys.empty());
  EXPECT_TRUE(manifest->ValidateRuntimeInstallPolicy());

  auto path = LoadFromEnv(sources(with_token({{"QUAV_HALYX_RUNTIME_INSTALL_POLICY", " Path "}})));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(path->RuntimeInstallPolicy, "path");
  EXPECT_TRUE(path->PathRuntimeInstallsEnabled());
  EXPECT_FALSE(path->DownloadedRuntimeInstallsEnabled());
  EXPECT_EQ(path->RuntimeReleaseFeedURL, "");

  // A feed in the old layout is stored in the current one; the fallback gives the old back.
  auto old = LoadFromEnv(sources(with_token({
      {"QUAV_HALYX_RUNTIME_RELEASE_FEED_URL", " " + root + "/v2/runtime/beta/runtime-release-feed.signed.json "},
      {"QUAV_HALYX_RUNTIME_RELEASE_FEED_TRUSTED_KEYS", key_a},
      {"QUAV_HALYX_RUNTIME_RELEASE_CHANNEL", "beta"},
  })));
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(old->RuntimeInstallPolicy, "feed");
  EXPECT_EQ(old->RuntimeReleaseFeedURL, root + "/v3/runtime/beta/runtime-release-feed.signed.json");
  EXPECT_EQ(RuntimeReleaseFeedFallbackURL(old->RuntimeReleaseFeedURL),
            root + "/v2/runtime/beta/runtime-release-feed.signed.json");
  ASSERT_EQ(old->RuntimeReleaseFeedTrustedKeys.size(), 1u);
  EXPECT_EQ(old->RuntimeReleaseFeedTrustedKeys[0].ID, "k-a");
  EXPECT_EQ(RuntimeReleaseFeedFallbackURL("https://mirror.example/v3/runtime/beta/f.json"), "");

  auto channel = LoadFromEnv(sources(with_token({{"QUAV_HALYX_RUNTIME_RELEASE_CHANNEL", " nightly-2 "}})));
  ASSERT_TRUE(channel) << channel.error().message();
  EXPECT_EQ(channel->RuntimeReleaseFeedChannel, "nightly-2");
  EXPECT_EQ(channel->RuntimeReleaseFeedURL, default_runtime_release_feed_url("nightly-2"));
}

TEST(LoadFromEnv, ManagedPreferencesWinForPolicyAndChannel) {
  const std::string key_a = std::string("k-a=") + kKeyA;
  ManagedPreferenceValues disabled{.SchemaVersion = 1, .InstallPolicy = " Disabled "};
  auto c = LoadFromEnv(sources(with_token({{"QUAV_HALYX_RUNTIME_MANIFEST_URLS", "llama=https://m/l.json"},
                                           {"QUAV_HALYX_RUNTIME_MANIFEST_TRUSTED_KEYS", key_a},
                                           {"QUAV_HALYX_RUNTIME_INSTALL_POLICY", "manifest"}}),
                               managed(disabled)));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->RuntimeInstallPolicy, "disabled");
  EXPECT_TRUE(c->RuntimeManifestURLs.empty());
  EXPECT_TRUE(c->RuntimeManifestTrustedKeys.empty());
  ASSERT_TRUE(c->ManagedRuntimeConfiguration);
  EXPECT_EQ(c->ManagedRuntimeConfiguration->InstallPolicy, "disabled");

  // A managed "feed" means the default feed of the managed channel, whatever the environment names.
  ManagedPreferenceValues feed{.SchemaVersion = 1, .InstallPolicy = "feed", .ReleaseFeedChannel = " beta "};
  auto f = LoadFromEnv(sources(with_token({{"QUAV_HALYX_RUNTIME_RELEASE_FEED_URL", "https://mirror.example/f.json"},
                                           {"QUAV_HALYX_RUNTIME_RELEASE_FEED_TRUSTED_KEYS", key_a},
                                           {"QUAV_HALYX_RUNTIME_RELEASE_CHANNEL", "stable"}}),
                               managed(feed)));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->RuntimeInstallPolicy, "feed");
  EXPECT_EQ(f->RuntimeReleaseFeedChannel, "beta");
  EXPECT_EQ(f->RuntimeReleaseFeedURL, default_runtime_release_feed_url("beta"));
  ASSERT_EQ(f->RuntimeReleaseFeedTrustedKeys.size(), 1u);
  EXPECT_EQ(f->RuntimeReleaseFeedTrustedKeys[0].ID, "wihw-fglyqnv-ulqi-3");

  // A managed channel alone leaves the environment's sources in place.
  ManagedPreferenceValues channel_only{.SchemaVersion = 1, .ReleaseFeedChannel = "beta"};
  auto m = LoadFromEnv(sources(with_token({{"QUAV_HALYX_RUNTIME_INSTALL_POLICY", "upstream"}}), managed(channel_only)));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->RuntimeInstallPolicy, "upstream");
  EXPECT_EQ(m->RuntimeReleaseFeedChannel, "beta");
}

TEST(ManagedPreferences, Validation) {
  struct Case {
    ManagedPreferenceValues values;
    std::string message;  // empty: valid
  } cases[] = {
      {{.InstallPolicy = "feed"}, "ManagementSchemaVersion must be 1"},
      {{.SchemaVersion = 2}, "ManagementSchemaVersion must be 1"},
      {{.SchemaVersion = 1, .InstallPolicy = "upstream"}, "RuntimeInstallPolicy must be feed or disabled"},
      {{.SchemaVersion = 1, .InstallPolicy = ""}, "RuntimeInstallPolicy must be feed or disabled"},
      {{.SchemaVersion = 1, .ReleaseFeedChannel = "Beta"},
       "RuntimeReleaseChannel is invalid: QUAV_HALYX_RUNTIME_RELEASE_CHANNEL must use lowercase letters, numbers, "
       "dots, underscores, or hyphens"},
      {{.SchemaVersion = 1, .CodexModel = "gpt-5"},
       "CodingAgentConfigurationPolicy is required when coding-agent settings are present"},
      {{.SchemaVersion = 1, .CodingAgentPolicy = "auto"}, "CodingAgentConfigurationPolicy must be disabled or managed"},
      {{.SchemaVersion = 1, .CodingAgentPolicy = "managed", .CodexModel = " "},
       "CodingAgentConfigurationPolicy=managed requires at least one coding-agent model"},
      {{.SchemaVersion = 1, .CodingAgentPolicy = "disabled", .ClaudeCodeModel = "sonnet"},
       "managed coding-agent models require CodingAgentConfigurationPolicy=managed"},
      {{.SchemaVersion = 1, .CodingAgentPolicy = "managed", .CodexModel = "gpt-5", .ClaudeCodeModel = "../etc"},
       "CodingAgentClaudeCodeModel must be a path-safe model id or alias"},
      {{.SchemaVersion = 1, .CodingAgentPolicy = " Managed ", .CodexModel = " openai/gpt-5:high "}, ""},
      {{.SchemaVersion = 1}, ""},
  };
  for (const auto& tc : cases) {
    auto m = LoadManagedRuntimeConfiguration(managed(tc.values));
    if (tc.message.empty()) {
      ASSERT_TRUE(m) << m.error().message();
      ASSERT_TRUE(m->has_value());
      continue;
    }
    ASSERT_FALSE(m) << tc.message;
    EXPECT_EQ(m.error().message(), tc.message);
    // Loading stops on the same error.
    auto c = LoadFromEnv(sources(with_token({}), managed(tc.values)));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "managed configuration: " + tc.message);
  }

  auto agents = LoadManagedRuntimeConfiguration(
      managed({.SchemaVersion = 1, .CodingAgentPolicy = " Managed ", .CodexModel = " openai/gpt-5:high "}));
  ASSERT_TRUE(agents && *agents && (*agents)->CodingAgents);
  EXPECT_EQ(*(*agents)->CodingAgents, (ManagedCodingAgentConfiguration{"managed", "openai/gpt-5:high", ""}));

  auto none = LoadManagedRuntimeConfiguration(no_managed());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto platform = LoadManagedRuntimeConfiguration();
  ASSERT_TRUE(platform);
  EXPECT_FALSE(platform->has_value());

  const errs::Error boom = errs::New("policy store locked");
  auto unreadable = LoadFromEnv(sources(with_token({}), [boom] { return errs::Result<ManagedPreferenceValues>(errs::fail(boom)); }));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "managed configuration: read managed configuration: policy store locked");
  EXPECT_TRUE(errs::is(unreadable.error(), boom));
}

TEST(Config, AddressBracketsIPv6Hosts) {
  struct Case {
    std::string host;
    int port;
    std::string address;
  } cases[] = {
      {"::1", 3939, "[::1]:3939"},   {"[::1]", 3939, "[::1]:3939"},       {"0.0.0.0", 3939, "0.0.0.0:3939"},
      {"localhost", 80, "localhost:80"}, {"[gpu1]", 1, "gpu1:1"},
  };
  for (const auto& tc : cases) {
    Config c;
    c.Host = tc.host;
    c.Port = tc.port;
    EXPECT_EQ(c.Address(), tc.address) << tc.host;
  }
}

TEST(Config, InstallPolicyOfHandBuiltRecords) {
  RuntimeManifestTrustedKey key{.ID = "k"};
  key.PublicKey[0] = 1;

  Config keys_only;
  keys_only.RuntimeReleaseFeedTrustedKeys = {key};
  EXPECT_EQ(keys_only.EffectiveRuntimeInstallPolicy(), "feed");
  EXPECT_EQ(keys_only.WithRuntimeInstallDefaults(), keys_only);  // keys given: no default feed
  auto st = keys_only.ValidateRuntimeInstallPolicy();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "QUAV_HALYX_RUNTIME_RELEASE_FEED_URL and QUAV_HALYX_RUNTIME_RELEASE_FEED_TRUSTED_KEYS must be configured "
            "together");

  Config manifest_keys;
  manifest_keys.RuntimeManifestTrustedKeys = {key};
  EXPECT_EQ(manifest_keys.EffectiveRuntimeInstallPolicy(), "manifest");

  Config empty;
  Config filled = empty.WithRuntimeInstallDefaults();
  EXPECT_EQ(empty.RuntimeReleaseFeedURL, "");  // the receiver is unchanged
  EXPECT_EQ(filled.RuntimeInstallPolicy, "feed");
  EXPECT_EQ(filled.RuntimeReleaseFeedChannel, "stable");
  EXPECT_EQ(filled.RuntimeReleaseFeedURL, stable_feed_url());
  EXPECT_TRUE(empty.ValidateRuntimeInstallPolicy());

  Config bad_channel;
  bad_channel.RuntimeReleaseFeedChannel = "Nightly";
  EXPECT_FALSE(bad_channel.ValidateRuntimeInstallPolicy());

  Config disabled;
  disabled.RuntimeInstallPolicy = "disabled";
  EXPECT_FALSE(disabled.DownloadedRuntimeInstallsEnabled());
  EXPECT_EQ(disabled.WithRuntimeInstallDefaults(), disabled);
  EXPECT_TRUE(disabled.ValidateRuntimeInstallPolicy());
}

TEST(Config, CommunityControlPlane) {
  const std::string prod(control_plane_production_url()), staging(control_plane_staging_url());
  const std::string refused = "QUAV_HALYX_CONTROL_PLANE_URL may only name " + prod + " or " + staging +
                              " outside dev-version binaries";
  struct Case {
    CommunityControlPlaneInput in;
    std::string url;
    std::string message;
  } cases[] = {
      {{.Channel = "stable"}, prod, ""},
      {{.Channel = " dev "}, staging, ""},
      {{.Development = true, .Channel = "stable"}, staging, ""},
      {{.Channel = "stable", .Override = " " + staging + "/ "}, staging, ""},
      {{.Channel = "stable", .Override = "https://cp.example.org"}, "", refused},
      {{.Development = true, .Override = "http://127.0.0.1:8787/api/"}, "http://127.0.0.1:8787/api", ""},
      {{.Development = true, .Override = "cp.example.org"}, "",
       "QUAV_HALYX_CONTROL_PLANE_URL must be an absolute http or https URL"},
  };
  for (const auto& tc : cases) {
    auto url = community_control_plane_url(tc.in);
    if (tc.message.empty()) {
      ASSERT_TRUE(url) << url.error().message();
      EXPECT_EQ(*url, tc.url);
    } else {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().message(), tc.message);
    }
  }
  EXPECT_FALSE(prod.empty());
  EXPECT_NE(prod, staging);
}

TEST(Paths, CleanJoinDir) {
  struct Case {
    std::string in, clean;
  } cases[] = {
      {"", "."},         {"a//b/./c/", "a/b/c"}, {"/../a", "/a"},     {"a/../..", ".."},
      {"../../x/..", "../.."}, {"/a/b/../../..", "/"}, {"./", "."},
  };
  for (const auto& tc : cases) EXPECT_EQ(clean_path(tc.in), tc.clean) << tc.in;
  EXPECT_EQ(join_path({"", "/home/u/", ".config", ""}), "/home/u/.config");
  EXPECT_EQ(join_path({"", ""}), "");
  EXPECT_EQ(dir_path("halyx.db"), ".");
  EXPECT_EQ(dir_path("/halyx.db"), "/");
  EXPECT_EQ(dir_path("a/b//c.db"), "a/b");

  EXPECT_EQ(default_model_cache_dir([] { return errs::Result<std::string>("/home/u"); }), "/home/u/.quav-halyx/models");
  EXPECT_EQ(default_model_cache_dir([] { return errs::Result<std::string>(" \t"); }), ".quav-halyx/models");
  EXPECT_EQ(default_model_cache_dir([] { return errs::Result<std::string>(errs::fail("no home")); }),
            ".quav-halyx/models");
}

TEST(LoadFromEnv, ManagedSettingsPolicyBesideTheDatabase) {
  halyx::testing::TempDir tmp("halyx-config");
  const std::string& dir = tmp.path();
  tmp.write("managed-settings-policy.json", "{\"not\":\"an envelope\"}");
  int key_reads = 0;
  Sources src = sources(with_token({{"QUAV_HALYX_DATABASE_PATH", dir + "/halyx.db"}}));
  src.policy_keys = [&] {
    key_reads++;
    return std::vector<managedsettings::TrustedKey>{};
  };
  auto c = LoadFromEnv(src);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ASSERT_NE(c->ManagedSettings, nullptr);
  EXPECT_EQ(c->ManagedSettings->Path, dir + "/managed-settings-policy.json");
  EXPECT_EQ(key_reads, 1);
  // An unverifiable file loads as no policy, with the reason kept for status reports.
  auto [policy, problem] = managedsettings::Current(c->ManagedSettings->GetManager().get(), timex::now());
  EXPECT_FALSE(policy.has_value());
  EXPECT_FALSE(problem.empty());

  // Without a file there is an installation without a policy or a problem.
  std::filesystem::remove(dir + "/managed-settings-policy.json");
  auto none = LoadFromEnv(sources(with_token({{"QUAV_HALYX_DATABASE_PATH", dir + "/halyx.db"}})));
  ASSERT_TRUE(none.has_value());
  ASSERT_NE(none->ManagedSettings, nullptr);
  EXPECT_FALSE(managedsettings::Installed(none->ManagedSettings->GetManager().get()).has_value());
}

}  // namespace
}  // namespace halyx::config
