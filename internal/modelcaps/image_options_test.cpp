#include "internal/modelcaps/image_options.h"

#include <gtest/gtest.h>

#include "internal/jsonx/jsonx.h"

namespace halyx::modelcaps {
namespace {

TEST(ImageOptions, DocumentedQualitiesByFamilyAndDatedVersion) {
  struct Case {
    std::string identity;
    size_t qualities;  // 0: none documented
  };
  const Case cases[] = {
      {"gpt-image-1", 3},
      {"gpt-image-1-2025-04-15", 3},
      {"gpt-image-1-mini", 3},
      {"chatgpt-image-latest", 3},
      {"gpt-image-2.6-flare-2026-02-29", 0},  // 2026 is no leap year
      {"gpt-image-2.6-flare-2028-02-29", 5},
      {"gpt-image-2.5-sunburst", 5},
      {"gpt-image-1-2025-4-15", 0},
      {"gpt-image-1-preview", 0},
      {"dall-e-3", 0},
      {"GPT-IMAGE-1", 0},
  };
  for (const auto& c : cases) {
    auto got = documentedOpenAIImageQualities(c.identity);
    EXPECT_EQ(got ? got->size() : 0u, c.qualities) << c.identity;
  }
}

TEST(ImageOptions, WrittenOnlyForOpenAIAndOnlyWhereAbsent) {
  boost::json::object md{{"upstreamModelId", " gpt-image-2.5-flare "}};
  ApplyImageOptions("openai", "work/renamed", md);
  EXPECT_EQ(jsonx::encode(md),
            R"({"imageOptions":{"qualities":["low","medium","high","xhigh","max"],)"
            R"("sizes":["1024x1024","1024x1536","1536x1024"]},"supportedParameters":["size","quality"],)"
            R"("upstreamModelId":" gpt-image-2.5-flare "})");

  boost::json::object kept{{"supportedParameters", boost::json::array{"size"}}};
  ApplyImageOptions("openai", "work/gpt-image-1", kept);
  EXPECT_EQ(kept.at("supportedParameters").as_array().size(), 1u);
  EXPECT_TRUE(kept.contains("imageOptions"));

  for (auto [kind, id] : {std::pair{"azure", "a/gpt-image-1"}, std::pair{"openai", "@preset/gpt-image-1"},
                          std::pair{"openai", "work/gpt-4o"}}) {
    boost::json::object none;
    ApplyImageOptions(kind, id, none);
    EXPECT_TRUE(none.empty()) << kind << " " << id;
  }
  EXPECT_TRUE(SupportsOpenAIImageEditing("work/gpt-image-1", {}));
  EXPECT_FALSE(SupportsOpenAIImageEditing("@preset/gpt-image-1", {}));
  EXPECT_FALSE(SupportsOpenAIImageEditing("work/dall-e-3", {}));
}

}  // namespace
}  // namespace halyx::modelcaps
