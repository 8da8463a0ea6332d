// Costs of the per-call policy helpers: MCP names are computed for every tool
// listed and called, input values are canonicalised for every constrained
// argument, and custom data-protection rules are compiled per request policy.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/domain/data_protection.h"
#include "internal/domain/tool_access.h"

namespace {

using namespace halyx::domain;

void BM_MCPToolNamePlain(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MCPToolName("github.create_issue"));
}
BENCHMARK(BM_MCPToolNamePlain);

void BM_MCPToolNameHashed(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MCPToolName("docs_site.v2.search_everything"));
}
BENCHMARK(BM_MCPToolNameHashed);

void BM_MCPToolID(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MCPToolID("hlx_github__create_issue"));
}
BENCHMARK(BM_MCPToolID);

void BM_CanonicalToolInputValueScalar(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CanonicalToolInputValue("12.50"));
}
BENCHMARK(BM_CanonicalToolInputValueScalar);

void BM_CanonicalToolInputValueObject(benchmark::State& state) {
  const std::string value =
      R"({"repo":"quav/halyx","labels":["bug","p1","needs-triage"],"limit":25,"ratio":0.125,)"
      R"("filters":{"state":"open","since":"2026-01-01T00:00:00Z","draft":false,"author":null}})";
  for (auto _ : state) benchmark::DoNotOptimize(CanonicalToolInputValue(value));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_CanonicalToolInputValueObject);

void BM_CanonicalToolInputValueRefused(benchmark::State& state) {
  const std::string value = "[1, 2, 3, 1e5000]";
  for (auto _ : state) benchmark::DoNotOptimize(CanonicalToolInputValue(value));
}
BENCHMARK(BM_CanonicalToolInputValueRefused);

void BM_ToolInputValueAllowed(benchmark::State& state) {
  const std::vector<std::string> allowed = {"\"main\"", "\"develop\"", "\"release/1.0\"", "\"release/2.0\""};
  for (auto _ : state) benchmark::DoNotOptimize(ToolInputValueAllowed("\"release/2.0\"", allowed));
}
BENCHMARK(BM_ToolInputValueAllowed);

DataProtectionRule bench_rule(std::string kind, std::string pattern) {
  DataProtectionRule r;
  r.ID = "r";
  r.Kind = std::move(kind);
  r.Pattern = std::move(pattern);
  r.Effect = "redact";
  r.Enabled = true;
  return r;
}

void BM_CompileDataProtectionRuleLiteral(benchmark::State& state) {
  auto r = bench_rule("literal", "Project Falcon (internal)");
  for (auto _ : state) benchmark::DoNotOptimize(CompileDataProtectionRule(r));
}
BENCHMARK(BM_CompileDataProtectionRuleLiteral);

void BM_CompileDataProtectionRuleGlob(benchmark::State& state) {
  auto r = bench_rule("glob", "sk-live-*");
  for (auto _ : state) benchmark::DoNotOptimize(CompileDataProtectionRule(r));
}
BENCHMARK(BM_CompileDataProtectionRuleGlob);

void BM_CompileDataProtectionRuleRegex(benchmark::State& state) {
  auto r = bench_rule("regex", R"(\b(?:EMP|CTR)-\d{6}(?:-[A-Z]{2})?\b)");
  for (auto _ : state) benchmark::DoNotOptimize(CompileDataProtectionRule(r));
}
BENCHMARK(BM_CompileDataProtectionRuleRegex);

}  // namespace
