// The placement profile's defaults and the first fault its rules find.
#include <gtest/gtest.h>

#include "internal/placement/placement.h"

namespace halyx::placement {
namespace {

TEST(PlacementProfile, DefaultNormalisesToRevisionOneWithEveryChoiceAutomatic) {
  auto p = NormalizeProfile(DefaultProfile("  llamacpp/org/model.gguf "));
  EXPECT_EQ(p.Object, "quav.halyx.model_placement_profile");
  EXPECT_EQ(p.ModelID, "llamacpp/org/model.gguf");
  EXPECT_EQ(p.Revision, 1);
  EXPECT_EQ(p.Goal, "balanced");
  EXPECT_EQ(p.Fallback, "allow_cpu");
  for (const auto* v :
       {&p.DeviceMode, &p.Weights.Mode, &p.MultiGPU.Strategy, &p.KVCache.Device, &p.KVCache.KeyPrecision,
        &p.KVCache.ValuePrecision, &p.FlashAttention, &p.MemoryMap, &p.MemoryLock}) {
    EXPECT_EQ(*v, "automatic");
  }
  EXPECT_TRUE(p.UpdatedAt.empty());
  EXPECT_TRUE(ValidateProfile(p).has_value());
  p.Revision = 7;
  EXPECT_EQ(NormalizeProfile(p).Revision, 7);
}

TEST(PlacementProfile, FirstFault) {
  using P = domain::ModelPlacementProfile;
  struct Case {
    const char* name;
    std::function<void(P&)> change;
    std::string field;
    std::string code;
  } cases[] = {
      {"no model", [](P& p) { p.ModelID = " "; }, "modelId", "invalid"},
      {"long model", [](P& p) { p.ModelID = std::string(513, 'm'); }, "modelId", "invalid"},
      {"goal", [](P& p) { p.Goal = "fastest"; }, "goal", "unsupported"},
      {"precision case", [](P& p) { p.KVCache.KeyPrecision = "F16"; }, "kvCache.keyPrecision", "unsupported"},
      {"memory lock", [](P& p) { p.MemoryLock = "on"; }, "memoryLock", "unsupported"},
      {"devices without manual", [](P& p) { p.DeviceIDs = {"gpu0"}; }, "deviceIds", "requires_manual_mode"},
      {"manual without devices", [](P& p) { p.DeviceMode = "manual"; }, "deviceIds", "required"},
      {"blank device",
       [](P& p) {
         p.DeviceMode = "manual";
         p.DeviceIDs = {"gpu0", " "};
       },
       "deviceIds[1]", "invalid"},
      {"duplicate device",
       [](P& p) {
         p.DeviceMode = "manual";
         p.DeviceIDs = {"gpu0", "gpu0"};
       },
       "deviceIds", "duplicate"},
      {"ratio range",
       [](P& p) {
         p.Goal = "custom";
         p.Weights = {.Mode = "ratio", .Ratio = 1.5};
       },
       "weights.ratio", "out_of_range"},
      {"unused layers",
       [](P& p) {
         p.Goal = "custom";
         p.Weights = {.Mode = "maximum", .Layers = 3};
       },
       "weights", "unused_value"},
      {"splits need a split strategy",
       [](P& p) {
         p.Goal = "custom";
         p.DeviceMode = "manual";
         p.DeviceIDs = {"gpu0", "gpu1"};
         p.MultiGPU.Splits = {{"gpu0", 0.5}, {"gpu1", 0.5}};
       },
       "multiGpu.splits", "requires_split_strategy"},
      {"split of an unselected device",
       [](P& p) {
         p.Goal = "custom";
         p.DeviceMode = "manual";
         p.DeviceIDs = {"gpu0"};
         p.MultiGPU = {.Strategy = "layer", .Splits = {{"gpu0", 0.5}, {"gpu1", 0.5}}};
       },
       "multiGpu.splits[1].deviceId", "not_selected"},
      {"splits total",
       [](P& p) {
         p.Goal = "custom";
         p.DeviceMode = "manual";
         p.DeviceIDs = {"gpu0", "gpu1"};
         p.MultiGPU = {.Strategy = "row", .Splits = {{"gpu0", 0.5}, {"gpu1", 0.4}}};
       },
       "multiGpu.splits", "ratios_must_total_one"},
      {"context", [](P& p) { p.ContextLength = 1048577; }, "contextLength", "out_of_range"},
      {"micro batch",
       [](P& p) {
         p.BatchSize = 512;
         p.MicroBatchSize = 1024;
       },
       "microBatchSize", "exceeds_batch_size"},
      {"resident percent", [](P& p) { p.ExpertOffload.ResidentPercent = 4; }, "expertOffload.residentPercent",
       "out_of_range"},
      {"cpu only with gpu fallback",
       [](P& p) {
         p.Goal = "cpu_only";
         p.Fallback = "require_gpu";
       },
       "fallback", "conflicts_with_cpu_only"},
      {"cpu only with offload",
       [](P& p) {
         p.Goal = "cpu_only";
         p.ExpertOffload.Enabled = true;
       },
       "expertOffload.enabled", "conflicts_with_cpu_only"},
      {"custom control under balanced", [](P& p) { p.FlashAttention = "enabled"; }, "goal",
       "custom_controls_require_custom_goal"},
      {"cpu moe under max speed",
       [](P& p) {
         p.Goal = "max_speed";
         p.CPUMoELayers = 4;
       },
       "goal", "custom_controls_require_custom_goal"},
  };
  for (const auto& tc : cases) {
    P p = NormalizeProfile(DefaultProfile("llamacpp/model.gguf"));
    tc.change(p);
    auto st = ValidateProfile(p);
    ASSERT_FALSE(st.has_value()) << tc.name;
    const auto* v = errs::as<ValidationError>(st.error());
    ASSERT_NE(v, nullptr) << tc.name;
    EXPECT_EQ(v->Field, tc.field) << tc.name;
    EXPECT_EQ(v->Code, tc.code) << tc.name;
    EXPECT_EQ(st.error().message(), "placement profile " + tc.field + ": " + tc.code) << tc.name;
  }
}

TEST(PlacementProfile, CustomControlsUnderTheCustomGoal) {
  auto p = NormalizeProfile(DefaultProfile("llamacpp/model.gguf"));
  p.Goal = "custom";
  p.DeviceMode = "manual";
  p.DeviceIDs = {"gpu0", "gpu1"};
  p.MultiGPU = {.Strategy = "tensor", .PrimaryDevice = "gpu0", .Splits = {{"gpu0", 0.6}, {"gpu1", 0.4}}};
  p.KVCache = {.Device = "gpu", .KeyPrecision = "q8_0", .ValuePrecision = "q4_0"};
  p.FlashAttention = "enabled";
  p.Weights = {.Mode = "layers", .Layers = 40};
  p.ExpertOffload = {.Enabled = true, .ResidentPercent = 50};
  EXPECT_TRUE(ValidateProfile(p).has_value());
}

}  // namespace
}  // namespace halyx::placement
