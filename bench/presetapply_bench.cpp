// Preset defaults on a large chat body: the pass-through when the preset adds
// nothing, and the full rewrite when it does.
#include <string>

#include <benchmark/benchmark.h>

#include "internal/jsonx/jsonx.h"
#include "internal/presetapply/presetapply.h"

namespace {

using namespace halyx;

// About 200 KB of conversation.
std::string large_body() {
  std::string body = R"({"model":"@preset/p","max_tokens":8000,"messages":[)";
  const std::string text(1000, 'x');
  for (int i = 0; i < 200; ++i) {
    if (i > 0) body += ',';
    body += R"({"role":"user","content":")" + text + R"("})";
  }
  body += "]}";
  return body;
}

void BM_ApplyUnchanged(benchmark::State& state) {
  const std::string body = large_body();
  domain::Preset preset;
  for (auto _ : state) {
    auto r = presetapply::Apply({&preset, "openai", "openai.chat_completions", nullptr, "", false, body});
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ApplyUnchanged);

void BM_ApplyRewritten(benchmark::State& state) {
  const std::string body = large_body();
  domain::Preset preset;
  preset.Params = jsonx::parse(R"({"temperature":0.3,"top_p":0.9})")->as_object();
  preset.Thinking = domain::PresetThinking{"medium", ""};
  for (auto _ : state) {
    auto r = presetapply::Apply({&preset, "anthropic", "anthropic.messages", nullptr, "", false, body});
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ApplyRewritten);

}  // namespace
