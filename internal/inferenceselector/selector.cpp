#include "internal/inferenceselector/selector.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <unordered_set>

namespace halyx::inferenceselector {

namespace {

// SipHash-2-4 over bytes with a 128-bit key.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

uint64_t siphash(uint64_t k0, uint64_t k1, std::string_view data) {
  uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  size_t n = data.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m = 0;
    for (int j = 7; j >= 0; --j) m = (m << 8) | static_cast<unsigned char>(data[i + j]);
    v3 ^= m;
    round(), round();
    v0 ^= m;
  }
  uint64_t b = static_cast<uint64_t>(n) << 56;
  for (size_t j = 0; i + j < n; ++j) b |= static_cast<uint64_t>(static_cast<unsigned char>(data[i + j])) << (8 * j);
  v3 ^= b;
  round(), round();
  v0 ^= b;
  v2 ^= 0xff;
  round(), round(), round(), round();
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t splitmix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

double load(const Candidate& c) {
  return static_cast<double>(std::max<int64_t>(c.ActiveRequests, 0) + std::max<int64_t>(c.QueuedRequests, 0));
}

double weight(const Candidate& c) {
  if (c.EffectiveCapacity > 0) return c.EffectiveCapacity;
  if (c.Target.CapacityWeight > 0) return c.Target.CapacityWeight;
  return 1;
}

double latencyMs(const Candidate& c) {
  if (c.SuccessfulLatency.count() <= 0) return static_cast<double>(defaultSuccessfulLatency.count());
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(c.SuccessfulLatency).count());
}

double clamp(double v, double lo, double hi) { return std::min(hi, std::max(v, lo)); }

double normalizedWork(const Candidate& c) { return load(c) / weight(c); }
double projectedUtilization(const Candidate& c) { return (load(c) + 1) / weight(c); }
double smartScore(const Candidate& c) {
  return latencyMs(c) * (load(c) / weight(c)) + (c.Cold ? 1500.0 : 0.0) + 3000.0 * clamp(c.ErrorPenalty, 0, 1) -
         2.0 * static_cast<double>(c.Target.Priority) - 75.0 * std::log2(std::max(weight(c), 1.0));
}

double strategyScore(std::string_view strategy, const Candidate& c) {
  if (strategy == domain::InferenceStrategyLeastBusy) return normalizedWork(c);
  if (strategy == domain::InferenceStrategyRoundRobin) return 0;
  if (strategy == domain::InferenceStrategyCapacity || strategy == domain::InferenceStrategyPriority) {
    return projectedUtilization(c);
  }
  return smartScore(c);
}

std::vector<std::string> reasonsForCandidate(std::string_view strategy, const Candidate& c) {
  std::vector<std::string> r{std::string(strategy)};
  r.emplace_back(c.ActiveRequests == 0 && c.QueuedRequests == 0 ? "idle" : "normalized_load");
  if (weight(c) > 1) r.emplace_back("available_capacity");
  if (c.SuccessfulLatency.count() > 0) r.emplace_back("observed_latency");
  if (c.Cold) r.emplace_back("cold_penalty");
  if (c.ErrorPenalty > 0) r.emplace_back("reliability_penalty");
  return r;
}

double delayMs(const Candidate& c) { return (load(c) / weight(c)) * latencyMs(c); }

std::vector<std::string> dedupe(std::vector<std::string> codes) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& c : codes) {
    if (seen.insert(c).second) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

TieBreaker keyedTieBreaker(uint64_t key) {
  uint64_t k1 = splitmix(key);
  return [key, k1](std::string_view poolID, std::string_view targetID, uint64_t sequence) {
    std::string text;
    text.reserve(poolID.size() + targetID.size() + 22);
    text.append(poolID);
    text.push_back('\0');
    text.append(targetID);
    text.push_back('\0');
    text.append(std::to_string(sequence));
    uint64_t h = siphash(key, k1, text);
    return static_cast<double>(h >> 11) / 9007199254740992.0;
  };
}

Selector::Selector(Options options) : tieBreaker_(std::move(options.tieBreaker)) {
  if (!tieBreaker_) {
    std::random_device rd;
    uint64_t key = 0;
    while (key == 0) key = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    tieBreaker_ = keyedTieBreaker(key);
  }
}

std::unique_ptr<Selector> New(Options options) { return std::make_unique<Selector>(std::move(options)); }

size_t Selector::selectRoundRobin(const std::vector<Candidate>& candidates, const domain::InferencePool& pool) {
  std::string signature;
  for (size_t i = 0; i < pool.Targets.size(); ++i) {
    if (i > 0) signature.push_back('\0');
    signature.append(pool.Targets[i].ID);
  }
  size_t n = pool.Targets.size();
  std::lock_guard lock(roundRobinMu_);
  auto it = pools_.find(pool.ID);
  roundRobinState state;
  if (it != pools_.end()) state = it->second;
  if (state.signature != signature || state.nextIndex >= n) state = roundRobinState{signature, 0};
  for (size_t offset = 0; offset < n; ++offset) {
    size_t index = (state.nextIndex + offset) % n;
    const std::string& id = pool.Targets[index].ID;
    for (size_t c = 0; c < candidates.size(); ++c) {
      if (candidates[c].Target.ID == id) {
        pools_[pool.ID] = roundRobinState{signature, (index + 1) % n};
        return c;
      }
    }
  }
  return 0;
}

Selector::Choice Selector::selectByStrategy(const std::vector<Candidate>& candidates, uint64_t sequence,
                                            const domain::InferencePool& pool) {
  const std::string& strategy = pool.Strategy;
  auto minimumScore = [&](const std::vector<size_t>& indexes, auto score) {
    size_t best = indexes.front();
    double bestScore = score(candidates[best]);
    double bestTie = tieBreaker_(pool.ID, candidates[best].Target.ID, sequence);
    for (size_t k = 1; k < indexes.size(); ++k) {
      size_t i = indexes[k];
      double s = score(candidates[i]);
      double tie = tieBreaker_(pool.ID, candidates[i].Target.ID, sequence);
      if (s < bestScore || (std::abs(s - bestScore) <= 1e-9 && tie < bestTie)) {
        best = i, bestScore = s, bestTie = tie;
      }
    }
    return std::pair{best, bestScore};
  };
  std::vector<size_t> all(candidates.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;

  if (strategy == domain::InferenceStrategyCapacity) {
    auto [i, s] = minimumScore(all, projectedUtilization);
    return {i, s, {"capacity_weight", "projected_utilization"}};
  }
  if (strategy == domain::InferenceStrategyPriority) {
    int64_t top = candidates.front().Target.Priority;
    for (const auto& c : candidates) top = std::max(top, c.Target.Priority);
    std::vector<size_t> tier;
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i].Target.Priority == top) tier.push_back(i);
    }
    auto [i, s] = minimumScore(tier, projectedUtilization);
    return {i, s, {"priority_tier", "normalized_load"}};
  }
  if (strategy == domain::InferenceStrategyLeastBusy) {
    auto [i, s] = minimumScore(all, normalizedWork);
    return {i, s, {"least_busy", "normalized_load"}};
  }
  if (strategy == domain::InferenceStrategyRoundRobin) {
    return {selectRoundRobin(candidates, pool), 0, {"round_robin_next"}};
  }
  auto [i, s] = minimumScore(all, smartScore);
  return {i, s, reasonsForCandidate(domain::InferenceStrategySmart, candidates[i])};
}

errs::Result<Selection> Selector::SelectWithAffinity(const std::vector<Candidate>& input, const Affinity& affinity,
                                                     const domain::InferencePool& pool) {
  if (input.empty()) return errs::fail(ErrNoEligibleTargets);
  std::vector<Candidate> candidates = input;
  uint64_t sequence = sequence_.fetch_add(1, std::memory_order_relaxed) + 1;
  Choice choice = selectByStrategy(candidates, sequence, pool);

  std::string outcome;
  if (!pool.Affinity.Enabled) {
    outcome = "disabled";
  } else {
    outcome = "miss";
    size_t previous = candidates.size();
    if (!affinity.TargetID.empty()) {
      for (size_t i = 0; i < candidates.size(); ++i) {
        if (candidates[i].Target.ID == affinity.TargetID) {
          previous = i;
          break;
        }
      }
    }
    if (previous < candidates.size()) {
      const Candidate& p = candidates[previous];
      const Candidate& b = candidates[choice.index];
      double bestDelay = delayMs(b);
      double allowance = 250 + 2 * bestDelay;
      if (p.Local && affinity.Conversation) {
        if (affinity.PromptTokens > 0) {
          double rate = b.TokensPerSecond > 0 ? clamp(8 * b.TokensPerSecond, 300, 20000) : 1500;
          allowance = std::max(allowance, static_cast<double>(affinity.PromptTokens) / rate * 1000 + bestDelay);
        } else {
          allowance = 1000 + 3 * bestDelay;
        }
      }
      bool kept = previous == choice.index || delayMs(p) <= allowance;
      if (kept) {
        choice.index = previous;
        choice.score = strategyScore(pool.Strategy, p);
        choice.reasons = {"affinity_hit"};
        for (auto& r : reasonsForCandidate(pool.Strategy, p)) choice.reasons.push_back(std::move(r));
        outcome = "hit";
      } else {
        choice.reasons.emplace_back("affinity_bypassed_busy");
        outcome = "bypassed_busy";
      }
    }
  }
  const Candidate& chosen = candidates[choice.index];
  return Selection{chosen.Target.ID, chosen.Target.ModelID, pool.Strategy, choice.score,
                   dedupe(std::move(choice.reasons)), outcome};
}

errs::Result<Selection> Selector::Select(const std::vector<Candidate>& candidates, std::string_view affinityTargetID,
                                         const domain::InferencePool& pool) {
  return SelectWithAffinity(candidates, Affinity{std::string(affinityTargetID), true, 0}, pool);
}

std::vector<Selection> Selector::Rehearse(const std::vector<Candidate>& input, const domain::InferencePool& pool) {
  std::vector<Selection> out;
  if (input.empty()) return out;
  Selector preview(Options{tieBreaker_});
  preview.sequence_.store(sequence_.load());
  {
    std::lock_guard lock(roundRobinMu_);
    if (auto it = pools_.find(pool.ID); it != pools_.end()) preview.pools_[pool.ID] = it->second;
  }
  domain::InferencePool copy = pool;
  copy.Affinity.Enabled = false;
  std::vector<Candidate> candidates = input;
  while (!candidates.empty()) {
    auto s = preview.SelectWithAffinity(candidates, Affinity{"", true, 0}, copy);
    if (!s) break;
    auto it = std::find_if(candidates.begin(), candidates.end(),
                           [&](const Candidate& c) { return c.Target.ID == s->TargetID; });
    out.push_back(std::move(*s));
    if (it == candidates.end()) break;
    candidates.erase(it);
  }
  return out;
}

}  // namespace halyx::inferenceselector
