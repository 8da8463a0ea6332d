#include <gtest/gtest.h>

#include "internal/mcpapi/mcp_api.h"

namespace halyx::mcpapi {
namespace {

domain::ToolInputRule fixed(std::string v) { return {.FixedValue = std::move(v)}; }
domain::ToolInputRule allowed(std::vector<std::string> v) {
  domain::ToolInputRule r;
  r.AllowedValues = std::move(v);
  return r;
}

std::string project(const std::string& schema, const domain::ToolInputRules& rules) {
  auto parsed = rawjson::parse(schema);
  EXPECT_TRUE(parsed.has_value()) << schema;
  auto out = toolInputSchema(*parsed, rules);
  if (!out) return "error: " + out.error().message();
  return rawjson::write(*out, {.escape_html = false});
}

TEST(ToolInputSchema, Projections) {
  struct Case {
    std::string name, schema;
    domain::ToolInputRules rules;
    std::string want;
  } cases[] = {
      {"no rules: unchanged", R"({"type":"object","oneOf":[{}],"n":1.50})", {}, R"({"type":"object","oneOf":[{}],"n":1.50})"},
      {"allowed only: not flattened, enum intersected, required added",
       R"({"type":"object","anyOf":[{}],"properties":{"region":{"type":"string","enum":["eu","us",1.0]}}})",
       {{"region", allowed({R"("us")", R"("ap")", "1"})}},
       R"({"type":"object","anyOf":[{}],"properties":{"region":{"type":"string","enum":["us",1]}},"required":["region"]})"},
      {"limited input the schema lacks: enum only; required always an array",
       R"({"type":"object"})", {{"mode", allowed({R"("fast")"})}},
       R"({"type":"object","properties":{"mode":{"enum":["fast"]}},"required":["mode"]})"},
      {"empty intersection gives an empty enum",
       R"({"properties":{"m":{"enum":["a"]}}})", {{"m", allowed({R"("b")"})}},
       R"({"properties":{"m":{"enum":[]}},"required":["m"]})"},
      {"fixed input inside allOf and $ref disappears; conflicts merge as allOf; numbers kept",
       R"({"title":"T","$defs":{"base":{"properties":{"account":{"type":"string"},"n":{"maximum":1.10}},"required":["account"]}},"properties":{"q":{"type":"string"},"n":{"maximum":2}},"allOf":[{"$ref":"#/$defs/base"}],"required":["q","extra"]})",
       {{"account", fixed(R"("acme")")}},
       R"({"type":"object","properties":{"q":{"type":"string"},"n":{"allOf":[{"maximum":2},{"maximum":1.10}]},"extra":{}},"required":["q","extra"],"$defs":{"base":{"properties":{"account":{"type":"string"},"n":{"maximum":1.10}},"required":["account"]}},"title":"T"})"},
      {"pointer escapes reach names with / and ~",
       R"({"d":{"a/b":{"properties":{"x":{}}},"c~d":{"properties":{"y":{}}}},"allOf":[{"$ref":"#/d/a~1b"},{"$ref":"#/d/c~0d"}]})",
       {{"x", fixed("1")}}, R"({"type":"object","properties":{"y":{}},"required":[]})"},
      {"oneOf with a fixed rule fails", R"({"oneOf":[{}]})", {{"a", fixed("1")}},
       "error: tool input schema has unsupported object constraints"},
      {"root $ref # is circular", R"({"$ref":"#"})", {{"a", fixed("1")}},
       "error: tool input schema has a circular object reference"},
      {"other documents do not resolve", R"({"$ref":"other.json#/a"})", {{"a", fixed("1")}},
       "error: tool input schema reference cannot be resolved locally"},
      {"named anchors do not resolve", R"({"$ref":"#anchor"})", {{"a", fixed("1")}},
       "error: tool input schema reference cannot be resolved locally"},
      {"false branch", R"({"allOf":[false]})", {{"a", fixed("1")}}, "error: tool input schema cannot accept an object"},
      {"non-string required", R"({"required":[1]})", {{"a", fixed("1")}}, "error: tool schema has invalid required inputs"},
      {"nested $id changes scope", R"({"allOf":[{"$id":"x"}]})", {{"a", fixed("1")}},
       "error: tool input schema changes reference scope"},
  };
  for (const auto& c : cases) EXPECT_EQ(project(c.schema, c.rules), c.want) << c.name;
}

TEST(ToolInputSchema, WorkIsBounded) {
  // 2100 properties exceed the node budget of one projection.
  std::string props;
  for (int i = 0; i < 2100; ++i) props += (i ? "," : "") + std::string("\"p") + std::to_string(i) + "\":{}";
  EXPECT_EQ(project("{\"properties\":{" + props + "}}", {{"a", fixed("1")}}),
            "error: tool input schema projection exceeds its work limit");
  // A reference used many times is resolved once, but each use costs nodes.
  std::string refs;
  for (int i = 0; i < 1500; ++i) refs += (i ? "," : "") + std::string(R"({"$ref":"#/$defs/x"})");
  EXPECT_EQ(project(R"({"$defs":{"x":{"properties":{"a":{},"b":{}}}},"allOf":[)" + refs + "]}", {{"a", fixed("1")}}),
            "error: tool input schema projection exceeds its work limit");
}

TEST(ToolInputs, ApplyRules) {
  domain::ToolInputRules rules = {{"region", allowed({R"("eu")", "1"})}, {"account", fixed(R"("acme")")}};
  struct Case {
    std::string args, want;
  } cases[] = {
      {R"({"z":1,"region":"eu","account":"mine"})", R"({"account":"acme","region":"eu","z":1})"},
      {R"({"region":1.0})", R"({"account":"acme","region":1.0})"},
      {R"({"region":"us"})", "error: tool input is not allowed"},
      {R"({})", "error: tool input is not allowed"},
      {"null", "error: tool arguments must be an object"},
  };
  for (const auto& c : cases) {
    auto out = applyToolInputs(c.args, rules);
    EXPECT_EQ(out ? *out : "error: " + out.error().message(), c.want) << c.args;
  }
  EXPECT_EQ(*applyToolInputs("null", {}), "null");
}

}  // namespace
}  // namespace halyx::mcpapi
