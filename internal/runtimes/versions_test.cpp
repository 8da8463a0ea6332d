#include "internal/runtimes/managed_versions.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <filesystem>

#include "internal/runtimes/testutil_test.h"

namespace halyx::runtimes {
namespace {

namespace fs = std::filesystem;
using testutil::fieldOf;

class VersionsTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp{"halyx-versions"};
  std::string root = tmp.path() + "/runtimes";

  RuntimeInstallState state(std::string release, std::string backend, std::string promoted = "2026-01-02T03:04:05Z") {
    RuntimeInstallState s;
    s.Strategy = "managed";
    s.Executable = "llama-server";
    s.RuntimeVersion = managedRuntimeStorageVersion(release, backend);
    s.ReleaseVersion = release;
    s.Backend = backend;
    s.ExecutablePath = "bin/llama-server";
    s.LastAction = "install";
    s.UpdatedAt = std::move(promoted);
    return s;
  }
  // A retained version of llamacpp with its metadata and executable.
  std::string retain(const RuntimeInstallState& s) {
    std::string dir = root + "/llamacpp/" + s.RuntimeVersion;
    fs::create_directories(dir + "/bin");
    testutil::write_file(dir + "/bin/llama-server", "#!/bin/sh\n");
    EXPECT_TRUE(writeManagedRuntimeVersionMetadata(dir, "llamacpp", s).has_value());
    return dir;
  }
  static void setMtime(const std::string& path, int64_t unix_seconds) {
    timeval times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
    ::utimes(path.c_str(), times);
  }
  std::string select(std::string version, std::string action = "") {
    auto s = SelectManagedRuntimeVersion({root, "llamacpp", std::move(version), std::move(action),
                                          timex::Time::from_unix(1767225600)});
    return s ? "ok:" + s->LastAction + "@" + s->UpdatedAt : fieldOf<ManagedRuntimeSelectionError>(s.error());
  }
};

TEST_F(VersionsTest, StorageVersionsAndTheMetadataFile) {
  EXPECT_EQ(managedRuntimeStorageVersion("b5000", ""), "b5000");
  EXPECT_EQ(managedRuntimeStorageVersion("b5000", "Vulkan"), "variant-vulkan-31802a128aa767a5212ccdf09cbea98e");
  EXPECT_EQ(managedRuntimeStorageVersion("1.2.3", " CUDA "), "variant-cuda-c47f5b18b8a430e698b9fe15e51f6119");

  RuntimeInstallState plain = state("0.9.1", "");
  std::string dir = root + "/llamacpp/0.9.1";
  fs::create_directories(dir);
  ASSERT_TRUE(writeManagedRuntimeVersionMetadata(dir, "llamacpp", plain).has_value());
  EXPECT_EQ(testutil::read_file(dir + "/.quav-halyx-runtime.json"),
            R"({"serviceId":"llamacpp","strategy":"managed","executable":"llama-server","runtimeVersion":"0.9.1",)"
            R"("releaseVersion":"0.9.1","executablePath":"bin/llama-server","lastAction":"install",)"
            R"("promotedAt":"2026-01-02T03:04:05Z"})"
            "\n");
  EXPECT_EQ(testutil::file_mode(dir + "/.quav-halyx-runtime.json"), 0600u);
  EXPECT_EQ(fieldOf<ManagedRuntimePromotionError>(writeManagedRuntimeVersionMetadata(dir, "llamacpp", plain).error()),
            "metadata|must not already exist");

  auto write = [&](RuntimeInstallState s) {
    std::string d = tmp.path() + "/scratch";
    fs::remove_all(d);
    fs::create_directories(d);
    auto st = writeManagedRuntimeVersionMetadata(d, "llamacpp", s);
    return st ? "ok" : fieldOf<ManagedRuntimePromotionError>(st.error());
  };
  RuntimeInstallState s = state("b1", "cuda");
  EXPECT_EQ(write(s), "ok");
  s.RuntimeVersion = "variant-cuda-0000";
  EXPECT_EQ(write(s), "metadata.runtimeVersion|must match the backend variant identity");
  s = state("b1", "CUDA");
  EXPECT_EQ(write(s), "metadata.backend|must be a supported runtime backend");
  s = state("b1", "");
  s.ExecutablePath = "../x";
  EXPECT_EQ(write(s), "metadata.executablePath|must be a relative archive path");
  s.Strategy = "path";
  EXPECT_EQ(write(s), "metadata|managed install state is incomplete");

  // Reading checks the file against its directory; times take any offset.
  auto read = [&](std::string json) {
    testutil::write_file(dir + "/.quav-halyx-runtime.json", json);
    auto m = readManagedRuntimeVersionMetadata(dir, "llamacpp", "0.9.1");
    return m ? "ok" : fieldOf<ManagedRuntimeSelectionError>(m.error());
  };
  std::string head = R"({"serviceId":"llamacpp","runtimeVersion":"0.9.1","promotedAt":")";
  EXPECT_EQ(read(head + R"(2026-01-02T03:04:05.123+02:00"})"), "ok");
  EXPECT_EQ(read(head + R"(2026-01-02 03:04:05Z"})"), "metadata.promotedAt|must be an RFC3339 timestamp");
  EXPECT_EQ(read(R"({"serviceId":"ollama","runtimeVersion":"0.9.1"})"), "metadata|must match the selected runtime version");
  EXPECT_EQ(read(R"({"serviceId":5})"), "metadata|must be valid JSON");
  EXPECT_EQ(read(std::string(70000, ' ') + "{}"), "metadata|could not read runtime metadata");
  fs::remove(dir + "/.quav-halyx-runtime.json");
  EXPECT_EQ(fieldOf<ManagedRuntimeSelectionError>(readManagedRuntimeVersionMetadata(dir, "llamacpp", "0.9.1").error()),
            "metadata|must exist for retained runtime selection");
}

TEST_F(VersionsTest, SelectionChecksTheDiskBeforeTheAction) {
  EXPECT_EQ(select("b1"), "runtimeDir|does not contain managed runtimes");
  std::string dir = retain(state("b1", "cpu"));
  std::string version = managedRuntimeStorageVersion("b1", "cpu");
  EXPECT_EQ(select(version), "ok:rollback@2026-01-01T00:00:00Z");
  EXPECT_EQ(select(version, "update"), "ok:update@2026-01-01T00:00:00Z");
  EXPECT_EQ(select(version, "explode"), "action|must be a service action");
  EXPECT_EQ(select("b2"), "runtimeVersion|must reference a retained managed runtime version");
  EXPECT_EQ(select("a/b"), "runtimeVersion|must be a single path segment");
  EXPECT_EQ(select("b2", "explode"), "runtimeVersion|must reference a retained managed runtime version");

  fs::remove(dir + "/bin/llama-server");
  fs::create_directories(dir + "/bin/llama-server");
  EXPECT_EQ(select(version), "executablePath|must reference an installed executable");
  fs::create_directory_symlink(dir, root + "/llamacpp/linked");
  EXPECT_EQ(select("linked"), "runtimeVersion|must be a real runtime directory");
  EXPECT_EQ(fieldOf<ManagedRuntimeSelectionError>(
                SelectManagedRuntimeVersion({root, "cluster", version, "", {}}).error()),
            "runtimeId|must reference a cataloged managed runtime");
}

TEST_F(VersionsTest, RetentionKeepsTheActiveAndTheNewestFivePrevious) {
  // Seven previous versions promoted a day apart, then the active one.
  for (int i = 0; i < 7; ++i) retain(state(fmt::format("b{}", 100 + i), "", fmt::format("2026-01-0{}T00:00:00Z", i + 1)));
  retain(state("b200", "", "2026-02-01T00:00:00Z"));
  auto r = ApplyManagedRuntimeRetention({root, "llamacpp", "b200", 0});
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Result.KeptVersions, 6);
  EXPECT_EQ(r.Result.RemovedVersions, 2);
  EXPECT_FALSE(fs::exists(root + "/llamacpp/b100"));
  EXPECT_FALSE(fs::exists(root + "/llamacpp/b101"));
  EXPECT_TRUE(fs::exists(root + "/llamacpp/b102"));

  // Ties keep the greater name; without metadata the directory's time counts.
  fs::remove_all(root);
  retain(state("a", "", "2026-01-01T00:00:00Z"));
  retain(state("b", "", "2026-01-01T00:00:00Z"));
  fs::create_directories(root + "/llamacpp/c");
  setMtime(root + "/llamacpp/c", 1);
  retain(state("active", "", "2026-03-01T00:00:00Z"));
  testutil::write_file(root + "/llamacpp/notes.txt", "kept");
  r = ApplyManagedRuntimeRetention({root, "llamacpp", "active", 1});
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Result.KeptVersions, 2);
  EXPECT_EQ(r.Result.RemovedVersions, 2);
  EXPECT_TRUE(fs::exists(root + "/llamacpp/b"));
  EXPECT_FALSE(fs::exists(root + "/llamacpp/a"));
  EXPECT_FALSE(fs::exists(root + "/llamacpp/c"));
  EXPECT_TRUE(fs::exists(root + "/llamacpp/notes.txt"));

  // A symbolic link stops retention before anything is deleted.
  retain(state("x1", "", "2000-01-01T00:00:00Z"));
  fs::create_directory_symlink(tmp.path(), root + "/llamacpp/link");
  r = ApplyManagedRuntimeRetention({root, "llamacpp", "active", 1});
  EXPECT_EQ(fieldOf<ManagedRuntimeRetentionError>(r.Err), "runtimeVersion|must be a real directory");
  EXPECT_TRUE(fs::exists(root + "/llamacpp/x1"));
  fs::remove(root + "/llamacpp/link");

  EXPECT_EQ(fieldOf<ManagedRuntimeRetentionError>(ApplyManagedRuntimeRetention({root, "llamacpp", "gone", 1}).Err),
            "activeVersion|must exist before retention");
  EXPECT_TRUE(fs::exists(root + "/llamacpp/x1"));
  auto none = ApplyManagedRuntimeRetention({tmp.path() + "/missing", "llamacpp", "b1", 0});
  EXPECT_FALSE(none.Err);
  EXPECT_EQ(none.Result.KeptVersions, 0);
}

}  // namespace
}  // namespace halyx::runtimes
