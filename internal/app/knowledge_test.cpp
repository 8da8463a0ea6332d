#include <gtest/gtest.h>

#include "internal/app/root.h"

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

}  // namespace
}  // namespace halyx::app
