// Runtime tuning as a settings change carries it: every field optional (absent
// or null keeps the stored value, 0 or "" sets automatic), checked against its
// range or word list and merged into the stored tuning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/domain/operational.h"
#include "internal/jsonx/jsonx.h"

namespace halyx::settingsapi {

struct patchSettingsOllamaTuningRequest {
  std::optional<int64_t> ContextLength;
  std::optional<int64_t> ParallelRequests;
  std::optional<int64_t> MaxLoadedModels;
  std::optional<int64_t> MaxQueue;
  std::optional<int64_t> KeepAliveMinutes;
  std::optional<std::string> FlashAttention;
  std::optional<std::string> KVCacheType;
  std::optional<bool> SchedSpread;
  std::optional<bool> DisableThinking;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = patchSettingsOllamaTuningRequest;
    return std::make_tuple(field("contextLength", &T::ContextLength), field("parallelRequests", &T::ParallelRequests),
                           field("maxLoadedModels", &T::MaxLoadedModels), field("maxQueue", &T::MaxQueue),
                           field("keepAliveMinutes", &T::KeepAliveMinutes),
                           field("flashAttention", &T::FlashAttention), field("kvCacheType", &T::KVCacheType),
                           field("schedSpread", &T::SchedSpread), field("disableThinking", &T::DisableThinking));
  }
};

struct patchSettingsLlamaCppTuningRequest {
  std::optional<int64_t> ContextLength;
  std::optional<int64_t> ParallelRequests;
  std::optional<int64_t> Threads;
  std::optional<int64_t> BatchSize;
  std::optional<int64_t> MicroBatchSize;
  std::optional<std::string> FlashAttention;
  std::optional<std::string> CacheTypeK;
  std::optional<std::string> CacheTypeV;
  std::optional<std::string> UseMmap;
  std::optional<bool> UseMlock;
  std::optional<int64_t> GPULayers;
  std::optional<std::string> GPUOffload;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = patchSettingsLlamaCppTuningRequest;
    return std::make_tuple(field("contextLength", &T::ContextLength), field("parallelRequests", &T::ParallelRequests),
                           field("threads", &T::Threads), field("batchSize", &T::BatchSize),
                           field("microBatchSize", &T::MicroBatchSize), field("flashAttention", &T::FlashAttention),
                           field("cacheTypeK", &T::CacheTypeK), field("cacheTypeV", &T::CacheTypeV),
                           field("useMmap", &T::UseMmap), field("useMlock", &T::UseMlock),
                           field("gpuLayers", &T::GPULayers), field("gpuOffload", &T::GPUOffload));
  }
};

struct patchSettingsMLXTuningRequest {
  std::optional<int64_t> ParallelRequests;
  std::optional<bool> SmartConcurrency;
  std::optional<int64_t> ContextLength;
  std::optional<std::string> KVQuantization;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = patchSettingsMLXTuningRequest;
    return std::make_tuple(field("parallelRequests", &T::ParallelRequests),
                           field("smartConcurrency", &T::SmartConcurrency), field("contextLength", &T::ContextLength),
                           field("kvQuantization", &T::KVQuantization));
  }
};

struct patchSettingsQueueTuningRequest {
  std::optional<int64_t> MaxWaitSeconds;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("maxWaitSeconds", &patchSettingsQueueTuningRequest::MaxWaitSeconds));
  }
};

struct patchSettingsRuntimeTuningRequest {
  std::optional<patchSettingsOllamaTuningRequest> Ollama;
  std::optional<patchSettingsLlamaCppTuningRequest> LlamaCpp;
  std::optional<patchSettingsMLXTuningRequest> MLX;
  std::optional<patchSettingsQueueTuningRequest> Queue;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = patchSettingsRuntimeTuningRequest;
    return std::make_tuple(field("ollama", &T::Ollama), field("llamacpp", &T::LlamaCpp), field("mlx", &T::MLX),
                           field("queue", &T::Queue));
  }
};

// The outcome of merging a tuning patch: the new tuning and its audit
// metadata, or the failing field and why.
struct TuningPatchResult {
  domain::RuntimeTuningSettings Tuning;
  // Empty when the patch changed nothing (a lone retired MLX switch).
  boost::json::object Metadata;
  std::string Field;
  std::string Reason;
  bool ok() const { return Field.empty(); }
};

// Merges the parts present, in the order Ollama, llama.cpp, MLX, queue,
// stopping at the first failure (current is then returned unchanged).
TuningPatchResult normalizeRuntimeTuningPatch(const patchSettingsRuntimeTuningRequest& patch,
                                              const domain::RuntimeTuningSettings& current);

// The two merges with their cross-field checks on the merged record: (merged
// record, failing field, reason); the field is empty on success.
struct OllamaTuningMerge {
  domain::OllamaRuntimeTuning Tuning;
  std::string Field;
  std::string Reason;
};
OllamaTuningMerge normalizeOllamaRuntimeTuning(const patchSettingsOllamaTuningRequest& part,
                                               const domain::OllamaRuntimeTuning& current);
struct LlamaCppTuningMerge {
  domain::LlamaCppRuntimeTuning Tuning;
  std::string Field;
  std::string Reason;
};
LlamaCppTuningMerge normalizeLlamaCppRuntimeTuning(const domain::LlamaCppRuntimeTuning& current,
                                                   const patchSettingsLlamaCppTuningRequest& part);

// value absent: nothing; 0: automatic; else min..max. The reason on failure,
// "" on success (the target then changed).
std::string applyOptionalTuningInt(int64_t& target, const std::optional<int64_t>& value, int64_t min, int64_t max);
// value absent: nothing; "": automatic; else exactly one of allowed.
std::string applyOptionalTuningEnum(std::string& target, const std::optional<std::string>& value,
                                    const std::vector<std::string_view>& allowed);

}  // namespace halyx::settingsapi
