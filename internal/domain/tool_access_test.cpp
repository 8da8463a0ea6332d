#include "internal/domain/tool_access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace halyx::domain {
namespace {

ToolInputRule fixed(std::string v) { return ToolInputRule{std::move(v), std::nullopt}; }
ToolInputRule allowed(std::vector<std::string> vs) { return ToolInputRule{"", std::move(vs)}; }

TEST(CanonicalToolInputValue, Forms) {
  struct Case {
    std::string_view raw;
    std::string_view canonical;
  };
  const Case cases[] = {
      {"2", R"(["number","2"])"},
      {"2.0", R"(["number","2"])"},
      {"20e-1", R"(["number","2"])"},
      {"0.2e1", R"(["number","2"])"},
      {" 7 ", R"(["number","7"])"},
      {"1.5", R"(["number","3/2"])"},
      {"0.1", R"(["number","1/10"])"},
      {"-0.25", R"(["number","-1/4"])"},
      {"0.04", R"(["number","1/25"])"},
      {"-0", R"(["number","0"])"},
      {"-0.0e-7", R"(["number","0"])"},
      {"1E+2", R"(["number","100"])"},
      {"12.5e-3", R"(["number","1/80"])"},
      {"123456789012345678901234567890", R"(["number","123456789012345678901234567890"])"},
      {"[1]", R"(["array",[["number","1"]]])"},
      {"[]", R"(["array",[]])"},
      {R"({"b":2.0,"a":1})", R"({"a":["number","1"],"b":["number","2"]})"},
      {R"({"a":1,"a":2})", R"({"a":["number","2"]})"},  // the last duplicate counts
      {R"({"x":[{"y":null}],"s":"<a&b>"})", R"({"s":"\u003ca\u0026b\u003e","x":["array",[{"y":null}]]})"},
      {R"("\u00e9\u2028")", "\"\u00e9\\u2028\""},
      {"true", "true"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    auto got = CanonicalToolInputValue(c.raw);
    ASSERT_TRUE(got) << c.raw;
    EXPECT_EQ(*got, c.canonical) << c.raw;
  }
  // Tiny values keep their exact denominator.
  auto tiny = CanonicalToolInputValue("1e-4000");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(*tiny, "[\"number\",\"1/1" + std::string(4000, '0') + "\"]");
  auto third = CanonicalToolInputValue("3.3333e-5");
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, R"(["number","33333/1000000000"])");
}

TEST(CanonicalToolInputValue, RefusesQuickly) {
  const std::string huge_digits(129, '9');
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  const std::string long_fraction = "0." + std::string(127, '1');  // 129 characters
  const std::string_view cases[] = {
      "1e5000", "-1e309", "1e4097", "1e-4097", "1e0000000000000000000000000000000000000005000",
      "1 2",    "",       "  ",     "[1,]",    "01",
      "NaN",    "{\"a\":1}x",
  };
  auto start = std::chrono::steady_clock::now();
  for (auto raw : cases) EXPECT_FALSE(CanonicalToolInputValue(raw)) << raw;
  EXPECT_FALSE(CanonicalToolInputValue(huge_digits));
  EXPECT_FALSE(CanonicalToolInputValue(long_fraction));
  EXPECT_FALSE(CanonicalToolInputValue(deep));
  EXPECT_FALSE(CanonicalToolInputValue("[" + huge_digits + "]"));
  EXPECT_FALSE(CanonicalToolInputValue("{\"a\":[1e5000]}"));
  EXPECT_TRUE(CanonicalToolInputValue(std::string(128, '9')));
  EXPECT_TRUE(CanonicalToolInputValue("1e-4096"));
  EXPECT_TRUE(CanonicalToolInputValue("1e-400"));  // underflows to zero as a double: still a number
  // Generous bound: refusing must not do work proportional to the exponent.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ToolInputValueAllowed, ComparesCanonically) {
  EXPECT_TRUE(ToolInputValueAllowed("1.0", {"1"}));
  EXPECT_FALSE(ToolInputValueAllowed("1.0", {"\"1\""}));
  EXPECT_TRUE(ToolInputValueAllowed("{\"b\":[2.0],\"a\":\"x\"}", {"3", "{\"a\":\"x\",\"b\":[2]}"}));
  EXPECT_FALSE(ToolInputValueAllowed("[1]", {"1"}));
  EXPECT_TRUE(ToolInputValueAllowed("3", {"1e5000", "bad", "3e0"}));  // invalid allowed values are skipped
  EXPECT_FALSE(ToolInputValueAllowed("1e5000", {"1e5000"}));
  // The value itself must fit the size limit.
  std::string big = "\"" + std::string(8191, 'a') + "\"";
  EXPECT_FALSE(ToolInputValueAllowed(big, {big}));
  std::string fits = "\"" + std::string(8190, 'a') + "\"";
  EXPECT_TRUE(ToolInputValueAllowed(fits, {fits}));
}

TEST(ValidToolInputs, Rules) {
  struct Case {
    std::string name;
    std::string tool;
    ToolInputRules inputs;
    bool valid;
  };
  ToolInputRules many;
  for (int i = 0; i < 33; ++i) many["in" + std::to_string(i)] = fixed("1");
  ToolInputRules limit = many;
  limit.erase("in0");
  std::vector<std::string> values64(64, "1"), values65(65, "1");
  // Compact size counts: white space does not, escapes written by the encoder do.
  std::string spaced = "[" + std::string(10000, ' ') + "1]";
  std::string escapes = "\"";
  for (int i = 0; i < 1400; ++i) escapes += "\u2028";  // 3 bytes each, written as a 6-byte escape
  escapes += "\"";
  const std::vector<Case> cases = {
      {"none", "github.create_issue", {}, true},
      {"fixed", "github.create_issue", {{"repo", fixed("\"quav/halyx\"")}}, true},
      {"fixed null", "github.create_issue", {{"repo", fixed("null")}}, true},
      {"allowed", "github.create_issue", {{"n", allowed({"1", "2.5", "{\"a\":[]}"})}}, true},
      {"both", "github.create_issue", {{"repo", ToolInputRule{"1", std::vector<std::string>{}}}}, false},
      {"empty list", "github.create_issue", {{"repo", allowed({})}}, false},
      {"neither", "github.create_issue", {{"repo", ToolInputRule{}}}, false},
      {"32 rules", "a.b", limit, true},
      {"33 rules", "a.b", many, false},
      {"wildcard tool", "github.*", {{"repo", fixed("1")}}, false},
      {"wildcard tool without inputs", "github.*", {}, true},
      {"blank name", "a.b", {{" \t", fixed("1")}}, false},
      {"long name", "a.b", {{std::string(129, 'n'), fixed("1")}}, false},
      {"128-byte name", "a.b", {{std::string(128, 'n'), fixed("1")}}, true},
      {"NUL in name", "a.b", {{std::string("a\0b", 3), fixed("1")}}, false},
      {"64 values", "a.b", {{"n", allowed(values64)}}, true},
      {"65 values", "a.b", {{"n", allowed(values65)}}, false},
      {"bad fixed", "a.b", {{"n", fixed("1e5000")}}, false},
      {"two values", "a.b", {{"n", fixed("1 2")}}, false},
      {"bad allowed", "a.b", {{"n", allowed({"1", "[1,]"})}}, false},
      {"white space is free", "a.b", {{"n", fixed(spaced)}}, true},
      {"escapes count", "a.b", {{"n", fixed(escapes)}}, false},
  };
  for (const auto& c : cases) {
    ToolAccessRule r{c.tool, "allow", 0, c.inputs};
    EXPECT_EQ(ValidToolInputs(r), c.valid) << c.name;
  }
}

TEST(IntersectToolInputs, StricterWins) {
  ToolInputRules local = {{"n", allowed({"1", "2", "3"})}, {"repo", fixed("\"a\"")}};

  auto same = IntersectToolInputs(local, {});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, local);

  auto narrowed = IntersectToolInputs(local, {{"n", allowed({"3.0", "4"})}});
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(narrowed->at("n"), allowed({"3"}));  // the local bytes
  EXPECT_EQ(narrowed->at("repo"), fixed("\"a\""));

  EXPECT_FALSE(IntersectToolInputs(local, {{"n", allowed({"4"})}}));

  // A ceiling fixed value must be one the local list allows, and then wins.
  auto pinned = IntersectToolInputs(local, {{"n", fixed("2.0")}});
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->at("n"), fixed("2.0"));
  EXPECT_FALSE(IntersectToolInputs(local, {{"n", fixed("5")}}));

  // A local fixed value must be allowed by the ceiling.
  EXPECT_TRUE(IntersectToolInputs(local, {{"repo", allowed({"\"b\"", "\"a\""})}}));
  EXPECT_TRUE(IntersectToolInputs(local, {{"repo", fixed("\"a\"")}}));
  EXPECT_FALSE(IntersectToolInputs(local, {{"repo", fixed("\"b\"")}}));

  // Inputs the local rules do not name take the ceiling's rule.
  auto added = IntersectToolInputs({}, {{"org", fixed("\"quav\"")}});
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, (ToolInputRules{{"org", fixed("\"quav\"")}}));
}

TEST(ToolAccessRule, JSON) {
  ToolAccessRule r;
  r.ToolID = "github.create_issue";
  r.Policy = "ask";
  EXPECT_EQ(jsonx::encode(r), R"({"toolId":"github.create_issue","policy":"ask"})");
  r.MaxCallsPerHour = 10;
  r.Inputs = {{"repo", fixed(" \"<quav/halyx>\" ")}, {"n", allowed({"1.50", "2E3"})}, {"e", allowed({})}};
  EXPECT_EQ(jsonx::encode(r),
            R"({"toolId":"github.create_issue","policy":"ask","maxCallsPerHour":10,"inputs":{"e":{},)"
            R"("n":{"allowedValues":[1.50,2E3]},"repo":{"fixedValue":"\u003cquav/halyx\u003e"}}})");

  auto back = jsonx::decode<ToolAccessRule>(
      R"({"toolId":"a.b","policy":"block","inputs":{"x":{"fixedValue":{"k":[1,2.5,"s"],"a":null}},)"
      R"("y":{"allowedValues":[3,"t",null]},"z":{"fixedValue":null},"w":{"allowedValues":[]},"v":{"allowedValues":null}}})",
      {.refuse_unknown = true});
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Inputs.at("x").FixedValue, R"({"k":[1,2.5,"s"],"a":null})");
  EXPECT_EQ(back->Inputs.at("y"), allowed({"3", "\"t\"", "null"}));
  EXPECT_EQ(back->Inputs.at("z"), fixed("null"));
  EXPECT_EQ(back->Inputs.at("w"), allowed({}));  // present but empty: invalid later, not lost
  EXPECT_EQ(back->Inputs.at("v"), ToolInputRule{});

  // Out-of-range numbers are kept as written and refused by the input-rule check.
  auto huge = jsonx::decode<ToolAccessRule>(R"({"toolId":"a.b","policy":"allow","inputs":{"x":{"fixedValue":1e5000}}})");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->Inputs.at("x").FixedValue, "1e5000");
  EXPECT_FALSE(ValidToolInputs(*huge));
  EXPECT_FALSE(jsonx::decode<ToolAccessRule>(R"({"toolId":"a.b","inputs":{"x":{"other":1}}})", {.refuse_unknown = true}));
  EXPECT_FALSE(jsonx::decode<ToolAccessRule>(R"({"toolId":"a.b","inputs":{"x":{"allowedValues":1}}})"));

  std::optional<std::vector<ToolAccessRule>> none;
  EXPECT_FALSE(CloneToolAccess(none));
  std::vector<ToolAccessRule> list{r};
  auto copy = CloneToolAccess(list);
  list[0].Inputs["repo"].FixedValue = "1";
  EXPECT_EQ(copy[0].Inputs["repo"].FixedValue, " \"<quav/halyx>\" ");
}

TEST(MCPToolName, PlainNamesRoundTrip) {
  struct Case {
    std::string_view id;
    std::string_view name;
  };
  const Case cases[] = {
      {"github.create_issue", "hlx_github__create_issue"},
      {"a-b.c-d", "hlx_a-b__c-d"},
      {"x._leading", "hlx_x___leading"},
      {"Int3.T00l", "hlx_Int3__T00l"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MCPToolName(c.id), c.name) << c.id;
    auto back = MCPToolID(c.name);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.id);
  }
  // The longest plain name is 64 characters.
  std::string id64 = "i." + std::string(57, 't');
  EXPECT_EQ(MCPToolName(id64).size(), 64u);
  EXPECT_TRUE(MCPToolName(id64).starts_with("hlx_i__"));
}

TEST(MCPToolName, HashedNames) {
  EXPECT_EQ(mcpNameHash("github").size(), 22u);
  const std::vector<std::string> ids = {"my_app.search", "docs.v2.search", "h.x", "github." + std::string(70, 'x'),
                                        "github.this_tool_name_is_quite_long_and_makes_the_plain_name_too_long"};
  for (const auto& id : ids) {
    std::string name = MCPToolName(id);
    SCOPED_TRACE(id);
    EXPECT_TRUE(name.starts_with("hlx_h_"));
    EXPECT_GE(name.size(), 53u);
    EXPECT_LE(name.size(), 64u);
    EXPECT_FALSE(MCPToolID(name));
    std::string integration = id.substr(0, id.find('.'));
    EXPECT_TRUE(MCPToolNameForIntegration(name, integration));
    EXPECT_FALSE(MCPToolNameForIntegration(name, integration + "x"));
    EXPECT_EQ(name, "hlx_h_" + mcpNameHash(integration) + "_" + name.substr(29, name.size() - 29 - 23) + "_" +
                        mcpNameHash(id));
  }
  // Dots of the tool part become underscores in the readable middle part.
  std::string docs = MCPToolName("docs.v2.search");
  EXPECT_EQ(docs.substr(29, 9), "v2_search");
  EXPECT_EQ(docs.size(), 29u + 9u + 1u + 22u);
  EXPECT_EQ(MCPToolName("h.x").size(), 53u);
  // Known digest: the first 16 bytes of SHA-256("") in unpadded base64url.
  EXPECT_EQ(mcpNameHash(""), "47DEQpj8HBSa-_TImW-5JA");
  EXPECT_FALSE(MCPToolNameForIntegration("hlx_github__create_issue", "github"));
}

TEST(MCPToolName, RefusedIdsAndNames) {
  for (std::string_view id : {"noDot", ".tool", "tool.", "a b.c", "a.b/c", "a.b*", "", "é.x"})
    EXPECT_EQ(MCPToolName(id), "") << id;
  std::string id128 = "a." + std::string(126, 'b');
  EXPECT_NE(MCPToolName(id128), "");
  EXPECT_EQ(MCPToolName(id128 + "b"), "");

  for (std::string_view name : {"hlx_git_hub__x", "github__x", "hlx_github_x", "hlx_h_abc__x", "hlx___x", "hlx_a__",
                                "hlx_a__b.c", "HLX_a__b"})
    EXPECT_FALSE(MCPToolID(name)) << name;
  EXPECT_FALSE(MCPToolID("hlx_a__" + std::string(60, 'b')));
}

}  // namespace
}  // namespace halyx::domain

namespace halyx::domain {
namespace {

TEST(ToolInputRuleJSON, DecodingKeepsValueTexts) {
  auto rule = jsonx::decode<ToolAccessRule>(
      R"({"toolId":"files.read","policy":"allow","inputs":{"mode":{"fixedValue":1.50,"allowedValues":[1.50, 123456789012345678901234567890]}}})");
  ASSERT_TRUE(rule) << rule.error().message();
  const auto& in = rule->Inputs.at("mode");
  EXPECT_EQ(in.FixedValue, "1.50");
  ASSERT_TRUE(in.AllowedValues);
  EXPECT_EQ((*in.AllowedValues)[1], "123456789012345678901234567890");
}

}  // namespace
}  // namespace halyx::domain
