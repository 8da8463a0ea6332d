#include "internal/runtimes/catalog.h"

#include <gtest/gtest.h>

#include "internal/runtimes/seams.h"

namespace halyx::runtimes {
namespace {

// Sets the host for one test and puts the real one back afterwards.
class HostScope {
 public:
  HostScope(std::string os, std::string arch, std::string version = "")
      : os_(runtimeHostGOOS), arch_(runtimeHostGOARCH), version_(imagePipeline().HostOSVersion) {
    runtimeHostGOOS = std::move(os);
    runtimeHostGOARCH = std::move(arch);
    imagePipeline().HostOSVersion = [version] { return version; };
  }
  ~HostScope() {
    runtimeHostGOOS = os_;
    runtimeHostGOARCH = arch_;
    imagePipeline().HostOSVersion = version_;
  }

 private:
  std::string os_, arch_;
  std::function<std::string()> version_;
};

domain::Service record(std::string id, std::string kind = "") {
  domain::Service s;
  s.ID = std::move(id);
  s.Kind = std::move(kind);
  return s;
}

TEST(Catalog, TableRowsAndPorts) {
  auto all = Descriptors();
  ASSERT_EQ(all.size(), 7u);
  std::vector<std::string> ids;
  for (const auto& d : all) ids.push_back(d.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"ollama", "llamacpp", "mlx", "cliproxy", "foundationmodels", "cluster",
                                           "images"}));
  auto ollama = *Find("ollama");
  EXPECT_EQ(ollama.Name, "quav-halyx-ollama");
  EXPECT_EQ(ollama.DefaultPort, 39434);
  EXPECT_EQ(ollama.StatusPath, "/api/version");
  EXPECT_TRUE(ollama.StatusPathFromRoot);
  auto llama = *Find("llamacpp");
  EXPECT_EQ(llama.Executable, "llama-server");
  EXPECT_FALSE(llama.StatusPathFromRoot);
  EXPECT_TRUE(llama.BackendVariants);
  EXPECT_EQ(Find("mlx")->StartupTimeout, std::chrono::seconds(90));
  EXPECT_EQ(Find("images")->StartupTimeout, std::chrono::seconds(600));
  EXPECT_EQ(Find("images")->StatusPath, "/sdcpp/v1/capabilities");
  EXPECT_TRUE(Find("cliproxy")->Accounts);
  auto cluster = *Find("cluster");
  EXPECT_FALSE(cluster.Managed);
  EXPECT_TRUE(cluster.Executable.empty());
  EXPECT_TRUE(cluster.Cluster);
  EXPECT_EQ(cluster.DefaultPort, HalyxClusterPort);
  EXPECT_FALSE(Find("Ollama"));
  EXPECT_EQ(HalyxClusterRingPort, 39492);
  EXPECT_EQ(HalyxSearchEnginePort, 39495);
  EXPECT_EQ(HalyxClusterSlotBase, 39500);
}

TEST(Catalog, CopiesNeverReachTheTable) {
  auto d = *Find("mlx");
  d.Platforms.push_back("linux");
  d.Metadata["x"] = 1;
  EXPECT_EQ(Find("mlx")->Platforms, std::vector<std::string>{"darwin"});
  EXPECT_TRUE(Find("mlx")->Metadata.empty());
  auto all = Descriptors();
  all[0].Name = "changed";
  EXPECT_EQ(Descriptors()[0].Name, "quav-halyx-ollama");
}

TEST(Catalog, MergeServicesOrdersCatalogueFirstThenOthersById) {
  auto merged = MergeServices({});
  ASSERT_EQ(merged.size(), 7u);
  for (const auto& s : merged) {
    EXPECT_EQ(s.State, "unknown");
    EXPECT_TRUE(s.Enabled);
    EXPECT_TRUE(s.BaseURL.empty());
    EXPECT_EQ(s.Managed, s.ID != "cluster") << s.ID;
  }

  domain::Service ollama = record("ollama", "ollama");
  ollama.State = "running";
  ollama.BaseURL = "http://127.0.0.1:1";
  ollama.Metadata["pid"] = 42;
  domain::Service zeta1 = record("zeta", "openai");
  zeta1.Name = "first";
  domain::Service zeta2 = record("zeta", "openai");
  zeta2.Name = "second";
  merged = MergeServices({zeta1, ollama, record("alpha", "openai"), zeta2});
  ASSERT_EQ(merged.size(), 9u);
  EXPECT_EQ(merged[0].Name, "quav-halyx-ollama");
  EXPECT_TRUE(merged[0].Managed);
  EXPECT_EQ(merged[0].State, "running");
  EXPECT_EQ(merged[0].BaseURL, "http://127.0.0.1:1");
  EXPECT_EQ(merged[0].Metadata.at("pid").as_int64(), 42);
  EXPECT_EQ(merged[7].ID, "alpha");
  EXPECT_EQ(merged[8].ID, "zeta");
  EXPECT_EQ(merged[8].Name, "second");
}

TEST(Catalog, DefaultsKeepTheRecordsOwnKind) {
  auto s = record("ollama", "openai");
  auto applied = ApplyDescriptorDefaults(s, *Find("ollama"));
  EXPECT_EQ(applied.Kind, "openai");
  EXPECT_EQ(applied.Name, "quav-halyx-ollama");
}

TEST(Catalog, HostSupportByPlatform) {
  struct Case {
    std::string os, arch, version;
    std::vector<std::string> supported;
  };
  std::vector<Case> cases = {
      {"linux", "amd64", "", {"ollama", "llamacpp", "cliproxy"}},
      {"darwin", "amd64", "15.0", {"ollama", "llamacpp", "cliproxy", "cluster"}},
      {"darwin", "arm64", "26.1", {"ollama", "llamacpp", "mlx", "cliproxy", "foundationmodels", "cluster", "images"}},
      {"darwin", "arm64", "25.9", {"ollama", "llamacpp", "mlx", "cliproxy", "foundationmodels", "cluster"}},
  };
  for (const auto& c : cases) {
    HostScope host(c.os, c.arch, c.version);
    std::vector<std::string> got;
    for (const auto& s : MergeServices({})) {
      if (ServiceSupportsHost(s)) got.push_back(s.ID);
    }
    EXPECT_EQ(got, c.supported) << c.os << "/" << c.arch << " " << c.version;
  }
}

TEST(Catalog, RecordsOutsideTheCatalogueFollowTheirKind) {
  EXPECT_TRUE(ServiceSupportsGOOS(record("mine", "openai"), "linux"));
  EXPECT_TRUE(ServiceSupportsGOOS(record("mine", "openai"), "windows"));
  EXPECT_FALSE(ServiceSupportsGOOS(record("mine", "mlx"), "linux"));
  EXPECT_TRUE(ServiceSupportsGOOS(record("mine", "mlx"), "darwin"));
  EXPECT_EQ(ServicePlatformRequirement(record("mine", "mlx")), std::vector<std::string>{"darwin"});
  EXPECT_TRUE(ServicePlatformRequirement(record("mine", "openai")).empty());
  EXPECT_EQ(BaseURLForPort(39434), "http://127.0.0.1:39434");
}

TEST(Catalog, CredentialVariablesNeverReachAChild) {
  for (std::string name : {"QUAV_HALYX_TOKEN", "QUAV_HALYX_TOKEN_FILE", "QUAV_HALYX_CREDENTIAL_FILE",
                           "QUAV_HALYX_CREDENTIAL_KEY_FILE", "QUAV_HALYX_KEYRING_SERVICE",
                           "QUAV_HALYX_RUNTIME_RELEASE_FEED_TRUSTED_KEYS", "quav_halyx_token_file",
                           "QUAV_HALYX_MY_SECRET", "QUAV_HALYX_PASSWORD"}) {
    EXPECT_TRUE(halyxCredentialName(name)) << name;
  }
  for (std::string name : {"QUAV_HALYX_", "QUAV_HALYX_HOST", "QUAV_HALYX_PORT", "QUAV_HALYX_RUNTIME_DIR",
                           "QUAV_HALYX_MODEL_CACHE_DIR", "API_KEY", "GITHUB_TOKEN"}) {
    EXPECT_FALSE(halyxCredentialName(name)) << name;
  }
  EXPECT_EQ(withoutHalyxCredentials({"PATH=/bin", "QUAV_HALYX_TOKEN=x", "QUAV_HALYX_HOST=h", "QUAV_HALYX_KEY",
                                     "HOME=/h"}),
            (std::vector<std::string>{"PATH=/bin", "QUAV_HALYX_HOST=h", "HOME=/h"}));
}

}  // namespace
}  // namespace halyx::runtimes
