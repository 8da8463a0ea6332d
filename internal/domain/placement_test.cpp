#include "internal/domain/placement.h"

#include <gtest/gtest.h>

namespace halyx::domain {
namespace {

ModelPlacementProfile profile() {
  ModelPlacementProfile p;
  p.Object = ModelPlacementProfileObject;
  p.ModelID = "llamacpp/qwen";
  p.Goal = PlacementGoalBalanced;
  p.Fallback = PlacementFallbackAllowCPU;
  p.DeviceMode = PlacementDeviceModeAutomatic;
  p.Weights.Mode = PlacementWeightModeAutomatic;
  p.MultiGPU.Strategy = PlacementMultiGPUAutomatic;
  p.KVCache = {"automatic", "automatic", "automatic"};
  p.FlashAttention = PlacementToggleAutomatic;
  p.MemoryMap = PlacementToggleAutomatic;
  p.MemoryLock = PlacementToggleAutomatic;
  p.Revision = 1;
  return p;
}

TEST(Placement, ProfileJSON) {
  ModelPlacementProfile p = profile();
  EXPECT_EQ(jsonx::encode(p),
            R"({"object":"quav.halyx.model_placement_profile","modelId":"llamacpp/qwen","goal":"balanced",)"
            R"("fallback":"allow_cpu","deviceMode":"automatic","weights":{"mode":"automatic"},)"
            R"("multiGpu":{"strategy":"automatic"},)"
            R"("kvCache":{"device":"automatic","keyPrecision":"automatic","valuePrecision":"automatic"},)"
            R"("flashAttention":"automatic","expertOffload":{"enabled":false},"memoryMap":"automatic",)"
            R"("memoryLock":"automatic","revision":1})");
  p.DeviceMode = PlacementDeviceModeManual;
  p.DeviceIDs = {"gpu-0", "gpu-1"};
  p.Weights = {.Mode = "ratio", .Ratio = 0.75};
  p.MultiGPU = {.Strategy = "layer", .PrimaryDevice = "gpu-0", .Splits = {{"gpu-0", 0.5}, {"gpu-1", 0.5}}};
  p.ContextLength = 32768;
  p.ExpertOffload = {.Enabled = true, .ResidentPercent = 25};
  p.UpdatedAt = "2026-03-01T10:20:30Z";
  auto back = jsonx::decode<ModelPlacementProfile>(jsonx::encode(p), {.refuse_unknown = true});
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, p);
}

TEST(Placement, StateWithPlansRoundTrip) {
  ModelPlacementPlan plan;
  plan.Object = ModelPlacementPlanObject;
  plan.ModelID = "llamacpp/qwen";
  plan.ProfileRevision = 1;
  plan.RuntimeID = "llamacpp";
  plan.Backend = "cuda";
  plan.Capabilities = {.RuntimeID = "llamacpp", .Backend = "cuda", .SupportsCPUPlacement = true};
  plan.Devices = {{.DeviceID = "gpu-0", .Backend = "cuda", .WeightBytes = 4'000'000'000, .TotalBytes = 4'500'000'000,
                   .CapacityBytes = 8'000'000'000}};
  plan.Memory = {.WeightBytes = 4'000'000'000, .GPUBytes = 4'000'000'000, .TotalBytes = 4'500'000'000};
  plan.Decisions = {{.Code = "PLACEMENT_SINGLE_GPU", .DeviceID = "gpu-0"}};
  plan.CanApply = true;
  const std::string plan_text = jsonx::encode(plan);
  // Decisions, warnings and approvals are always written, also when empty;
  // zero per-device counts are left out.
  EXPECT_NE(plan_text.find(R"("devices":[{"deviceId":"gpu-0","backend":"cuda","weightBytes":4000000000,)"
                           R"("totalBytes":4500000000,"capacityBytes":8000000000}])"),
            std::string::npos)
      << plan_text;
  EXPECT_NE(plan_text.find(R"("decisions":[{"code":"PLACEMENT_SINGLE_GPU","deviceId":"gpu-0"}],"warnings":[],)"
                           R"("requiredApprovals":[],"canApply":true})"),
            std::string::npos)
      << plan_text;

  ModelEffectivePlacement effective{.Object = std::string(ModelEffectivePlacementObject),
                                    .ModelID = "llamacpp/qwen",
                                    .ProfileRevision = 1,
                                    .Confidence = "unverified",
                                    .VerifiedAt = "2026-03-01T10:20:30Z"};
  EXPECT_EQ(jsonx::encode(effective),
            R"({"object":"quav.halyx.model_effective_placement","modelId":"llamacpp/qwen","profileRevision":1,)"
            R"("runtimeId":"","backend":"","confidence":"unverified","deviceIds":[],"problemCodes":[],)"
            R"("verifiedAt":"2026-03-01T10:20:30Z"})");

  ModelPlacementState state{.Object = std::string(ModelPlacementStateObject),
                            .ModelID = "llamacpp/qwen",
                            .Status = std::string(PlacementStatusUnconfigured),
                            .UpdatedAt = "2026-03-01T10:20:30Z"};
  EXPECT_EQ(jsonx::encode(state),
            R"({"object":"quav.halyx.model_placement_state","modelId":"llamacpp/qwen","status":"unconfigured",)"
            R"("updatedAt":"2026-03-01T10:20:30Z"})");
  state.Status = PlacementStatusActive;
  state.ActiveProfile = profile();
  state.ActivePlan = plan;
  state.Effective = effective;
  state.LastGoodPlan = plan;
  state.FailureCode = "GPU_OUT_OF_MEMORY";
  auto back = jsonx::decode<ModelPlacementState>(jsonx::encode(state), {.refuse_unknown = true});
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, state);
}

TEST(Placement, BenchmarkJSON) {
  ModelBenchmark b;
  b.Object = ModelBenchmarkObject;
  b.ID = "bench-1";
  b.ModelID = "llamacpp/qwen";
  b.Mode = BenchmarkModeQuick;
  b.Status = "failed";
  b.ProtocolVersion = BenchmarkProtocolVersion;
  b.StartedAt = "2026-03-01T10:20:30Z";
  b.FinishedAt = "2026-03-01T10:20:31Z";
  EXPECT_EQ(jsonx::encode(b),
            R"({"object":"quav.halyx.model_benchmark","id":"bench-1","modelId":"llamacpp/qwen","mode":"quick",)"
            R"("status":"failed","protocolVersion":1,"runtimeId":"","backend":"","modelFingerprint":"",)"
            R"("hardwareFingerprint":"","planFingerprint":"","comparisonKey":"","profileRevision":0,)"
            R"("samples":[],"throttleCodes":[],"startedAt":"2026-03-01T10:20:30Z","finishedAt":"2026-03-01T10:20:31Z"})");
  b.Samples = {{.Sequence = 1, .PromptTokens = 120, .GeneratedTokens = 64, .PromptTokensPerSecond = 812.5,
                .GenerationTokensPerSecond = 41.25, .DurationMilliseconds = 1700}};
  b.DeviceMemory = {{"gpu-0", 5'000'000'000}};
  b.SystemMemoryObservedPeak = 18'000'000'000ULL;
  b.Profile = profile();
  b.PromptTokensPerSecond = 812.5;
  const std::string text = jsonx::encode(b);
  EXPECT_NE(text.find(R"("samples":[{"sequence":1,"promptTokens":120,"generatedTokens":64,)"
                      R"("promptTokensPerSecond":812.5,"generationTokensPerSecond":41.25,"durationMilliseconds":1700}],)"
                      R"("deviceMemory":[{"deviceId":"gpu-0","observedPeakBytes":5000000000}],)"
                      R"("systemMemoryObservedPeakBytes":18000000000,)"),
            std::string::npos)
      << text;
  auto back = jsonx::decode<ModelBenchmark>(text, {.refuse_unknown = true});
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, b);
}

}  // namespace
}  // namespace halyx::domain
