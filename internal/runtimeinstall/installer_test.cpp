#include "internal/runtimeinstall/managed_installer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/runtimes/executor_fixture_test.h"
#include "internal/runtimeinstall/release_fixture_test.h"
#include "internal/runtimeinstall/upstream_installer.h"

namespace halyx::runtimeinstall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TarBuilder;
using testutil::fieldOf;
// The executor the install action runs in, and its fixture.
using runtimes::ExecutorTest;
using runtimes::LocalActionExecutorOptions;
using runtimes::NewHTTPStartupReadinessChecker;
using runtimes::NewLocalActionExecutorWithOptions;

const std::string kCPU = managedRuntimeStorageVersion("b5000", "cpu");

domain::Service stoppedService(const std::string& id) {
  domain::Service s = ServiceForDescriptor(*Find(id));
  s.State = "stopped";
  s.Metadata["pid"] = 77;
  s.Metadata["keep"] = "me";
  return s;
}

ActionError actionOf(const errs::Error& err) { return actionErrorOf(err); }

class ManifestInstallerTest : public ::testing::Test, public testutil::ReleaseFixture {
 protected:
  std::string archive = testing_support::sampleReleaseArchive("tar.gz", "bin/llama-server");
  ReleaseArtifact cpu = publishArchive("/llama/b5000-cpu.tar.gz", archive, "cpu");

  void publishManifest(std::vector<ReleaseArtifact> artifacts, std::string version = "b5000") {
    publishSigned("/manifests/llamacpp.json", jsonx::encode(ReleaseManifest{1, "llamacpp", version, artifacts}), "manifest");
  }
  std::shared_ptr<ManagedRuntimeInstaller> installer(RuntimeFilesystemSpaceProvider disk = {}) {
    SignedReleaseManifestHTTPSourceOptions so;
    so.ManifestURLs = {{"llamacpp", url("/manifests/llamacpp.json")}};
    so.TrustedKeys = keys();
    so.Client = client;
    ManagedRuntimeInstallerOptions o;
    o.RuntimeDir = runtimeDir;
    o.ManifestSource = std::make_shared<SignedReleaseManifestHTTPSource>(so);
    o.Client = client;
    o.Platform = {"linux", "amd64", "cpu", "", {"cpu"}};
    o.DiskSpace = std::move(disk);
    return NewManagedRuntimeInstaller(o);
  }
  ActionResult install(const domain::Service& s, InstallOptions o = {}, std::string action = "install") {
    return installer()->Install(ctx::background(), s, action, o);
  }
  void expectUntouched(const ActionResult& r, const domain::Service& given) {
    EXPECT_EQ(r.Service, given);
    EXPECT_TRUE(r.Details.empty());
    EXPECT_TRUE(tmpEmpty());
    EXPECT_TRUE(stagingEmpty());
  }
};

TEST_F(ManifestInstallerTest, InstallsThenReusesWithoutADownload) {
  publishManifest({cpu});
  testutil::ProgressLog progress;
  domain::Service given = stoppedService("llamacpp");
  auto r = install(given, {.Progress = progress.reporter()});
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Details.at("installStrategy"), "managed");
  EXPECT_EQ(r.Details.at("runtimeVersion"), boost::json::value(kCPU));
  EXPECT_EQ(r.Details.at("releaseVersion"), "b5000");
  EXPECT_EQ(r.Details.at("runtimeBackend"), "cpu");
  EXPECT_EQ(r.Details.at("artifactSHA256"), boost::json::value(cpu.SHA256));
  EXPECT_EQ(r.Details.at("artifactBytes"), cpu.SizeBytes);
  EXPECT_EQ(r.Details.at("runtimeRetainedVersions"), 1);
  EXPECT_EQ(r.Details.at("runtimePrunedVersions"), 0);
  EXPECT_EQ(r.Details.at("baseUrl"), "http://127.0.0.1:39454");
  EXPECT_TRUE(r.Details.at("runtimeInstalled").as_bool());
  EXPECT_EQ(r.Service.State, "stopped");
  EXPECT_FALSE(r.Service.Metadata.contains("pid"));
  EXPECT_EQ(r.Service.Metadata.at("keep"), "me");
  auto state = RuntimeInstallStateFromMetadata(r.Service.Metadata);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->RuntimeVersion, kCPU);
  EXPECT_TRUE(fs::exists(runtimeDir + "/llamacpp/" + kCPU + "/bin/llama-server"));
  auto stages = progress.reports;
  ASSERT_GE(stages.size(), 6u);
  EXPECT_EQ(stages.front(), (std::pair<int64_t, std::string>{15, "resolving"}));
  EXPECT_EQ(stages[1], (std::pair<int64_t, std::string>{25, "downloading"}));
  EXPECT_EQ(stages[stages.size() - 3], (std::pair<int64_t, std::string>{75, "extracting"}));
  EXPECT_EQ(stages[stages.size() - 2], (std::pair<int64_t, std::string>{90, "promoting"}));
  EXPECT_EQ(stages.back(), (std::pair<int64_t, std::string>{95, "retaining"}));
  EXPECT_TRUE(tmpEmpty());
  EXPECT_TRUE(stagingEmpty());

  // Installing the record again reuses the version: no artifact request.
  int hits = server.hits("/llama/b5000-cpu.tar.gz");
  testutil::ProgressLog again;
  auto reused = install(r.Service, {.RuntimeVersion = " b5000 ", .Progress = again.reporter()});
  ASSERT_FALSE(reused.Err) << reused.Err.message();
  EXPECT_TRUE(reused.Details.at("reused").as_bool());
  EXPECT_FALSE(reused.Details.contains("runtimeAdopted"));
  EXPECT_EQ(again.values(), (std::vector<int64_t>{15, 95}));
  EXPECT_EQ(again.reports.back().second, "reusing");
  EXPECT_EQ(server.hits("/llama/b5000-cpu.tar.gz"), hits);

  // A record that lost its install state adopts the directory on disk.
  auto adopted = install(given);
  ASSERT_FALSE(adopted.Err);
  EXPECT_TRUE(adopted.Details.at("runtimeAdopted").as_bool());
  EXPECT_EQ(server.hits("/llama/b5000-cpu.tar.gz"), hits);
}

TEST_F(ManifestInstallerTest, RefusalsBeforeAnyDownload) {
  publishManifest({cpu, publishArchive("/llama/b5000-cuda.tar.gz", archive, "cuda")});
  domain::Service given = stoppedService("llamacpp");
  auto refused = [&](domain::Service s, InstallOptions o, std::string action = "install") {
    auto r = install(s, std::move(o), action);
    expectUntouched(r, s);
    auto e = actionOf(r.Err);
    return e.Code + ": " + e.Message;
  };
  domain::Service running = given;
  running.State = "running";
  EXPECT_EQ(refused(running, {}),
            "RUNTIME_INVALID_CONFIGURATION: Stop the runtime before installing or updating a downloaded managed runtime.");
  EXPECT_EQ(server.hits("/manifests/llamacpp.json"), 0);
  EXPECT_EQ(refused(given, {}, "start"), "RUNTIME_ACTION_UNSUPPORTED: Runtime action \"start\" is not an install action.");
  EXPECT_EQ(refused(stoppedService("cluster"), {}),
            "RUNTIME_ACTION_UNSUPPORTED: Runtime service \"cluster\" does not have an installable executable.");
  EXPECT_EQ(refused(given, {.RuntimeVersion = "b4000"}),
            "RUNTIME_VERSION_NOT_AVAILABLE: This runtime version b4000 is not available for this machine.");
  EXPECT_EQ(refused(given, {.Backend = "opencl"}), "RUNTIME_INSTALL_FAILED: Requested runtime backend is invalid.");
  EXPECT_EQ(refused(given, {.Backend = "metal"}),
            "RUNTIME_INSTALL_FAILED: Managed runtime release manifest does not include this platform.");
  ReleaseArtifact plain = cpu;
  plain.Backend = "";
  publishManifest({plain});
  EXPECT_EQ(refused(given, {.Backend = "cuda"}),
            "RUNTIME_INSTALL_FAILED: Managed runtime release manifest does not include the requested backend.");
  server.set("/manifests/llamacpp.json", {200, signer.envelope("{}", "someone-else", "manifest")});
  EXPECT_EQ(refused(given, {}), "RUNTIME_INSTALL_FAILED: Managed runtime release manifest could not be loaded.");
  EXPECT_EQ(server.hits("/llama/b5000-cpu.tar.gz"), 0);
  EXPECT_FALSE(fs::exists(runtimeDir + "/llamacpp"));
}

TEST_F(ManifestInstallerTest, StagingFailuresBecomeSentencesWithoutCauses) {
  domain::Service given = stoppedService("llamacpp");
  auto failed = [&](ReleaseArtifact a, RuntimeFilesystemSpaceProvider disk = {}) {
    publishManifest({a});
    auto r = installer(std::move(disk))->Install(ctx::background(), given, "install", {});
    expectUntouched(r, given);
    EXPECT_FALSE(fs::exists(runtimeDir + "/llamacpp"));
    return actionOf(r.Err);
  };
  ReleaseArtifact moved = cpu;
  moved.URL = url("/moved.tar.gz");
  server.set("/moved.tar.gz", {301, "", {{"Location", cpu.URL}}});
  auto e = failed(moved);
  EXPECT_EQ(e.Message, "The engine download could not be reached. Check the connection and try again.");
  EXPECT_FALSE(e.Err);
  ReleaseArtifact longer = cpu;
  longer.SizeBytes -= 1;
  EXPECT_EQ(failed(longer).Message, "The engine download could not be verified. Try downloading it again.");
  ReleaseArtifact other_digest = cpu;
  other_digest.SHA256 = std::string(64, '0');
  EXPECT_EQ(failed(other_digest).Message, "Managed runtime artifact could not be staged.");

  auto full = failed(cpu, [](std::string_view) -> errs::Result<RuntimeFilesystemSpace> {
    return RuntimeFilesystemSpace{1000, "v"};
  });
  EXPECT_EQ(full.Code, "INSUFFICIENT_DISK_SPACE");
  EXPECT_EQ(full.Message, "Not enough storage is available to install this runtime.");
  EXPECT_EQ(full.Metadata.at("requiredBytes"), 2 * cpu.SizeBytes + 268435456);
  EXPECT_EQ(full.Metadata.at("availableBytes"), 1000);

  errs::Error huge = errs::typed(ManagedRuntimeDiskSpaceError{~0ull, 0, false});
  auto clamped = actionOf(managedRuntimeStagingActionError(huge, "x"));
  EXPECT_EQ(clamped.Metadata.at("requiredBytes"), std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(clamped.Metadata.contains("availableBytes"));
}

TEST_F(ManifestInstallerTest, DamagedVersionsAreReplacedOnlyByAnInstall) {
  publishManifest({cpu});
  domain::Service given = stoppedService("llamacpp");
  fs::create_directories(runtimeDir + "/llamacpp/" + kCPU + "/bin");  // no metadata file
  auto update = install(given, {}, "update");
  EXPECT_EQ(actionOf(update.Err).Message, "Managed runtime version could not be reused.");
  EXPECT_EQ(server.hits("/llama/b5000-cpu.tar.gz"), 0);
  auto fresh = install(given);
  ASSERT_FALSE(fresh.Err) << fresh.Err.message();
  EXPECT_FALSE(fresh.Details.contains("reused"));
  EXPECT_EQ(server.hits("/llama/b5000-cpu.tar.gz"), 1);
  EXPECT_TRUE(fs::exists(runtimeDir + "/llamacpp/" + kCPU + "/.quav-halyx-runtime.json"));
}

TEST_F(ManifestInstallerTest, ARetentionFailureStillRecordsTheNewVersion) {
  publishManifest({cpu});
  fs::create_directories(runtimeDir + "/llamacpp");
  fs::create_directory_symlink(dir.path(), runtimeDir + "/llamacpp/stray-link");
  domain::Service given = stoppedService("llamacpp");
  auto r = install(given);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(isServiceStateChanged(r.Err));
  EXPECT_EQ(actionOf(r.Err).Message, "Managed runtime retention cleanup failed.");
  EXPECT_TRUE(r.Details.at("runtimeRetentionFailed").as_bool());
  EXPECT_EQ(RuntimeInstallStateFromMetadata(r.Service.Metadata)->RuntimeVersion, kCPU);
  EXPECT_TRUE(fs::exists(runtimeDir + "/llamacpp/" + kCPU));
}

TEST(RuntimeLogReason, CutsWebAddressesDownToSchemeHostAndPath) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"get https://user:pw@host.test:8443/a/b?token=x#f: refused", "get https://host.test:8443/a/b: refused"},
      {"see ftp://) now", "see [url]) now"},
      {"\"https://a.test/x?q=1\" and http://b.test.", "\"https://a.test/x\" and http://b.test."},
      {"no address here", "no address here"},
  };
  for (const auto& c : cases) EXPECT_EQ(runtimeLogReason(errs::New(c.in)), c.want);
  EXPECT_EQ(runtimeLogReason({}), "");
}

class FeedInstallerTest : public ManifestInstallerTest {
 protected:
  std::shared_ptr<UpstreamRuntimeInstaller> feedInstaller(RuntimePlatform platform) {
    SignedRuntimeReleaseFeedHTTPSourceOptions fo;
    fo.FeedURL = url("/v3/runtime/stable/runtime-release-feed.signed.json");
    fo.TrustedKeys = keys();
    fo.Client = client;
    auto history = fo;
    history.FeedURL = url("/v3/runtime/stable/runtime-release-history.signed.json");
    auto resolver = std::make_shared<RuntimeReleaseFeedResolver>(RuntimeReleaseFeedResolverOptions{
        std::make_shared<SignedRuntimeReleaseFeedHTTPSource>(fo),
        std::make_shared<SignedRuntimeReleaseFeedHTTPSource>(history), "", {}, "0.1.0+abc"});
    UpstreamRuntimeInstallerOptions o;
    o.RuntimeDir = runtimeDir;
    o.Resolver = std::make_shared<RuntimeIDOverrideResolver>(resolver, RuntimeIDOverrideResolver::Overrides{});
    o.Client = client;
    o.Platform = std::move(platform);
    return NewUpstreamRuntimeInstaller(o);
  }
  void publishFeed() {
    ReleaseArtifact vulkan = publishArchive("/llama/b5000-vulkan.tar.gz", archive, "vulkan");
    ReleaseArtifact cuda = publishArchive("/llama/b5000-cuda.tar.gz", archive, "cuda");
    ReleaseArtifact old = publishArchive("/llama/b4000-cpu.tar.gz", archive, "cpu");
    RuntimeRelease current{"llamacpp", "stable", "b5000", "", "", std::nullopt, {cuda, cpu, vulkan}};
    RuntimeRelease previous{"llamacpp", "stable", "b4000", "", "", std::nullopt, {old}};
    publishSigned("/v3/runtime/stable/runtime-release-feed.signed.json", jsonx::encode(RuntimeReleaseFeed{2, "", {current}}),
                  "feed");
    publishSigned("/v3/runtime/stable/runtime-release-history.signed.json",
                  jsonx::encode(RuntimeReleaseFeed{3, "", {current, previous}}), "feed");
  }
};

TEST_F(FeedInstallerTest, InstallsThePreferredBackendAndExactVersions) {
  publishFeed();
  auto inst = feedInstaller({"linux", "amd64", "vulkan", "cpu", {"vulkan", "cpu"}});
  auto r = inst->Install(ctx::background(), stoppedService("llamacpp"), "install", {});
  ASSERT_FALSE(r.Err) << r.Err.message();
  std::string vulkan = managedRuntimeStorageVersion("b5000", "vulkan");
  EXPECT_EQ(r.Details.at("runtimeVersion"), boost::json::value(vulkan));
  EXPECT_EQ(r.Details.at("artifactSHA256"), boost::json::value(hashing::sha256_hex(archive)));
  EXPECT_TRUE(fs::exists(runtimeDir + "/llamacpp/" + vulkan + "/bin/llama-server"));
  EXPECT_EQ(server.hits("/llama/b5000-vulkan.tar.gz"), 1);

  auto older = inst->Install(ctx::background(), r.Service, "update", {.RuntimeVersion = "b4000"});
  ASSERT_FALSE(older.Err) << older.Err.message();
  EXPECT_EQ(older.Details.at("releaseVersion"), "b4000");
  EXPECT_TRUE(older.Details.at("runtimeUpdated").as_bool());
  EXPECT_EQ(older.Details.at("runtimeRetainedVersions"), 2);

  auto missing = inst->Install(ctx::background(), stoppedService("llamacpp"), "install", {.RuntimeVersion = "b1"});
  EXPECT_EQ(actionOf(missing.Err).Code, "RUNTIME_VERSION_NOT_AVAILABLE");
  auto ollama = inst->Install(ctx::background(), stoppedService("ollama"), "install", {});
  EXPECT_EQ(actionOf(ollama.Err).Code + ": " + actionOf(ollama.Err).Message,
            "RUNTIME_NOT_AVAILABLE_FOR_INSTALL: No release of this runtime is published for this machine yet.");
  server.set("/v3/runtime/stable/runtime-release-feed.signed.json", {500, "down"});
  auto down = inst->Install(ctx::background(), stoppedService("llamacpp"), "install", {});
  EXPECT_EQ(actionOf(down.Err).Message, "Halyx could not find a runtime release to install. Check the connection and try again.");
  auto peer = inst->Install(ctx::background(), stoppedService("llamacpp"), "install",
                            {.RuntimeVersion = "b5000", .ArtifactSource = runtimecopy::Source{{"http://10.0.0.2:3939"}, "g"}});
  EXPECT_FALSE(peer.Err) << peer.Err.message();
  EXPECT_TRUE(tmpEmpty());
  EXPECT_TRUE(stagingEmpty());
}

class FeedInstallActionTest : public ExecutorTest, public testutil::ReleaseFixture {};

TEST_F(FeedInstallActionTest, TheInstallActionInstallsFromTheFeedAndStartsTheRuntime) {
  std::string engine = testutil::read_file(HALYX_FAKE_ENGINE);
  std::string bytes = testing_support::gzipBytes(TarBuilder().file("build/bin/llama-server", engine, 0755).bytes());
  ReleaseArtifact a = publishArchive("/llama/b5000.tar.gz", bytes, "cpu", "tar.gz", "build/bin/llama-server");
  publishSigned("/feed.json", jsonx::encode(RuntimeReleaseFeed{2, "", {{"llamacpp", "stable", "b5000", "", "", std::nullopt, {a}}}}),
                "feed");
  SignedRuntimeReleaseFeedHTTPSourceOptions fo;
  fo.FeedURL = url("/feed.json");
  fo.TrustedKeys = keys();
  fo.Client = client;
  UpstreamRuntimeInstallerOptions o;
  o.RuntimeDir = runtime_dir;
  o.Resolver = std::make_shared<RuntimeReleaseFeedResolver>(RuntimeReleaseFeedResolverOptions{
      std::make_shared<SignedRuntimeReleaseFeedHTTPSource>(fo), nullptr, "", {}, "dev"});
  o.Client = client;
  o.Platform = {"linux", "amd64", "cpu", "", {"cpu"}};
  LocalActionExecutorOptions eo;
  eo.RuntimeDir = runtime_dir;
  eo.ModelCacheDir = cache_dir;
  eo.StartupReadiness = NewHTTPStartupReadinessChecker(nullptr, {.RuntimeDir = runtime_dir, .Timeout = 10s});
  auto ex = NewLocalActionExecutorWithOptions(nullptr, eo, {NewUpstreamRuntimeInstaller(o)});
  int port = testutil::free_port();
  auto r = ex->Execute(ctx::background(), stoppedService("llamacpp"), "install", {.Port = port});
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Service.State, "running");
  EXPECT_TRUE(r.Details.at("startedAfterInstall").as_bool());
  EXPECT_EQ(r.Details.at("executablePath"), "build/bin/llama-server");
  EXPECT_TRUE(ex->hasManagedProcess("llamacpp"));
  (void)ex->CloseWithServices(ctx::background());
}

}  // namespace
}  // namespace halyx::runtimeinstall
