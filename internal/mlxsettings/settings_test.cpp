#include "internal/mlxsettings/settings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/json/parse.hpp>

#include "testing/tempdir/tempdir.h"

namespace halyx::mlxsettings {
namespace {

namespace fs = std::filesystem;
using halyx::testing::read_file;
using halyx::testing::TempDir;
using halyx::testing::write_file;

struct FileStamp {
  ino_t inode = 0;
  int64_t mtime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

MLXPresetAccelerationProfile native_mtp(const std::string& slug, const std::string& target_dir,
                                        const std::string& runtime_name = "org/target") {
  MLXPresetAccelerationProfile p;
  p.PresetSlug = slug;
  p.DisplayName = "";
  p.TargetRuntimeName = runtime_name;
  p.TargetModelPath = target_dir;
  p.Mode = "omlx_native_mtp";
  p.MTPDepth = {"max", 3};
  p.ModelType = "deepseek_v41";
  return p;
}

TEST(MLXPresetID, CleanedSlugAndDigest) {
  EXPECT_EQ(*MLXPresetRuntimeModelID("My Preset"), "halyx-preset-my-preset-26d380df");
  EXPECT_EQ(*MLXPresetRuntimeModelID("  My Preset  "), "halyx-preset-my-preset-26d380df");
  auto bang = *MLXPresetRuntimeModelID("!!!");
  EXPECT_TRUE(bang.starts_with("halyx-preset-preset-")) << bang;
  EXPECT_EQ(bang.size(), std::string("halyx-preset-preset-").size() + 8);
  EXPECT_TRUE(MLXPresetRuntimeModelID("--a..b__c--")->starts_with("halyx-preset-a-b_c-"));
  // At most 42 cleaned bytes, separators trimmed again after the cut.
  auto long_id = *MLXPresetRuntimeModelID(std::string(41, 'a') + "-bbbb");
  EXPECT_TRUE(long_id.starts_with("halyx-preset-" + std::string(41, 'a') + "-")) << long_id;
  EXPECT_EQ(long_id.size(), std::string("halyx-preset-").size() + 41 + 1 + 8);
  for (const char* bad : {"", "  ", "a/b", "a\\b", "a\nb"}) EXPECT_FALSE(MLXPresetRuntimeModelID(bad)) << bad;
  EXPECT_TRUE(IsMLXPresetRuntimeModelID(" halyx-preset-x"));
  EXPECT_FALSE(IsMLXPresetRuntimeModelID("org/halyx-preset-x"));
}

class MLXSettingsTest : public ::testing::Test {
 protected:
  std::string settings_path() { return base + "/model_settings.json"; }
  TempDir root;
  std::string base = root.file("cache/mlx");
  std::string target = root.file("cache/mlx/huggingface/hub/models--org--target/snapshots/abc");
};

TEST_F(MLXSettingsTest, APlacementWriteKeepsAHandAddedEntryAndRewritesOnlyOnChange) {
  write_file(settings_path(), R"({"models":{"hand/model":{"custom":1,"note":"mine"}}})");
  std::vector<MLXPlacementProfile> placements = {
      {" org/a ", {{"max_context_window", 8192}, {"turboquant_kv_bits", 8}, {"turboquant_kv_enabled", true}}},
      {"org/b", {{"moe_expert_offload_enabled", true}, {"moe_expert_offload_resident_fraction", 0.5}}}};
  ASSERT_TRUE(writeMLXModelSettingsWithMachineDefaults(base, placements, std::nullopt, {}));
  EXPECT_EQ(read_file(settings_path()), R"({
  "version": 1,
  "models": {
    "hand/model": {
      "custom": 1,
      "note": "mine"
    },
    "org/a": {
      "_quav_halyx_placement_keys": [
        "max_context_window",
        "turboquant_kv_bits",
        "turboquant_kv_enabled"
      ],
      "max_context_window": 8192,
      "turboquant_kv_bits": 8,
      "turboquant_kv_enabled": true
    },
    "org/b": {
      "_quav_halyx_placement_keys": [
        "moe_expert_offload_enabled",
        "moe_expert_offload_resident_fraction"
      ],
      "moe_expert_offload_enabled": true,
      "moe_expert_offload_resident_fraction": 0.5
    }
  }
}
)");
  EXPECT_EQ(stamp(settings_path()).inode != 0, true);
  EXPECT_EQ(fs::status(settings_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto before = stamp(settings_path());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(writeMLXModelSettingsWithMachineDefaults(base, placements, std::nullopt, {}));
  EXPECT_EQ(stamp(settings_path()), before);

  // An absent list leaves the placements; an empty one clears them.
  ASSERT_TRUE(writeMLXModelSettingsWithMachineDefaults(base, std::nullopt, std::nullopt, {}));
  EXPECT_EQ(stamp(settings_path()), before);
  ASSERT_TRUE(writeMLXModelSettingsWithMachineDefaults(base, std::vector<MLXPlacementProfile>{}, std::nullopt, {}));
  EXPECT_EQ(boost::json::parse(read_file(settings_path())),
            boost::json::parse(R"({"version":1,"models":{"hand/model":{"custom":1,"note":"mine"}}})"));
  for (const auto& entry : fs::directory_iterator(base)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".model_settings.json.tmp-")) << entry.path();
  }
}

TEST_F(MLXSettingsTest, BadPlacementsFailWithTheirTextsAndTouchNothing) {
  fs::create_directories(target);
  ASSERT_TRUE(writeMLXModelSettingsWithMachineDefaults(base, std::vector<MLXPlacementProfile>{{"org/a", {{"max_context_window", 4096}}}},
                                                       std::nullopt, {native_mtp("My Preset", target)}));
  auto settings = read_file(settings_path());
  auto alias = base + "/models/halyx-preset-my-preset-26d380df";
  ASSERT_TRUE(fs::is_symlink(alias));

  struct Case {
    std::vector<MLXPlacementProfile> placements;
    std::string message;
  };
  std::vector<Case> cases = {
      {{{" ", {}}}, "MLX placement model ID is invalid"},
      {{{std::string(513, 'a'), {}}}, "MLX placement model ID is invalid"},
      {{{"a\nb", {}}}, "MLX placement model ID is invalid"},
      {{{"org/x", {}}, {" org/x", {}}}, "MLX placement model \"org/x\" is duplicated"},
      {{{"org/x", {{"temperature", 1}}}}, "MLX placement model \"org/x\" contains an invalid setting"},
      {{{"org/x", {{"max_context_window", 0}}}}, "MLX placement model \"org/x\" contains an invalid setting"},
      {{{"org/x", {{"max_context_window", 1048577}}}}, "MLX placement model \"org/x\" contains an invalid setting"},
      {{{"org/x", {{"turboquant_kv_bits", 5}}}}, "MLX placement model \"org/x\" contains an invalid setting"},
      {{{"org/x", {{"turboquant_kv_enabled", "yes"}}}}, "MLX placement model \"org/x\" contains an invalid setting"},
      {{{"org/x", {{"moe_expert_offload_resident_fraction", 0}}}},
       "MLX placement model \"org/x\" contains an invalid setting"},
      {{{"org/x", {{"moe_expert_offload_resident_fraction", 1.5}}}},
       "MLX placement model \"org/x\" contains an invalid setting"},
  };
  for (const auto& tc : cases) {
    auto st = writeMLXModelSettingsWithMachineDefaults(base, tc.placements, std::nullopt, {});
    ASSERT_FALSE(st) << tc.message;
    EXPECT_EQ(st.error().message(), tc.message);
    EXPECT_EQ(read_file(settings_path()), settings);
    EXPECT_TRUE(fs::is_symlink(alias));
  }
  // A fraction of exactly 1 is a valid placement.
  EXPECT_TRUE(writeMLXModelSettingsWithMachineDefaults(
      base, std::vector<MLXPlacementProfile>{{"org/x", {{"moe_expert_offload_resident_fraction", 1}}}}, std::nullopt,
      {native_mtp("My Preset", target)}));
}

TEST_F(MLXSettingsTest, PresetAliasesFollowTheProfiles) {
  fs::create_directories(target);
  write_file(settings_path(), R"({"models":{"hand/model":{"dflash_enabled":true,"mtp_enabled":true,"custom":2}}})");
  write_file(base + "/model_profiles.json",
             R"({"version":2,"profiles":{"org/target":{"old":{"source_template":"quav-halyx-preset-acceleration"},)"
             R"("mine":{"source_template":"user"}},"org/other":{"old":{"source_template":"quav-halyx-preset-acceleration"}}}})");
  fs::create_directories(base + "/models");
  fs::create_symlink("/nowhere", base + "/models/halyx-preset-stale-00000000");
  write_file(base + "/models/halyx-preset-regular-file", "x");

  ASSERT_TRUE(writeMLXModelSettingsWithMachineDefaults(base, std::nullopt, std::nullopt, {native_mtp("My Preset", target)}));
  std::string alias = base + "/models/halyx-preset-my-preset-26d380df";
  ASSERT_TRUE(fs::is_symlink(alias));
  EXPECT_EQ(fs::read_symlink(alias).string(), target);
  EXPECT_FALSE(fs::exists(fs::symlink_status(base + "/models/halyx-preset-stale-00000000")));
  EXPECT_TRUE(fs::exists(base + "/models/halyx-preset-regular-file"));
  auto written = boost::json::parse(read_file(settings_path())).as_object();
  EXPECT_EQ(written.at("models").at("halyx-preset-my-preset-26d380df"),
            boost::json::parse(R"({"active_profile_name":null,"dflash_draft_model":null,"dflash_enabled":false,
              "display_name":"My Preset","mtp_adaptive_max_depth":3,"mtp_enabled":true,"mtp_fixed_depth":null,
              "specprefill_enabled":false,"turboquant_kv_enabled":false,"vlm_mtp_enabled":false})"));
  // The hand-added entry only loses its acceleration.
  EXPECT_EQ(written.at("models").at("hand/model"),
            boost::json::parse(R"({"dflash_enabled":false,"mtp_enabled":false,"custom":2})"));
  EXPECT_EQ(boost::json::parse(read_file(base + "/model_profiles.json")),
            boost::json::parse(R"({"version":2,"profiles":{"org/target":{"mine":{"source_template":"user"}}}})"));

  // Unwanted: the alias and the entry go.
  ASSERT_TRUE(writeMLXModelSettingsWithMachineDefaults(base, std::nullopt, std::nullopt, {}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(alias)));
  EXPECT_FALSE(boost::json::parse(read_file(settings_path())).at("models").as_object().contains(
      "halyx-preset-my-preset-26d380df"));

  // A regular file where a wanted alias goes is refused.
  auto other = native_mtp("regular", target);
  auto id = *MLXPresetRuntimeModelID("regular");
  write_file(base + "/models/" + id, "x");
  auto st = writeMLXModelSettingsWithMachineDefaults(base, std::nullopt, std::nullopt, {other});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "managed MLX preset alias \"" + id + "\" cannot replace a non-symlink path");
}

TEST_F(MLXSettingsTest, ExpertOffloadFiltersAcceleration) {
  fs::create_directories(target);
  auto dflash = native_mtp("fast draft", target);
  dflash.Mode = "omlx_dflash";
  dflash.DraftModelPath = root.file("draft");
  auto mtp = native_mtp("deep", target);
  std::vector<MLXPlacementProfile> placements = {
      {"org/target", {{"moe_expert_offload_enabled", true}, {"moe_expert_offload_resident_fraction", 0.5}}}};
  ASSERT_TRUE(writeMLXModelSettingsWithMachineDefaults(base, placements, std::nullopt, {dflash, mtp}));
  auto models = boost::json::parse(read_file(settings_path())).at("models").as_object();
  auto mtp_id = *MLXPresetRuntimeModelID("deep");
  EXPECT_EQ(models.at(mtp_id).at("moe_expert_offload_enabled"), true);
  EXPECT_EQ(models.at(mtp_id).at("moe_expert_offload_resident_fraction"), 0.5);
  EXPECT_FALSE(models.contains(*MLXPresetRuntimeModelID("fast draft")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(base + "/models/" + *MLXPresetRuntimeModelID("fast draft"))));

  // A fraction of 1 does not count as offloaded: DFlash is back.
  placements[0].Settings["moe_expert_offload_resident_fraction"] = 1;
  ASSERT_TRUE(writeMLXModelSettingsWithMachineDefaults(base, placements, std::nullopt, {dflash, mtp}));
  models = boost::json::parse(read_file(settings_path())).at("models").as_object();
  EXPECT_TRUE(models.contains(*MLXPresetRuntimeModelID("fast draft")));
  EXPECT_FALSE(models.at(mtp_id).as_object().contains("moe_expert_offload_enabled"));
}

TEST_F(MLXSettingsTest, MachineTuningLeavesPlacementClaimedKeys) {
  std::vector<MLXPlacementProfile> placements = {{"org/a", {{"turboquant_kv_bits", 4}}}};
  ASSERT_TRUE(writeMLXModelSettingsWithMachineDefaults(base, placements, std::nullopt, {}));
  MLXMachineTuningDefaults tuning{"8bit", {"org/a", " org/b ", "", "halyx-preset-x"}};
  ASSERT_TRUE(writeMLXModelSettingsWithMachineDefaults(base, std::nullopt, tuning, {}));
  auto models = boost::json::parse(read_file(settings_path())).at("models").as_object();
  EXPECT_EQ(models.at("org/a"), boost::json::parse(R"({"_quav_halyx_placement_keys":["turboquant_kv_bits"],
      "turboquant_kv_bits":4,"turboquant_kv_enabled":true,"_quav_halyx_machine_tuning_keys":["turboquant_kv_enabled"]})"));
  EXPECT_EQ(models.at("org/b"), boost::json::parse(R"({"turboquant_kv_bits":8,"turboquant_kv_enabled":true,
      "_quav_halyx_machine_tuning_keys":["turboquant_kv_bits","turboquant_kv_enabled"]})"));
  EXPECT_EQ(models.size(), 2u);

  // Another quantisation removes what the earlier one wrote; with nothing
  // left the file itself goes.
  ASSERT_TRUE(writeMLXModelSettingsWithMachineDefaults(base, std::vector<MLXPlacementProfile>{},
                                                       MLXMachineTuningDefaults{"auto", {"org/a"}}, {}));
  EXPECT_FALSE(fs::exists(settings_path()));
}

TEST_F(MLXSettingsTest, ServerSettingsKeepOtherKeysAndClearQuietly) {
  write_file(base + "/settings.json", R"({"server":{"port":1},"sampling":{"temperature":0.7}})");
  ASSERT_TRUE(writeMLXServerSettings(base, {.ContextLength = 32768}));
  EXPECT_EQ(read_file(base + "/settings.json"), R"({
  "sampling": {
    "max_context_window_policy": 32768,
    "temperature": 0.7
  },
  "server": {
    "port": 1
  }
}
)");
  auto before = stamp(base + "/settings.json");
  ASSERT_TRUE(writeMLXServerSettings(base, {.ContextLength = 32768}));
  EXPECT_EQ(stamp(base + "/settings.json"), before);

  write_file(base + "/settings.json", R"({"sampling":{"max_context_window_policy":4096}})");
  ASSERT_TRUE(writeMLXServerSettings(base, {.ContextLength = 0}));
  EXPECT_EQ(read_file(base + "/settings.json"), "{}\n");

  write_file(base + "/settings.json", "{broken");
  EXPECT_TRUE(writeMLXServerSettings(base, {.ContextLength = 0}));
  EXPECT_TRUE(writeMLXServerSettings(base, {}).has_value());
  auto st = writeMLXServerSettings(base, {.ContextLength = 4096});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("oMLX settings file is not valid JSON: ")) << st.error().message();
  write_file(base + "/settings.json", R"({"sampling":[1]})");
  EXPECT_EQ(writeMLXServerSettings(base, {.ContextLength = 4096}).error().message(),
            "oMLX settings sampling section has an unexpected shape");
  EXPECT_EQ(writeMLXServerSettings(" ", {.ContextLength = 4096}).error().message(), "MLX base path is required");
}

TEST_F(MLXSettingsTest, AFailedAtomicWriteLeavesNoTemporary) {
  // A directory in the file's place makes the rename fail.
  write_file(base + "/settings.json/keep", "x");
  auto st = writeMLXJSONFile(base, base + "/settings.json", "{}\n");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("rename ")) << st.error().message();
  EXPECT_EQ(read_file(base + "/settings.json/keep"), "x");
  for (const auto& entry : fs::directory_iterator(base)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
  // Reading it fails the settings write too.
  EXPECT_FALSE(writeMLXServerSettings(base, {.ContextLength = 4096}));
}

}  // namespace
}  // namespace halyx::mlxsettings
