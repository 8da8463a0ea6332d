#include "internal/modelcaps/thinking.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "internal/domain/catalog.h"

namespace halyx::modelcaps {
namespace {

namespace json = boost::json;

// Flags written as a word: S supported, E effort, D can disable, A adaptive,
// P display, V verified.
std::string flags(const ThinkingSupport& t) {
  std::string out;
  if (t.Supported) out += 'S';
  if (t.Effort) out += 'E';
  if (t.CanDisable) out += 'D';
  if (t.Adaptive) out += 'A';
  if (t.Display) out += 'P';
  if (t.Verified) out += 'V';
  return out;
}

TEST(Thinking, ByKindModelAndMetadata) {
  struct Case {
    const char* name;
    const char* kind;
    const char* model;
    const char* metadata;
    const char* want;
    const char* max_effort;
  };
  const Case cases[] = {
      {"local engines think without effort", "mlx", "m/qwen3", "{}", "SDV", ""},
      {"llama.cpp likewise", "llamacpp", "", "{}", "SDV", ""},
      {"unknown openai model", "openai", "openai/o9-preview", "{}", "SED", ""},
      {"non-reasoning family with a dated suffix", "openai", "openai/gpt-4o-2024-08-06", "{}", "V", ""},
      {"non-reasoning family exactly", "openai", "openai/GPT-4.1", "{}", "V", ""},
      {"family prefix without dash is not the family", "openai", "openai/gpt-4omni", "{}", "SED", ""},
      {"listed efforts make even a non-reasoning family reason", "openai", "openai/gpt-4o",
       R"({"supportedReasoningEfforts":["low"]})", "SEDV", "low"},
      {"model table", "openai", "openai/gpt-6-astra", "{}", "SEDV", "xhigh"},
      {"model table through the upstream id", "ollama", "o/renamed", R"({"upstreamModelId":"GPT-6-Astra"})", "SEDV",
       "xhigh"},
      {"azure has no model table", "azure", "az/gpt-6-astra", "{}", "SED", ""},
      {"azure reads the metadata", "azure", "az/x", R"({"supportedReasoningEfforts":["medium"]})", "SEDV", "medium"},
      {"strongest listed effort, normalised, unranked ignored", "openai-compatible-local", "x",
       R"({"supportedReasoningEfforts":["low"," HIGH ","none"]})", "SEDV", "high"},
      {"only unranked efforts", "cliproxy", "x", R"({"supportedReasoningEfforts":["none","default"]})", "SED", ""},
      {"metadata wins over the model table", "openai", "openai/gpt-6-astra",
       R"({"supportedReasoningEfforts":["minimal","medium"]})", "SEDV", "medium"},
      {"bedrock claude without thinking capability", "bedrock", "aws/us.anthropic.claude-sonnet", "{}", "SED", ""},
      {"bedrock claude with capabilities but no thinking object", "bedrock", "aws/us.anthropic.claude-sonnet",
       R"({"providerCapabilities":{"vision":true}})", "SED", ""},
      {"bedrock claude with a thinking object", "bedrock", "aws/anthropic.claude",
       R"({"providerCapabilities":{"thinking":{"supported":false}}})", "V", ""},
      {"bedrock other model takes the openai rule", "bedrock", "aws/gpt-6-astra", "{}", "SEDV", "xhigh"},
      {"anthropic without capability object", "anthropic", "a/claude", R"({"providerCapabilities":["x"]})", "SED",
       ""},
      {"anthropic capabilities without thinking", "anthropic", "a/claude", R"({"providerCapabilities":{}})", "V", ""},
      {"anthropic adaptive thinking", "anthropic", "a/claude",
       R"({"providerCapabilities":{"thinking":{"types":{"adaptive":{"supported":true}}}}})", "SEDAPV", ""},
      {"anthropic enabled thinking", "anthropic", "a/claude",
       R"({"providerCapabilities":{"thinking":{"types":{"enabled":{"supported":true},"adaptive":{"supported":"yes"}}}}})",
       "SEDV", ""},
      {"anthropic thinking supported flag", "anthropic", "a/claude",
       R"({"providerCapabilities":{"thinking":{"supported":true}}})", "SEDV", ""},
      {"anthropic thinking refused", "anthropic", "a/claude", R"({"providerCapabilities":{"thinking":{}}})", "V", ""},
      {"openrouter without parameter list", "openrouter", "or/x", "{}", "SEDP", ""},
      {"openrouter with an empty list", "openrouter", "or/x", R"({"supportedParameters":[]})", "V", ""},
      {"openrouter listing reasoning", "openrouter", "or/x", R"({"supportedParameters":["tools","Include_Reasoning"]})",
       "SEDPV", ""},
      {"openrouter without reasoning", "openrouter", "or/x", R"({"supportedParameters":["tools"]})", "V", ""},
      {"cluster never thinks", "cluster", "c/x", R"({"supportedReasoningEfforts":["high"]})", "V", ""},
      {"foundation models never think", "foundationmodels", "f/x", "{}", "V", ""},
      {"kinds without rules", "typesafe", "t/x", R"({"supportedReasoningEfforts":["high"]})", "", ""},
      {"unknown kind", "vexa", "v/x", "{}", "", ""},
  };
  for (const auto& c : cases) {
    auto t = ThinkingForModel(c.kind, c.model, json::parse(c.metadata).as_object());
    EXPECT_EQ(flags(t), c.want) << c.name;
    EXPECT_EQ(t.MaxEffort, c.max_effort) << c.name;
  }
}

// The service capability document asks each kind with no model at all.
TEST(Thinking, KindDefaultsWithoutAModel) {
  std::vector<std::string> thinking, effort;
  for (auto kind : domain::ProviderKinds) {
    auto t = ThinkingForModel(kind, "", {});
    if (t.Supported) thinking.emplace_back(kind);
    if (t.Effort) effort.emplace_back(kind);
  }
  EXPECT_EQ(thinking, (std::vector<std::string>{"openai", "anthropic", "openrouter", "bedrock", "azure",
                                                "openai-compatible-local", "ollama", "llamacpp", "mlx", "cliproxy"}));
  EXPECT_EQ(effort, (std::vector<std::string>{"openai", "anthropic", "openrouter", "bedrock", "azure",
                                              "openai-compatible-local", "ollama", "cliproxy"}));
}

TEST(Thinking, EffortRanks) {
  EXPECT_EQ(openAIReasoningEffortRank("minimal"), 1);
  EXPECT_EQ(openAIReasoningEffortRank("xhigh"), 5);
  EXPECT_EQ(openAIReasoningEffortRank("max"), 0);
  EXPECT_EQ(openAIReasoningEffortRank("HIGH"), 0);
}

}  // namespace
}  // namespace halyx::modelcaps
