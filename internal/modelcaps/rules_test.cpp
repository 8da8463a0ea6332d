#include "internal/modelcaps/rules.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "internal/jsonx/jsonx.h"

namespace halyx::modelcaps {
namespace {

namespace json = boost::json;

json::object md(std::string_view text) {
  auto v = json::parse(text);
  return v.as_object();
}

constexpr Capability kUnknown{false, false};
constexpr Capability kYes{true, true};
constexpr Capability kNo{false, true};

TEST(Rules, ListRuleAndNumbers) {
  auto v = json::parse(R"([" Tools ", 3, "", "  ", null, "MAX_TOKENS"])");
  EXPECT_EQ(stringValues(&v), (std::vector<std::string>{"tools", "max_tokens"}));
  auto empty = json::parse(R"([1, " "])");
  ASSERT_TRUE(stringValues(&empty).has_value());
  EXPECT_TRUE(stringValues(&empty)->empty());
  for (const char* not_list : {R"("tools")", "null", R"({"a":1})"}) {
    auto x = json::parse(not_list);
    EXPECT_FALSE(stringValues(&x).has_value()) << not_list;
  }
  EXPECT_FALSE(stringValues(nullptr).has_value());

  struct Num {
    const char* json;
    int64_t want;
  };
  for (auto [text, want] : {Num{"8192.7", 8192}, Num{"-3.9", -3}, Num{"42", 42}, Num{"\"42\"", 0}, Num{"true", 0},
                            Num{"1e30", INT64_MAX}, Num{"18446744073709551615", INT64_MAX}}) {
    auto x = json::parse(text);
    EXPECT_EQ(intValue(&x), want) << text;
  }
  EXPECT_EQ(intValue(nullptr), 0);
}

TEST(Rules, ModelIdentity) {
  EXPECT_EQ(modelIdentity("prov/gpt-4o", md(R"({"upstreamModelId":"  real-id "})")), "real-id");
  EXPECT_EQ(modelIdentity("prov/ gpt-4o ", md(R"({"upstreamModelId":"  "})")), "gpt-4o");
  EXPECT_EQ(modelIdentity("prov/a/b", md(R"({"upstreamModelId":7})")), "a/b");
  EXPECT_EQ(modelIdentity(" solo ", {}), "solo");
  EXPECT_EQ(modelIdentity("prov/", {}), "prov/");
}

TEST(Rules, ParametersEvidenceImagesToolsFiles) {
  struct Case {
    const char* name;
    const char* metadata;
    Capability param_max_tokens, image, tools, file;
  };
  const Case cases[] = {
      {"nothing", "{}", kUnknown, kUnknown, kUnknown, kUnknown},
      {"empty parameter list", R"({"supportedParameters":[]})", kUnknown, kUnknown, kUnknown, kUnknown},
      {"listed parameters", R"({"supportedParameters":[" MAX_TOKENS ","temperature"]})", kYes, kUnknown, kNo,
       kUnknown},
      {"text only modalities", R"({"inputModalities":["text"]})", kUnknown, kNo, kUnknown, kUnknown},
      {"text and image fall through for files", R"({"inputModalities":["text","IMAGE"]})", kUnknown, kYes, kUnknown,
       kUnknown},
      {"pdf modality", R"({"inputModalities":["text","pdf"]})", kUnknown, kNo, kUnknown, kYes},
      {"capability list with completion",
       R"({"providerCapabilities":["completion","vision","tools","file"]})", kUnknown, kYes, kYes, kYes},
      {"capability list without completion is no evidence", R"({"providerCapabilities":["vision","tools"]})",
       kUnknown, kUnknown, kUnknown, kUnknown},
      {"runtime list answers when the provider list is no evidence",
       R"({"providerCapabilities":["vision"],"runtimeCapabilities":["Completion"]})", kUnknown, kNo, kNo, kNo},
      {"capability object", R"({"providerCapabilities":{"vision":{"supported":true},"tool_use":false,"pdf_input":"yes"}})",
       kUnknown, kYes, kNo, kNo},
      {"first object key decides", R"({"providerCapabilities":{"image_input":{"supported":"no"},"vision":true}})",
       kUnknown, kNo, kUnknown, kUnknown},
      {"parameters settle tools before evidence",
       R"({"supportedParameters":["tools"],"providerCapabilities":{"tools":false}})", kNo, kUnknown, kYes, kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = md(c.metadata);
    EXPECT_EQ(SupportsParameter(m, "Max_Tokens "), c.param_max_tokens);
    EXPECT_EQ(ImageInput(m), c.image);
    EXPECT_EQ(ImageInputForKind("openai", m), c.image);
    EXPECT_EQ(ToolUse(m), c.tools);
    EXPECT_EQ(FileInput("openai", m), c.file);
    // A kind with fixed modalities ignores what the metadata claims.
    EXPECT_EQ(ImageInputForKind("foundationmodels", m), kNo);
    EXPECT_EQ(FileInput("foundationmodels", m), kNo);
  }
}

TEST(Rules, KindModalities) {
  EXPECT_EQ(InputModalitiesForKind("foundationmodels"), (std::vector<std::string>{"text"}));
  EXPECT_FALSE(InputModalitiesForKind("openai").has_value());
  auto m = md(R"({"inputModalities":["text","image"],"x":1})");
  ApplyKindInputModalities("foundationmodels", m);
  EXPECT_EQ(jsonx::encode(m), R"({"inputModalities":["text"],"x":1})");
  auto other = md(R"({"x":1})");
  ApplyKindInputModalities("mlx", other);
  EXPECT_EQ(jsonx::encode(other), R"({"x":1})");
}

TEST(Rules, BedrockClaudeAndPromptCache) {
  EXPECT_TRUE(IsBedrockClaudeModel("aws/us.anthropic.claude-3-5-sonnet"));
  EXPECT_TRUE(IsBedrockClaudeModel("ANTHROPIC.claude-v2"));
  EXPECT_TRUE(IsBedrockClaudeModel("aws/renamed", md(R"({"upstreamModelId":"eu.Anthropic.claude"})")));
  EXPECT_FALSE(IsBedrockClaudeModel("aws/meta.llama3"));
  EXPECT_FALSE(IsBedrockClaudeModel("aws/anthropicx.claude"));
  EXPECT_FALSE(IsBedrockClaudeModel("aws/us.anthropic.claude", md(R"({"upstreamModelId":"meta.llama3"})")));

  struct Case {
    const char* kind;
    const char* upstream;
    bool want;
  };
  for (auto [kind, upstream, want] :
       {Case{"anthropic", "", true}, Case{"anthropic", "claude-x", true}, Case{"openrouter", " Anthropic/claude ", true},
        Case{"openrouter", "openai/gpt-4o", false}, Case{"openrouter", "", false},
        Case{"bedrock", "anthropic/claude", false}, Case{"openai", "anthropic/claude", false}}) {
    EXPECT_EQ(PromptCacheSupportedForModel(kind, upstream), want) << kind << " " << upstream;
  }
}

}  // namespace
}  // namespace halyx::modelcaps
