// The per-tool work tools/list adds over a full catalogue of 2048 tools: each
// tool's fingerprint (for its review state) and its input schema projected
// under a rule that fixes one input and limits another.
#include <benchmark/benchmark.h>

#include "internal/mcpapi/mcp_api.h"
#include "internal/toolreview/toolreview.h"

namespace {

using namespace halyx;

std::vector<domain::GatewayTool> catalogue() {
  std::vector<domain::GatewayTool> tools;
  for (int i = 0; i < 2048; ++i) {
    domain::GatewayTool t;
    t.IntegrationID = "int" + std::to_string(i / 256);
    t.Name = "tool" + std::to_string(i);
    t.ID = t.IntegrationID + "." + t.Name;
    t.Description = "Looks things up in the records of session 123e4567-e89b-12d3-a456-426614174000 <fast>";
    t.InputSchema =
        R"({"type":"object","$defs":{"account":{"properties":{"account":{"type":"string"},"limit":{"type":"integer","maximum":100.0}},"required":["account"]}},)"
        R"("properties":{"query":{"type":"string","description":"what to find"},"region":{"type":"string","enum":["eu","us","ap"]}},)"
        R"("allOf":[{"$ref":"#/$defs/account"}],"required":["query"]})";
    t.Annotations = R"({"readOnlyHint":true,"title":"Lookup"})";
    tools.push_back(std::move(t));
  }
  return tools;
}

void BM_ToolsListProjectionAndFingerprint(benchmark::State& state) {
  auto tools = catalogue();
  std::vector<rawjson::Value> schemas;
  for (const auto& t : tools) schemas.push_back(*rawjson::parse(t.InputSchema));
  domain::ToolInputRules rules;
  rules["account"].FixedValue = R"("acme")";
  rules["region"].AllowedValues = std::vector<std::string>{R"("eu")", R"("us")"};
  for (auto _ : state) {
    size_t bytes = 0;
    for (size_t i = 0; i < tools.size(); ++i) {
      auto fp = toolreview::toolFingerprint(tools[i]);
      auto schema = mcpapi::toolInputSchema(schemas[i], rules);
      if (fp.empty() || !schema) state.SkipWithError("projection failed");
      bytes += fp.size() + schema->members().size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(tools.size()));
}
BENCHMARK(BM_ToolsListProjectionAndFingerprint)->Unit(benchmark::kMillisecond);

}  // namespace
