#include "internal/runtimes/mlx_facts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/runtimes/executor_fixture_test.h"
#include "internal/runtimes/managed_versions.h"
#include "internal/runtimes/seams.h"

namespace halyx::runtimes {
namespace mlx_facts_test {

namespace fs = std::filesystem;
using testutil::read_file;
using testutil::write_file;

boost::json::object cfg(std::string_view text) { return boost::json::parse(text).as_object(); }

TEST(MLXFacts, ModelTypesAndAccelerationSupport) {
  EXPECT_EQ(MLXConfigModelType(cfg(R"({"model_type":" Qwen3-5-MoE "})")), "qwen3_5_moe");
  EXPECT_EQ(MLXConfigModelType(cfg(R"({"model_type":5})")), "");
  EXPECT_TRUE(MLXExpertOffloadModelType("Qwen3-5-MoE"));
  EXPECT_FALSE(MLXExpertOffloadModelType("llama"));
  EXPECT_FALSE(MLXExpertOffloadAllowsAcceleration("qwen3_5_moe", "omlx_native_mtp"));
  EXPECT_FALSE(MLXExpertOffloadAllowsAcceleration("deepseek_v41", "omlx_dflash"));
  EXPECT_TRUE(MLXExpertOffloadAllowsAcceleration("deepseek_v41", "omlx_native_mtp"));
  EXPECT_TRUE(MLXExpertOffloadAllowsAcceleration("qwen3_5_moe", "classic_draft"));

  struct Case {
    std::string config;
    bool target, draft, mtp;
  };
  std::vector<Case> cases = {
      {R"({"model_type":"Qwen3-5-MoE","mtp_num_hidden_layers":1})", true, false, false},
      {R"({"model_type":"qwen3_5_moe","mtp_num_hidden_layers":1})", true, false, true},
      {R"({"model_type":"qwen3_6","text_config":{"num_nextn_predict_layers":2}})", true, false, true},
      {R"({"model_type":"gemma4","num_nextn_predict_layers":1})", true, false, false},
      {R"({"model_type":"gemma4","num_nextn_predict_layers":1,"text_config":{"mtp_assistant_config":{}}})", true, false,
       true},
      {R"({"model_type":"deepseek_v4x","mtp_num_hidden_layers":0})", false, false, false},
      {R"({"model_type":"llama","dflash_config":{"block_size":16}})", false, false, false},
      {R"({"dflash_config":{"block_size":16},"head_dim":128,"num_target_layers":4})", false, true, false},
      {R"({"block_size":16,"head_dim":128,"num_target_layers":4,"dflash_config":{}})", false, false, false},
      {R"({"block_size":16,"head_dim":128,"num_target_layers":4,"architectures":["DFlashDraftModel"]})", false, true,
       false},
      {R"({"dflash_config":{"runtime_block_size":8},"head_dim":64,"num_target_layers":2,"dflash_config":{},)"
       R"("auto_map":{"AutoModel":"x.DFLASH"}})",
       false, false, false},
      {R"({"block_size":"16","head_dim":128,"num_target_layers":4,"architectures":["dflash"]})", false, false, false},
  };
  for (const auto& tc : cases) {
    auto c = cfg(tc.config);
    EXPECT_EQ(MLXConfigSupportsDFlashTarget(c), tc.target) << tc.config;
    EXPECT_EQ(MLXConfigSupportsDFlashDraft(c), tc.draft) << tc.config;
    EXPECT_EQ(MLXConfigSupportsNativeMTP(c), tc.mtp) << tc.config;
  }
}

TEST(MLXFacts, ModelNamesAndManagedPaths) {
  domain::Model m;
  m.Metadata = {{"runtimeName", " "}, {"upstreamModelId", " org/model "}};
  EXPECT_EQ(*MLXRuntimeModelName(m), "org/model");
  m.Metadata = {{"runtimeName", "a\nb"}};
  EXPECT_FALSE(MLXRuntimeModelName(m));

  auto path_of = [](std::string repo, std::string commit) {
    domain::Model model;
    model.Metadata = {{"sourceRepository", repo}, {"sourceCommit", commit}};
    return MLXManagedModelPath(" /cache/ ", model);
  };
  EXPECT_EQ(*path_of("org/name", "abc123"), "/cache/mlx/huggingface/hub/models--org--name/snapshots/abc123");
  for (auto [repo, commit] : std::vector<std::pair<std::string, std::string>>{
           {"name", "abc"}, {"/org/name", "abc"}, {"org//name", "abc"}, {"org/../name", "abc"}, {"org/name", "a/b"},
           {"org/name", ".."}, {"org/name", ""}}) {
    EXPECT_FALSE(path_of(repo, commit)) << repo << " " << commit;
  }
  domain::Model none;
  EXPECT_FALSE(MLXManagedModelPath("", none));
}

TEST(MLXFacts, WorkerSupportReadsTheBundle) {
  testutil::TempDir root;
  std::string runtime_dir = root.file("runtimes");
  std::string bundle = runtime_dir + "/mlx/1.0";
  write_file(bundle + "/quav-halyx-mlx", "");
  domain::Service mlx = ServiceForDescriptor(*Find("mlx"));
  mlx.Metadata["runtimeInstall"] =
      RuntimeInstallState{"managed", "quav-halyx-mlx", "1.0", "", "", "quav-halyx-mlx", "install", ""}.Metadata();
  EXPECT_EQ(InstalledMLXWorkerSupport(runtime_dir, mlx), MLXWorkerSupport{});

  fs::create_directories(bundle + "/_vendor/mlx-0.32.4.dist-info");
  fs::create_directories(bundle + "/_vendor/mlx-lm-0.26.0.dist-info");
  write_file(bundle + "/_vendor/omlx/cluster/mtp_sync.py", "");
  write_file(bundle + "/_vendor/omlx/patches/glm_moe_dsa/__init__.py", "");
  auto support = InstalledMLXWorkerSupport(runtime_dir, mlx);
  EXPECT_EQ(support.Families, std::vector<std::string>{"glm_moe_dsa"});
  EXPECT_FALSE(support.NativeMTP);  // no deepseek_v41 patches
  EXPECT_TRUE(support.RDMAWires);

  write_file(bundle + "/_vendor/omlx/patches/deepseek_v41_mlx_lm/__init__.py", "");
  fs::create_directories(bundle + "/_vendor_rdma/mlx-0.32.3.dist-info");
  support = InstalledMLXWorkerSupport(runtime_dir, mlx);
  EXPECT_EQ(support.Families, (std::vector<std::string>{"deepseek_v41", "glm_moe_dsa"}));
  EXPECT_TRUE(support.NativeMTP);
  EXPECT_FALSE(support.RDMAWires);  // the _vendor_rdma entry decides
  EXPECT_FALSE(parseMLXVersion("lm-0.26.0"));
  EXPECT_FALSE(parseMLXVersion("0.32"));
  EXPECT_EQ(*parseMLXVersion("0.32.4"), (std::array<int64_t, 3>{0, 32, 4}));

  EXPECT_EQ(ResolveClusterWorkerBundle("", mlx).error().message(), "runtime directory is not configured");
  auto path_install = mlx;
  path_install.Metadata["runtimeInstall"] =
      RuntimeInstallState{"path", "quav-halyx-mlx", "", "", "", "", "install", ""}.Metadata();
  EXPECT_EQ(ResolveClusterWorkerBundle(runtime_dir, path_install).error().message(),
            "the MLX runtime is not managed-installed");
}

// The import runs the bundle's own Python with the vendored package on its
// path; the model path reaches it as one argument, spaces and all.
TEST(MLXFacts, TheMTPLXImportRunsTheBundlePython) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no system python3";
  testutil::TempDir root;
  std::string bundle = root.file("bundle");
  fs::create_directories(bundle + "/python/bin");
  fs::create_symlink("/usr/bin/python3", bundle + "/python/bin/python3");
  std::string marker = root.file("marker.txt");
  write_file(bundle + "/_vendor/omlx/__init__.py", "");
  write_file(bundle + "/_vendor/omlx/oq.py", "def import_mtplx_sidecar(path):\n"
                                             "    with open(" + boost::json::serialize(boost::json::value(marker)) +
                                                 ", 'w') as f:\n"
                                                 "        f.write(path)\n"
                                                 "    return {'imported': True}\n");
  std::string cache = root.file("model cache");
  std::string model = cache + "/mlx/huggingface/hub/models--org--m/snapshots/c1";
  write_file(model + "/config.json", R"({"model_type":"qwen3_5_moe","mlx_lm_extra_tensors":{"mtp_file":"mtp.safetensors"}})");
  write_file(model + "/mtp.safetensors", "x");
  write_file(model + "/mtplx_runtime.json", R"({"arch_id":"qwen3_5"})");
  std::string other = cache + "/mlx/huggingface/hub/models--org--n/snapshots/c2";
  write_file(other + "/config.json", R"({"model_type":"llama"})");

  importPendingMLXSidecars(ctx::background(), bundle + "/quav-halyx-mlx", cache);
  EXPECT_EQ(read_file(marker), model);

  // A failing import is returned to the caller.
  write_file(bundle + "/_vendor/omlx/oq.py", "def import_mtplx_sidecar(path):\n    raise SystemExit(3)\n");
  auto failed = ImportMTPLXSidecar(ctx::background(), bundle + "/quav-halyx-mlx", cache, model);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 3");
  // Nothing pending: nothing runs.
  EXPECT_FALSE(*ImportMTPLXSidecar(ctx::background(), bundle + "/quav-halyx-mlx", cache, other));
}

}  // namespace mlx_facts_test
}  // namespace halyx::runtimes
