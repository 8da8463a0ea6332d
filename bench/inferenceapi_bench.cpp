// The gateway road's own costs, without sockets: relaying a provider's event
// stream of 10,000 chunks to the caller (usage observed on the way, the
// injected usage chunk withheld), and the intake of a 1 MiB body (read,
// checked and parsed once). The added latency per request over the network is
// measured by bench/inferenceapi_wrk.sh.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "internal/http/fakes.h"
#include "internal/httpapi/envelope.h"
#include "internal/inferenceapi/reply_writing.h"
#include "internal/inferenceext/request_checks.h"
#include "internal/inferenceext/usage_metering.h"

namespace {

std::atomic<int64_t> g_allocations{0};

}  // namespace

// Every allocation of the program is counted, so a benchmark can report the
// allocations of one request.
void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace halyx;

constexpr int kChunks = 10000;

// A provider's stream, one event per read, as the socket would hand it over.
class sseChunks : public http::Body {
 public:
  explicit sseChunks(int n) : left_(n) {
    chunk_ = R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,)"
             R"("delta":{"content":"token"},"finish_reason":null}]})"
             "\n\n";
    usage_ = R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[],)"
             R"("usage":{"prompt_tokens":10,"completion_tokens":10000,"total_tokens":10010}})"
             "\n\ndata: [DONE]\n\n";
  }
  errs::Result<size_t> read(char* buf, size_t n) override {
    const std::string* src;
    if (left_ > 0) {
      src = &chunk_;
    } else if (!usageSent_) {
      src = &usage_;
    } else {
      return size_t{0};
    }
    size_t k = std::min(n, src->size() - off_);
    std::memcpy(buf, src->data() + off_, k);
    off_ += k;
    if (off_ == src->size()) {
      off_ = 0;
      if (left_ > 0) {
        --left_;
      } else {
        usageSent_ = true;
      }
    }
    return k;
  }

 private:
  int left_;
  bool usageSent_ = false;
  size_t off_ = 0;
  std::string chunk_;
  std::string usage_;
};

// A caller that takes every byte at once.
class discardWriter : public http::ResponseWriter {
 public:
  http::Header& header() override { return h_; }
  void write_header(int status) override {
    if (!status_) status_ = status;
  }
  errs::Status write(std::string_view data) override {
    if (!status_) status_ = 200;
    written_ += static_cast<int64_t>(data.size());
    return {};
  }
  errs::Status flush() override {
    ++flushes_;
    return {};
  }
  int status() const override { return status_; }
  int64_t written() const override { return written_; }
  int64_t flushes() const { return flushes_; }

 private:
  http::Header h_;
  int status_ = 0;
  int64_t written_ = 0;
  int64_t flushes_ = 0;
};

void BM_GatewaySSERelay10kChunks(benchmark::State& state) {
  auto request = http::RequestBuilder("POST", "/v1/chat/completions").build();
  std::string body = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  int64_t allocations = 0;
  int64_t flushes = 0;
  for (auto _ : state) {
    int64_t before = g_allocations.load(std::memory_order_relaxed);
    auto capture = inferenceext::newGatewayUsageCapture(request, false);
    (void)capture->beforeInvokeParsed("openai.chat_completions", "", body, nullptr);
    providers::Response response;
    response.StatusCode = 200;
    response.Headers.set("Content-Type", "text/event-stream");
    response.Body = std::make_shared<sseChunks>(kChunks);
    discardWriter w;
    inferenceapi::writeProviderResponse(w, capture->observe(std::move(response), "p"));
    benchmark::DoNotOptimize(w.written());
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    flushes += w.flushes();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["allocs/request"] = benchmark::Counter(static_cast<double>(allocations) / n);
  state.counters["flushes/request"] = benchmark::Counter(static_cast<double>(flushes) / n);
  state.counters["chunks"] = benchmark::Counter(static_cast<double>(kChunks) * n, benchmark::Counter::kIsRate);
  state.counters["ns/chunk"] = benchmark::Counter(
      static_cast<double>(kChunks) * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GatewaySSERelay10kChunks)->Unit(benchmark::kMillisecond);

void BM_GatewayIntake1MiB(benchmark::State& state) {
  std::string content(1 << 20, 'a');
  std::string body = R"({"model":"m","stream":false,"messages":[{"role":"user","content":")" + content + R"("}]})";
  int64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto r = http::RequestBuilder("POST", "/v1/chat/completions").body(body).build();
    state.ResumeTiming();
    int64_t before = g_allocations.load(std::memory_order_relaxed);
    discardWriter w;
    auto read = httpapi::readGatewayJSONBody(w, r);
    if (!read) {
      state.SkipWithError(read.error().message().c_str());
      break;
    }
    inferenceext::gatewayJSONBody caller;
    caller.raw = providers::Bytes(std::move(read->bytes));
    caller.object = std::make_shared<const inferenceext::gatewayBodyObject>(std::move(read->fields));
    auto [model, err] = inferenceext::gatewayRequestModel(*caller.object);
    // The same bytes again (as after a resolution that changed nothing): no second parse.
    auto [same, sameErr] = caller.withRaw(caller.raw);
    benchmark::DoNotOptimize(model);
    benchmark::DoNotOptimize(same.object);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
  state.counters["allocs/request"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_GatewayIntake1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace
