#include "internal/runtimeinstall/upstream_resolver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <boost/json/serialize.hpp>

#include "internal/runtimeinstall/release_fixture_test.h"
#include "internal/runtimeinstall/upstream_installer.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimeinstall {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing_support::TarBuilder;
using testing_support::ZipBuilder;

json::object asset(const std::string& name, const std::string& url, int64_t size) {
  return {{"name", name}, {"browser_download_url", url}, {"size", size}};
}
json::object release(const std::string& tag, json::array assets, bool prerelease = false, std::string body = "") {
  return {{"tag_name", tag}, {"body", body}, {"prerelease", prerelease}, {"draft", false}, {"assets", std::move(assets)}};
}

class UpstreamResolverTest : public ::testing::Test, public testutil::ReleaseFixture {
 protected:
  using Table = std::map<std::string, std::string, std::less<>>;
  std::optional<Table> pinned = Table{};
  std::shared_ptr<DefaultUpstreamRuntimeResolver> resolver() {
    UpstreamRuntimeResolverOptions o;
    o.Client = client;
    o.GitHubAPIBaseURL = server.base_url() + "//";
    o.MLXAssetURL = url("/quav-halyx/runtime/mlx/latest/quav-halyx-mlx.tgz");
    o.CLIProxyPinnedSHA256 = pinned;
    return NewDefaultUpstreamRuntimeResolver(o);
  }
  errs::Result<UpstreamRuntimeArtifact> resolve(const std::string& id, RuntimePlatform p) {
    return resolver()->Resolve(ctx::background(), *Find(id), p);
  }
  // Serves bytes as a release asset.
  json::object publishAsset(const std::string& name, const std::string& bytes) {
    server.set("/dl/" + name, {200, bytes});
    return asset(name, url("/dl/" + name), static_cast<int64_t>(bytes.size()));
  }
  void publishPage(int page, json::array releases) {
    server.set(fmt::format("/repos/ggml-org/llama.cpp/releases?per_page=30&page={}", page),
               {200, json::serialize(releases)});
  }
};

TEST_F(UpstreamResolverTest, WindowsCudaTakesTheFirstPackageWithItsRuntimeAndMergesThem) {
  std::string engine = "MZ fake llama-server";
  std::string base = ZipBuilder().dir("bin").file("bin/llama-server.exe", engine).file("bin/ggml-cuda.dll", "cuda").bytes();
  std::string runtime = ZipBuilder().dir("bin").file("bin/cudart64_13.dll", "cudart").bytes();
  publishPage(1, {release("b5000", {publishAsset("llama-b5000-bin-win-cuda-12.4-x64.zip", base),
                                    publishAsset("llama-b5000-bin-win-cuda-13.4-x64.zip", base),
                                    publishAsset("cudart-llama-bin-win-cuda-13.4-x64.zip", runtime),
                                    publishAsset("llama-b5000-bin-win-cpu-x64.zip", base)})});
  UpstreamRuntimeInstallerOptions o;
  o.RuntimeDir = runtimeDir;
  o.Resolver = resolver();
  o.Client = client;
  o.Platform = {"windows", "amd64", "cuda", "", {}};
  testutil::ProgressLog progress;
  domain::Service service = ServiceForDescriptor(*Find("llamacpp"));
  service.State = "stopped";
  auto r = NewUpstreamRuntimeInstaller(o)->Install(ctx::background(), service, "install", {.Progress = progress.reporter()});
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(server.hits("/dl/llama-b5000-bin-win-cuda-12.4-x64.zip"), 0);
  EXPECT_EQ(server.hits("/dl/cudart-llama-bin-win-cuda-13.4-x64.zip"), 1);
  std::string sha = r.Details.at("artifactSHA256").as_string().c_str();
  EXPECT_NE(sha, hashing::sha256_hex(base));
  std::string dir = runtimeDir + "/llamacpp/" + managedRuntimeStorageVersion("b5000", "cuda");
  EXPECT_EQ(testutil::read_file(dir + "/bin/llama-server.exe"), engine);
  EXPECT_EQ(testutil::read_file(dir + "/bin/cudart64_13.dll"), "cudart");
  // A merged bundle is never offered to peers.
  EXPECT_FALSE(fs::exists(dir + "/.quav-halyx-runtime-artifact"));
  EXPECT_EQ(progress.reports.front(), (std::pair<int64_t, std::string>{15, "resolving"}));
  EXPECT_EQ(progress.reports.back(), (std::pair<int64_t, std::string>{95, "retaining"}));
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(UpstreamResolverTest, LlamaCppReleasesAreWalkedAsPublished) {
  std::string bytes = "archive";
  auto cpu = [&](const std::string& build) { return publishAsset("llama-" + build + "-bin-ubuntu-x64.tar.gz", bytes); };
  RuntimePlatform linux_cpu{"linux", "amd64", "cpu", "", {}};

  // A prerelease of build form and a stable release without a build line are
  // skipped; a stable release names the build it was cut from.
  publishPage(1, {release("b4999", {cpu("b4999")}, true), release("v1.0.0", json::array{}, false, "notes only"),
                  release("v1.1.0", json::array{}, false, "Changes\n  **Nightly build:** [b4567](https://x)"), release("b4000", {cpu("b4000")})});
  server.set("/repos/ggml-org/llama.cpp/releases/tags/b4567", {200, json::serialize(release("b4567", {cpu("b4567")}))});
  auto stable = resolve("llamacpp", linux_cpu);
  ASSERT_TRUE(stable.has_value()) << stable.error().message();
  EXPECT_EQ(stable->RuntimeVersion, "b4567");
  EXPECT_EQ(stable->Backend, "cpu");
  EXPECT_EQ(stable->SizeBytes, 7);
  EXPECT_EQ(stable->SHA256, "");

  server.set("/repos/ggml-org/llama.cpp/releases/tags/b4567", {200, json::serialize(release("b4568", {cpu("b4568")}))});
  EXPECT_EQ(resolve("llamacpp", linux_cpu).error().message(), "llama.cpp stable release referenced an invalid build release");

  // A full page without a match asks for the next; an empty page is an error.
  json::array full;
  for (int i = 0; i < 30; ++i) full.push_back(release(fmt::format("b{}", 3000 + i), json::array{}));
  publishPage(1, full);
  publishPage(2, {});
  EXPECT_EQ(resolve("llamacpp", linux_cpu).error().message(), "GitHub release list is empty");
  publishPage(2, {release("b2000", {cpu("b2000")})});
  EXPECT_EQ(resolve("llamacpp", linux_cpu)->RuntimeVersion, "b2000");

  // CUDA is not published for Linux: the fallback backend's list is used.
  EXPECT_EQ(resolve("llamacpp", {"linux", "amd64", "cuda", "cpu", {}})->Backend, "cpu");
  EXPECT_EQ(resolve("llamacpp", {"linux", "amd64", "cuda", "", {}}).error().message(),
            "llama.cpp upstream does not publish a cuda build for linux/x64");

  // A plain-http asset ends the match.
  publishPage(1, {release("b1000", {asset("llama-b1000-bin-ubuntu-x64.tar.gz", "http://127.0.0.1/x.tar.gz", 1)})});
  EXPECT_EQ(resolve("llamacpp", linux_cpu).error().message(), "managed runtime staging artifact.url: must be an absolute https URL");
}

TEST_F(UpstreamResolverTest, OllamaTakesTheLatestReleaseAndItsPublishedDigest) {
  std::string bytes = "ollama archive";
  json::object mac = publishAsset("ollama-darwin.tgz", bytes);
  mac["digest"] = "sha256:" + textfmt::ascii_upper(hashing::sha256_hex(bytes));
  server.set("/repos/ollama/ollama/releases/latest",
             {200, json::serialize(release("v0.9.0", {mac, publishAsset("ollama-linux-amd64.tar.zst", bytes)}))});
  for (std::string arch : {"amd64", "arm64"}) {
    auto r = resolve("ollama", {"darwin", arch, "", "", {}});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->RuntimeVersion, "v0.9.0");
    EXPECT_EQ(r->ArchiveFormat, "tar.gz");
    EXPECT_EQ(r->Backend, "automatic");
    EXPECT_EQ(r->SHA256, hashing::sha256_hex(bytes));
  }
  auto linux_amd64 = resolve("ollama", {"linux", "amd64", "cuda", "", {}});
  ASSERT_TRUE(linux_amd64.has_value());
  EXPECT_EQ(linux_amd64->SHA256, "");
  EXPECT_TRUE(errs::is(resolve("ollama", {"linux", "arm64", "", "", {}}).error(), errCompatibleReleaseAssetNotFound));
  EXPECT_EQ(resolve("ollama", {"freebsd", "amd64", "", "", {}}).error().message(),
            "Ollama upstream runtime is not available for freebsd/amd64");
  EXPECT_NE(server.last_request("/repos/ollama/ollama/releases/latest").find("application/vnd.github+json"), std::string::npos);
}

TEST(UpstreamCandidates, NamesAndPatterns) {
  auto rocm = llamaCppAssetCandidates({"linux", "amd64", "rocm", "", {}}, "4567");
  ASSERT_TRUE(rocm.has_value());
  ASSERT_EQ(rocm->size(), 1u);
  EXPECT_TRUE(RE2::FullMatch("llama-b4567-bin-ubuntu-rocm-6.4.2-x64.tar.gz", *(*rocm)[0].NamePattern));
  EXPECT_FALSE(RE2::FullMatch("llama-b4567-bin-ubuntu-rocm-6.4.2-x64.tar.gz.sha256", *(*rocm)[0].NamePattern));
  EXPECT_FALSE(RE2::FullMatch("llama-b4568-bin-ubuntu-rocm-6.4.2-x64.tar.gz", *(*rocm)[0].NamePattern));
  auto proxy = cliProxyAssetCandidates({"linux", "arm64", "", "", {}}, "v8.0.32");
  ASSERT_TRUE(proxy.has_value());
  EXPECT_EQ((*proxy)[0].Name, "CLIProxyAPI_8.0.32_linux_aarch64.tar.gz");
  EXPECT_EQ((*proxy)[1].Name, "CLIProxyAPI_8.0.32_linux_arm64.tar.gz");
  for (auto [name, format] : std::vector<std::pair<std::string, std::string>>{
           {"a.tar.zst", "tar.zst"}, {"a.tgz", "tar.gz"}, {"a.tar.gz", "tar.gz"}, {"a.zip", "zip"}, {"a.ZIP", ""}}) {
    EXPECT_EQ(archiveFormatForName(name), format) << name;
  }
  std::string d(64, 'A');
  EXPECT_EQ(*sha256FromChecksumsFile("x  other\n" + d + " *asset.tar.gz\n", "asset.tar.gz"), std::string(64, 'a'));
  EXPECT_EQ(sha256FromChecksumsFile(d + "  ASSET.tar.gz\n", "asset.tar.gz").error().message(),
            "checksum for asset.tar.gz was not found in the release checksums file");
}

TEST_F(UpstreamResolverTest, TheCLIProxyMustMatchItsChecksumsAndThePinnedTable) {
  std::string bytes = "proxy archive";
  std::string name = "CLIProxyAPI_8.0.32_linux_amd64.tar.gz";
  std::string sha = hashing::sha256_hex(bytes);
  auto publish = [&](std::string checksums) {
    server.set("/dl/checksums.txt", {200, std::move(checksums)});
    server.set("/repos/router-for-me/CLIProxyAPI/releases/tags/v8.0.32",
               {200, json::serialize(release("v8.0.32", {publishAsset(name, bytes), asset("checksums.txt", url("/dl/checksums.txt"), 1)}))});
  };
  RuntimePlatform p{"linux", "amd64", "", "", {}};
  publish(textfmt::ascii_upper(sha) + "  " + name + "\n");
  pinned = Table{{name, sha}};
  auto ok = resolve("cliproxy", p);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->RuntimeVersion, "v8.0.32");
  EXPECT_EQ(ok->SHA256, sha);
  EXPECT_EQ(ok->Backend, "automatic");

  pinned = Table{{name, std::string(64, '0')}};
  EXPECT_EQ(resolve("cliproxy", p).error().message(), "CLI Proxy API asset " + name + " does not match its pinned checksum");
  // The built-in table, whose values come from the release process.
  pinned.reset();
  EXPECT_EQ(resolve("cliproxy", p).error().message(), "CLI Proxy API asset " + name + " does not match its pinned checksum");
  EXPECT_EQ(server.hits("/dl/" + name), 0);
  EXPECT_EQ(resolve("images", p).error().message(), "local images require a Halyx-built runtime from a signed source or PATH");
  EXPECT_EQ(resolve("cluster", p).error().message(), R"(runtime "cluster" does not have an upstream installer)");
}

TEST_F(UpstreamResolverTest, VendorBundlesReadTheirManifestAndChecksums) {
  RuntimePlatform mac{"darwin", "arm64", "cpu", "metal", {}};
  const std::string prefix = "/quav-halyx/runtime/mlx/latest/";
  server.set(prefix + "runtime-manifest.json",
             {200, R"({"object":"quav.halyx.mlx_runtime","runtimeId":"mlx","runtimeVersion":" 1.4.0-beta.2+7 ","extra":1})"});
  server.set(prefix + "checksums.txt", {200, std::string(64, 'b') + "  quav-halyx-mlx.tgz\n"});
  auto ok = resolve("mlx", mac);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->RuntimeVersion, "1.4.0-beta.2+7");
  EXPECT_EQ(ok->Backend, "metal");
  EXPECT_EQ(ok->SizeBytes, 0);
  EXPECT_EQ(ok->URL, url(prefix + "quav-halyx-mlx.tgz"));

  EXPECT_EQ(resolve("mlx", {"darwin", "arm64", "cpu", "", {}}).error().message(), "MLX upstream runtime requires the Metal backend");
  EXPECT_EQ(resolve("mlx", {"linux", "arm64", "", "", {}}).error().message(), "MLX upstream runtime is available only on darwin/arm64");
  auto afm = resolve("foundationmodels", {"linux", "amd64", "", "", {}});
  EXPECT_TRUE(errs::is(afm.error(), ErrRuntimeReleaseNotPublished));

  server.set(prefix + "runtime-manifest.json", {200, R"({"object":"quav.halyx.mlx_runtime","runtimeId":"mlx","runtimeVersion":"v1.4.0"})"});
  EXPECT_EQ(resolve("mlx", mac).error().message(), "MLX runtime manifest runtimeVersion must be semantic");
  server.set(prefix + "runtime-manifest.json", {404, "missing"});
  auto missing = resolve("mlx", mac);
  EXPECT_EQ(missing.error().message(), "MLX upstream runtime-manifest.json returned HTTP 404");
  EXPECT_TRUE(errs::is(missing.error(), ErrRuntimeReleaseNotPublished));
  server.set(prefix + "runtime-manifest.json", {500, "down"});
  EXPECT_FALSE(errs::is(resolve("mlx", mac).error(), ErrRuntimeReleaseNotPublished));
}

TEST(UpstreamRedirects, OnlyTheWebHostMayHandOverToTheAssetHost) {
  UpstreamRedirectHosts hosts{"github.com", "objects.githubusercontent.com"};
  struct Case {
    std::string from, to;
    std::string error;
  };
  const Case cases[] = {
      {"https://github.com/o/r/releases/download/x", "https://objects.githubusercontent.com/a", ""},
      {"https://github.com/a", "https://github.com/b", ""},
      {"https://objects.githubusercontent.com/a", "https://github.com/a", "disallowed redirect"},
      {"https://api.github.com/repos", "https://objects.githubusercontent.com/a", "disallowed redirect"},
      {"https://assets.example/a", "https://assets.example:444/a", "disallowed redirect"},
      {"https://github.com/a", "http://objects.githubusercontent.com/a", "disallowed redirect"},
      {"https://github.com/a", "https://u:p@objects.githubusercontent.com/a", "disallowed redirect"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.from + " -> " + tc.to);
    auto st = upstreamRedirectAllowed(hosts, tc.to, {tc.from});
    EXPECT_EQ(st ? "" : st.error().message(), tc.error);
  }
  std::vector<std::string> nine(9, "https://github.com/a");
  EXPECT_TRUE(upstreamRedirectAllowed(hosts, "https://github.com/a", nine).has_value());
  nine.push_back("https://github.com/a");
  EXPECT_EQ(upstreamRedirectAllowed(hosts, "https://github.com/a", nine).error().message(), "too many redirects");
  EXPECT_TRUE(upstreamRedirectAllowed(hosts, "http://anything", {}).has_value());
}

// Answers each URL with a fixed status and Location; records the requests.
class RedirectingHosts : public RuntimeArtifactHTTPClient {
 public:
  std::map<std::string, std::string> location;
  std::vector<httpclient::Request> seen;
  errs::Result<httpclient::Response> Do(const ctx::Context&, httpclient::Request req) override {
    seen.push_back(req);
    httpclient::Response r;
    r.url = req.url;
    r.body = http::string_body("payload");
    if (auto it = location.find(req.url); it != location.end()) {
      r.status = 302;
      r.header.set("Location", it->second);
    } else {
      r.status = 200;
    }
    return r;
  }
};

TEST(UpstreamRedirects, TheWebHostHandsOverWithoutTheToken) {
  auto hosts = std::make_shared<RedirectingHosts>();
  hosts->location = {{"https://github.test/o/r/releases/download/a.zip", "https://assets.test/blob"},
                     {"https://assets.test/back", "https://github.test/o"},
                     {"https://api.github.test/x", "https://assets.test/blob"}};
  UpstreamRedirectClient client(hosts, {"github.test", "assets.test"});
  auto get = [&](std::string url) {
    httpclient::Request req;
    req.url = std::move(url);
    req.header.set("Authorization", "Bearer gh-token");
    return client.Do(ctx::background(), req);
  };
  auto followed = get("https://github.test/o/r/releases/download/a.zip");
  ASSERT_TRUE(followed.has_value()) << followed.error().message();
  EXPECT_EQ(followed->url, "https://assets.test/blob");
  ASSERT_EQ(hosts->seen.size(), 2u);
  EXPECT_EQ(hosts->seen[0].header.get("Authorization"), "Bearer gh-token");
  EXPECT_EQ(hosts->seen[1].header.get("Authorization"), "");
  for (std::string refused : {"https://assets.test/back", "https://api.github.test/x"}) {
    auto r = get(refused);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().ends_with("disallowed redirect")) << r.error().message();
  }
}

TEST_F(UpstreamResolverTest, DownloadsFollowTheRedirectRule) {
  auto redirecting = std::make_shared<UpstreamRedirectClient>(client, UpstreamRedirectHosts{"github.test", "assets.test"});
  std::string bytes = ZipBuilder().file("bin/llama-server", "x").bytes();
  server.set("/blob", {200, bytes});
  server.set("/download", {302, "", {{"Location", "/blob"}}});
  server.set("/away", {302, "", {{"Location", "https://127.0.0.1:1/blob"}}});
  UpstreamRuntimeArtifact a{"b1", "cpu", url("/download"), hashing::sha256_hex(bytes), "zip",
                            static_cast<int64_t>(bytes.size()), {}};
  auto assembled = assembleUpstreamRuntimeArtifact(ctx::background(), redirecting, a, 0, {});
  ASSERT_TRUE(assembled.has_value()) << assembled.error().message();
  EXPECT_EQ(assembled->SHA256, a.SHA256);

  a.URL = url("/away");
  auto refused = assembleUpstreamRuntimeArtifact(ctx::background(), redirecting, a, 0, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "managed runtime staging artifact.url: download request failed");
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(UpstreamResolverTest, AssemblyRefusesWhatCannotBeMergedAndLeavesNoFiles) {
  std::string base_zip = ZipBuilder().dir("bin").file("bin/llama-server.exe", "x").bytes();
  std::string clash = ZipBuilder().dir("bin").file("bin/llama-server.exe", "y").bytes();
  std::string tar = testing_support::gzipBytes(TarBuilder().file("bin/llama-server", "x", 0755).bytes());
  server.set("/base.zip", {200, base_zip});
  server.set("/clash.zip", {200, clash});
  server.set("/base.tar.gz", {200, tar});
  auto artifact = [&](std::string path, std::string format, std::vector<UpstreamRuntimeComponent> parts) {
    return UpstreamRuntimeArtifact{"b1", "cuda", url(path), "", std::move(format), 0, std::move(parts)};
  };
  UpstreamRuntimeComponent part{url("/clash.zip"), "", "zip", 0};
  struct Case {
    std::string name;
    UpstreamRuntimeArtifact a;
    int64_t max;
    std::string error;
  };
  const Case cases[] = {
      {"tar base", artifact("/base.tar.gz", "tar.gz", {part}), 0,
       "managed runtime staging artifact.components: are supported only for zip runtime archives"},
      {"duplicate file", artifact("/base.zip", "zip", {part}), 0,
       "managed runtime staging artifact.components: contain duplicate files"},
      {"negative component", artifact("/base.zip", "zip", {{url("/clash.zip"), "", "zip", -1}}), 0,
       "managed runtime staging artifact.components[0]: managed runtime staging sizeBytes: must be zero or positive"},
      {"component digest", artifact("/base.zip", "zip", {{url("/clash.zip"), std::string(64, 'c'), "zip", 0}}), 0,
       "managed runtime staging artifact.components[0].sha256: downloaded digest did not match release metadata"},
      {"largest limit", artifact("/base.zip", "zip", {}), std::numeric_limits<int64_t>::max(),
       "managed runtime staging maxBytes: must leave room for overflow detection"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = assembleUpstreamRuntimeArtifact(ctx::background(), client, tc.a, tc.max, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), tc.error);
    EXPECT_TRUE(tmpEmpty());
  }
}

TEST(ZipMerge, ExpandedContentIsBounded) {
  halyx::testing::TempDir dir{"halyx-zip-merge"};
  auto open_with = [&](const std::string& name, const std::string& bytes) {
    std::string path = dir.file(name);
    testutil::write_file(path, bytes);
    return ::open(path.c_str(), O_RDWR);
  };
  int base = open_with("base.zip", ZipBuilder().dir("lib").file("lib/a", std::string(60, 'a')).bytes());
  int part = open_with("part.zip", ZipBuilder().dir("lib").file("lib/b", std::string(40, 'b')).bytes());
  int out = open_with("out.zip", "");
  EXPECT_TRUE(mergeUpstreamZipComponentsWithLimit({base, part}, out, 100).has_value());
  EXPECT_EQ(mergeUpstreamZipComponentsWithLimit({base, part}, out, 99).error().message(),
            "managed runtime staging artifact.components: expanded runtime bundle exceeded the maximum size");
  EXPECT_EQ(mergeUpstreamZipComponentsWithLimit({base}, out, 100).error().message(),
            "managed runtime staging artifact.components: must include a base archive and at least one component");
  for (int fd : {base, part, out}) ::close(fd);
}

// A damaged part can read as a zip without entries (here: bytes before an
// empty end record). Merged, its files would be silently missing from the
// bundle.
TEST(ZipMerge, APartThatReadsAsNoEntriesIsRefused) {
  halyx::testing::TempDir dir{"halyx-zip-merge"};
  auto open_with = [&](const std::string& name, const std::string& bytes) {
    std::string path = dir.file(name);
    testutil::write_file(path, bytes);
    return ::open(path.c_str(), O_RDWR);
  };
  const std::string end_record = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  const std::string runtime = ZipBuilder().dir("lib").file("lib/cudart.so", "cuda").bytes();
  int base = open_with("base.zip", ZipBuilder().dir("bin").file("bin/llama-server", "x").bytes());
  int out = open_with("out.zip", "");
  int damaged = open_with("damaged.zip", "junk" + end_record);
  auto merged = mergeUpstreamZipComponentsWithLimit({base, damaged}, out, 1 << 20);
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().message(), "managed runtime staging artifact.components: must not contain an empty archive");
  int part = open_with("part.zip", runtime);
  EXPECT_TRUE(mergeUpstreamZipComponentsWithLimit({base, part}, out, 1 << 20).has_value());
  for (int fd : {base, damaged, part, out}) ::close(fd);
}

// A part whose local header declares more bytes than its directory (and its
// data) hold is read under the local size; merged as it reads, the bundle
// would declare bytes it does not hold and could not be read back.
TEST(ZipMerge, AnEntryShorterThanItsDeclaredSizeIsRefused) {
  halyx::testing::TempDir dir{"halyx-zip-merge"};
  auto open_with = [&](const std::string& name, const std::string& bytes) {
    std::string path = dir.file(name);
    testutil::write_file(path, bytes);
    return ::open(path.c_str(), O_RDWR);
  };
  auto le = [](std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  // One stored, empty entry "bin/c": 1000 bytes in its local header, 0 in the directory.
  const std::string name = "bin/c";
  std::string zip("PK\x03\x04", 4);
  for (auto [v, n] : {std::pair{20u, 2}, {0u, 2}, {0u, 2}, {0u, 4}, {0u, 4}, {0u, 4}, {1000u, 4}}) le(zip, v, n);
  le(zip, static_cast<uint32_t>(name.size()), 2);
  le(zip, 0, 2);
  zip += name;
  const auto directory_at = static_cast<uint32_t>(zip.size());
  zip.append("PK\x01\x02", 4);
  for (auto [v, n] : {std::pair{0x0314u, 2}, {20u, 2}, {0u, 2}, {0u, 2}, {0u, 4}, {0u, 4}, {0u, 4}, {0u, 4}}) {
    le(zip, v, n);
  }
  le(zip, static_cast<uint32_t>(name.size()), 2);
  for (auto [v, n] : {std::pair{0u, 2}, {0u, 2}, {0u, 2}, {0u, 2}, {0100644u << 16, 4}, {0u, 4}}) le(zip, v, n);
  zip += name;
  const auto directory_size = static_cast<uint32_t>(zip.size()) - directory_at;
  zip.append("PK\x05\x06", 4);
  for (auto [v, n] : {std::pair{0u, 2}, {0u, 2}, {1u, 2}, {1u, 2}, {directory_size, 4}, {directory_at, 4}, {0u, 2}}) {
    le(zip, v, n);
  }
  int base = open_with("base.zip", zip);
  int part = open_with("part.zip", ZipBuilder().dir("lib").file("lib/cudart.so", "cuda").bytes());
  int out = open_with("out.zip", "");
  auto merged = mergeUpstreamZipComponentsWithLimit({base, part}, out, 1 << 20);
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().message(), "managed runtime staging artifact.components: could not assemble runtime bundle");
  for (int fd : {base, part, out}) ::close(fd);
}

}  // namespace
}  // namespace halyx::runtimeinstall
