#include "internal/runtimerelease/manifest.h"

#include <gtest/gtest.h>

#include "internal/runtimerelease/testkeys_test.h"

namespace halyx::runtimerelease {
namespace {

using testkeys::fieldOf;

ReleaseArtifact artifact(std::string backend = "cpu") {
  ReleaseArtifact a;
  a.OS = "linux";
  a.Arch = "amd64";
  a.Backend = std::move(backend);
  a.URL = "https://releases.example.test/llama/b5000.tar.gz";
  a.SHA256 = std::string(64, 'a');
  a.ArchiveFormat = "tar.gz";
  a.ExecutablePath = "bin/llama-server";
  return a;
}

ReleaseManifest manifest(std::vector<ReleaseArtifact> artifacts) {
  return ReleaseManifest{1, "llamacpp", "b5000", std::move(artifacts)};
}

std::string rule(const ReleaseManifest& m) {
  auto st = ValidateReleaseManifest(m);
  return st ? "ok" : fieldOf<ReleaseManifestError>(st.error());
}

TEST(ReleaseManifest, ReadingRefusesUnknownKeysAndTrailingData) {
  std::string doc = jsonx::encode(manifest({artifact()}));
  auto m = ParseReleaseManifest(doc);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Artifacts, std::vector<ReleaseArtifact>{artifact()});

  std::string top = doc;
  top.insert(1, R"("notes":"x",)");
  EXPECT_EQ(ParseReleaseManifest(top).error().message(), "parse runtime release manifest: json: unknown field \"notes\"");
  std::string inner = doc;
  inner.insert(inner.find("\"os\""), R"("notes":"x",)");
  EXPECT_EQ(ParseReleaseManifest(inner).error().message(), "parse runtime release manifest: json: unknown field \"notes\"");
  EXPECT_EQ(ParseReleaseManifest(doc + "{}").error().message(), "parse runtime release manifest: trailing JSON data");
  EXPECT_TRUE(ParseReleaseManifest(doc + "\n").has_value());
  EXPECT_EQ(ParseReleaseManifest("").error().message().rfind("parse runtime release manifest: ", 0), 0u);
}

TEST(ReleaseManifest, ManifestAndArtifactRules) {
  auto with = [](auto edit) {
    ReleaseArtifact a = artifact();
    edit(a);
    return rule(manifest({a}));
  };
  EXPECT_EQ(rule(manifest({artifact()})), "ok");
  EXPECT_EQ(rule({2, "llamacpp", "b5000", {artifact()}}), "schemaVersion|must be 1");
  EXPECT_EQ(rule({1, " llamacpp ", "b5000", {artifact()}}), "ok");
  EXPECT_EQ(rule({1, "cluster", "b5000", {artifact()}}), "runtimeId|must reference a managed runtime");
  EXPECT_EQ(rule({1, "nope", "b5000", {artifact()}}), "runtimeId|must reference a cataloged runtime");
  EXPECT_EQ(rule({1, "llamacpp", " ", {artifact()}}), "runtimeVersion|must be set");
  EXPECT_EQ(rule({1, "llamacpp", "b5000", {}}), "artifacts|must include at least one platform artifact");
  // Keys: no backend and "automatic" are distinct; two cuda ones are not.
  EXPECT_EQ(rule(manifest({artifact(""), artifact("automatic")})), "ok");
  EXPECT_EQ(rule(manifest({artifact("cuda"), artifact("cuda")})), "artifacts[1]|duplicates platform linux/amd64/cuda");

  struct Case {
    std::function<void(ReleaseArtifact&)> edit;
    std::string want;
  };
  std::vector<Case> cases = {
      {[](auto& a) { a.OS = "Linux"; }, "artifacts[0].os|must use the lowercase operating-system and architecture naming of release documents"},
      {[](auto& a) { a.OS = " linux "; }, "ok"},
      {[](auto& a) { a.Arch = ""; }, "artifacts[0].arch|must be set"},
      {[](auto& a) { a.Backend = "CUDA"; }, "artifacts[0].backend|must use canonical lowercase naming"},
      {[](auto& a) { a.Backend = " cuda"; }, "artifacts[0].backend|must use canonical lowercase naming"},
      {[](auto& a) { a.Backend = "opencl"; }, "artifacts[0].backend|must be automatic, cpu, metal, cuda, rocm, vulkan, or sycl"},
      {[](auto& a) { a.URL = "http://x.test/a"; }, "artifacts[0].url|must be an absolute https URL"},
      {[](auto& a) { a.URL = "HTTPS://x.test/a"; }, "ok"},
      {[](auto& a) { a.URL = "https://user@x.test/a"; }, "artifacts[0].url|must not include credentials"},
      {[](auto& a) { a.URL = "https://x.test/a?v=1"; }, "artifacts[0].url|must be immutable and omit query strings and fragments"},
      {[](auto& a) { a.URL = "https://x.test/a#frag"; }, "artifacts[0].url|must be immutable and omit query strings and fragments"},
      {[](auto& a) { a.SHA256 = std::string(63, 'a'); }, "artifacts[0].sha256|must be a 64-character hex SHA-256 digest"},
      {[](auto& a) { a.SHA256 = std::string(63, 'a') + "g"; }, "artifacts[0].sha256|must be a valid SHA-256 digest"},
      {[](auto& a) { a.SHA256 = std::string(64, 'A'); }, "ok"},
      {[](auto& a) { a.SizeBytes = -1; }, "artifacts[0].sizeBytes|must be zero or positive"},
      {[](auto& a) { a.ArchiveFormat = "TAR.GZ"; }, "artifacts[0].archiveFormat|must be tar.gz, tar.zst, or zip"},
      {[](auto& a) { a.ArchiveFormat = "tgz"; }, "artifacts[0].archiveFormat|must be tar.gz, tar.zst, or zip"},
      {[](auto& a) { a.ExecutablePath = "bin/../llama-server"; }, "artifacts[0].executablePath|must not contain parent traversal"},
      {[](auto& a) { a.ExecutablePath = "/bin/llama-server"; }, "artifacts[0].executablePath|must be relative"},
      {[](auto& a) { a.ExecutablePath = "bin\\llama-server"; }, "artifacts[0].executablePath|must use slash-separated archive paths"},
      {[](auto& a) { a.ExecutablePath = "./"; }, "artifacts[0].executablePath|must name a file"},
      {[](auto& a) { a.ExecutablePath = ""; }, "artifacts[0].executablePath|must be set"},
      {[](auto& a) { a.ExecutablePath = "./bin//llama-server/"; }, "ok"},
      {[](auto& a) { a.ExecutablePath = "bin/llama-server.exe"; }, "artifacts[0].executablePath|must point to the cataloged runtime executable"},
      {[](auto& a) { a.OS = "windows"; a.ExecutablePath = "bin/llama-server.exe"; }, "ok"},
      {[](auto& a) { a.ExecutablePath = "bin/llama-server2"; }, "artifacts[0].executablePath|must point to the cataloged runtime executable"},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.edit), c.want);
}

TEST(ReleaseManifest, DigestsAndPaths) {
  Digest zero{};
  EXPECT_EQ(fieldOf<ReleaseManifestError>(verifyArtifactDigestSum(zero, std::string(64, 'a')).error()),
            "sha256|artifact digest does not match manifest");
  EXPECT_TRUE(verifyArtifactDigestSum(zero, " " + std::string(64, '0') + " ").has_value());
  EXPECT_EQ(*cleanManifestRelativePath("./bin//tool/"), "bin/tool");
  EXPECT_EQ(cleanManifestRelativePath("a/..b/../c").error().message(), "must not contain parent traversal");
  EXPECT_EQ(*cleanManifestRelativePath("a/..b/c"), "a/..b/c");
  EXPECT_EQ(*CleanRuntimeBackend(" CUDA "), "cuda");
  EXPECT_EQ(fieldOf<ReleaseManifestError>(CleanRuntimeBackend("opencl").error()),
            "backend|must be automatic, cpu, metal, cuda, rocm, vulkan, or sycl");
  EXPECT_EQ(releaseArtifactKey(" linux", "amd64 ", ""), "linux/amd64/");
}

TEST(ReleaseManifest, PlatformSelection) {
  auto pick = [](std::vector<std::string> backends, std::vector<std::string> prefs, std::string os = "linux") {
    std::vector<ReleaseArtifact> artifacts;
    for (auto& b : backends) artifacts.push_back(artifact(b));
    RuntimePlatform p{os, "amd64", "", "", std::move(prefs)};
    auto chosen = SelectReleaseArtifactForPlatform(manifest(artifacts), p);
    if (!chosen) return std::string("error");
    return *chosen ? "<" + (*chosen)->Backend + ">" : std::string("none");
  };
  EXPECT_EQ(pick({"cpu", "cuda"}, {"cuda", "cpu"}), "<cuda>");
  EXPECT_EQ(pick({"cpu", "cuda"}, {"vulkan"}), "none");
  EXPECT_EQ(pick({"cuda", "automatic"}, {"vulkan"}), "<automatic>");
  EXPECT_EQ(pick({""}, {"cuda"}), "<>");
  EXPECT_EQ(pick({"", "cpu"}, {"cuda"}), "none");
  EXPECT_EQ(pick({"cuda", ""}, {}), "<>");
  EXPECT_EQ(pick({"cuda"}, {}), "<cuda>");
  EXPECT_EQ(pick({"cuda", "metal"}, {}), "none");
  EXPECT_EQ(pick({"cuda"}, {"cuda"}, "Linux"), "none");
  EXPECT_EQ(pick({"cuda", "cuda"}, {"cuda"}), "error");

  RuntimePlatform host{"linux", "amd64", "CUDA", "", {"cuda", "vulkan", "cpu"}};
  EXPECT_EQ(runtimeBackendPreferences(host), (std::vector<std::string>{"cuda", "vulkan", "cpu"}));
  auto narrowed = runtimePlatformWithBackend(host, " Vulkan ");
  ASSERT_TRUE(narrowed.has_value());
  EXPECT_EQ(*narrowed, (RuntimePlatform{"linux", "amd64", "vulkan", "", {"vulkan"}}));
  EXPECT_EQ(*runtimePlatformWithBackend(host, "automatic"), host);
  EXPECT_EQ(fieldOf<ReleaseManifestError>(runtimePlatformWithBackend(host, "opencl").error()),
            "backend|must be automatic, cpu, metal, cuda, rocm, vulkan, or sycl");
  EXPECT_FALSE(runtimeArtifactMatchesExplicitBackend("automatic", "cuda"));
  EXPECT_TRUE(runtimeArtifactMatchesExplicitBackend("CUDA", "cuda"));
  EXPECT_TRUE(runtimeArtifactMatchesExplicitBackend("metal", "automatic"));
}

}  // namespace
}  // namespace halyx::runtimerelease
