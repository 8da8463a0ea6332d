#include "internal/runtimes/placement.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <boost/json/parse.hpp>

#include "internal/runtimes/executor_fixture_test.h"
#include "internal/runtimes/mlx_facts.h"
#include "internal/runtimes/records.h"

namespace halyx::runtimes {
namespace placement_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FailingTuning : public RuntimeTuningReader {
 public:
  errs::Result<std::optional<domain::SettingsOverride>> GetSettingsOverride(const ctx::Context&) override {
    return errs::fail("database is locked");
  }
};

class PlacementTest : public ExecutorTest {
 protected:
  std::shared_ptr<LocalActionExecutor> with(std::shared_ptr<RuntimeTuningReader> tuning,
                                            std::shared_ptr<PresetAccelerationRuntimeReader> acceleration = nullptr) {
    LocalActionExecutorOptions o;
    o.RuntimeDir = runtime_dir;
    o.ModelCacheDir = cache_dir;
    o.RuntimeTuningReader = std::move(tuning);
    o.AccelerationReader = std::move(acceleration);
    o.StartupReadiness = NewHTTPStartupReadinessChecker(nullptr, {.RuntimeDir = runtime_dir, .Timeout = 10s});
    return NewLocalActionExecutorWithOptions(nullptr, o);
  }
};

TEST_F(PlacementTest, ARestartForPlacementUsesTheStoredTuningElseTheRunningOne) {
  install("ollama");
  int port = testutil::free_port();
  domain::RuntimeTuningSettings started_with;
  started_with.Ollama.ParallelRequests = 3;
  auto started = executor->Execute(ctx::background(), managed_service("ollama"), "start",
                                   {.Port = port, .RuntimeTuning = started_with});
  ASSERT_FALSE(started.Err) << started.Err.message();

  // Placement variables reach the next start.
  ASSERT_TRUE(executor->SetPlacementEnvironment("ollama", {{"CUDA_VISIBLE_DEVICES", "1"}}));
  fs::remove(dump_path("ollama"));
  auto [restarted, err] = executor->RestartForPlacement(ctx::background(), started.Service);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(restarted.State, "running");
  EXPECT_NE(*metadataInt(restarted.Metadata, "pid"), *metadataInt(started.Service.Metadata, "pid"));
  auto dump = testutil::wait_dump(dump_path("ollama"));
  EXPECT_TRUE(dump.has_env("OLLAMA_NUM_PARALLEL=3"));
  EXPECT_TRUE(dump.has_env("CUDA_VISIBLE_DEVICES=1"));
  (void)executor->CloseWithServices(ctx::background());

  // With a stored settings row its tuning wins.
  domain::SettingsOverride row;
  row.RuntimeTuning.Ollama.ParallelRequests = 5;
  ASSERT_TRUE(st.sqlite->PutSettingsOverride(ctx::background(), row));
  executor = with(st.views);
  auto again = executor->Execute(ctx::background(), managed_service("ollama"), "start",
                                 {.Port = port, .RuntimeTuning = started_with});
  ASSERT_FALSE(again.Err) << again.Err.message();
  fs::remove(dump_path("ollama"));
  auto [second, second_err] = executor->RestartForPlacement(ctx::background(), again.Service);
  ASSERT_FALSE(second_err) << second_err.message();
  EXPECT_TRUE(testutil::wait_dump(dump_path("ollama")).has_env("OLLAMA_NUM_PARALLEL=5"));

  // A store that cannot answer: the record comes back unchanged.
  auto failing = with(std::make_shared<FailingTuning>());
  auto [same, failed] = failing->RestartForPlacement(ctx::background(), second);
  EXPECT_EQ(failed.message(), "load runtime tuning for placement restart: database is locked");
  EXPECT_EQ(same, second);
  // Nothing running and no store: an empty tuning.
  EXPECT_EQ(*with(nullptr)->currentPlacementRuntimeTuning(ctx::background(), "ollama"), domain::RuntimeTuningSettings{});
}

TEST_F(PlacementTest, MLXPlacementsNeedAModelCache) {
  LocalActionExecutorOptions o;
  auto bare = NewLocalActionExecutorWithOptions(nullptr, o);
  EXPECT_TRUE(bare->WriteMLXPlacementProfiles(std::nullopt));
  EXPECT_TRUE(bare->WriteMLXPlacementProfiles(std::vector<MLXPlacementProfile>{}));
  EXPECT_EQ(bare->WriteMLXPlacementProfiles(std::vector<MLXPlacementProfile>{{"org/a", {}}}).error().message(),
            "MLX model directory is unavailable");

  RuntimeControl& control = *executor;
  ASSERT_TRUE(control.WriteMLXPlacementProfiles(
      std::vector<MLXPlacementProfile>{{"org/a", {{"max_context_window", 2048}}}}));
  auto written = boost::json::parse(testutil::read_file(cache_dir + "/mlx/model_settings.json"));
  EXPECT_EQ(written.at("models").at("org/a").at("max_context_window"), 2048);
}

// Store reads for the acceleration resolvers.
class Catalogue : public PresetAccelerationRuntimeReader {
 public:
  errs::Result<std::vector<domain::Preset>> ListPresets(const ctx::Context&) override { return presets; }
  errs::Result<std::vector<domain::Model>> ListModels(const ctx::Context&) override {
    if (fail_models) return errs::fail("listing failed");
    return models;
  }
  std::vector<domain::Preset> presets;
  std::vector<domain::Model> models;
  bool fail_models = false;
};

domain::Model mlx_model(const std::string& id, const std::string& commit, bool local = true,
                        const std::string& provider = "mlx") {
  domain::Model m;
  m.ID = id;
  m.ProviderID = provider;
  m.IsLocal = local;
  m.Metadata = {{"sourceRepository", "org/" + id}, {"sourceCommit", commit}, {"runtimeName", "org/" + id}};
  return m;
}

domain::Preset accelerated(const std::string& slug, const std::string& model, const std::string& mode,
                           const std::string& draft = "") {
  domain::Preset p;
  p.Slug = slug;
  p.Name = slug;
  p.ModelID = model;
  domain::PresetAccelerationProfile a;
  a.Enabled = true;
  a.Mode = mode;
  a.DraftModelID = draft;
  a.CompatibilityStatus = "valid";
  p.Acceleration = a;
  return p;
}

TEST_F(PlacementTest, MLXAccelerationProfilesSkipWhatCannotRun) {
  auto catalogue = std::make_shared<Catalogue>();
  auto model_dir = [&](const std::string& id, const std::string& commit, const std::string& config) {
    std::string dir = cache_dir + "/mlx/huggingface/hub/models--org--" + id + "/snapshots/" + commit;
    testutil::write_file(dir + "/config.json", config);
    return dir;
  };
  model_dir("target", "c1", R"({"model_type":"qwen3_5_moe","mtp_num_hidden_layers":1})");
  model_dir("draft", "c2", R"({"block_size":16,"head_dim":64,"num_target_layers":2,"dflash_config":{"x":1}})");
  model_dir("plain", "c3", R"({"model_type":"qwen3_5_moe"})");
  catalogue->models = {mlx_model("target", "c1"), mlx_model("draft", "c2"), mlx_model("remote-draft", "c2", false),
                       mlx_model("plain", "c3")};
  catalogue->presets = {accelerated("dflash", "target", "omlx_dflash", "draft"),
                        accelerated("remote", "target", "omlx_dflash", "remote-draft"),
                        accelerated("mtp", "target", "omlx_native_mtp"),
                        accelerated("no-weights", "plain", "omlx_native_mtp")};
  auto saved = mlxModelMetadata().HasMTPWeights;
  mlxModelMetadata().HasMTPWeights = [](std::string_view path) { return path.find("--target") != std::string_view::npos; };
  auto e = with(nullptr, catalogue);
  auto profiles = e->mlxAccelerationProfiles(cache_dir);
  mlxModelMetadata().HasMTPWeights = saved;
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].PresetSlug, "dflash");
  EXPECT_TRUE(profiles[0].DraftModelPath.ends_with("models--org--draft/snapshots/c2"));
  EXPECT_EQ(profiles[0].TargetRuntimeName, "org/target");
  EXPECT_EQ(profiles[0].ModelType, "qwen3_5_moe");
  EXPECT_EQ(profiles[1].PresetSlug, "mtp");

  // A failed model listing leaves no profiles and no machine defaults, and
  // the MLX settings write still succeeds.
  catalogue->fail_models = true;
  EXPECT_TRUE(e->mlxAccelerationProfiles(cache_dir).empty());
  EXPECT_TRUE(e->writeMLXAccelerationSettings(cache_dir + "/mlx", cache_dir, {.KVQuantization = "8bit"}));
  EXPECT_FALSE(fs::exists(cache_dir + "/mlx/model_settings.json"));
}

}  // namespace placement_test
}  // namespace halyx::runtimes
