// Raw JSON is on the path of every gateway request: bodies are validated,
// one top-level member is read or replaced, and caller JSON is re-encoded.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/rawjson/rawjson.h"

namespace {

using namespace halyx::rawjson;

// A chat request of about n messages.
std::string chat_body(int messages) {
  std::string body = R"({"model":"local/qwen3-8b","temperature":0.70,"stream":true,"messages":[)";
  for (int i = 0; i < messages; ++i) {
    if (i) body += ',';
    body += R"({"role":"user","content":"Summarise the attached report in three bullet points, )"
            R"(keeping the numbers 1.50, 2e3 and 123456789012345678901234567890 exactly. \u00e9\n"})";
  }
  body += R"(],"tools":[{"type":"function","function":{"name":"lookup","parameters":{"type":"object"}}}]})";
  return body;
}

void BM_Validate(benchmark::State& state) {
  std::string body = chat_body(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(validate(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Validate)->Arg(4)->Arg(256);

void BM_Parse(benchmark::State& state) {
  std::string body = chat_body(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parse(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Parse)->Arg(4)->Arg(256);

void BM_Write(benchmark::State& state) {
  std::string body = chat_body(static_cast<int>(state.range(0)));
  Value v = *parse(body);
  for (auto _ : state) benchmark::DoNotOptimize(write(v));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Write)->Arg(4)->Arg(256);

void BM_FindMember(benchmark::State& state) {
  std::string body = chat_body(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(find_member(body, "model"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_FindMember)->Arg(4)->Arg(256);

void BM_SetMember(benchmark::State& state) {
  std::string body = chat_body(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(set_member(body, "model", R"("qwen3:8b")"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SetMember)->Arg(4)->Arg(256);

void BM_Compact(benchmark::State& state) {
  std::string body = chat_body(64);
  for (auto _ : state) benchmark::DoNotOptimize(compact(body, {.escape_html = true}));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Compact);

}  // namespace
