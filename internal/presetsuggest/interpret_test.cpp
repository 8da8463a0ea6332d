#include <gtest/gtest.h>

#include "internal/presetsuggest/presetsuggest.h"
#include "internal/smartroute/classifier.h"
#include "internal/usagetask/decision.h"

namespace halyx::presetsuggest {
namespace {

// A decision model answering with fixed likelihoods, or failing.
class ScriptedEvaluator : public usagetask::Evaluator {
 public:
  errs::Result<usagetask::DecisionResult> Evaluate(const ctx::Context& c, const std::string& input,
                                                   const usagetask::Questions& questions) override {
    ++calls;
    seen_input = input;
    seen_questions = questions;
    deadline = c.deadline();
    if (fail) return errs::fail("decision model did not answer");
    usagetask::DecisionResult out{"decision/brio", {}};
    for (const auto& [name, noul] : likelihoods) out.Answers[name] = {"noul", noul};
    return out;
  }
  std::map<std::string, std::optional<double>> likelihoods;
  bool fail = false;
  int calls = 0;
  std::string seen_input;
  usagetask::Questions seen_questions;
  std::optional<ctx::Clock::time_point> deadline;
};

class ScriptedRouter : public smartroute::Classifier {
 public:
  errs::Result<smartroute::ClassificationResult> Classify(const ctx::Context&,
                                                          const smartroute::ClassificationRequest& request) override {
    ++calls;
    seen = request;
    return smartroute::ClassificationResult{answer, false};
  }
  smartroute::RouterModelStatus Status(const ctx::Context&) override { return status; }
  std::string status = "ready";
  std::string answer = "coding";
  int calls = 0;
  smartroute::ClassificationRequest seen;
};

std::map<std::string, std::optional<double>> all_goals(double noul) {
  std::map<std::string, std::optional<double>> out;
  for (const auto& g : Goals()) out[g] = noul;
  out["brief"] = 0.1;
  return out;
}

TEST(Interpret, DecisionModelReading) {
  struct Case {
    std::string name;
    std::map<std::string, std::optional<double>> likelihoods;
    std::string goal;
    bool brief = false;
  } cases[] = {
      {"everything unlikely reads as chat", all_goals(0.19), "chat"},
      {"a tie goes to the earlier question",
       [] { auto m = all_goals(0.1); m["writing"] = 0.9; m["coding"] = 0.9; return m; }(), "coding"},
      {"a strictly higher later answer wins",
       [] { auto m = all_goals(0.3); m["long_documents"] = 0.31; return m; }(), "long_documents"},
      {"short answers asked for", [] { auto m = all_goals(0.1); m["fast"] = 0.7; m["brief"] = 0.51; return m; }(),
       "fast", true},
      {"half is not a wish for brevity", [] { auto m = all_goals(0.1); m["precise"] = 0.7; m["brief"] = 0.5; return m; }(),
       "precise", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEvaluator eval;
    eval.likelihoods = c.likelihoods;
    Interpreter in{&eval, [] { return true; }, nullptr};
    auto got = in.Interpret(ctx::background(), "  fix my SQL query  ");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Goal, c.goal);
    EXPECT_EQ(got->Brief, c.brief);
    EXPECT_EQ(got->Interpreter, "decision_model");
    EXPECT_EQ(eval.seen_input, "fix my SQL query");
  }
  ScriptedEvaluator eval;
  eval.likelihoods = all_goals(0.5);
  Interpreter in{&eval, [] { return true; }, nullptr};
  ASSERT_TRUE(in.Interpret(ctx::background(), "x"));
  ASSERT_EQ(eval.seen_questions.size(), 8u);
  EXPECT_EQ(eval.seen_questions["brief"],
            (usagetask::Question{"noul", "Does the person ask for short or brief answers?"}));
  EXPECT_EQ(eval.seen_questions["fast"],
            (usagetask::Question{"noul", "Does the person mainly want quick, short replies where speed matters most?"}));
}

TEST(Interpret, ChoosesTheModelAndFallsBackToTheRouter) {
  const auto start = ctx::Clock::now();
  // The decision model fails: the ready router reads the wish.
  ScriptedEvaluator failing;
  failing.fail = true;
  ScriptedRouter router;
  Interpreter both{&failing, [] { return true; }, &router};
  auto got = both.Interpret(ctx::background(), "write a haiku");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Goal, "coding");
  EXPECT_EQ(got->Interpreter, "smart_route");
  EXPECT_FALSE(got->Brief);
  ASSERT_TRUE(failing.deadline);
  EXPECT_LE(*failing.deadline - start, decisionModelTimeout + std::chrono::seconds(1));
  ASSERT_EQ(router.seen.Routes.size(), 7u);
  EXPECT_EQ(router.seen.Endpoint, "openai.chat_completions");
  EXPECT_EQ(router.seen.Routes[0].ID, "coding");
  EXPECT_EQ(router.seen.Routes[6].Name, "chat");

  // An incomplete answer without a router is an error of its own.
  ScriptedEvaluator partial;
  partial.likelihoods = all_goals(0.5);
  partial.likelihoods["writing"] = std::nullopt;
  Interpreter alone{&partial, [] { return true; }, nullptr};
  auto incomplete = alone.Interpret(ctx::background(), "x");
  ASSERT_FALSE(incomplete);
  EXPECT_TRUE(errs::is(incomplete.error(), ErrIncompleteEvaluation));

  // The decision model that is not ready is not asked.
  ScriptedEvaluator idle;
  ScriptedRouter other;
  other.answer = "other";
  Interpreter not_ready{&idle, [] { return false; }, &other};
  EXPECT_EQ(not_ready.Available(ctx::background()), "smart_route");
  auto routed = not_ready.Interpret(ctx::background(), "hello");
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->Goal, "chat");
  EXPECT_EQ(idle.calls, 0);

  // Nothing ready.
  ScriptedRouter missing;
  missing.status = "missing";
  for (const Interpreter& none : {Interpreter{}, Interpreter{&idle, nullptr, &missing},
                                  Interpreter{&idle, [] { return false; }, &missing}}) {
    EXPECT_EQ(none.Available(ctx::background()), "");
    auto refused = none.Interpret(ctx::background(), "hello");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(errs::is(refused.error(), ErrNoInterpreter));
  }
  EXPECT_EQ(missing.calls, 0);
}

TEST(Interpret, ReadsAtMostFiveHundredCharacters) {
  ScriptedEvaluator eval;
  eval.likelihoods = all_goals(0.5);
  Interpreter in{&eval, [] { return true; }, nullptr};
  std::string wish;
  for (int i = 0; i < 600; ++i) wish += "\xc3\xa9";  // é, two bytes each
  ASSERT_TRUE(in.Interpret(ctx::background(), " " + wish));
  EXPECT_EQ(eval.seen_input, wish.substr(0, 1000));
}

}  // namespace
}  // namespace halyx::presetsuggest
