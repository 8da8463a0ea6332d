// The data-protection step of one protected chat request with a processor
// that answers at once: what the gateway adds to a request's hot path.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "internal/gatewayprotection/gatewayprotection.h"
#include "internal/http/fakes.h"

namespace halyx::gatewayprotection {
namespace {

class InstantProcessor : public dataprotection::Processor {
 public:
  errs::Result<dataprotection::RedactionResult> Redact(const ctx::Context&, std::string_view) override {
    return dataprotection::RedactionResult{};
  }
};

void BM_ProtectedChat(benchmark::State& state) {
  Deps deps;
  deps.Processor = std::make_shared<InstantProcessor>();
  deps.Policy = [](const ctx::Context&, const domain::RoutePack*) {
    dataprotection::Policy p;
    p.DataProtectionPolicy = domain::DefaultDataProtectionPolicy();
    return p;
  };
  Enforcer enforcer(deps);
  auto pack = std::make_shared<domain::RoutePack>();
  pack->Slug = "private";
  domain::RoutePackRoute lane;
  lane.ID = "lane-1";
  lane.DataProtection = domain::RoutePackPathDataProtection{true};
  pack->Routes.push_back(lane);
  pack->DataProtection.emplace();
  pack->DataProtection->OnDetected = "redact_continue";
  pack->DataProtection->OnProcessorUnavailable = "block";
  std::string body = R"({"model":"cloud/chat","messages":[{"role":"system","content":"Be brief."},)"
                     R"({"role":"user","content":"Call me at +1 415 555 0100 about the invoice of order 4471."}]})";
  auto r = http::RequestBuilder("POST", "/v1/chat/completions").build();
  for (auto _ : state) {
    gateway::Resolution res;
    res.RoutePack = pack;
    res.RouteDecision = std::make_shared<gateway::RouteDecision>();
    res.RouteDecision->SelectedRouteID = "lane-1";
    res.Body = body;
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
