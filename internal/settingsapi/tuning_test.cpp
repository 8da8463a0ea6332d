#include "internal/settingsapi/tuning.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace halyx::settingsapi {
namespace {

namespace json = boost::json;

TuningPatchResult merge(std::string_view patch_json, const domain::RuntimeTuningSettings& current = {}) {
  auto patch = jsonx::decode<patchSettingsRuntimeTuningRequest>(patch_json, {.refuse_unknown = true});
  EXPECT_TRUE(patch.has_value()) << patch_json;
  return normalizeRuntimeTuningPatch(patch ? *patch : patchSettingsRuntimeTuningRequest{}, current);
}

TEST(TuningPatch, RefusalsNameTheFieldAndWhy) {
  domain::RuntimeTuningSettings quantized;
  quantized.LlamaCpp.CacheTypeV = "q4_0";
  quantized.Ollama.KVCacheType = "q8_0";
  struct Case {
    std::string patch;
    std::string field;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{
           {"{}", "runtime.tuning", "runtime tuning must include ollama, llamacpp, mlx, or queue"},
           {R"({"ollama":{}})", "runtime.tuning.ollama", "ollama tuning must include a setting"},
           {R"({"llamacpp":{}})", "runtime.tuning.llamacpp", "llama.cpp tuning must include a setting"},
           {R"({"mlx":{}})", "runtime.tuning.mlx", "mlx tuning must include a setting"},
           {R"({"queue":{}})", "runtime.tuning.queue", "queue tuning must include a setting"},
           {R"({"ollama":{"parallelRequests":17}})", "runtime.tuning.ollama.parallelRequests",
            "must be 0 for automatic or between 1 and 16"},
           {R"({"ollama":{"flashAttention":"on"}})", "runtime.tuning.ollama.flashAttention",
            "must be empty for automatic or one of: enabled, disabled"},
           {R"({"ollama":{"kvCacheType":"Q8_0"}})", "runtime.tuning.ollama.kvCacheType",
            "must be empty for automatic or one of: f16, q8_0, q4_0"},
           {R"({"ollama":{"flashAttention":"disabled"}})", "runtime.tuning.ollama.kvCacheType",
            "quantized kvCacheType requires flash attention"},
           {R"({"llamacpp":{"flashAttention":"enabled"}})", "runtime.tuning.llamacpp.flashAttention",
            "must be empty for automatic or one of: on, off"},
           {R"({"llamacpp":{"flashAttention":"off"}})", "runtime.tuning.llamacpp.cacheTypeV",
            "quantized cacheTypeV requires flash attention"},
           {R"({"llamacpp":{"gpuLayers":1000}})", "runtime.tuning.llamacpp.gpuLayers",
            "must be 0 for automatic or between 1 and 999"},
           {R"({"mlx":{"contextLength":1048577}})", "runtime.tuning.mlx.contextLength",
            "must be 0 for automatic or between 1024 and 1048576"},
           {R"({"queue":{"maxWaitSeconds":5}})", "runtime.tuning.queue.maxWaitSeconds",
            "must be 0 for automatic or between 10 and 600"},
       }) {
    SCOPED_TRACE(c.patch);
    auto r = merge(c.patch, quantized);
    EXPECT_EQ(r.Field, c.field);
    EXPECT_EQ(r.Reason, c.reason);
  }
}

TEST(TuningPatch, MergesAndReportsWhatChanged) {
  domain::RuntimeTuningSettings current;
  current.Ollama.ContextLength = 8192;
  current.LlamaCpp.CacheTypeV = "q4_0";
  current.LlamaCpp.FlashAttention = "on";

  auto r = merge(R"({"ollama":{"parallelRequests":0,"schedSpread":true},"llamacpp":{"flashAttention":"",)"
                 R"("gpuLayers":12,"gpuOffload":"disabled","useMlock":true},"mlx":{"parallelRequests":4,)"
                 R"("smartConcurrency":true},"queue":{"maxWaitSeconds":0}})",
                 current);
  ASSERT_TRUE(r.ok()) << r.Field << ": " << r.Reason;
  EXPECT_EQ(r.Tuning.Ollama.ContextLength, 8192) << "untouched fields keep their value";
  EXPECT_TRUE(r.Tuning.Ollama.SchedSpread);
  EXPECT_EQ(r.Tuning.LlamaCpp.FlashAttention, "") << "automatic is allowed with a quantized cacheTypeV";
  EXPECT_EQ(r.Tuning.LlamaCpp.GPULayers, 12);
  EXPECT_EQ(r.Tuning.MLX.ParallelRequests, 4);
  EXPECT_FALSE(r.Tuning.MLX.SmartConcurrency);
  EXPECT_EQ(json::serialize(r.Metadata),
            R"({"runtimeTuningChanged":true,"runtimeTuningRuntimes":["ollama","llamacpp","mlx"],)"
            R"("queueMaxWaitSeconds":0,"ollamaSchedSpread":true,"llamacppUseMlock":true,"llamacppGpuLayers":12,)"
            R"("llamacppGpuOffload":"disabled"})");

  auto queue_only = merge(R"({"queue":{"maxWaitSeconds":600}})");
  ASSERT_TRUE(queue_only.ok());
  EXPECT_EQ(json::serialize(queue_only.Metadata),
            R"({"runtimeTuningChanged":true,"runtimeTuningRuntimes":[],"queueMaxWaitSeconds":600})");

  // The retired MLX switch alone changes nothing and is no error.
  auto retired = merge(R"({"mlx":{"smartConcurrency":true}})", current);
  ASSERT_TRUE(retired.ok());
  EXPECT_TRUE(retired.Metadata.empty());
  EXPECT_EQ(retired.Tuning.Ollama.ContextLength, 8192);
  EXPECT_FALSE(retired.Tuning.MLX.SmartConcurrency);
}

TEST(TuningRead, NormalisationFillsGPUOffloadAndDropsTheRetiredSwitch) {
  domain::RuntimeTuningSettings stored;
  stored.MLX.SmartConcurrency = true;
  auto read = stored.Normalized();
  EXPECT_EQ(read.LlamaCpp.GPUOffload, "enabled");
  EXPECT_FALSE(read.MLX.SmartConcurrency);
  stored.LlamaCpp.GPUOffload = "disabled";
  EXPECT_EQ(stored.Normalized().LlamaCpp.GPUOffload, "disabled");
}

}  // namespace
}  // namespace halyx::settingsapi
