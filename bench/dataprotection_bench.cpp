// The pattern detectors over large texts, and one protection pass at the
// request limits (1024 texts, 4 MiB) with a processor that finds nothing, so
// that only the detectors, the view, the policy and the JSON round trip count.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/dataprotection/detectors.h"
#include "internal/dataprotection/request.h"
#include "internal/dataprotection/stats_recorder.h"

namespace halyx::dataprotection {
namespace {

// Prose with a labelled value or a card number every few lines.
std::string corpus(size_t bytes) {
  const char* lines[] = {
      "The quarterly review covered the roadmap, the hiring plan and the budget for the next year.\n",
      "Full name: Jane Doe Passport number: X1234567\n",
      "Please charge card 4111 1111 1111 1111 for the renewal and send the receipt.\n",
      "Meeting location: Room 4 on the second floor, next to the kitchen.\n",
      "Contact me at the usual address; my user name is jdoe77 on the portal.\n",
      "Nothing sensitive here, just a sentence about the weather and the train schedule.\n",
  };
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) out += lines[i % std::size(lines)];
  out.resize(bytes);
  return out;
}

void BM_Detect(benchmark::State& state) {
  std::string text = corpus(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(detect(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Detect)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

class InstantProcessor : public BatchProcessor {
 public:
  errs::Result<RedactionResult> Redact(const ctx::Context&, std::string_view) override { return RedactionResult{}; }
  errs::Result<std::vector<RedactionResult>> RedactBatch(const ctx::Context&,
                                                         const std::vector<std::string_view>& texts) override {
    return std::vector<RedactionResult>(texts.size());
  }
};

void BM_ProtectRequestAtLimits(benchmark::State& state) {
  std::string text = corpus(4096);
  for (char& c : text)
    if (c == '\n') c = ' ';
  std::string body = R"({"model":"m","input":[)";
  for (int i = 0; i < 1024; ++i) body += (i ? ",\"" : "\"") + text + "\"";
  body += "]}";
  InstantProcessor p;
  for (auto _ : state) {
    auto r = ProtectRequest(ctx::background(), &p, Policy{}, "openai.embeddings", "", body);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ProtectRequestAtLimits)->Unit(benchmark::kMillisecond);

// A store that takes every batch at once: Record's cost is the queue offer.
class DiscardSink : public StatsSink, public StatsBatchSink {
 public:
  errs::Status RecordDataProtectionStat(const ctx::Context&, const domain::DataProtectionStatEvent&) override {
    return {};
  }
  errs::Status RecordDataProtectionStats(const ctx::Context&,
                                         std::span<const domain::DataProtectionStatEvent>) override {
    return {};
  }
};

std::shared_ptr<AsyncStatsRecorder> benchRecorder;

// Record from many request threads at once; a full queue drops, never waits.
void BM_StatsRecord(benchmark::State& state) {
  if (state.thread_index() == 0) {
    benchRecorder = NewAsyncStatsRecorder(std::make_shared<DiscardSink>(), defaultStatsRecorderBuffer);
  }
  domain::DataProtectionStatEvent e;
  e.Outcome = "redacted_forwarded";
  e.Redactions = 2;
  e.Categories = {"email", "phone"};
  for (auto _ : state) benchRecorder->Record(e);
  if (state.thread_index() == 0) {
    (void)benchRecorder->Close(ctx::background());
    state.counters["dropped"] = static_cast<double>(benchRecorder->Dropped());
    benchRecorder.reset();
  }
}
BENCHMARK(BM_StatsRecord)->Threads(64)->UseRealTime();

}  // namespace
}  // namespace halyx::dataprotection
