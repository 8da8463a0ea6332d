// The answers of local model servers that complete a listing, read from their
// bytes: what is accepted and read, and what is refused with which reason.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/providermodels/providermodels.h"

namespace halyx::providermodels {
namespace {

TEST(OllamaShowTest, ReadsCapabilitiesAndParametersOrRefusesWithTheReason) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> capabilities;
    std::string parameters;
    std::string reason;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"both", R"({"capabilities":["completion","vision"],"parameters":"temperature 0.7"})",
       {"completion", "vision"}, "temperature 0.7", ""},
      {"kept as sent", R"({"capabilities":["Completion ","completion"],"license":"MIT"})",
       {"Completion ", "completion"}, "", ""},
      {"null capabilities, parameters not text", R"({"capabilities":null,"parameters":5})", {}, "", ""},
      {"the last member of a name", R"({"capabilities":["a"],"capabilities":["b"]})", {"b"}, "", ""},
      // The model file's metadata is not refused for a number beyond a double.
      {"number beyond a double elsewhere", R"({"model_info":{"x":4E1111111111151},"capabilities":["tools"]})",
       {"tools"}, "", ""},
      {"empty body", "", {}, "", "unexpected end of JSON input"},
      {"cut short", R"({"capabilities":[)", {}, "", "unexpected end of JSON input"},
      {"not an object", R"(["completion"])", {}, "", "model details are not a JSON object"},
      {"capabilities not a list", R"({"capabilities":"completion"})", {}, "", "capabilities are not a list"},
      {"a capability not text", R"({"capabilities":["completion",1]})", {}, "", "a capability is not text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shown = decodeOllamaShow(c.body);
    if (c.reason.empty()) {
      ASSERT_TRUE(shown) << shown.error().message();
      EXPECT_EQ(shown->Capabilities, c.capabilities);
      EXPECT_EQ(shown->Parameters, c.parameters);
      continue;
    }
    ASSERT_FALSE(shown);
    const auto* invalid = errs::as<InvalidModelList>(shown.error());
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->Message, "Ollama returned an invalid model details response.");
    ASSERT_FALSE(shown.error().causes().empty());
    EXPECT_NE(shown.error().causes().front().message().find(c.reason), std::string::npos)
        << shown.error().causes().front().message();
  }
}

TEST(MLXModelTypesTest, ReadsTrimmedTypesByTrimmedIDOrRefuses) {
  using Types = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string body;
    std::optional<Types> types;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"trimmed", R"({"models":[{"id":" judge ","model_type":" Decision "},{"id":"chat","loaded":true}]})",
       Types{{"judge", "Decision"}, {"chat", ""}}},
      {"the last entry of an id", R"({"models":[{"id":"a","model_type":"chat"},{"id":" a","model_type":"decision"}]})",
       Types{{"a", "decision"}}},
      {"empty list", R"({"models":[]})", Types{}},
      {"no models", R"({})", std::nullopt},
      {"null models", R"({"models":null})", std::nullopt},
      {"id not text", R"({"models":[{"id":5}]})", std::nullopt},
      {"not JSON", "not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto types = decodeMLXModelTypes(c.body);
    if (!c.types) {
      ASSERT_FALSE(types);
      EXPECT_FALSE(types.error().message().empty());
      continue;
    }
    ASSERT_TRUE(types) << types.error().message();
    EXPECT_EQ(*types, *c.types);
  }
}

}  // namespace
}  // namespace halyx::providermodels
