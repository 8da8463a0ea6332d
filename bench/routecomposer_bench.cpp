// Reading the largest generator reply the composer accepts: twelve lanes and
// many examples padded out to the reply limit.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/routecomposer/composer.h"

namespace {

using namespace halyx::routecomposer;

std::string largest_reply() {
  std::string out = R"({"name":"Work helper","fallbackModelId":"local/llama","routes":[)";
  for (int i = 0; i < 12; ++i) {
    out += (i ? "," : "") + std::string(R"({"id":"lane-)") + std::to_string(i) + R"(","name":"Lane )" +
           std::to_string(i) + R"(","description":"Requests of kind )" + std::to_string(i) +
           R"(. Not for other kinds.","targetModelId":"cloud/coder"})";
  }
  out += R"(],"examples":[)";
  for (int i = 0;; ++i) {
    std::string e = std::string(i ? "," : "") + R"({"id":"example-)" + std::to_string(i) + R"(","text":")" +
                    std::string(400, 'w') + R"(","expectedRouteId":"lane-)" + std::to_string(i % 12) + R"("})";
    if (out.size() + e.size() + 2 > MaxResponseBytes) break;
    out += e;
  }
  out += "]}";
  out += std::string(MaxResponseBytes - out.size(), ' ');
  return out;
}

void BM_ParseProposalLargestReply(benchmark::State& state) {
  const std::string raw = largest_reply();
  const std::vector<Candidate> candidates = {{.ID = "local/llama", .Name = "Llama", .IsLocal = true},
                                             {.ID = "cloud/coder", .Name = "Coder"}};
  for (auto _ : state) {
    auto p = ParseProposal(raw, "draft-0123456789abcdef", candidates);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(raw.size()));
}
BENCHMARK(BM_ParseProposalLargestReply);

}  // namespace
