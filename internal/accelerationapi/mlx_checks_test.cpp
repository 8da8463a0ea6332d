// The MLX checks against hub snapshots in a temporary model cache.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/accelerationapi/acceleration_api.h"
#include "internal/httpapi/testutil_test.h"

namespace halyx::accelerationapi {
namespace {

using namespace httpapi::testing;
namespace fs = std::filesystem;

const std::string kMLXTarget = "mlx/org/Qwen3-8B";
const std::string kMLXDraft = "mlx/org/Qwen3-8B-DFlash";

const char* kMLXTargetConfig = R"({"model_type":"qwen3","architectures":["Qwen3ForCausalLM"]})";
const char* kMLXDraftConfig =
    R"({"model_type":"qwen3","block_size":16,"head_dim":128,"num_target_layers":36,"dflash_config":{"block_size":16}})";

class MLXChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    raw = open_store(dir);
    cache = dir.path() + "/models";
    for (const auto& [id, kind] : {std::pair{"mlx", "mlx"}, std::pair{"llamacpp", "llamacpp"}}) {
      domain::Provider p{.ID = id, .Name = id, .Kind = kind, .BaseURL = "http://127.0.0.1:39282"};
      p.Enabled = true;
      ASSERT_TRUE(raw->PutProvider(ctx::background(), p).has_value());
    }
    snapshot(kMLXTarget, "Qwen3-8B", kMLXTargetConfig, 8'000);
    snapshot(kMLXDraft, "Qwen3-8B-DFlash", kMLXDraftConfig, 1'000);
    checks = std::make_shared<Checker>(CheckerDeps{.Store = raw, .ModelCacheDir = cache});
  }
  // A hub snapshot of org/<name> at commit "c0ffee" with its config, and its model.
  std::string snapshot(const std::string& id, const std::string& name, const std::string& config, int64_t bytes,
                       const std::string& provider = "mlx") {
    const std::string snap = cache + "/mlx/huggingface/hub/models--org--" + name + "/snapshots/c0ffee";
    fs::create_directories(snap);
    std::ofstream(snap + "/config.json") << config;
    std::ofstream(snap + "/model.safetensors.index.json") << R"({"weight_map":{}})";
    domain::Model m;
    m.ID = id;
    m.ProviderID = provider;
    m.Name = name;
    m.IsLocal = true;
    m.Metadata = {{"sourceRepository", "org/" + name},
                  {"sourceCommit", "c0ffee"},
                  {"runtimeName", "org/" + name},
                  {"downloadedBytes", bytes}};
    EXPECT_TRUE(raw->PutModel(ctx::background(), m).has_value());
    return snap;
  }
  domain::Model model(const std::string& id) { return **raw->FindModel(ctx::background(), id); }
  std::pair<domain::PresetAccelerationProfile, bool> check(std::string_view mode,
                                                           const std::string& draft = kMLXDraft) {
    auto r = checks->Validate(ctx::background(), "fast", model(kMLXTarget), Input{true, std::string(mode), draft, {}});
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::pair<domain::PresetAccelerationProfile, bool>{};
  }

  TempDir dir;
  std::string cache;
  std::shared_ptr<store::SQLiteStore> raw;
  std::shared_ptr<Checker> checks;
};

TEST_F(MLXChecks, DFlashWithADraftOfTheSameRuntime) {
  EXPECT_EQ(checks->supportedModes(ctx::background(), model(kMLXTarget)),
            (std::vector<std::string>{"off", "omlx_dflash", "omlx_native_mtp"}));
  auto [profile, valid] = check("omlx_dflash");
  EXPECT_TRUE(valid) << profile.ReasonCode;
  EXPECT_EQ(profile.CompatibilityStatus, "valid");
  EXPECT_TRUE(profile.Warnings.empty());

  // A draft as large as the target still passes, with a warning.
  snapshot(kMLXDraft, "Qwen3-8B-DFlash", kMLXDraftConfig, 8'000);
  auto [warned, ok] = check("omlx_dflash");
  EXPECT_TRUE(ok);
  ASSERT_EQ(warned.Warnings.size(), 1u);
  EXPECT_EQ(warned.Warnings[0].Code, "draft_not_smaller");
}

TEST_F(MLXChecks, FailingChecks) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string mode, draft, reason;
  } cases[] = {
      {"classic draft on MLX", [] {}, "classic_draft", kMLXDraft, "unsupported_runtime"},
      {"no draft", [] {}, "omlx_dflash", "", "draft_required"},
      {"draft is the target", [] {}, "omlx_dflash", kMLXTarget, "same_model"},
      {"unknown draft", [] {}, "omlx_dflash", "mlx/org/none", "draft_not_found"},
      {"draft on another runtime",
       [&] { snapshot("llamacpp/org/Qwen3-8B-DFlash", "Qwen3-8B-DFlash", kMLXDraftConfig, 1'000, "llamacpp"); },
       "omlx_dflash", "llamacpp/org/Qwen3-8B-DFlash", "runtime_mismatch"},
      {"draft config of no draft", [&] { snapshot(kMLXDraft, "Qwen3-8B-DFlash", kMLXTargetConfig, 1'000); },
       "omlx_dflash", kMLXDraft, "draft_unsupported"},
      {"target of no DFlash family", [&] { snapshot(kMLXTarget, "Qwen3-8B", R"({"model_type":"llama"})", 8'000); },
       "omlx_dflash", kMLXDraft, "target_unsupported"},
      {"native MTP without MTP heads", [] {}, "omlx_native_mtp", "", "target_unsupported"},
  };
  for (const auto& tc : cases) {
    SetUp();
    tc.arrange();
    auto [profile, valid] = check(tc.mode, tc.draft);
    EXPECT_FALSE(valid) << tc.name;
    EXPECT_EQ(profile.ReasonCode, tc.reason) << tc.name;
    EXPECT_FALSE(profile.Enabled) << tc.name;
    EXPECT_EQ(profile.CompatibilityStatus, "invalid") << tc.name;
  }
}

TEST_F(MLXChecks, StoredDFlashGoesStaleWithItsDraftSnapshot) {
  auto [profile, valid] = check("omlx_dflash");
  ASSERT_TRUE(valid);
  EXPECT_EQ(checks->withStaleStatus(ctx::background(), profile).CompatibilityStatus, "valid");
  fs::remove(cache + "/mlx/huggingface/hub/models--org--Qwen3-8B-DFlash/snapshots/c0ffee/config.json");
  auto view = checks->withStaleStatus(ctx::background(), profile);
  EXPECT_EQ(view.CompatibilityStatus, "stale");
  EXPECT_EQ(view.ReasonCode, "draft_file_missing");
  EXPECT_TRUE(view.Enabled);
}

}  // namespace
}  // namespace halyx::accelerationapi
