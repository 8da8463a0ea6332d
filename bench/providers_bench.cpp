// Provider layer costs: writing the upstream model id into a large body (the
// splice of the split-body path against a full decode and re-encode) and the
// rate of Anthropic event-stream conversion.
#include <benchmark/benchmark.h>

#include "internal/providers/anthropic_convert.h"
#include "internal/providers/invoke.h"

namespace halyx::providers {
namespace {

// Takes the request and drops its body as it is read.
class DiscardDoer : public httpclient::Doer {
 public:
  errs::Result<httpclient::Response> Do(const ctx::Context&, httpclient::Request r) override {
    char buf[64 * 1024];
    if (r.body_stream)
      while (true) {
        auto n = r.body_stream->read(buf, sizeof buf);
        if (!n || *n == 0) break;
      }
    return httpclient::Response{.status = 200, .body = http::empty_body()};
  }
};

struct BigBody {
  std::string raw;
  std::shared_ptr<BodyObject> object;
};

// About 16 MiB of chat messages with numbers whose text must survive.
const BigBody& big_body() {
  static const BigBody body = [] {
    std::string messages = "[";
    std::string text(1024, 'x');
    for (int i = 0; i < 16 * 1024; ++i) {
      if (i) messages += ", ";
      messages += "{\"role\": \"user\", \"content\": \"" + text + "\", \"weight\": 1.50}";
    }
    messages += "]";
    BigBody b;
    b.raw = "{\"model\": \"alias\", \"temperature\": 0.70, \"messages\": " + messages + "}";
    b.object = std::make_shared<BodyObject>(
        BodyObject{{"model", "\"alias\""}, {"temperature", "0.70"}, {"messages", messages}});
    return b;
  }();
  return body;
}

void run_invoke(benchmark::State& state, bool splice) {
  const BigBody& body = big_body();
  auto doer = std::make_shared<DiscardDoer>();
  Request r;
  r.Provider.Kind = "openai";
  r.Model.ID = "qwen3:8b";
  r.Endpoint = "openai.chat_completions";
  r.Body = body.raw;
  if (splice) r.BodyObject = body.object;
  BodyMutator mutate;
  if (!splice) mutate = [](const Request&, JSON&) {};
  for (auto _ : state) {
    auto resp = invokeJSON(ctx::background(), doer, r, "http://127.0.0.1:1/v1", "/chat/completions", nullptr, mutate);
    if (!resp) state.SkipWithError(resp.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.raw.size()));
}

void BM_InvokeJSONSplice16MiB(benchmark::State& state) { run_invoke(state, true); }
void BM_InvokeJSONMutator16MiB(benchmark::State& state) { run_invoke(state, false); }
BENCHMARK(BM_InvokeJSONSplice16MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvokeJSONMutator16MiB)->Unit(benchmark::kMillisecond);

void BM_AnthropicStreamConversion(benchmark::State& state) {
  const int events = 10000;
  std::string sse = "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"model\":\"claude\"}}\n\n";
  for (int i = 0; i < events; ++i)
    sse += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
           "\"text_delta\",\"text\":\"token \"}}\n\n";
  sse += "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":9}}\n\n"
         "data: {\"type\":\"message_stop\"}\n\n";
  anthropicOpenAIChatBridge bridge{.stream = true, .includeUsage = true, .requestID = "r", .model = "m", .created = 1};
  for (auto _ : state) {
    size_t pos = 0;
    size_t written = 0;
    auto st = convertAnthropicStreamToOpenAIChat(
        [&](char* buf, size_t n) -> errs::Result<size_t> {
          size_t k = std::min(n, sse.size() - pos);
          std::copy_n(sse.data() + pos, k, buf);
          pos += k;
          return k;
        },
        [&](std::string_view d) -> errs::Status {
          written += d.size();
          return {};
        },
        bridge);
    benchmark::DoNotOptimize(written);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * events);
}
BENCHMARK(BM_AnthropicStreamConversion)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halyx::providers
