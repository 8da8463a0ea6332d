#include "internal/runtimeinstall/promotion.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/runtimeinstall/release_fixture_test.h"

namespace halyx::runtimeinstall {
namespace {

namespace fs = std::filesystem;
using testutil::fieldOf;

TEST(Promotion, ChecksEverythingBeforeTheRename) {
  testutil::TempDir tmp{"halyx-versions"};
  std::string root = tmp.path() + "/runtimes";
  ReleaseArtifact a;
  a.OS = "linux";
  a.Arch = "amd64";
  a.Backend = "cpu";
  a.URL = "https://example.test/a.tar.gz";
  a.SHA256 = std::string(64, 'a');
  a.ArchiveFormat = "tar.gz";
  a.ExecutablePath = "bin/llama-server";
  ReleaseManifest m{1, "llamacpp", "b1", {a}};
  auto staged = [&](std::string name, mode_t exe_mode = 0755, bool metadata = false) {
    std::string dir = root + "/.staging/" + name;
    fs::create_directories(dir + "/bin");
    testutil::write_file(dir + "/bin/llama-server", "x");
    ::chmod((dir + "/bin/llama-server").c_str(), exe_mode);
    if (metadata) testutil::write_file(dir + "/.quav-halyx-runtime.json", "{}");
    ReleaseArchiveExtraction x;
    x.Plan.Executable = {"bin/llama-server", 1};
    x.Plan.Entries = {x.Plan.Executable};
    x.Destination = dir;
    x.ExecutablePath = dir + "/bin/llama-server";
    return x;
  };
  auto promote = [&](ReleaseArchiveExtraction x, ReleaseArtifact art, ReleaseManifest man) {
    auto p = PromoteManagedRuntime({root, man, art, x, "install", {}});
    return p ? "ok" : fieldOf<ManagedRuntimePromotionError>(p.error());
  };
  ReleaseArtifact other = a;
  other.SizeBytes = 1;
  EXPECT_EQ(promote(staged("s1"), other, m), "artifact|must be present in the validated manifest");
  EXPECT_EQ(promote(staged("s2", 0644), a, m), "extraction.executablePath|must point to an executable file");
  EXPECT_EQ(promote(staged("s3", 0755, true), a, m), "metadata|must not already exist");
  auto at_root = staged("s4");
  at_root.Destination = root + "/.staging";
  EXPECT_EQ(promote(at_root, a, m), "extraction.destination|must be inside the runtime staging directory");
  auto linked = staged("s5");
  fs::create_directory_symlink(linked.Destination, root + "/.staging/s5-link");
  linked.Destination = root + "/.staging/s5-link";
  linked.ExecutablePath = linked.Destination + "/bin/llama-server";
  EXPECT_EQ(promote(linked, a, m), "extraction.destination|must be a real staging directory");
  ReleaseManifest spaced = m;
  spaced.RuntimeID = " llamacpp ";
  EXPECT_EQ(promote(staged("s6"), a, spaced), "metadata|managed install state is incomplete");
  EXPECT_FALSE(fs::exists(root + "/llamacpp"));
  EXPECT_EQ(promote(staged("s7"), a, m), "ok");
  ReleaseArtifact cuda = a;
  cuda.Backend = "cuda";
  EXPECT_EQ(promote(staged("s8"), cuda, {1, "llamacpp", "b1", {cuda}}), "ok");
  EXPECT_TRUE(fs::exists(root + "/llamacpp/" + managedRuntimeStorageVersion("b1", "cuda")));
  EXPECT_TRUE(fs::exists(root + "/llamacpp/" + managedRuntimeStorageVersion("b1", "cpu")));
}

}  // namespace
}  // namespace halyx::runtimeinstall
