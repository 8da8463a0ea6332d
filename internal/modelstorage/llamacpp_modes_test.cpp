#include "internal/modelstorage/llamacpp_modes.h"

#include <gtest/gtest.h>

namespace halyx::modelstorage {
namespace {

TEST(ModeTest, RerankBeatsEmbedAndDecisionBeatsAll) {
  ggufmeta::Classification none;
  EXPECT_EQ(ClassifyLlamaCppMode("bge-reranker-v2-m3.gguf", none), "rerank");
  EXPECT_EQ(ClassifyLlamaCppMode("nomic-embed-text-v1.5.Q8_0.gguf", none), "embed");
  EXPECT_EQ(ClassifyLlamaCppMode("multilingual-e5-large-Q8_0.gguf", none), "embed");
  EXPECT_EQ(ClassifyLlamaCppMode("embeddinggemma-300m.gguf", none), "generate");
  ggufmeta::Classification typed;
  typed.Type = "Sentence Similarity";
  EXPECT_EQ(ClassifyLlamaCppMode("x.gguf", typed), "embed");
  typed.Type = "Text Classification";
  EXPECT_EQ(ClassifyLlamaCppMode("x.gguf", typed), "rerank");
  typed.DecisionType = "brio";
  EXPECT_EQ(ClassifyLlamaCppMode("bge-reranker.gguf", typed), "decision");
}

}  // namespace
}  // namespace halyx::modelstorage
