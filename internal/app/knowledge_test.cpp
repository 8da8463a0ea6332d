#include <gtest/gtest.h>

#include "internal/app/root.h"
#include "internal/modelsapi/models_api.h"

namespace halyx::app {
namespace {

TEST(EvaluationBodyCheck, StreamFirstThenTheDecisionRules) {
  struct Case {
    inferenceext::gatewayBodyObject body;
    std::string field, message;
  } cases[] = {
      {{{"stream", "false"}, {"questions", "{}"}}, "stream", "Direct evaluations return one complete result."},
      {{{"questions", R"({"q":{"type":"noul","instructions":"ok?"}})"}}, "state",
       "Provide text, an object, or an array to evaluate."},
      {{{"state", R"("x")"}, {"questions", R"({"q":{"type":"maybe","instructions":"ok?"}})"}}, "questions.q.type",
       "Choose choice, score, or noul."},
  };
  for (const auto& tc : cases) {
    auto err = validateEvaluationBody(tc.body);
    ASSERT_TRUE(err) << tc.field;
    EXPECT_EQ(err->Field, tc.field);
    EXPECT_EQ(err->Message, tc.message);
  }
  EXPECT_FALSE(validateEvaluationBody({{"state", R"("x")"}, {"questions", R"({"q":{"type":"noul","instructions":"ok?"}})"}}));
}

TEST(ModelPriceLimits, CloudLimitsFromThePriceRecord) {
  // The built-in price table; a refresh it may start finds nothing on loopback.
  auto prices =
      std::make_shared<modelpricing::Catalog>(modelpricing::Options{.URL = "http://127.0.0.1:9/v1/prices.json"});
  auto limits = modelPriceLimits(prices);
  auto c = ctx::background();
  auto got = limits->PriceWithSource(c, "anthropic", "claude-sonnet-4-20250514");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ContextTokens, 200000);
  EXPECT_EQ(got->MaxOutputTokens, 64000);
  EXPECT_FALSE(limits->PriceWithSource(c, "anthropic", "no-such-model"));
  EXPECT_EQ(modelPriceLimits(nullptr), nullptr);
  prices->Close();
}

}  // namespace
}  // namespace halyx::app
