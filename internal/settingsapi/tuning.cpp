#include "internal/settingsapi/tuning.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace halyx::settingsapi {

namespace {

namespace json = boost::json;

const std::vector<std::string_view> kOllamaFlashAttention = {"enabled", "disabled"};
const std::vector<std::string_view> kLlamaCppFlashAttention = {"on", "off"};
const std::vector<std::string_view> kCacheTypes = {"f16", "q8_0", "q4_0"};
const std::vector<std::string_view> kEnabledDisabled = {"enabled", "disabled"};
const std::vector<std::string_view> kMLXKVQuantization = {"off", "8bit", "4bit"};

bool quantized(std::string_view cache_type) { return cache_type == "q8_0" || cache_type == "q4_0"; }

// Applies the integer and word fields of a part in their order; the first
// failure is kept with its field name.
class fieldMerger {
 public:
  explicit fieldMerger(std::string prefix) : prefix_(std::move(prefix)) {}
  void integer(std::string_view key, int64_t& target, const std::optional<int64_t>& value, int64_t min, int64_t max) {
    if (!field_.empty()) return;
    fail(key, applyOptionalTuningInt(target, value, min, max));
  }
  void word(std::string_view key, std::string& target, const std::optional<std::string>& value,
            const std::vector<std::string_view>& allowed) {
    if (!field_.empty()) return;
    fail(key, applyOptionalTuningEnum(target, value, allowed));
  }
  void fail(std::string_view key, std::string reason) {
    if (!field_.empty() || reason.empty()) return;
    field_ = prefix_ + std::string(key);
    reason_ = std::move(reason);
  }
  bool failed() const { return !field_.empty(); }
  std::string& field() { return field_; }
  std::string& reason() { return reason_; }

 private:
  std::string prefix_;
  std::string field_;
  std::string reason_;
};

bool ollama_part_empty(const patchSettingsOllamaTuningRequest& p) {
  return !p.ContextLength && !p.ParallelRequests && !p.MaxLoadedModels && !p.MaxQueue && !p.KeepAliveMinutes &&
         !p.FlashAttention && !p.KVCacheType && !p.SchedSpread && !p.DisableThinking;
}

bool llamacpp_part_empty(const patchSettingsLlamaCppTuningRequest& p) {
  return !p.ContextLength && !p.ParallelRequests && !p.Threads && !p.BatchSize && !p.MicroBatchSize &&
         !p.FlashAttention && !p.CacheTypeK && !p.CacheTypeV && !p.UseMmap && !p.UseMlock && !p.GPULayers &&
         !p.GPUOffload;
}

}  // namespace

std::string applyOptionalTuningInt(int64_t& target, const std::optional<int64_t>& value, int64_t min, int64_t max) {
  if (!value) return "";
  if (*value == 0) {
    target = 0;
    return "";
  }
  if (*value < min || *value > max) return fmt::format("must be 0 for automatic or between {} and {}", min, max);
  target = *value;
  return "";
}

std::string applyOptionalTuningEnum(std::string& target, const std::optional<std::string>& value,
                                    const std::vector<std::string_view>& allowed) {
  if (!value) return "";
  if (value->empty()) {
    target.clear();
    return "";
  }
  for (auto word : allowed) {
    if (*value == word) {
      target = *value;
      return "";
    }
  }
  return fmt::format("must be empty for automatic or one of: {}", fmt::join(allowed, ", "));
}

OllamaTuningMerge normalizeOllamaRuntimeTuning(const patchSettingsOllamaTuningRequest& part,
                                               const domain::OllamaRuntimeTuning& current) {
  OllamaTuningMerge out{current, "", ""};
  auto& t = out.Tuning;
  fieldMerger m("runtime.tuning.ollama.");
  m.integer("contextLength", t.ContextLength, part.ContextLength, 1024, 262144);
  m.integer("parallelRequests", t.ParallelRequests, part.ParallelRequests, 1, 16);
  m.integer("maxLoadedModels", t.MaxLoadedModels, part.MaxLoadedModels, 1, 16);
  m.integer("maxQueue", t.MaxQueue, part.MaxQueue, 1, 1024);
  m.integer("keepAliveMinutes", t.KeepAliveMinutes, part.KeepAliveMinutes, 1, 1440);
  m.word("flashAttention", t.FlashAttention, part.FlashAttention, kOllamaFlashAttention);
  m.word("kvCacheType", t.KVCacheType, part.KVCacheType, kCacheTypes);
  if (!m.failed()) {
    if (part.SchedSpread) t.SchedSpread = *part.SchedSpread;
    if (part.DisableThinking) t.DisableThinking = *part.DisableThinking;
    if (quantized(t.KVCacheType) && t.FlashAttention == "disabled") {
      m.fail("kvCacheType", "quantized kvCacheType requires flash attention");
    }
  }
  if (m.failed()) return {current, std::move(m.field()), std::move(m.reason())};
  return out;
}

LlamaCppTuningMerge normalizeLlamaCppRuntimeTuning(const domain::LlamaCppRuntimeTuning& current,
                                                   const patchSettingsLlamaCppTuningRequest& part) {
  LlamaCppTuningMerge out{current, "", ""};
  auto& t = out.Tuning;
  fieldMerger m("runtime.tuning.llamacpp.");
  m.integer("contextLength", t.ContextLength, part.ContextLength, 1024, 262144);
  m.integer("parallelRequests", t.ParallelRequests, part.ParallelRequests, 1, 16);
  m.integer("threads", t.Threads, part.Threads, 1, 128);
  m.integer("batchSize", t.BatchSize, part.BatchSize, 1, 8192);
  m.integer("microBatchSize", t.MicroBatchSize, part.MicroBatchSize, 1, 4096);
  m.word("flashAttention", t.FlashAttention, part.FlashAttention, kLlamaCppFlashAttention);
  m.word("cacheTypeK", t.CacheTypeK, part.CacheTypeK, kCacheTypes);
  m.word("cacheTypeV", t.CacheTypeV, part.CacheTypeV, kCacheTypes);
  m.word("useMmap", t.UseMmap, part.UseMmap, kEnabledDisabled);
  if (!m.failed() && part.UseMlock) t.UseMlock = *part.UseMlock;
  m.integer("gpuLayers", t.GPULayers, part.GPULayers, 1, 999);
  m.word("gpuOffload", t.GPUOffload, part.GPUOffload, kEnabledDisabled);
  if (!m.failed() && quantized(t.CacheTypeV) && t.FlashAttention == "off") {
    m.fail("cacheTypeV", "quantized cacheTypeV requires flash attention");
  }
  if (m.failed()) return {current, std::move(m.field()), std::move(m.reason())};
  return out;
}

TuningPatchResult normalizeRuntimeTuningPatch(const patchSettingsRuntimeTuningRequest& patch,
                                              const domain::RuntimeTuningSettings& current) {
  TuningPatchResult out;
  out.Tuning = current;
  auto fail = [&](std::string field, std::string reason) {
    TuningPatchResult failed;
    failed.Tuning = current;
    failed.Field = std::move(field);
    failed.Reason = std::move(reason);
    return failed;
  };
  json::array runtimes;

  if (patch.Ollama) {
    if (ollama_part_empty(*patch.Ollama)) {
      return fail("runtime.tuning.ollama", "ollama tuning must include a setting");
    }
    auto merged = normalizeOllamaRuntimeTuning(*patch.Ollama, out.Tuning.Ollama);
    if (!merged.Field.empty()) return fail(std::move(merged.Field), std::move(merged.Reason));
    out.Tuning.Ollama = std::move(merged.Tuning);
    runtimes.emplace_back("ollama");
  }

  if (patch.LlamaCpp) {
    if (llamacpp_part_empty(*patch.LlamaCpp)) {
      return fail("runtime.tuning.llamacpp", "llama.cpp tuning must include a setting");
    }
    auto merged = normalizeLlamaCppRuntimeTuning(out.Tuning.LlamaCpp, *patch.LlamaCpp);
    if (!merged.Field.empty()) return fail(std::move(merged.Field), std::move(merged.Reason));
    out.Tuning.LlamaCpp = std::move(merged.Tuning);
    runtimes.emplace_back("llamacpp");
  }

  // The retired smart-concurrency switch alone changes nothing.
  bool mlx_ignored = false;
  if (patch.MLX) {
    const auto& p = *patch.MLX;
    bool settings = p.ParallelRequests || p.ContextLength || p.KVQuantization;
    if (p.SmartConcurrency && !settings) {
      mlx_ignored = true;
    } else {
      if (!settings) return fail("runtime.tuning.mlx", "mlx tuning must include a setting");
      auto& t = out.Tuning.MLX;
      if (auto reason = applyOptionalTuningInt(t.ParallelRequests, p.ParallelRequests, 1, 32); !reason.empty()) {
        return fail("runtime.tuning.mlx.parallelRequests", std::move(reason));
      }
      t.SmartConcurrency = false;
      if (auto reason = applyOptionalTuningInt(t.ContextLength, p.ContextLength, 1024, 1048576); !reason.empty()) {
        return fail("runtime.tuning.mlx.contextLength", std::move(reason));
      }
      if (auto reason = applyOptionalTuningEnum(t.KVQuantization, p.KVQuantization, kMLXKVQuantization);
          !reason.empty()) {
        return fail("runtime.tuning.mlx.kvQuantization", std::move(reason));
      }
      runtimes.emplace_back("mlx");
    }
  }

  if (patch.Queue) {
    if (!patch.Queue->MaxWaitSeconds) return fail("runtime.tuning.queue", "queue tuning must include a setting");
    if (auto reason = applyOptionalTuningInt(out.Tuning.Queue.MaxWaitSeconds, patch.Queue->MaxWaitSeconds,
                                             domain::MinQueueMaxWaitSeconds, domain::MaxQueueMaxWaitSeconds);
        !reason.empty()) {
      return fail("runtime.tuning.queue.maxWaitSeconds", std::move(reason));
    }
  }

  if (runtimes.empty() && !patch.Queue) {
    if (mlx_ignored) {
      out.Tuning = current;
      return out;
    }
    return fail("runtime.tuning", "runtime tuning must include ollama, llamacpp, mlx, or queue");
  }

  json::object& meta = out.Metadata;
  meta["runtimeTuningChanged"] = true;
  meta["runtimeTuningRuntimes"] = std::move(runtimes);
  if (patch.Queue) meta["queueMaxWaitSeconds"] = *patch.Queue->MaxWaitSeconds;
  if (patch.Ollama) {
    if (patch.Ollama->SchedSpread) meta["ollamaSchedSpread"] = *patch.Ollama->SchedSpread;
    if (patch.Ollama->DisableThinking) meta["ollamaDisableThinking"] = *patch.Ollama->DisableThinking;
  }
  if (patch.LlamaCpp) {
    if (patch.LlamaCpp->UseMlock) meta["llamacppUseMlock"] = *patch.LlamaCpp->UseMlock;
    if (patch.LlamaCpp->GPULayers) meta["llamacppGpuLayers"] = *patch.LlamaCpp->GPULayers;
    if (patch.LlamaCpp->GPUOffload) meta["llamacppGpuOffload"] = *patch.LlamaCpp->GPUOffload;
  }
  return out;
}

}  // namespace halyx::settingsapi
