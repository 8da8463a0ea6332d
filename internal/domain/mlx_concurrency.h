// The parallel-request advice shown beside a loaded MLX model: how many
// requests fit in memory at a few context lengths, and how the adaptive
// concurrency control treats the model now.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/jsonx/jsonx.h"

namespace halyx::domain {

struct MLXConcurrencyContextFit {
  int64_t ContextLength = 0;
  int64_t MemoryFit = 0;
  int64_t Recommended = 0;
  bool Highlighted = false;

  friend bool operator==(const MLXConcurrencyContextFit&, const MLXConcurrencyContextFit&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = MLXConcurrencyContextFit;
    return std::make_tuple(field("contextLength", &T::ContextLength), field("memoryFit", &T::MemoryFit),
                           field("recommended", &T::Recommended), field("highlighted", &T::Highlighted, omitempty));
  }
};

struct MLXConcurrencyRecommendation {
  std::string Object = "quav.halyx.mlx_concurrency_recommendation";
  bool Available = false;
  std::string UnavailableReason;
  int64_t AssumedContextLength = 0;
  std::string ContextSource;
  uint64_t UsableMemoryBytes = 0;
  std::string CeilingSource;
  int64_t CurrentParallelRequests = 0;
  bool AppliesOnRestart = false;
  std::string SpeedNote;
  std::vector<MLXConcurrencyContextFit> Contexts;

  friend bool operator==(const MLXConcurrencyRecommendation&, const MLXConcurrencyRecommendation&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = MLXConcurrencyRecommendation;
    return std::make_tuple(
        field("object", &T::Object), field("available", &T::Available),
        field("unavailableReason", &T::UnavailableReason, omitempty),
        field("assumedContextLength", &T::AssumedContextLength, omitempty),
        field("contextSource", &T::ContextSource, omitempty),
        field("usableMemoryBytes", &T::UsableMemoryBytes, omitempty),
        field("ceilingSource", &T::CeilingSource, omitempty),
        field("currentParallelRequests", &T::CurrentParallelRequests, omitempty),
        field("appliesOnRestart", &T::AppliesOnRestart, omitempty), field("speedNote", &T::SpeedNote, omitempty),
        field("contexts", &T::Contexts, omitempty));
  }
};

struct MLXAdaptiveConcurrency {
  std::string Object = "quav.halyx.mlx_adaptive_concurrency";
  bool Enabled = false;
  int64_t EffectiveCap = 0;
  int64_t RecommendedCap = 0;
  int64_t StaticCapacity = 0;
  int64_t Ceiling = 0;
  std::string LastChange;
  std::string Reason;
  // RFC 3339 in UTC, whole seconds.
  std::string ChangedAt;

  friend bool operator==(const MLXAdaptiveConcurrency&, const MLXAdaptiveConcurrency&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = MLXAdaptiveConcurrency;
    return std::make_tuple(field("object", &T::Object), field("enabled", &T::Enabled),
                           field("effectiveCap", &T::EffectiveCap, omitempty),
                           field("recommendedCap", &T::RecommendedCap, omitempty),
                           field("staticCapacity", &T::StaticCapacity, omitempty),
                           field("ceiling", &T::Ceiling, omitempty), field("lastChange", &T::LastChange, omitempty),
                           field("reason", &T::Reason, omitempty), field("changedAt", &T::ChangedAt, omitempty));
  }
};

}  // namespace halyx::domain
