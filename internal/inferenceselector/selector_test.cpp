#include "internal/inferenceselector/selector.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halyx::inferenceselector {
namespace {

using namespace std::chrono_literals;

Candidate cand(std::string id, int64_t active = 0, int64_t priority = 0, double weight = 1) {
  Candidate c;
  c.Target.ID = id;
  c.Target.ModelID = "model-" + id;
  c.Target.Priority = priority;
  c.Target.CapacityWeight = weight;
  c.ActiveRequests = active;
  c.EffectiveCapacity = weight;
  return c;
}

domain::InferencePool pool(std::string strategy, std::vector<std::string> targets = {}, bool affinity = false) {
  domain::InferencePool p;
  p.ID = "pool-1";
  p.Strategy = std::move(strategy);
  for (auto& t : targets) p.Targets.push_back(domain::InferenceTarget{.ID = t});
  p.Affinity.Enabled = affinity;
  return p;
}

// Ties go to the lexically smaller target id, so choices are predictable.
Options byName() {
  return Options{[](std::string_view, std::string_view target, uint64_t) { return target == "a" ? 0.1 : 0.9; }};
}

TEST(SelectorTest, EmptyCandidatesFail) {
  Selector s;
  auto r = s.Select({}, "", pool("smart"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::is(r.error(), ErrNoEligibleTargets));
  EXPECT_TRUE(s.Rehearse({}, pool("smart")).empty());
}

TEST(SelectorTest, StrategiesScoreAndExplainTheirChoice) {
  struct Case {
    const char* name;
    std::string strategy;
    std::vector<Candidate> candidates;
    std::string want;
    double score;
    std::vector<std::string> reasons;
  };
  Candidate cold = cand("a");
  cold.Cold = true;
  Candidate warm = cand("b", 1);
  warm.SuccessfulLatency = 1200ms;
  std::vector<Case> cases = {
      {"single idle smart candidate", "smart", {cand("a")}, "a", 0, {"smart", "idle"}},
      {"unknown strategy scores as smart", "whatever", {cand("a")}, "a", 0, {"smart", "idle"}},
      {"cold idle loses to a warm busy target", "smart", {cold, warm}, "b", 1200,
       {"smart", "normalized_load", "observed_latency"}},
      {"priority tier wins whatever its load", "priority", {cand("a", 0, 4), cand("b", 7, 5)}, "b", 8,
       {"priority_tier", "normalized_load"}},
      {"capacity prefers the heavier idle target", "capacity", {cand("a", 0, 0, 1), cand("b", 0, 0, 3)}, "b",
       1.0 / 3, {"capacity_weight", "projected_utilization"}},
      {"least busy", "least_busy", {cand("a", 3), cand("b", 1)}, "b", 1, {"least_busy", "normalized_load"}},
  };
  for (const auto& c : cases) {
    Selector s(byName());
    auto r = s.Select(c.candidates, "", pool(c.strategy));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->TargetID, c.want) << c.name;
    EXPECT_EQ(r->ModelID, "model-" + c.want) << c.name;
    EXPECT_NEAR(r->Score, c.score, 1e-9) << c.name;
    EXPECT_EQ(r->ReasonCodes, c.reasons) << c.name;
    EXPECT_EQ(r->Strategy, c.strategy) << c.name;
    EXPECT_EQ(r->AffinityOutcome, "disabled") << c.name;
  }
}

TEST(SelectorTest, SmartScoreTermsAndReasons) {
  Candidate c = cand("a", 2, 3, 4);
  c.SuccessfulLatency = 500ms;
  c.ErrorPenalty = 2;  // counts as 1
  c.Cold = true;
  Selector s;
  auto r = s.Select({c}, "", pool("smart"));
  ASSERT_TRUE(r);
  // 500 × 2/4 + 1500 + 3000 − 2×3 − 75×log2(4)
  EXPECT_NEAR(r->Score, 250 + 1500 + 3000 - 6 - 150, 1e-9);
  EXPECT_EQ(r->ReasonCodes, (std::vector<std::string>{"smart", "normalized_load", "available_capacity",
                                                      "observed_latency", "cold_penalty", "reliability_penalty"}));
}

TEST(SelectorTest, EqualScoresSplitByTheDefaultTieBreaker) {
  Selector s;
  std::map<std::string, int> wins;
  for (int i = 0; i < 2000; ++i) wins[s.Select({cand("a"), cand("b")}, "", pool("smart"))->TargetID]++;
  EXPECT_GT(wins["a"], 800);
  EXPECT_GT(wins["b"], 800);

  // A lower score wins outright; a higher one within 1e-9 only by its tie value.
  Selector t(byName());
  Candidate a = cand("a");
  Candidate b = cand("b");
  b.Target.Priority = 1;  // 2 points better
  EXPECT_EQ(t.Select({a, b}, "", pool("smart"))->TargetID, "b");
  auto tb = keyedTieBreaker(42);
  EXPECT_EQ(tb("p", "t", 7), tb("p", "t", 7));
  EXPECT_NE(tb("p", "t", 7), tb("p", "t", 8));
  EXPECT_GE(tb("p", "t", 7), 0.0);
  EXPECT_LT(tb("p", "t", 7), 1.0);
}

TEST(SelectorTest, RoundRobinFollowsConfiguredOrderAndSkipsIneligible) {
  Selector s;
  auto p = pool("round_robin", {"a", "b", "c"});
  std::vector<Candidate> eligible = {cand("c"), cand("a")};  // b is out; candidate order does not matter
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(s.Select(eligible, "", p)->TargetID);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "c", "a", "c"}));
  EXPECT_EQ(s.Select({cand("a"), cand("b"), cand("c")}, "", p)->TargetID, "a");
  auto r = s.Select({cand("a"), cand("b"), cand("c")}, "", p);
  EXPECT_EQ(r->TargetID, "b");
  EXPECT_EQ(r->ReasonCodes, std::vector<std::string>{"round_robin_next"});
  // A changed target list restarts the cycle at the first configured target.
  auto changed = pool("round_robin", {"c", "a", "b"});
  EXPECT_EQ(s.Select({cand("a"), cand("b"), cand("c")}, "", changed)->TargetID, "c");
  // No configured target among the candidates: the first candidate.
  EXPECT_EQ(s.Select({cand("x"), cand("y")}, "", changed)->TargetID, "x");
  EXPECT_EQ(s.Select({cand("a"), cand("b"), cand("c")}, "", changed)->TargetID, "a");
}

TEST(SelectorTest, AffinityAllowances) {
  // The best target is idle (delay 0); the previous one has load 1 and the
  // latency that makes its delay the value under test.
  auto previous = [](int64_t delayMs, bool local) {
    Candidate p = cand("b", 1);
    p.SuccessfulLatency = std::chrono::milliseconds(delayMs);
    p.Local = local;
    return p;
  };
  struct Case {
    const char* name;
    int64_t delay;
    bool local;
    bool conversation;
    int64_t promptTokens;
    double bestTokensPerSecond;
    std::string want;
  };
  std::vector<Case> cases = {
      {"remote within 250 ms", 250, false, true, 0, 0, "hit"},
      {"remote beyond 250 ms", 251, false, true, 0, 0, "bypassed_busy"},
      {"local conversation without estimate within 1000 ms", 1000, true, true, 0, 0, "hit"},
      {"local conversation without estimate beyond 1000 ms", 1001, true, true, 0, 0, "bypassed_busy"},
      {"local but not a conversation", 1000, true, false, 0, 0, "bypassed_busy"},
      {"prompt re-read time at 50 tok/s", 10000, true, true, 4000, 50, "hit"},
      {"beyond prompt re-read time", 10001, true, true, 4000, 50, "bypassed_busy"},
      {"unknown speed reads at 1500 tok/s", 2000, true, true, 3000, 0, "hit"},
  };
  for (const auto& c : cases) {
    Selector s(byName());
    Candidate best = cand("a");
    best.TokensPerSecond = c.bestTokensPerSecond;
    auto r = s.SelectWithAffinity({best, previous(c.delay, c.local)}, Affinity{"b", c.conversation, c.promptTokens},
                                  pool("smart", {}, true));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->AffinityOutcome, c.want) << c.name;
    if (c.want == "hit") {
      EXPECT_EQ(r->TargetID, "b") << c.name;
      EXPECT_EQ(r->ReasonCodes, (std::vector<std::string>{"affinity_hit", "smart", "normalized_load", "observed_latency"}))
          << c.name;
      EXPECT_NEAR(r->Score, static_cast<double>(c.delay), 1e-9) << c.name;
    } else {
      EXPECT_EQ(r->TargetID, "a") << c.name;
      EXPECT_EQ(r->ReasonCodes, (std::vector<std::string>{"smart", "idle", "affinity_bypassed_busy"})) << c.name;
    }
  }
  Selector s(byName());
  EXPECT_EQ(s.Select({cand("a")}, "gone", pool("smart", {}, true))->AffinityOutcome, "miss");
  EXPECT_EQ(s.Select({cand("a"), cand("b", 9)}, "b", pool("smart", {}, false))->AffinityOutcome, "disabled");
  auto best = s.Select({cand("a"), cand("b", 9)}, "a", pool("least_busy", {}, true));
  EXPECT_EQ(best->AffinityOutcome, "hit");
  EXPECT_EQ(best->ReasonCodes, (std::vector<std::string>{"affinity_hit", "least_busy", "idle"}));
}

TEST(SelectorTest, RehearseListsEveryTargetWithoutMovingLiveState) {
  Selector live(byName());
  auto p = pool("round_robin", {"a", "b", "c"}, true);
  std::vector<Candidate> all = {cand("a"), cand("b"), cand("c")};
  EXPECT_EQ(live.Select(all, "", p)->TargetID, "a");
  auto order = live.Rehearse(all, p);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0].TargetID, "b");
  EXPECT_EQ(order[1].TargetID, "c");
  EXPECT_EQ(order[2].TargetID, "a");
  EXPECT_EQ(order[0].AffinityOutcome, "disabled");
  // The live rotation did not move.
  EXPECT_EQ(live.Select(all, "", p)->TargetID, "b");

  // The preview starts from the live sequence and leaves it alone.
  std::vector<uint64_t> seen;
  Selector counted(Options{[&](std::string_view, std::string_view, uint64_t seq) {
    seen.push_back(seq);
    return 0.5;
  }});
  (void)counted.Select({cand("a")}, "", pool("smart"));
  (void)counted.Rehearse({cand("a"), cand("b")}, pool("smart"));
  (void)counted.Select({cand("a")}, "", pool("smart"));
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 2, 3, 2}));
}

}  // namespace
}  // namespace halyx::inferenceselector
