#include <gtest/gtest.h>

#include "internal/jsonx/jsonx.h"
#include "internal/endpointfamilies/families.h"

namespace halyx::endpointfamilies {
namespace {

using Families = std::vector<domain::EndpointFamily>;

TEST(Families, CapabilityNamesMapInTheKindsOrder) {
  struct Case {
    std::string kind;
    std::vector<std::string> names;
    Families want;
  };
  const Case cases[] = {
      // Spelling variants of one name read alike.
      {"mlx", {" Text-Generation "}, {"openai.chat_completions", "openai.responses", "anthropic.messages"}},
      {"mlx", {"text.generation"}, {"openai.chat_completions", "openai.responses", "anthropic.messages"}},
      {"mlx", {"text generation"}, {"openai.chat_completions", "openai.responses", "anthropic.messages"}},
      // The kind's table decides the order, not the names.
      {"mlx",
       {"embedding", "chat"},
       {"openai.chat_completions", "openai.embeddings", "openai.responses", "anthropic.messages"}},
      // A family the kind does not serve disappears.
      {"ollama", {"image", "text_to_image"}, {}},
      {"ollama", {"embedding"}, {"openai.embeddings"}},
      {"openai-compatible-local", {"completion", "speech", "automatic-speech-recognition"},
       {"openai.chat_completions", "openai.audio_speech", "openai.audio_transcriptions"}},
      {"llamacpp", {"vision", "tools", "reranker"}, {"rerank.documents"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(endpointFamiliesFromCapabilityNames(c.kind, c.names), c.want) << c.kind << " " << c.names.front();
  }
}

TEST(Families, NamesFromCapabilityValuesAndTheEmbeddingOptOut) {
  auto caps = jsonx::parse(R"({"completion":true,"vision":false,"tools":{"parallel":true}})");
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(capabilityNames(*caps), (std::vector<std::string>{"completion", "tools", "parallel"}));
  auto off = jsonx::parse(R"([{"nested":{"embeddings":false}}])");
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(explicitlyDisablesEmbeddingCapability(*off, "openai-compatible-local"));
  // A kind that serves no embeddings has nothing to switch off.
  EXPECT_FALSE(explicitlyDisablesEmbeddingCapability(*off, "anthropic"));
  EXPECT_FALSE(explicitlyDisablesEmbeddingCapability(*caps, "openai-compatible-local"));
}

TEST(Families, DefaultsFallbacksAndTheDecisionMark) {
  EXPECT_EQ(defaultGenerativeEndpointFamilies("openai-compatible-local"), Families{"openai.chat_completions"});
  EXPECT_EQ(defaultGenerativeEndpointFamilies("ollama"),
            (Families{"openai.chat_completions", "openai.responses", "anthropic.messages"}));
  EXPECT_EQ(defaultGenerativeEndpointFamilies("anthropic"), (Families{"openai.chat_completions", "anthropic.messages"}));
  EXPECT_EQ(localEmbeddingIdentityFallback("ollama", "nomic-embed-text"), Families{"openai.embeddings"});
  EXPECT_TRUE(localEmbeddingIdentityFallback("ollama", "bge-reranker-v2").empty());
  EXPECT_TRUE(localEmbeddingIdentityFallback("anthropic", "nomic-embed-text").empty());

  domain::Model m;
  m.EndpointFamilies = {"openai.chat_completions"};
  markDecisionModel(m, domain::DecisionCapability{.Vision = true});
  EXPECT_EQ(m.EndpointFamilies, Families{"evaluation.systemone"});
  EXPECT_EQ(jsonx::encode(m.Metadata), R"({"decision":{"vision":true}})");
}

}  // namespace
}  // namespace halyx::endpointfamilies
