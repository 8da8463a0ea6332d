#include "internal/domain/inference_pool.h"

#include <algorithm>

namespace halyx::domain {

namespace {

int64_t clamp(int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

InferencePool ApplyInferencePoolDefaults(InferencePool pool) {
  const auto n = static_cast<int64_t>(pool.Targets.size());

  if (pool.Scope.empty()) pool.Scope = ScopeLocal;
  if (pool.Mode.empty()) pool.Mode = InferencePoolModeExactReplicas;
  if (pool.Strategy.empty()) pool.Strategy = InferenceStrategySmart;

  if (pool.Affinity.IdleTTLSeconds == 0) pool.Affinity.IdleTTLSeconds = DefaultInferenceAffinityIdleTTLSeconds;
  if (pool.Affinity.MaxSessions == 0) pool.Affinity.MaxSessions = clamp(n * 1024, 1024, 8192);

  auto& queue = pool.Queue;
  if (queue.Fairness.empty()) queue.Fairness = InferenceFairnessClientRoundRobin;

  // Pools saved under the older defaults carry n×8 pending (8 to 512) with a
  // quarter of that per client (at most 32), or the fixed pair 64 and 8. Those
  // were never the user's choice, so they give way to the current defaults.
  const int64_t old_pending = clamp(n * 8, 8, 512);
  const int64_t old_per_client = std::min<int64_t>(old_pending / 4, 32);
  if ((queue.MaxPending == old_pending && queue.MaxPendingPerClient == old_per_client) ||
      (queue.MaxPending == 64 && queue.MaxPendingPerClient == 8)) {
    queue.MaxPending = 0;
    queue.MaxPendingPerClient = 0;
  }
  if (queue.MaxPending == 0) queue.MaxPending = clamp(n * 128, 512, MaxInferencePoolPending);
  if (queue.MaxPendingPerClient == 0) {
    queue.MaxPendingPerClient = std::min(queue.MaxPending, MaxInferencePoolPendingPerClient);
  }
  if (queue.WaitTimeoutMS == 0) queue.WaitTimeoutMS = DefaultInferenceQueueWaitTimeoutMS;

  if (pool.Retry.MaxAttempts == 0) pool.Retry.MaxAttempts = DefaultInferenceRetryMaxAttempts;
  if (pool.Retry.FirstOutputTimeoutMS == 0) pool.Retry.FirstOutputTimeoutMS = DefaultInferenceFirstOutputTimeoutMS;

  for (auto& target : pool.Targets) {
    if (target.CapacityWeight == 0) target.CapacityWeight = 1;
  }
  return pool;
}

}  // namespace halyx::domain
