// Inference pools: several targets behind one name, addressed as "@pool/" and
// the pool's slug, with their affinity, queue and retry policies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/domain/catalog.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::domain {

// ---- value lists

using InferencePoolMode = std::string;
inline constexpr std::string_view InferencePoolModeExactReplicas = "exact_replicas";
inline constexpr std::string_view InferencePoolModeEquivalentGeneration = "equivalent_generation";

using InferenceStrategy = std::string;
inline constexpr std::string_view InferenceStrategySmart = "smart";
inline constexpr std::string_view InferenceStrategyPriority = "priority";
inline constexpr std::string_view InferenceStrategyCapacity = "capacity";
inline constexpr std::string_view InferenceStrategyLeastBusy = "least_busy";
inline constexpr std::string_view InferenceStrategyRoundRobin = "round_robin";

using InferenceFairness = std::string;
inline constexpr std::string_view InferenceFairnessClientRoundRobin = "client_round_robin";

// ---- limits and defaults

inline constexpr int64_t DefaultInferenceAffinityIdleTTLSeconds = 1800;
inline constexpr int64_t MaxInferenceAffinityIdleTTLSeconds = 86400;
inline constexpr int64_t MaxInferenceAffinitySessions = 100000;
inline constexpr int64_t DefaultInferenceQueueWaitTimeoutMS = 30000;
inline constexpr int64_t MaxInferenceQueueWaitTimeoutMS = 300000;
inline constexpr int64_t MaxInferencePoolPending = 1024;
inline constexpr int64_t MaxInferencePoolPendingPerClient = 256;
inline constexpr int64_t DefaultInferenceRetryMaxAttempts = 2;
inline constexpr int64_t MaxInferenceRetryAttempts = 4;
inline constexpr int64_t DefaultInferenceFirstOutputTimeoutMS = 120000;
inline constexpr int64_t MinInferenceFirstOutputTimeoutMS = 1000;
inline constexpr int64_t MaxInferenceFirstOutputTimeoutMS = 600000;
inline constexpr int64_t MaxInferencePoolTargets = 64;

// ---- records

struct InferenceTarget {
  std::string ID;
  // A model id or a preset; a pool names a model at most once.
  std::string ModelID;
  bool Enabled = false;
  int64_t Priority = 0;
  // The pool defaults turn 0 into 1.
  double CapacityWeight = 0;
  std::vector<EndpointFamily> EndpointFamilies;
  std::string IdentityKey;
  bool IdentityAcknowledged = false;

  friend bool operator==(const InferenceTarget&, const InferenceTarget&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = InferenceTarget;
    return std::make_tuple(field("id", &T::ID), field("modelId", &T::ModelID), field("enabled", &T::Enabled),
                           field("priority", &T::Priority), field("capacityWeight", &T::CapacityWeight),
                           field("endpointFamilies", &T::EndpointFamilies, omitempty),
                           field("identityKey", &T::IdentityKey, omitempty),
                           field("identityAcknowledged", &T::IdentityAcknowledged, omitempty));
  }
};
HALYX_JSON_CODEC(InferenceTarget);

struct InferenceAffinityPolicy {
  bool Enabled = false;
  // Accepted 1 to MaxInferenceAffinityIdleTTLSeconds.
  int64_t IdleTTLSeconds = 0;
  // Accepted 1 to MaxInferenceAffinitySessions.
  int64_t MaxSessions = 0;
  bool IgnoreRequestKeys = false;
  bool PromptPrefixDigest = false;

  friend bool operator==(const InferenceAffinityPolicy&, const InferenceAffinityPolicy&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using A = InferenceAffinityPolicy;
    return std::make_tuple(field("enabled", &A::Enabled), field("idleTtlSeconds", &A::IdleTTLSeconds),
                           field("maxSessions", &A::MaxSessions), field("ignoreRequestKeys", &A::IgnoreRequestKeys),
                           field("promptPrefixDigest", &A::PromptPrefixDigest));
  }
};
HALYX_JSON_CODEC(InferenceAffinityPolicy);

struct InferenceQueuePolicy {
  InferenceFairness Fairness;
  // Accepted 1 to MaxInferencePoolPending.
  int64_t MaxPending = 0;
  // Accepted 1 to MaxInferencePoolPendingPerClient and not above MaxPending.
  int64_t MaxPendingPerClient = 0;
  // Accepted 1 to MaxInferenceQueueWaitTimeoutMS.
  int64_t WaitTimeoutMS = 0;

  friend bool operator==(const InferenceQueuePolicy&, const InferenceQueuePolicy&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using Q = InferenceQueuePolicy;
    return std::make_tuple(field("fairness", &Q::Fairness), field("maxPending", &Q::MaxPending),
                           field("maxPendingPerClient", &Q::MaxPendingPerClient),
                           field("waitTimeoutMs", &Q::WaitTimeoutMS));
  }
};
HALYX_JSON_CODEC(InferenceQueuePolicy);

struct InferenceRetryPolicy {
  // Accepted 1 to MaxInferenceRetryAttempts.
  int64_t MaxAttempts = 0;
  bool RetryConnectFailure = false;
  bool RetryRateLimited = false;
  bool RetryGatewayErrors = false;
  bool RetryEmptyStream = false;
  bool AllowAmbiguousLocalRetry = false;
  // Accepted MinInferenceFirstOutputTimeoutMS to MaxInferenceFirstOutputTimeoutMS.
  int64_t FirstOutputTimeoutMS = 0;

  friend bool operator==(const InferenceRetryPolicy&, const InferenceRetryPolicy&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using R = InferenceRetryPolicy;
    return std::make_tuple(field("maxAttempts", &R::MaxAttempts), field("retryConnectFailure", &R::RetryConnectFailure),
                           field("retryRateLimited", &R::RetryRateLimited),
                           field("retryGatewayErrors", &R::RetryGatewayErrors),
                           field("retryEmptyStream", &R::RetryEmptyStream),
                           field("allowAmbiguousLocalRetry", &R::AllowAmbiguousLocalRetry),
                           field("firstOutputTimeoutMs", &R::FirstOutputTimeoutMS));
  }
};
HALYX_JSON_CODEC(InferenceRetryPolicy);

// Several targets behind one name.
struct InferencePool {
  std::string ID;
  std::string Slug;
  std::string Name;
  domain::Scope Scope;
  bool Enabled = false;
  InferencePoolMode Mode;
  InferenceStrategy Strategy;
  // At most MaxInferencePoolTargets.
  std::vector<InferenceTarget> Targets;
  InferenceAffinityPolicy Affinity;
  InferenceQueuePolicy Queue;
  InferenceRetryPolicy Retry;
  timex::Time CreatedAt;
  timex::Time UpdatedAt;

  friend bool operator==(const InferencePool&, const InferencePool&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using P = InferencePool;
    return std::make_tuple(field("id", &P::ID), field("slug", &P::Slug), field("name", &P::Name),
                           field("scope", &P::Scope), field("enabled", &P::Enabled), field("mode", &P::Mode),
                           field("strategy", &P::Strategy), field("targets", &P::Targets),
                           field("affinity", &P::Affinity), field("queue", &P::Queue), field("retry", &P::Retry),
                           field("createdAt", &P::CreatedAt), field("updatedAt", &P::UpdatedAt));
  }
};
HALYX_JSON_CODEC(InferencePool);

// The pool with every empty or 0 setting filled with its default; values that
// older defaults left in the queue policy are replaced by the current ones.
// Flags are never changed.
InferencePool ApplyInferencePoolDefaults(InferencePool pool);

}  // namespace halyx::domain
