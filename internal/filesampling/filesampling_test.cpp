#include "internal/filesampling/filesampling.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace halyx::filesampling {
namespace {

namespace json = boost::json;

// The "fileSampling" a model ends with, as JSON text; "none" when absent.
std::string marked(const Values& values, std::string_view source) {
  domain::Model m;
  m.Metadata["fileSampling"] = "stale";
  SetFileSampling(m, values, source);
  const auto* v = m.Metadata.if_contains("fileSampling");
  return v ? json::serialize(*v) : "none";
}

TEST(FileSampling, GenerationConfig) {
  struct Case {
    std::string config, want;
  } cases[] = {
      {R"({"temperature":0.7,"top_p":0.9,"top_k":20,"min_p":0})",
       R"({"source":"generation_config","temperature":7E-1,"topP":9E-1,"topK":20,"minP":0E0})"},
      {R"({"do_sample":false,"temperature":0.7})", "none"},
      {R"({"do_sample":true,"temperature":0.7})", R"({"source":"generation_config","temperature":7E-1})"},
      // Bounds are inclusive; one value out of range does not drop the others.
      {R"({"temperature":2,"top_p":1})", R"({"source":"generation_config","temperature":2E0,"topP":1E0})"},
      {R"({"temperature":2.01,"top_p":1.01,"top_k":40})", R"({"source":"generation_config","topK":40})"},
      {R"({"top_k":40.5})", "none"},
      {R"({"top_k":1001,"min_p":-0.1})", "none"},
      {R"({"temperature":"0.7","top_p":true})", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(marked(FromGenerationConfig(json::parse(c.config).as_object()), "generation_config"), c.want);
  }
}

TEST(FileSampling, GGUFScalars) {
  ggufmeta::ScalarKV only_k{{"general.sampling.top_k", int64_t{40}}};
  EXPECT_EQ(marked(FromGGUF(&only_k), "gguf"), R"({"source":"gguf","topK":40})");
  ggufmeta::ScalarKV half_k{{"general.sampling.top_k", 40.5}};
  EXPECT_EQ(marked(FromGGUF(&half_k), "gguf"), "none");
  ggufmeta::ScalarKV all{{"general.sampling.temp", 0.6},
                         {"general.sampling.top_p", 0.95},
                         {"general.sampling.min_p", int64_t{0}},
                         {"general.sampling.top_k", std::string("40")}};
  EXPECT_EQ(marked(FromGGUF(&all), "gguf"), R"({"source":"gguf","temperature":6E-1,"topP":9.5E-1,"minP":0E0})");
  EXPECT_EQ(marked(FromGGUF(nullptr), "gguf"), "none");
}

TEST(FileSampling, OllamaParameters) {
  const std::string text =
      "temperature                    0.6\n"
      "stop                           \"<|im_end|>\"\n"
      "top_p                          0.95\n"
      "top_k 20 extra\n"
      "min_p  0.5\n"
      "min_p  0.05\n";
  EXPECT_EQ(marked(FromOllamaParameters(text), "ollama"),
            R"({"source":"ollama","temperature":6E-1,"topP":9.5E-1,"minP":5E-2})");
  EXPECT_EQ(marked(FromOllamaParameters(""), "ollama"), "none");
}

// What a preset may propose of the file values: three decimals, the unit
// values open at both ends, top-k above 0.
TEST(FileSampling, Recommended) {
  struct Case {
    std::string name;
    Values file, want;
  } cases[] = {
      {"rounded to three decimals", {.Temperature = 0.12345, .TopP = 0.95, .TopK = 20}, {.Temperature = 0.123, .TopP = 0.95, .TopK = 20}},
      {"a 32-bit float without its noise", {.Temperature = double(0.6f)}, {.Temperature = 0.6}},
      {"the unit's ends are no recommendation", {.TopP = 1.0, .TopK = 0, .MinP = 0.0}, {}},
      {"rounding onto an end drops the value", {.TopP = 0.9996, .MinP = 0.0004}, {}},
      {"half away from zero", {.Temperature = 0.0625, .MinP = 0.1875}, {.Temperature = 0.063, .MinP = 0.188}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.file.Recommended(), c.want);
  }
}

TEST(FileSampling, StoredValuesAreCheckedAgain) {
  auto stored = [](std::string_view text) { return StoredFileSampling(json::parse(text).as_object()); };
  auto whole_k = stored(R"({"fileSampling":{"source":"gguf","topK":20.0,"temperature":0.7}})");
  ASSERT_TRUE(whole_k);
  EXPECT_EQ(*whole_k, (Values{.Temperature = 0.7, .TopK = 20}));
  for (auto text : {R"({"fileSampling":"temperature 0.7"})", R"({"fileSampling":[0.7]})", R"({})",
                    R"({"fileSampling":{"source":"gguf","temperature":2.5,"topK":40.5}})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(stored(text));
  }
  // What SetFileSampling stores reads back unchanged.
  domain::Model m;
  Values all{.Temperature = 0.6, .TopP = 0.95, .TopK = 40, .MinP = 0.05};
  SetFileSampling(m, all, "ollama");
  EXPECT_EQ(StoredFileSampling(m.Metadata), all);
}

}  // namespace
}  // namespace halyx::filesampling
