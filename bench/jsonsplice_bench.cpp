// The raw-JSON splice on a large request body: one member read or replaced,
// or an array's elements listed, in one forward pass.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/jsonsplice/jsonsplice.h"

namespace {

using namespace halyx;

// A chat body of about 1 MiB whose "model" member comes last.
std::string big_body() {
  std::string body = R"({"messages":[)";
  for (int i = 0; body.size() < (1 << 20); ++i) {
    if (i) body += ',';
    body += R"({"role":"user","content":"Explain the \"retry\" loop in {braces} and [brackets], item )" +
            std::to_string(i) + R"("})";
  }
  body += R"(],"stream":true,"model":"@route/coding"})";
  return body;
}

void BM_Field(benchmark::State& state) {
  std::string body = big_body();
  for (auto _ : state) benchmark::DoNotOptimize(jsonsplice::Field(body, "model"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Field);

void BM_SetField(benchmark::State& state) {
  std::string body = big_body();
  for (auto _ : state) benchmark::DoNotOptimize(jsonsplice::SetField(body, "model", R"("openai/gpt")"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SetField);

void BM_Elements(benchmark::State& state) {
  std::string body = big_body();
  auto f = jsonsplice::Field(body, "messages");
  std::string_view messages = f->value(body);
  for (auto _ : state) benchmark::DoNotOptimize(jsonsplice::Elements(messages));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * messages.size()));
}
BENCHMARK(BM_Elements);

}  // namespace
