// The pool bridge feeds every forwarded chunk of a streamed answer to the
// first-output detector until it reports output. The worst case is a long
// answer whose output never shows (only keep-alives and role chunks), fed in
// network-sized chunks.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/streamoutput/detector.h"

namespace {

using namespace halyx;

std::string silentStream(int events) {
  std::string s;
  for (int i = 0; i < events; ++i) {
    s += "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
         "\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n: keep-alive\n\n";
  }
  return s;
}

void BM_FeedLongSSE(benchmark::State& state) {
  std::string stream = silentStream(static_cast<int>(state.range(0)));
  const size_t chunk = 4096;
  for (auto _ : state) {
    streamoutput::Detector d("text/event-stream");
    for (size_t i = 0; i < stream.size(); i += chunk) {
      benchmark::DoNotOptimize(d.Feed(std::string_view(stream).substr(i, chunk)));
    }
    benchmark::DoNotOptimize(d.Finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FeedLongSSE)->Arg(100)->Arg(5000);

void BM_FeedUntilOutput(benchmark::State& state) {
  std::string stream = silentStream(20) + "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n";
  for (auto _ : state) {
    streamoutput::Detector d("text/event-stream");
    benchmark::DoNotOptimize(d.Feed(stream));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FeedUntilOutput);

}  // namespace
