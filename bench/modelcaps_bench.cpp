// The capability summary the models API writes for every listed model: a
// model list of a few hundred entries runs it once per model.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include "internal/modelcaps/summary.h"

namespace {

using namespace halyx;

// Metadata as provider discovery records it for a cloud model.
const char kOpenRouterModel[] = R"({"upstreamModelId":"anthropic/claude-sonnet-4","contextLength":200000,
  "maxTokens":64000,"inputModalities":["text","image","file"],
  "supportedParameters":["include_reasoning","max_tokens","reasoning","stop","temperature","tool_choice","tools",
    "top_k","top_p"]})";
const char kAnthropicModel[] = R"({"upstreamModelId":"claude-opus-4","maxInputTokens":200000,"maxTokens":32000,
  "providerCapabilities":{"batch":{"supported":true},"citations":{"supported":true},"image_input":{"supported":true},
    "pdf_input":{"supported":true},"thinking":{"supported":true,"types":{"adaptive":{"supported":false},
    "enabled":{"supported":true}}}}})";

void summarize(benchmark::State& state, const char* kind, const char* id, const char* metadata) {
  const auto md = boost::json::parse(metadata).as_object();
  const std::vector<std::string> families = {"openai.chat_completions", "openai.responses", "anthropic.messages"};
  for (auto _ : state) benchmark::DoNotOptimize(modelcaps::Summarize(kind, id, families, md).toJSON());
}

void BM_SummarizeOpenRouter(benchmark::State& state) {
  summarize(state, "openrouter", "router/anthropic/claude-sonnet-4", kOpenRouterModel);
}
BENCHMARK(BM_SummarizeOpenRouter);

void BM_SummarizeAnthropic(benchmark::State& state) { summarize(state, "anthropic", "anth/claude-opus-4", kAnthropicModel); }
BENCHMARK(BM_SummarizeAnthropic);

void BM_SummarizeBareLocal(benchmark::State& state) { summarize(state, "ollama", "ollama/llama3.2:3b", "{}"); }
BENCHMARK(BM_SummarizeBareLocal);

}  // namespace
