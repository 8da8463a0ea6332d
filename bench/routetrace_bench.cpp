// The cost a Smart Route request pays to be seen live: one observation kept
// by the recorder and published to every open event stream.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "internal/routetrace/recorder.h"

namespace halyx::routetrace {
namespace {

// Observe + Publish with 8 subscribers that drain their queues, as open
// event streams do.
void BM_ObserveWithSubscribers(benchmark::State& state) {
  auto recorder = Recorder::New();
  std::vector<std::unique_ptr<Subscription>> subs;
  for (int i = 0; i < 8; ++i) subs.push_back(recorder->Events()->Subscribe(""));
  Observation o;
  o.RoutePackSlug = "coding";
  o.RouteID = "lane";
  o.TargetModelID = "cloud/chat";
  o.Endpoint = "openai.chat_completions";
  o.Affinity = "classified";
  o.ClassifyDuration = std::chrono::milliseconds(3);
  RouteDecisionEvent e;
  int64_t n = 0;
  for (auto _ : state) {
    recorder->Observe(o);
    if (++n % 64 == 0) {
      for (auto& s : subs) {
        while (s->Events->Pop(ctx::background(), ctx::Clock::now(), e) == EventQueue::Wait::Event) {
        }
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObserveWithSubscribers);

// Status over a full window of 4096 decisions.
void BM_StatusFullWindow(benchmark::State& state) {
  auto recorder = Recorder::New();
  Observation o;
  o.RoutePackSlug = "coding";
  o.RouteID = "lane";
  o.ClassifyDuration = std::chrono::milliseconds(3);
  for (size_t i = 0; i < maxRetainedDecisions; ++i) recorder->Observe(o);
  domain::RoutePack pack;
  pack.Slug = "coding";
  pack.Routes = {{.ID = "lane"}};
  std::vector<domain::RoutePack> packs{pack};
  for (auto _ : state) benchmark::DoNotOptimize(recorder->Status(packs, "ready"));
}
BENCHMARK(BM_StatusFullWindow);

}  // namespace
}  // namespace halyx::routetrace
