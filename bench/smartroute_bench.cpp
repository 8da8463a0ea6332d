// What a Smart Route turn costs before and around the router model: the
// readers over a long conversation, a cached classification under contention,
// and a full set of rules.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "internal/smartroute/facts.h"
#include "internal/smartroute/resilient.h"
#include "internal/smartroute/text.h"

namespace {

using namespace halyx;

std::string conversation(int messages) {
  std::string body = R"({"model":"@route/coding","tools":[{"type":"function"}],"messages":[)";
  for (int i = 0; i < messages; ++i) {
    if (i) body += ',';
    const char* role = i % 2 ? "assistant" : "user";
    body += R"({"role":")" + std::string(role) +
            R"(","content":[{"type":"text","text":"Message )" + std::to_string(i) +
            R"( about the build and its image of the release notes"}]})";
  }
  body += "]}";
  return body;
}

void BM_Readers(benchmark::State& state) {
  std::string body = conversation(500);
  for (auto _ : state) {
    benchmark::DoNotOptimize(smartroute::ExtractRouteableText("openai.chat_completions", body));
    benchmark::DoNotOptimize(smartroute::InspectTurn("openai.chat_completions", body));
    benchmark::DoNotOptimize(smartroute::CountUserTurns("openai.chat_completions", body));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Readers);

class FirstLane final : public smartroute::Classifier {
 public:
  errs::Result<smartroute::ClassificationResult> Classify(const ctx::Context&,
                                                          const smartroute::ClassificationRequest& r) override {
    return smartroute::ClassificationResult{r.Routes.front().ID, false};
  }
  smartroute::RouterModelStatus Status(const ctx::Context&) override { return "ready"; }
};

std::shared_ptr<smartroute::ResilientClassifier> cached_classifier() {
  static auto rc = smartroute::NewResilientClassifier(std::make_shared<FirstLane>(), {});
  return rc;
}

void BM_ClassifyCacheHit(benchmark::State& state) {
  auto rc = cached_classifier();
  smartroute::ClassificationRequest q{"coding", "openai.chat_completions", "Write a function that parses dates",
                                      {{"code", "Coding", "Programming"}, {"prose", "Writing", "Essays"}}};
  ctx::Context c = ctx::background();
  (void)rc->Classify(c, q);
  for (auto _ : state) benchmark::DoNotOptimize(rc->Classify(c, q));
}
BENCHMARK(BM_ClassifyCacheHit)->Threads(1)->Threads(32);

void BM_EvaluateRules(benchmark::State& state) {
  std::vector<domain::RoutePackRule> rules;
  for (int i = 0; i < 20; ++i) {
    domain::RoutePackRule r;
    r.ID = "rule-" + std::to_string(i);
    for (int j = 0; j < 7; ++j) {
      r.When.push_back({"request.promptTokens", "gte", {domain::RouteRuleValueNumber, 10, "", {}, false}});
    }
    // The last condition fails, so every rule is read to its end.
    r.When.push_back({"time.weekday", "in", {domain::RouteRuleValueWords, 0, "", {"sat", "sun"}, false}});
    r.Then.Target = "fallback";
    rules.push_back(std::move(r));
  }
  smartroute::Facts f;
  f.SetPromptTokens(5000);
  f.SetTime(10, 2);
  for (auto _ : state) benchmark::DoNotOptimize(smartroute::EvaluateRulesFrom(&f, rules, 0));
}
BENCHMARK(BM_EvaluateRules);

}  // namespace
