#include <gtest/gtest.h>

#include "internal/store/records.h"
#include "internal/store/testutil_test.h"

namespace halyx::store::model_prices_tests {
namespace {

using testutil::at;
using testutil::TestStore;

const ctx::Context bg = ctx::background();

TEST(ModelPrices, OneCatalogDocumentKeptByteForByte) {
  auto clock = std::make_shared<timex::FakeClock>(at("2026-03-01T10:15:30.75Z"));
  TestStore ps(clock);
  auto empty = ps.store.LoadModelPriceCatalog(bg);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Artifact, "");
  EXPECT_EQ(empty->ETag, "");

  const std::string first = "{ \"models\" : [ 1.50 ] }";
  ASSERT_TRUE(ps.store.SaveModelPriceCatalog(bg, first, "\"v1\""));
  clock->advance(std::chrono::minutes(1));
  ASSERT_TRUE(ps.store.SaveModelPriceCatalog(bg, "{\"models\":[]}", ""));
  EXPECT_EQ(ps.store.SaveModelPriceCatalog(bg, "", "v3").error().message(), "model price catalog artifact is empty");
  auto loaded = ps.store.LoadModelPriceCatalog(bg);
  EXPECT_EQ(loaded->Artifact, "{\"models\":[]}");
  EXPECT_EQ(loaded->ETag, "");
  EXPECT_EQ(ps.raw().rows("select id, updated_at from model_price_catalog"),
            std::vector<std::string>{"local|2026-03-01T10:16:30Z"});
}

TEST(ModelPrices, OverridesAreReplacedAsAWhole) {
  auto clock = std::make_shared<timex::FakeClock>(at("2026-03-01T10:15:30.75Z"));
  TestStore ps(clock);
  ASSERT_TRUE(ps.store.ReplaceModelPriceOverrides(bg, {{"openai", "gpt-b", 2.5, 10}, {"anthropic", "claude", 3, 15}}));
  auto list = ps.store.ListModelPriceOverrides(bg);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list,
            (std::vector<domain::ModelPriceOverride>{{"anthropic", "claude", 3, 15}, {"openai", "gpt-b", 2.5, 10}}));
  EXPECT_EQ(ps.raw().one("select updated_at from model_price_overrides limit 1"), "2026-03-01T10:15:30Z");

  // A repeated model fails the replacement and keeps the earlier set.
  auto st = ps.store.ReplaceModelPriceOverrides(bg, {{"x", "m", 1, 1}, {"x", "m", 2, 2}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("write model price override: ")) << st.error().message();
  EXPECT_TRUE(sqlite::is_constraint(st.error()));
  EXPECT_EQ(ps.store.ListModelPriceOverrides(bg)->size(), 2u);
  ASSERT_TRUE(ps.store.ReplaceModelPriceOverrides(bg, {}));
  EXPECT_TRUE(ps.store.ListModelPriceOverrides(bg)->empty());
}

TEST(ModelRecommendations, TheFirstRecommendationStays) {
  auto clock = std::make_shared<timex::FakeClock>(at("2026-03-01T10:15:30.75Z"));
  TestStore ps(clock);
  domain::ModelRecommendation first{"hf/qwen",
                                    "llamacpp",
                                    "huggingface",
                                    "Qwen/Qwen3-8B-GGUF",
                                    "main",
                                    "qwen3-8b-q4_k_m.gguf",
                                    "Q4_K_M",
                                    "apache-2.0",
                                    at("2026-03-01T10:00:00.5Z")};
  auto second = first;
  second.Source = "ollama";
  second.File = "other.gguf";
  second.RecommendedAt = at("2026-03-02T10:00:00Z");
  ASSERT_TRUE(ps.store.PutModelRecommendation(bg, first));
  ASSERT_TRUE(ps.store.PutModelRecommendation(bg, second));
  ASSERT_TRUE(ps.store.PutModelRecommendation(
      bg, {"a/model", "ollama", "ollama", "", "", "", "", "", at("2026-03-03T00:00:00Z")}));
  auto list = ps.store.ListModelRecommendations(bg);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->back(), first);
  EXPECT_EQ(list->front().ModelID, "a/model");
  ps.raw().exec("update admin_guard_model_recommendations set recommended_at = 'soon' where model_id = 'a/model'");
  EXPECT_TRUE(ps.store.ListModelRecommendations(bg).error().message().starts_with("parse model recommendation time: "));
}

}  // namespace
}  // namespace halyx::store::model_prices_tests
