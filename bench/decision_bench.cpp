// A chat to a decision preset becoming an evaluation, and the model's reply
// checked, with confidences recomputed and rendered.
#include <benchmark/benchmark.h>

#include "internal/decision/decision.h"

namespace {

using namespace halyx;

domain::DecisionPreset preset() {
  domain::DecisionPreset d;
  for (int i = 0; i < 8; ++i) {
    domain::DecisionQuestion q{.ID = "q" + std::to_string(i), .Type = "choice",
                               .Instructions = boost::json::value("Which team should handle {{subject}}?")};
    q.Criteria = boost::json::value("{{teams}}");
    d.Questions.push_back(std::move(q));
  }
  d.Inputs["subject"] = {.Type = "text", .Default = boost::json::value("this ticket")};
  d.Inputs["teams"] = {.Type = "choices", .Required = true};
  return d;
}

const char kChat[] = R"({"model":"@preset/triage","tools":[],"stream":false,
  "preset_inputs":{"teams":["billing","support","sales","security"]},
  "messages":[{"role":"system","content":"You triage."},{"role":"user","content":"My card was charged twice."}]})";

void BM_Apply(benchmark::State& state) {
  auto d = preset();
  for (auto _ : state) benchmark::DoNotOptimize(decision::Apply(d, kChat));
}
BENCHMARK(BM_Apply);

void BM_ParseResultAndRender(benchmark::State& state) {
  auto d = preset();
  auto applied = decision::Apply(d, kChat);
  auto body = *rawjson::parse(*applied);
  const decision::JSON& questions = *body.find("questions");
  std::string reply = R"({"model":"m","usage":{"input_tokens":90,"output_tokens":12},"answers":{)";
  for (int i = 0; i < 8; ++i)
    reply += (i ? "," : "") + std::string("\"q") + std::to_string(i) +
             R"(":{"type":"choice","choice":"billing","confidence":0.8,"probabilities":{"billing":0.7,"support":0.2,"sales":0.05,"security":0.05}})";
  reply += "}}";
  for (auto _ : state) {
    auto r = decision::ParseResult(reply, questions);
    decision::NormalizeConfidence(*r, questions);
    benchmark::DoNotOptimize(decision::Content(*r, d));
  }
}
BENCHMARK(BM_ParseResultAndRender);

}  // namespace
