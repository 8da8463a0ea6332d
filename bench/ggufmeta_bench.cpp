// The full parse of a GGUF header with a vocabulary of about 150,000 tokens
// (strings, scores and types), which the tokenizer fingerprint streams through.
#include <benchmark/benchmark.h>

#include "internal/ggufmeta/ggufmeta.h"
#include "testing/ggufwriter/ggufwriter.h"

namespace {

std::string vocabulary_file() {
  constexpr int kTokens = 150'000;
  std::vector<std::string> tokens;
  std::vector<uint32_t> types;
  tokens.reserve(kTokens);
  for (int i = 0; i < kTokens; ++i) {
    tokens.push_back("tok" + std::to_string(i));
    types.push_back(static_cast<uint32_t>(i % 3));
  }
  halyx::testing::GGUFWriter w;
  w.str("general.architecture", "qwen3")
      .u32("qwen3.block_count", 36)
      .u32("qwen3.context_length", 40960)
      .str("tokenizer.ggml.model", "gpt2")
      .strings("tokenizer.ggml.tokens", tokens)
      .u32s("tokenizer.ggml.token_type", types);
  return w.bytes();
}

void BM_ParseVocabulary(benchmark::State& state) {
  const std::string bytes = vocabulary_file();
  for (auto _ : state) {
    halyx::http::StringBody body(bytes);
    auto meta = halyx::ggufmeta::Parse(body);
    if (!meta || meta->TokenizerTokens != 150'000) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(meta);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ParseVocabulary)->Unit(benchmark::kMillisecond);

}  // namespace
