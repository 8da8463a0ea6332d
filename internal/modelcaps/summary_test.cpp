#include "internal/modelcaps/summary.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace halyx::modelcaps {
namespace {

namespace json = boost::json;

TEST(Summary, WrittenWithNullsForWhatIsNotKnown) {
  struct Case {
    const char* name;
    const char* kind;
    const char* model;
    std::vector<std::string> families;
    const char* metadata;
    const char* want;
  };
  const Case cases[] = {
      {"nothing known", "vexa", "v/x", {}, "{}",
       R"({"context_window":null,"max_output_tokens":null,"vision":null,"file_input":null,"tool_use":null,"reasoning":null,"citations":null})"},
      {"non-reasoning openai family", "openai", "openai/gpt-4o-mini", {"openai.responses", "openai.chat_completions"},
       "{}",
       R"({"preferred_endpoint":"openai.chat_completions","context_window":null,"max_output_tokens":null,"vision":null,"file_input":null,"tool_use":null,"reasoning":false,"citations":null})"},
      {"unverified reasoning is not known", "openai", "openai/o9", {"openai.embeddings"}, "{}",
       R"({"preferred_endpoint":"openai.embeddings","context_window":null,"max_output_tokens":null,"vision":null,"file_input":null,"tool_use":null,"reasoning":null,"citations":null})"},
      {"anthropic prefers messages, full metadata", "anthropic", "a/claude",
       {"openai.chat_completions", "anthropic.messages"},
       R"({"maxInputTokens":0,"contextLength":8192.7,"maxTokens":4096,"inputModalities":["text","image","pdf"],
           "providerCapabilities":{"thinking":{"supported":true},"citations":{"supported":true},"tool_use":true}})",
       R"({"preferred_endpoint":"anthropic.messages","context_window":8192,"max_output_tokens":4096,"vision":true,"file_input":true,"tool_use":true,"reasoning":true,"citations":true})"},
      {"foundation models are text only", "foundationmodels", "f/x", {"openai.chat_completions"},
       R"({"inputModalities":["image","file"],"maxInputTokens":4096,"maxTokens":-1})",
       R"({"preferred_endpoint":"openai.chat_completions","context_window":4096,"max_output_tokens":null,"vision":false,"file_input":false,"tool_use":null,"reasoning":false,"citations":null})"},
      {"citations from a completion list", "openrouter", "or/x", {"anthropic.messages"},
       R"({"providerCapabilities":["completion","citations"],"supportedParameters":["tools","reasoning"]})",
       R"({"preferred_endpoint":"anthropic.messages","context_window":null,"max_output_tokens":null,"vision":false,"file_input":false,"tool_use":true,"reasoning":true,"citations":true})"},
  };
  for (const auto& c : cases) {
    auto s = Summarize(c.kind, c.model, c.families, json::parse(c.metadata).as_object());
    EXPECT_EQ(boost::json::serialize(s.toJSON()), c.want) << c.name;
  }
}

}  // namespace
}  // namespace halyx::modelcaps
