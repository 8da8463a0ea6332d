// The data-protection step of one protected chat request with a processor
// that answers at once: what the gateway adds to a request's hot path.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "internal/gatewayprotection/gatewayprotection.h"
#include "internal/gatewayprotection/testutil_test.h"
#include "internal/http/fakes.h"

namespace halyx::gatewayprotection {
namespace {

void BM_ProtectedChat(benchmark::State& state) {
  Deps deps;
  // Answers at once: the step's own cost.
  deps.Processor = std::make_shared<testing::FakeProcessor>();
  deps.Policy = testing::builtInPolicy;
  Enforcer enforcer(deps);
  std::string body = R"({"model":"cloud/chat","messages":[{"role":"system","content":"Be brief."},)"
                     R"({"role":"user","content":"Call me at +1 415 555 0100 about the invoice of order 4471."}]})";
  auto r = http::RequestBuilder("POST", "/v1/chat/completions").build();
  for (auto _ : state) {
    gateway::Resolution res;
    res.Body = body;
    testing::protectLane(res, "redact_continue", "block");
    http::RecordingWriter w;
    std::optional<State> st;
    bool go = enforcer.apply(w, r, Input{"openai.chat_completions", "", nullptr}, res, st);
    benchmark::DoNotOptimize(go);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ProtectedChat);

}  // namespace
}  // namespace halyx::gatewayprotection
