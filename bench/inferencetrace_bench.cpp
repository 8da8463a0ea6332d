// A pooled request calls a dozen span operations, each of which may publish
// into the event ring; a live stream subscriber reads alongside.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/inferencetrace/recorder.h"

namespace {

using namespace halyx;
using namespace std::chrono_literals;

std::shared_ptr<inferencetrace::Recorder> recorder() {
  static auto r = inferencetrace::NewRecorder({});
  return r;
}

void BM_SpanLifecycle(benchmark::State& state) {
  auto rec = recorder();
  auto sub = rec->Events()->Subscribe("");
  domain::InferenceTrace t;
  t.RequestID = "hlx_req_bench";
  t.PoolSlug = "fast";
  t.Endpoint = "openai.chat_completions";
  for (auto _ : state) {
    auto span = rec->Begin(t);
    span.Queued();
    span.Admitted(3ms);
    span.TargetsSkipped({{"cold", 1}});
    span.TargetsEvaluated({{"a", "m", "selected", ""}, {"b", "m", "eligible", ""}});
    span.Selected("a", "smart", {"smart", "idle"}, "disabled");
    span.AttemptStarted(1, "a");
    span.AddAttempt(domain::InferenceAttempt{.TargetID = "a", .StartedAt = timex::now()});
    span.FirstOutput(20ms);
    span.AttemptCompleted("a", timex::now(), timex::now());
    span.CompleteHTTP(ctx::background(), 200, 40ms);
    // Keep the subscriber from being cut off.
    while (sub->Events->TryReceive()) {
    }
  }
  sub->Close();
}
BENCHMARK(BM_SpanLifecycle)->ThreadRange(1, 4)->UseRealTime();

void BM_RingPublish(benchmark::State& state) {
  auto ring = inferencetrace::NewEventRing();
  inferencetrace::InferenceEvent e{.Type = "target_selected", .RequestID = "r", .ReasonCodes = {"smart", "idle"}};
  for (auto _ : state) benchmark::DoNotOptimize(ring->Publish(e));
}
BENCHMARK(BM_RingPublish);

}  // namespace
