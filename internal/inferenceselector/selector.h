// Picks one target of an inference pool for a request: scores the eligible
// targets by the pool's strategy, breaks ties with a per-request
// pseudo-random value, optionally keeps a conversation on the target it used
// before, and rehearses the order in which it would pick every target.
//
// The selector holds no load state: load, latency, errors and speed come with
// the candidates. Its only state is the tie-break sequence and the
// round-robin position of each pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/domain/inference_pool.h"
#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"

namespace halyx::inferenceselector {

// The latency assumed for a target without a measured one.
inline constexpr std::chrono::milliseconds defaultSuccessfulLatency{1000};

inline const errs::Error& ErrNoEligibleTargets = errs::sentinel("no eligible inference targets");

// A number in [0, 1) for a pool, a target and a selection's sequence number;
// must be safe for concurrent calls.
using TieBreaker = std::function<double(std::string_view poolID, std::string_view targetID, uint64_t sequence)>;

struct Options {
  TieBreaker tieBreaker;
};

// One eligible target with its current load and measurements.
struct Candidate {
  domain::InferenceTarget Target;
  int64_t ActiveRequests = 0;
  int64_t QueuedRequests = 0;
  // The capacity weight load is divided by.
  double EffectiveCapacity = 0;
  // Smoothed latency of successful requests; 0 when unknown.
  std::chrono::nanoseconds SuccessfulLatency{0};
  // Recent error level, 0 (none) to 1.
  double ErrorPenalty = 0;
  // The target's model is cold or warming up.
  bool Cold = false;
  // The target's model runs on this machine.
  bool Local = false;
  // Measured generation speed; 0 when unknown.
  double TokensPerSecond = 0;
};

// The conversation's previous choice.
struct Affinity {
  std::string TargetID;
  // The affinity key identifies a conversation.
  bool Conversation = false;
  // Estimated prompt size; 0 when unknown.
  int64_t PromptTokens = 0;
};

// "disabled", "miss", "hit" or "bypassed_busy".
using AffinityOutcome = std::string;

struct Selection {
  std::string TargetID;
  std::string ModelID;
  // The pool's strategy as stored.
  std::string Strategy;
  double Score = 0;
  std::vector<std::string> ReasonCodes;
  std::string AffinityOutcome;

  friend bool operator==(const Selection&, const Selection&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using S = Selection;
    return std::make_tuple(field("targetId", &S::TargetID), field("modelId", &S::ModelID),
                           field("strategy", &S::Strategy), field("score", &S::Score),
                           field("reasonCodes", &S::ReasonCodes), field("affinityOutcome", &S::AffinityOutcome));
  }
};

class Selector {
 public:
  // Without a tie-breaker the default one is installed, keyed with a random
  // non-zero 64-bit value drawn here.
  explicit Selector(Options options = {});
  Selector(const Selector&) = delete;
  Selector& operator=(const Selector&) = delete;

  // One choice; ErrNoEligibleTargets for an empty list. The caller's list is
  // not changed.
  errs::Result<Selection> SelectWithAffinity(const std::vector<Candidate>& candidates, const Affinity& affinity,
                                             const domain::InferencePool& pool);
  // SelectWithAffinity with a conversation affinity and no prompt estimate.
  errs::Result<Selection> Select(const std::vector<Candidate>& candidates, std::string_view affinityTargetID,
                                 const domain::InferencePool& pool);
  // The order in which all candidates would be chosen if each chosen one
  // dropped out in turn. Changes neither the sequence nor the rotation.
  std::vector<Selection> Rehearse(const std::vector<Candidate>& candidates, const domain::InferencePool& pool);

 private:
  struct roundRobinState {
    std::string signature;
    size_t nextIndex = 0;
  };
  struct Choice {
    size_t index = 0;
    double score = 0;
    std::vector<std::string> reasons;
  };

  Choice selectByStrategy(const std::vector<Candidate>& candidates, uint64_t sequence,
                          const domain::InferencePool& pool);
  size_t selectRoundRobin(const std::vector<Candidate>& candidates, const domain::InferencePool& pool);

  TieBreaker tieBreaker_;
  std::atomic<uint64_t> sequence_{0};
  std::mutex roundRobinMu_;
  std::map<std::string, roundRobinState, std::less<>> pools_;
};

std::unique_ptr<Selector> New(Options options = {});

// The default tie-breaker with the given key: a keyed 64-bit hash of pool id,
// NUL, target id, NUL and the sequence in decimal, its top 53 bits over 2^53.
TieBreaker keyedTieBreaker(uint64_t key);

}  // namespace halyx::inferenceselector
