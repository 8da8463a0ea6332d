#include "internal/cliproxy/cliproxy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "testing/tempdir/tempdir.h"

namespace halyx::cliproxy {
namespace {

using TempDir = halyx::testing::TempDir;

using halyx::testing::read_file;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

bool is_key(const std::string& value, std::string_view prefix) {
  if (value.size() != 68 || !value.starts_with(prefix)) return false;
  return value.substr(4).find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A vault whose lookups fail for a reason other than a missing secret.
class BrokenVault : public credentials::Vault {
 public:
  errs::Result<credentials::Secret> Resolve(const ctx::Context&, const credentials::Ref&) override {
    return errs::fail(credentials::ErrAccessDenied);
  }
  errs::Status Store(const ctx::Context&, const credentials::Ref&, const credentials::Secret&) override {
    stores++;
    return {};
  }
  errs::Status Delete(const ctx::Context&, const credentials::Ref&) override { return {}; }
  int stores = 0;
};

TEST(Render, KeysInOrder) {
  auto doc = Render({39490, "/data/auth", "hyk-a", "hym-b"});
  ASSERT_TRUE(doc) << doc.error().message();
  YAML::Node root = YAML::Load(*doc);
  std::vector<std::string> keys;
  for (const auto& kv : root) keys.push_back(kv.first.as<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "port", "auth-dir", "api-keys", "remote-management", "debug",
                                            "logging-to-file", "usage-statistics-enabled", "ws-auth"}));
  EXPECT_EQ(root["host"].as<std::string>(), "127.0.0.1");
  EXPECT_EQ(root["port"].as<int>(), 39490);
  EXPECT_EQ(root["auth-dir"].as<std::string>(), "/data/auth");
  ASSERT_EQ(root["api-keys"].size(), 1u);
  EXPECT_EQ(root["api-keys"][0].as<std::string>(), "hyk-a");
  std::vector<std::string> remote;
  for (const auto& kv : root["remote-management"]) remote.push_back(kv.first.as<std::string>());
  EXPECT_EQ(remote, (std::vector<std::string>{"allow-remote", "secret-key", "disable-control-panel",
                                              "disable-auto-update-panel"}));
  EXPECT_FALSE(root["remote-management"]["allow-remote"].as<bool>());
  EXPECT_EQ(root["remote-management"]["secret-key"].as<std::string>(), "hym-b");
  EXPECT_TRUE(root["remote-management"]["disable-control-panel"].as<bool>());
  EXPECT_FALSE(root["debug"].as<bool>());
  EXPECT_TRUE(root["logging-to-file"].as<bool>());
  EXPECT_FALSE(root["usage-statistics-enabled"].as<bool>());
  EXPECT_TRUE(root["ws-auth"].as<bool>());

  // A path that reads like YAML stays one value.
  auto odd = Render({1, "/data/a: b\n- c", "k", "m"});
  ASSERT_TRUE(odd);
  EXPECT_EQ(YAML::Load(*odd)["auth-dir"].as<std::string>(), "/data/a: b\n- c");

  struct Case {
    Config config;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{{0, "/a", "k", "m"}, "cliproxy config requires a valid port"},
                                         {{65536, "/a", "k", "m"}, "cliproxy config requires a valid port"},
                                         {{1, "", "k", "m"}, "cliproxy config requires an auth directory"},
                                         {{1, "/a", "", "m"}, "cliproxy config requires generated secrets"},
                                         {{1, "/a", "k", ""}, "cliproxy config requires generated secrets"}}) {
    EXPECT_EQ(Render(c.config).error().message(), c.error);
  }
}

TEST(Secrets, CreatedOnceAndKeptAfterwards) {
  auto vault = credentials::NewMemoryVault();
  auto c = ctx::background();
  EXPECT_TRUE(credentials::IsNotFound(ResolveAPIKey(c, vault.get()).error()));
  auto first = EnsureSecrets(c, vault.get());
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_key(first->APIKey.Value(), "hyk-")) << first->APIKey.Value();
  EXPECT_TRUE(is_key(first->ManagementKey.Value(), "hym-"));
  auto second = EnsureSecrets(c, vault.get());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->APIKey, first->APIKey);
  EXPECT_EQ(second->ManagementKey, first->ManagementKey);
  EXPECT_EQ(ResolveManagementKey(c, vault.get())->Value(), first->ManagementKey.Value());
  EXPECT_EQ(EnsureSecrets(c, nullptr).error().message(), "cliproxy secrets require a credential vault");

  BrokenVault broken;
  auto failed = EnsureSecrets(c, &broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "resolve cliproxy secret credential://service:cliproxy/api-key: credential store denied access");
  EXPECT_TRUE(errs::is(failed.error(), credentials::ErrAccessDenied));
  EXPECT_EQ(broken.stores, 0);

  auto saved = secureRandom;
  secureRandom = [](unsigned char*, size_t) -> errs::Status { return errs::fail("entropy unavailable"); };
  auto empty = credentials::NewMemoryVault();
  auto no_random = EnsureSecrets(c, empty.get());
  secureRandom = saved;
  EXPECT_EQ(no_random.error().message(), "generate cliproxy secret: entropy unavailable");
}

TEST(PrepareStart, WritesTheConfigurationOwnerOnly) {
  TempDir dir;
  auto vault = credentials::NewMemoryVault();
  Manager manager(vault, dir.file("data"));
  auto path = manager.PrepareStart(39490);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, dir.file("data/config.yaml"));
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(mode_of(dir.file("data")), 0700u);
  EXPECT_EQ(mode_of(dir.file("data/auth")), 0700u);
  auto api = vault->Resolve(ctx::background(), APIKeyRef);
  ASSERT_TRUE(api);
  YAML::Node root = YAML::LoadFile(*path);
  EXPECT_EQ(root["api-keys"][0].as<std::string>(), api->Value());
  EXPECT_EQ(root["port"].as<int>(), 39490);

  // Port 0 writes no file; the keys and the auth folder prepared before stay.
  Manager fresh(credentials::NewMemoryVault(), dir.file("other"));
  auto refused = fresh.PrepareStart(0);
  EXPECT_EQ(refused.error().message(), "cliproxy config requires a valid port");
  EXPECT_FALSE(std::filesystem::exists(dir.file("other/config.yaml")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("other/auth")));
  EXPECT_EQ(Manager(vault, "").PrepareStart(1).error().message(), "cliproxy data directory is not configured");
}

TEST(PrepareStart, ARelativeDataFolderGivesAnAbsoluteAuthFolder) {
  TempDir dir;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  Manager manager(credentials::NewMemoryVault(), "runtime-data/cliproxy");
  auto path = manager.PrepareStart(40000);
  std::string auth = path ? YAML::LoadFile(dir.file(*path))["auth-dir"].as<std::string>() : "";
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, "runtime-data/cliproxy/config.yaml");
  EXPECT_EQ(auth, dir.file("runtime-data/cliproxy/auth"));
}

TEST(PrepareStart, AFailedReplaceKeepsTheOldFileAndNoTemporary) {
  TempDir dir;
  Manager manager(credentials::NewMemoryVault(), dir.file("data"));
  ASSERT_TRUE(manager.PrepareStart(40000));
  std::string before = read_file(dir.file("data/config.yaml"));
  auto ops = defaultFileOps();
  ops.rename = [](const std::string&, const std::string&) -> errs::Status { return errs::fail("rename refused"); };
  manager.setFileOps(ops);
  auto r = manager.PrepareStart(40001);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "replace cliproxy config: rename refused");
  EXPECT_EQ(read_file(dir.file("data/config.yaml")), before);
  for (const auto& e : std::filesystem::directory_iterator(dir.file("data"))) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace halyx::cliproxy
