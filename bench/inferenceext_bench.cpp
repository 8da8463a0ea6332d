// Gateway extensions: the reasoning filter over long event streams and the
// multipart re-encoder over a large upload.
#include <benchmark/benchmark.h>

#include "internal/http/body.h"
#include "internal/inferenceext/multipart_form.h"
#include "internal/inferenceext/reasoning_filter.h"

namespace {

using namespace halyx;

std::string anthropicStream(int events, bool withThinking) {
  std::string out = "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\"}}\n\n";
  int block = 0;
  if (withThinking) {
    out += "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
           "\"content_block\":{\"type\":\"thinking\",\"thinking\":\"\"}}\n\n";
    for (int i = 0; i < events / 2; ++i) {
      out += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
             "\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"step by step\"}}\n\n";
    }
    out += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n";
    block = 1;
  }
  out += fmt::format(
      "event: content_block_start\ndata: {{\"type\":\"content_block_start\",\"index\":{},"
      "\"content_block\":{{\"type\":\"text\",\"text\":\"\"}}}}\n\n",
      block);
  int text = withThinking ? events - events / 2 : events;
  for (int i = 0; i < text; ++i) {
    out += fmt::format(
        "event: content_block_delta\ndata: {{\"type\":\"content_block_delta\",\"index\":{},"
        "\"delta\":{{\"type\":\"text_delta\",\"text\":\"word {} \"}}}}\n\n",
        block, i);
  }
  out += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return out;
}

void runFilter(benchmark::State& state, bool withThinking) {
  const std::string stream = anthropicStream(10000, withThinking);
  std::string buf(32 * 1024, '\0');
  for (auto _ : state) {
    providers::Response r;
    r.StatusCode = 200;
    r.Headers.set("Content-Type", "text/event-stream");
    r.Body = http::string_body(stream);
    auto out = inferenceext::filterReasoningFromProviderResponse("anthropic.messages", std::move(r));
    size_t total = 0;
    for (;;) {
      auto n = out.Body->read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      total += *n;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}

void BM_SSEFilter10000EventsWithoutReasoning(benchmark::State& state) { runFilter(state, false); }
void BM_SSEFilter10000EventsWithReasoning(benchmark::State& state) { runFilter(state, true); }
BENCHMARK(BM_SSEFilter10000EventsWithoutReasoning)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SSEFilter10000EventsWithReasoning)->Unit(benchmark::kMillisecond);

void BM_MultipartReEncode200MiB(benchmark::State& state) {
  inferenceext::receivedMultipartForm form;
  form.Value["model"] = {"gpt-image-1"};
  form.Value["prompt"] = {"a lighthouse at dusk"};
  auto content = std::make_shared<const std::string>(size_t(200) << 20, 'p');
  form.File["image"].push_back({.Filename = "big.png", .Size = int64_t(content->size()), .Content = content});
  form.File["image"].back().Header.set("Content-Type", "image/png");
  std::string buf(256 * 1024, '\0');
  for (auto _ : state) {
    auto stream = inferenceext::streamMultipartForm(form, "gpt-image-1");
    size_t total = 0;
    for (;;) {
      auto n = stream.reader->read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      total += *n;
    }
    benchmark::DoNotOptimize(total);
    if (auto err = stream.done->wait()) state.SkipWithError(err.message().c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(content->size()));
}
BENCHMARK(BM_MultipartReEncode200MiB)->Unit(benchmark::kMillisecond);

}  // namespace
