#include <gtest/gtest.h>

#include "internal/modelidentity/modelidentity.h"

namespace halyx::modelidentity {
namespace {

TEST(OllamaReference, CanonicalFormAndSameness) {
  struct Case {
    std::string_view in, want;
  };
  for (const auto& c : std::vector<Case>{{"  llama3 ", "llama3:latest"},
                                         {" ", ""},
                                         {"team/model", "team/model:latest"},
                                         {"localhost:5000/model", "localhost:5000/model:latest"},
                                         {"a:b/c", "a:b/c:latest"},
                                         {"llama3:8b", "llama3:8b"},
                                         {"Llama3", "Llama3:latest"}})
    EXPECT_EQ(CanonicalOllamaReference(c.in), c.want) << c.in;
  EXPECT_FALSE(SameOllamaReference("", " "));
  EXPECT_TRUE(SameOllamaReference("qwen3", "qwen3:latest"));
  EXPECT_FALSE(SameOllamaReference("Llama3", "llama3"));
  EXPECT_FALSE(SameOllamaReference("llama3:latest", "registry.ollama.ai/library/llama3:latest"));
}

}  // namespace
}  // namespace halyx::modelidentity
