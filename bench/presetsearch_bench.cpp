// The web-search loop's streamed Chat Completions forwarding: one upstream
// answer of 10,000 content chunks read, stamped with the answer's id and
// written to the client through the loop's pipe.
#include <benchmark/benchmark.h>

#include "internal/http/body.h"
#include "internal/presetsearch/presetsearch.h"

namespace {

using namespace halyx;

class NoTools : public presetsearch::Tools {
 public:
  std::pair<std::string, std::optional<presetsearch::Source>> Fetch(const ctx::Context&, std::string_view) override {
    return {"", std::nullopt};
  }
  std::pair<std::string, std::vector<presetsearch::Source>> Search(const ctx::Context&, std::string_view,
                                                                   std::string_view) override {
    return {"", {}};
  }
};

void BM_ChatStreamForwarder(benchmark::State& state) {
  std::string upstream;
  for (int i = 0; i < 10000; ++i) {
    upstream += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"word )" +
                std::to_string(i) + R"("},"finish_reason":null}]})" + "\n\n";
  }
  upstream += "data: [DONE]\n\n";
  halyx::taskgroup::Group tasks;
  presetsearch::Options options;
  options.Endpoint = "openai.chat_completions";
  options.Stream = true;
  options.tools = std::make_shared<NoTools>();
  options.Tasks = &tasks;
  options.invoke = [&](const ctx::Context&, providers::Bytes) -> errs::Result<providers::Response> {
    providers::Response r;
    r.StatusCode = 200;
    r.Headers.set("Content-Type", "text/event-stream");
    r.Body = http::string_body(upstream);
    return r;
  };
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = presetsearch::RunToolLoop(ctx::background(), options, R"({"stream":true,"messages":[]})");
    auto body = http::read_all(*r->Body);
    bytes += body->size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ChatStreamForwarder)->Unit(benchmark::kMillisecond);

}  // namespace
