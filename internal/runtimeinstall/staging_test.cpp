#include "internal/runtimeinstall/download.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/runtimeinstall/promotion.h"
#include "internal/runtimeinstall/release_fixture_test.h"
#include "internal/runtimes/testutil_test.h"

namespace halyx::runtimeinstall {
namespace {

using testutil::fieldOf;
namespace fs = std::filesystem;
using testing_support::TarBuilder;

class StagingTest : public ::testing::Test, public testutil::ReleaseFixture {
 protected:
  ManagedRuntimeStageOptions options(const ReleaseArtifact& a, std::string version = "b5000") {
    ManagedRuntimeStageOptions o;
    o.RuntimeDir = runtimeDir;
    o.Manifest = ReleaseManifest{1, "llamacpp", std::move(version), {a}};
    o.Artifact = a;
    o.Client = client;
    return o;
  }
  std::string stageError(const ManagedRuntimeStageOptions& o) {
    auto s = StageManagedRuntimeArtifact(ctx::background(), o);
    return s ? "ok" : s.error().message();
  }
};

TEST_F(StagingTest, StagedAndPromotedVersionHasItsOwnModesAndNothingElseRemains) {
  std::string bytes = testing_support::sampleReleaseArchive("tar.zst", "bin/llama-server");
  ReleaseArtifact a = publishArchive("/llama-b5000-vulkan.tar.zst", bytes, "vulkan", "tar.zst");
  testutil::ProgressLog progress;
  auto o = options(a);
  o.Progress = progress.reporter();
  auto stage = StageManagedRuntimeArtifact(ctx::background(), o);
  ASSERT_TRUE(stage.has_value()) << stage.error().message();
  EXPECT_EQ(stage->Bytes, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(stage->SHA256, a.SHA256);
  EXPECT_TRUE(stage->Extraction.Destination.starts_with(runtimeDir + "/.staging/llamacpp-b5000-"));
  EXPECT_NE(server.last_request("/llama-b5000-vulkan.tar.zst").find("Accept: application/octet-stream"), std::string::npos);
  EXPECT_EQ(progress.reports.front(), (std::pair<int64_t, std::string>{25, "downloading"}));
  EXPECT_EQ(progress.reports.back(), (std::pair<int64_t, std::string>{75, "extracting"}));

  auto promoted = PromoteManagedRuntime(
      {runtimeDir, o.Manifest, a, stage->Extraction, "install", timex::Time::from_unix(1767225600, 500000000)});
  ASSERT_TRUE(promoted.has_value()) << promoted.error().message();
  std::string version_dir = runtimeDir + "/llamacpp/variant-vulkan-31802a128aa767a5212ccdf09cbea98e";
  EXPECT_EQ(promoted->RuntimePath, version_dir);
  EXPECT_EQ(promoted->ExecutablePath, version_dir + "/bin/llama-server");
  EXPECT_EQ(testutil::file_mode(version_dir + "/bin/llama-server"), 0755u);
  EXPECT_EQ(testutil::file_mode(version_dir + "/README"), 0644u);
  EXPECT_EQ(testutil::file_mode(version_dir + "/lib/libx.so.1"), 0644u);
  EXPECT_EQ(testutil::file_mode(version_dir + "/.quav-halyx-runtime.json"), 0600u);
  EXPECT_EQ(testutil::read_file(version_dir + "/.quav-halyx-runtime.json"),
            R"({"serviceId":"llamacpp","strategy":"managed","executable":"llama-server",)"
            R"("runtimeVersion":"variant-vulkan-31802a128aa767a5212ccdf09cbea98e","releaseVersion":"b5000",)"
            R"("backend":"vulkan","executablePath":"bin/llama-server","lastAction":"install",)"
            R"("promotedAt":"2026-01-01T00:00:00.5Z"})"
            "\n");
  EXPECT_TRUE(tmpEmpty());
  EXPECT_TRUE(stagingEmpty());

  // The same release and backend again: the version directory is never replaced.
  auto again = StageManagedRuntimeArtifact(ctx::background(), o);
  ASSERT_TRUE(again.has_value());
  auto twice = PromoteManagedRuntime({runtimeDir, o.Manifest, a, again->Extraction, "install", {}});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "managed runtime promotion target: must not already exist");
}

TEST_F(StagingTest, ProgressRisesInStepsOfAtLeastTwo) {
  struct Sink : ByteWriter {
    errs::Result<size_t> write(std::string_view b) override { return b.size(); }
  } sink;
  testutil::ProgressLog progress;
  runtimeProgressWriter writer(ctx::background(), sink, progress.reporter(), 100);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(writer.write(std::string(10, 'x')).has_value());
  EXPECT_EQ(progress.values(), (std::vector<int64_t>{29, 34, 38, 43, 47, 52, 56, 61, 65, 70}));

  // The whole staging run: 25, the download's steps, then 75.
  std::string bytes(100, '\0');
  bytes = testing_support::gzipBytes(TarBuilder().file("bin/llama-server", std::string(300000, 'x'), 0755).bytes());
  ReleaseArtifact a = publishArchive("/steps.tar.gz", bytes, "cpu");
  testutil::ProgressLog staged;
  auto o = options(a);
  o.Progress = staged.reporter();
  ASSERT_EQ(stageError(o), "ok");
  auto v = staged.values();
  ASSERT_GE(v.size(), 3u);
  EXPECT_EQ(v.front(), 25);
  EXPECT_EQ(v[v.size() - 2], 70);
  EXPECT_EQ(v.back(), 75);
  for (size_t i = 1; i + 1 < v.size(); ++i) EXPECT_GE(v[i], v[i - 1] + 2);

  // An artifact without a declared size gets no download steps.
  testutil::ProgressLog unsized;
  a.SizeBytes = 0;
  auto u = options(a);
  u.Progress = unsized.reporter();
  ASSERT_EQ(stageError(u), "ok");
  EXPECT_EQ(unsized.values(), (std::vector<int64_t>{25, 75}));
}

TEST_F(StagingTest, DownloadsAreBoundedAndNeverRedirected) {
  std::string body(100, 'b');
  ReleaseArtifact a = publishArchive("/a.tar.gz", body, "cpu");
  a.SHA256 = hashing::sha256_hex(body);
  auto at = [&](std::string path, testing_support::TLSServer::Reply reply) {
    server.set(path, std::move(reply));
    ReleaseArtifact b = a;
    b.URL = url(path);
    return stageError(options(b));
  };
  EXPECT_EQ(at("/moved.tar.gz", {301, "", {{"Location", url("/a.tar.gz")}}}),
            "managed runtime staging artifact.url: download returned HTTP 301");
  EXPECT_EQ(at("/long.tar.gz", {200, body + "x", {}, -1}),
            "managed runtime staging artifact.sizeBytes: download exceeded the expected size");
  EXPECT_EQ(at("/short.tar.gz", {200, body.substr(1)}),
            "managed runtime staging artifact.sizeBytes: downloaded size did not match manifest");
  EXPECT_EQ(at("/announced.tar.gz", {200, body + "x"}),
            "managed runtime staging artifact.sizeBytes: response is larger than expected");
  EXPECT_EQ(at("/missing.tar.gz", {404, "gone"}), "managed runtime staging artifact.url: download returned HTTP 404");
  EXPECT_EQ(at("/other.tar.gz", {200, std::string(100, 'c')}),
            "runtime release manifest sha256: artifact digest does not match manifest");

  auto following = options(a);
  following.Artifact.URL = following.Manifest.Artifacts[0].URL = url("/moved.tar.gz");
  following.Client = makeClient(httpclient::Redirects::Follow);
  EXPECT_EQ(stageError(following), "managed runtime staging artifact.url: redirects are not allowed for managed runtime artifacts");

  auto huge = options(a);
  huge.MaxBytes = std::numeric_limits<int64_t>::max();
  int before = server.hits("/a.tar.gz");
  EXPECT_EQ(stageError(huge), "managed runtime staging maxBytes: must leave room for overflow detection");
  auto small = options(a);
  small.MaxBytes = 99;
  EXPECT_EQ(stageError(small), "managed runtime staging artifact.sizeBytes: exceeds the maximum managed runtime artifact size");
  EXPECT_EQ(server.hits("/a.tar.gz"), before);

  auto foreign = options(a);
  foreign.Artifact.SizeBytes = 7;
  EXPECT_EQ(stageError(foreign), "managed runtime promotion artifact: must be present in the validated manifest");
  EXPECT_TRUE(tmpEmpty());
  EXPECT_TRUE(stagingEmpty());
}

TEST_F(StagingTest, AFailedExtractionLeavesNothingBehind) {
  std::string hostile = testing_support::gzipBytes(
      TarBuilder().file("bin/llama-server", "x", 0755).add({"bin/fifo", '6'}).bytes());
  ReleaseArtifact a = publishArchive("/hostile.tar.gz", hostile, "cpu");
  auto s = StageManagedRuntimeArtifact(ctx::background(), options(a));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(fieldOf<runtimerelease::ReleaseArchiveError>(s.error()),
            "entries.type|must be a regular file, directory, or safe symlink");
  EXPECT_TRUE(tmpEmpty());
  EXPECT_TRUE(stagingEmpty());
  EXPECT_FALSE(fs::exists(runtimeDir + "/llamacpp"));
}

TEST_F(StagingTest, DiskSpaceIsCheckedBeforeAndAfterTheDownload) {
  constexpr uint64_t GiB = 1ull << 30;
  auto provider = [this](uint64_t temp_free, uint64_t runtime_free, bool same) {
    return [=, temp_dir = tmpDir](std::string_view path) -> errs::Result<RuntimeFilesystemSpace> {
      bool temp = path == temp_dir;
      return RuntimeFilesystemSpace{temp ? temp_free : runtime_free, same ? "v1" : (temp ? "v1" : "v2")};
    };
  };
  auto check = [&](RuntimeFilesystemSpaceProvider p) {
    auto st = managedRuntimeInitialDiskPreflight(runtimeDir, static_cast<int64_t>(GiB), p);
    if (st) return std::string("ok");
    const auto* d = errs::as<ManagedRuntimeDiskSpaceError>(st.error());
    return fmt::format("{}/{}", d->RequiredBytes, d->AvailableBytes);
  };
  EXPECT_EQ(check(provider(2415919104, 10 * GiB, true)), "ok");
  EXPECT_EQ(check(provider(2415919103, 10 * GiB, true)), "2415919104/2415919103");
  EXPECT_EQ(check(provider(1342177280, 1342177280, false)), "ok");
  EXPECT_EQ(check(provider(GiB, 10 * GiB, false)), fmt::format("1342177280/{}", GiB));
  EXPECT_EQ(check([](std::string_view) -> errs::Result<RuntimeFilesystemSpace> { return errs::fail("no statfs"); }), "ok");

  runtimerelease::ReleaseArchivePlan plan;
  plan.Entries = {{"a", 100 << 20}, {"b", 100 << 20}, {"d", 0, true}, {"l", 0, false, false, true, "a"}};
  auto full = managedRuntimeExtractionDiskPreflight(runtimeDir, plan, provider(0, 456ull << 20, false));
  EXPECT_TRUE(full.has_value());
  auto refused = managedRuntimeExtractionDiskPreflight(runtimeDir, plan, provider(0, (456ull << 20) - 1, false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(errs::as<ManagedRuntimeDiskSpaceError>(refused.error())->RequiredBytes, 456ull << 20);
  EXPECT_EQ(refused.error().message(), "managed runtime staging has insufficient disk space");

  // A full disk while writing becomes the same typed error; other failures pass.
  struct Full : ByteWriter {
    errs::Result<size_t> write(std::string_view) override { return errs::fail(errs::from_errno(ENOSPC, "write")); }
  } full_disk;
  ReleaseArtifact a = publishArchive("/full.tar.gz", std::string(10, 'x'), "cpu");
  auto wrote = downloadManagedRuntimeArtifact(ctx::background(), *client, a, 0, full_disk);
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(fieldOf<ManagedRuntimeStageError>(wrote.error()), "artifact.body|download body could not be read");
  auto unknown = managedRuntimeDiskFailure(tmpDir, 42, [](std::string_view) -> errs::Result<RuntimeFilesystemSpace> {
    return errs::fail("no statfs");
  }, wrote.error());
  const auto* d = errs::as<ManagedRuntimeDiskSpaceError>(unknown);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->RequiredBytes, 42u);
  EXPECT_FALSE(d->AvailableBytesKnown);
  errs::Error other = errs::from_errno(EIO, "write");
  EXPECT_EQ(managedRuntimeDiskFailure(tmpDir, 42, {}, other), other);

  // Before any byte is requested.
  auto o = options(a);
  o.DiskSpace = provider(1, 1, true);
  auto s = StageManagedRuntimeArtifact(ctx::background(), o);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(errs::as<ManagedRuntimeDiskSpaceError>(s.error()), nullptr);
  EXPECT_EQ(server.hits("/full.tar.gz"), 1);  // only the direct download above

  // Free space of the nearest existing folder; unreadable checks pass.
  auto [free, known] = AvailableDiskBytes(dir.path() + "/not/yet/here");
  EXPECT_TRUE(known);
  EXPECT_GT(free, 0u);
  EXPECT_TRUE(CheckModelDownloadSpace("/definitely/missing", 1).has_value());
  EXPECT_TRUE(CheckModelDownloadSpace(dir.path(), 0).has_value());
}

}  // namespace
}  // namespace halyx::runtimeinstall
