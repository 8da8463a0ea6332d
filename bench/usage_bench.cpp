// Usage metering runs on every answer: the stream observer scans a long SSE
// answer in pass-through mode (and in holding mode when it must remove the
// injected usage chunk), and every finished request hands its event to the
// recorder, from many request threads at once.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/http/body.h"
#include "internal/usage/observer.h"
#include "internal/usage/usage.h"

namespace {

using namespace halyx;

std::string longAnswer(int chunks) {
  std::string s;
  for (int i = 0; i < chunks; ++i) {
    s += "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
         "\"delta\":{\"content\":\"token \"}}]}\n\n";
  }
  s += "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":30}}\n\n";
  s += "data: [DONE]\n\n";
  return s;
}

void observe(benchmark::State& state, bool strip) {
  std::string answer = longAnswer(static_cast<int>(state.range(0)));
  std::string buf(32768, '\0');
  for (auto _ : state) {
    int64_t total = 0;
    auto obs = usage::NewStreamObserver(http::string_body(answer), usage::ExtractorForRoute("openai.chat_completions", ""),
                                        strip, [&](const usage::Result& r) { total = r.TotalTokens; });
    for (;;) {
      auto n = obs->read(buf.data(), buf.size());
      if (!n || *n == 0) break;
    }
    (void)obs->close();
    if (total != 42) state.SkipWithError("usage not found");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}

void BM_StreamObserverPassThrough(benchmark::State& state) { observe(state, false); }
BENCHMARK(BM_StreamObserverPassThrough)->Arg(2000);

void BM_StreamObserverHolding(benchmark::State& state) { observe(state, true); }
BENCHMARK(BM_StreamObserverHolding)->Arg(2000);

class DiscardSink : public usage::Sink, public usage::BatchSink {
 public:
  errs::Status PutUsageEvent(const ctx::Context&, const domain::UsageEvent&) override { return {}; }
  errs::Status PutUsageEvents(const ctx::Context&, std::span<const domain::UsageEvent>) override { return {}; }
};

void BM_RecordContended(benchmark::State& state) {
  static usage::AsyncRecorder recorder(std::make_shared<DiscardSink>(), 4096);
  domain::UsageEvent e;
  e.ID = "usage-1";
  e.Endpoint = "openai.chat_completions";
  e.Success = true;
  e.InputTokens = 12;
  e.OutputTokens = 30;
  for (auto _ : state) recorder.Record(e);
}
BENCHMARK(BM_RecordContended)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
