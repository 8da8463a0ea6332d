// Copy plans built from real cache folders: which files a plan names, in
// what order, what provenance travels, and the refusals.
#include <filesystem>
#include <fstream>

#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/hashing/hashing.h"
#include "internal/modelactions/executor.h"
#include "internal/modelactions/mlx_cache.h"
#include "internal/runtimes/seams.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::modelactions {
// Named, not anonymous: the test sources are compiled together.
namespace copy_source_test {

namespace json = boost::json;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

void put(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string reason_of(const errs::Error& err) {
  const auto* p = modelcopy::problem_of(err);
  return p ? p->Reason + ": " + p->Message : "not a problem: " + err.message();
}

class CopySourceTest : public ::testing::Test {
 protected:
  void SetUp() override { executor->SetModelCacheDir(dir.path()); }
  domain::Service service_of(std::string kind) {
    domain::Service s;
    s.ID = kind;
    s.Kind = kind;
    return s;
  }
  domain::Model model_of(const domain::Service& s, std::string upstream, json::object extra = {}) {
    domain::Model m;
    m.ID = s.ID + "/" + upstream;
    m.ProviderID = s.ID;
    m.Name = "the model";
    m.Metadata = json::object{{"managedBy", "quav-halyx"}, {"upstreamModelId", upstream}};
    for (const auto& kv : extra) m.Metadata[kv.key()] = kv.value();
    return m;
  }
  std::vector<std::string> paths(const LocalActionExecutor::CopyPlan& p) {
    std::vector<std::string> out;
    for (const auto& f : p.Plan.Files) out.push_back(f.Root + ":" + f.Path + ":" + std::to_string(f.SizeBytes));
    return out;
  }
  halyx::testing::TempDir dir{"halyx-copy-source"};
  std::shared_ptr<LocalActionExecutor> executor = NewLocalActionExecutorWithOptions(nullptr, {});
};

TEST_F(CopySourceTest, MLXPlanListsTheSnapshotWithoutDownloadsInProgress) {
  const auto s = service_of("mlx");
  const std::string snap = dir.path() + "/mlx/huggingface/hub/models--org--m/snapshots/" + kCommit;
  put(snap + "/config.json", "{}");
  const std::string index = R"({"weight_map":{"a":"w1.safetensors","b":"w2.safetensors"}})";
  put(snap + "/sub/model.safetensors.index.json", index);
  put(snap + "/sub/w1.safetensors", "11");
  put(dir.path() + "/blobs/w2", "2222");
  fs::create_symlink(dir.path() + "/blobs/w2", snap + "/sub/w2.safetensors");
  put(snap + "/sub/w3.safetensors.part", "x");
  put(snap + "/sub/w3.safetensors.part.resume", "x");
  huggingFaceModelInfo info;
  info.SHA = kCommit;
  info.Siblings = {{.RFilename = "config.json", .BlobID = std::string(40, 'c'), .Size = 2, .LFS = std::nullopt}};
  ASSERT_TRUE(writeMLXCacheManifest(dir.path(), {"org/m", "main"}, info, "mlx/org/m", "", 4, 8));
  auto model = model_of(s, "org--m",
                        json::object{{"sourceRepository", "org/m"}, {"sourceCommit", kCommit},
                                     {"sourceRevision", "main"}, {"runtimeName", "org--m"},
                                     {"license", "mit"}, {"licenseVerified", true},
                                     {"sourceFile", "/Users/me/secret/path"}, {"cacheFileCount", 4},
                                     {"modelSource", "huggingface"}});
  auto plan = executor->ModelCopyPlan(ctx::background(), s, model);
  ASSERT_TRUE(plan) << reason_of(plan.error());
  const std::string prefix = "mlx_hub:models--org--m/snapshots/" + kCommit + "/";
  EXPECT_THAT(paths(*plan), ElementsAre(prefix + "config.json:2", prefix + "sub/model.safetensors.index.json:" + std::to_string(index.size()),
                                        prefix + "sub/w1.safetensors:2", prefix + "sub/w2.safetensors:4"));
  EXPECT_EQ(plan->Plan.TotalBytes, static_cast<int64_t>(2 + index.size() + 2 + 4));
  EXPECT_EQ(plan->Plan.Model, "org/m");
  // Only text and flags of the provenance keys travel; never a local path.
  EXPECT_EQ(json::serialize(plan->Plan.Metadata),
            R"({"modelSource":"huggingface","sourceRepository":"org/m","sourceRevision":"main",)"
            R"("sourceCommit":")" + kCommit + R"(","license":"mit","licenseVerified":true})");
  ASSERT_TRUE(plan->Plan.MLX);
  EXPECT_EQ(plan->Plan.MLX->License, "mit");
  ASSERT_EQ(plan->Plan.MLX->SourceFiles.size(), 1u);
  EXPECT_EQ(plan->Plan.MLX->SourceFiles[0].Digest, "git-sha1:" + std::string(40, 'c'));
  EXPECT_EQ(plan->Files.at("models--org--m/snapshots/" + kCommit + "/sub/w2.safetensors").Path,
            snap + "/sub/w2.safetensors");
  EXPECT_TRUE(plan->Plan.Validate());

  // A shard the index names is missing: incomplete.
  fs::remove(snap + "/sub/w1.safetensors");
  EXPECT_EQ(reason_of(executor->ModelCopyPlan(ctx::background(), s, model).error()),
            "incomplete: Some of this model's files are missing on this machine.");
}

TEST_F(CopySourceTest, LlamaCppPlanPutsTheModelLast) {
  const auto s = service_of("llamacpp");
  const std::string models = runtimes::LlamaCppDir(dir.path());
  put(models + "/org/model-Q4.gguf", "GGUF-model-bytes");
  put(models + "/org/mmproj-model-f16.gguf", "proj");
  auto plan = executor->ModelCopyPlan(ctx::background(), s, model_of(s, "org/model-Q4.gguf"));
  ASSERT_TRUE(plan) << reason_of(plan.error());
  EXPECT_THAT(paths(*plan), ElementsAre("llamacpp:org/mmproj-model-f16.gguf:4", "llamacpp:org/model-Q4.gguf:16"));
  EXPECT_EQ(reason_of(executor->ModelCopyPlan(ctx::background(), s, model_of(s, "org/other.gguf")).error()),
            "incomplete: Some of this model's files are missing on this machine.");
  EXPECT_EQ(reason_of(executor->ModelCopyPlan(ctx::background(), s, model_of(s, "../escape.gguf")).error()),
            "not_managed: Only models downloaded with Halyx can be copied.");
}

TEST_F(CopySourceTest, OllamaPlanEndsWithItsManifest) {
  const auto s = service_of("ollama");
  const std::string a(64, 'a'), b(64, 'b');
  const std::string manifest = R"({"config":{"digest":"sha256:)" + a + R"(","size":2},"layers":[{"digest":"sha256:)" +
                               b + R"(","size":3},{"digest":"sha256:)" + b + R"(","size":3}]})";
  put(dir.path() + "/ollama/manifests/registry.ollama.ai/library/qwen/latest", manifest);
  put(dir.path() + "/ollama/blobs/sha256-" + a, "aa");
  put(dir.path() + "/ollama/blobs/sha256-" + b, "bbb");
  auto plan = executor->ModelCopyPlan(ctx::background(), s, model_of(s, "qwen"));
  ASSERT_TRUE(plan) << reason_of(plan.error());
  EXPECT_EQ(plan->Plan.Model, "qwen:latest");
  EXPECT_THAT(paths(*plan), ElementsAre("ollama:blobs/sha256-" + a + ":2", "ollama:blobs/sha256-" + b + ":3",
                                        "ollama:manifests/registry.ollama.ai/library/qwen/latest:" +
                                            std::to_string(manifest.size())));
  EXPECT_EQ(plan->Plan.Files.back().Digest, "sha256:" + hashing::sha256_hex(manifest));

  put(dir.path() + "/ollama/blobs/sha256-" + b, "bbbb");
  EXPECT_EQ(reason_of(executor->ModelCopyPlan(ctx::background(), s, model_of(s, "qwen:latest")).error()),
            "incomplete: Some of this model's files are missing on this machine.");
  auto external = s;
  external.Metadata["runtimeOwnership"] = "external";
  EXPECT_EQ(reason_of(executor->ModelCopyPlan(ctx::background(), external, model_of(s, "qwen")).error()),
            "not_managed: Only models downloaded with Halyx can be copied.");
}

TEST_F(CopySourceTest, RefusalsBeforeAnyFileIsRead) {
  const auto s = service_of("llamacpp");
  auto other = model_of(s, "org/m.gguf");
  other.ProviderID = "elsewhere";
  auto unmanaged = model_of(s, "org/m.gguf");
  unmanaged.Metadata["managedBy"] = 1;
  for (const auto& m : {other, unmanaged}) {
    EXPECT_EQ(reason_of(executor->ModelCopyPlan(ctx::background(), s, m).error()),
              "not_managed: Only models downloaded with Halyx can be copied.");
  }
  const auto vllm = service_of("vllm");
  EXPECT_EQ(reason_of(executor->ModelCopyPlan(ctx::background(), vllm, model_of(vllm, "x")).error()),
            "unsupported_runtime: This kind of model can't be copied.");
}

TEST(CopySourceNames, OllamaManifestPaths) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"qwen:latest", "manifests/registry.ollama.ai/library/qwen/latest"},
      {"me/qwen:7b", "manifests/registry.ollama.ai/me/qwen/7b"},
      {"host:5000/me/qwen:7b", "manifests/host:5000/me/qwen/7b"},
      {"a/b/c/d:1", ""},
      {"qwen:", ""},
      {"qwen", ""},
      {"../../etc:x", ""},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(ollamaManifestRelativePath(ref).value_or(""), want) << ref;
  EXPECT_TRUE(validOllamaBlobDigest("sha256:" + std::string(64, 'a')));
  EXPECT_FALSE(validOllamaBlobDigest("sha256:" + std::string(64, 'A')));
  EXPECT_FALSE(validOllamaBlobDigest("sha256:" + std::string(63, 'a')));
}

}  // namespace copy_source_test
}  // namespace halyx::modelactions
