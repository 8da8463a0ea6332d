#include <array>
#include <utility>

#include "internal/presetsuggest/presetsuggest.h"
#include "internal/searchgateway/request.h"
#include "internal/smartroute/classifier.h"
#include "internal/textfmt/textfmt.h"
#include "internal/usagetask/decision.h"

namespace halyx::presetsuggest {

namespace {

// One yes/no question per goal; the router model reads the same text as the
// goal's route description. The order breaks ties.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> goalQuestions{{
    {"coding",
     "Does the person want help writing, changing, reviewing, or debugging source code, scripts, SQL, or "
     "configuration?"},
    {"writing", "Does the person want emails, posts, stories, essays, or other prose written or reworded?"},
    {"precise",
     "Does the person want exact, factual, or carefully checked answers, such as facts, math, extracting data, or "
     "analysis?"},
    {"brainstorm", "Does the person want many ideas, names, options, or creative suggestions?"},
    {"long_documents",
     "Does the person want to work with long documents, such as summarizing or answering questions about reports, "
     "papers, contracts, or books?"},
    {"fast", "Does the person mainly want quick, short replies where speed matters most?"},
    {"chat", "Is this mainly casual conversation, a general assistant, or everyday questions?"},
}};
constexpr std::string_view briefQuestion = "Does the person ask for short or brief answers?";

// Below this likelihood no goal fits well, and plain chat is the safe choice.
constexpr double minGoalLikelihood = 0.2;

bool router_ready(smartroute::Classifier* classifier, const ctx::Context& c) {
  return classifier && classifier->Status(c) == smartroute::RouterModelReady;
}

errs::Result<Interpretation> read_with_router(smartroute::Classifier& classifier, const ctx::Context& c,
                                              std::string_view text) {
  smartroute::ClassificationRequest request;
  request.Endpoint = "openai.chat_completions";
  request.Text = std::string(text);
  for (const auto& [goal, question] : goalQuestions) {
    request.Routes.push_back({std::string(goal), std::string(goal), std::string(question)});
  }
  auto answer = classifier.Classify(c, request);
  if (!answer) return errs::fail(answer.error());
  Interpretation out;
  out.Goal = IsGoal(answer->RouteID) ? answer->RouteID : "chat";
  out.Interpreter = std::string(InterpreterSmartRoute);
  return out;
}

errs::Result<Interpretation> read_with_decision_model(usagetask::Evaluator& evaluator, const ctx::Context& c,
                                                      std::string_view text) {
  usagetask::Questions questions;
  for (const auto& [goal, question] : goalQuestions) {
    questions[std::string(goal)] = {"noul", std::string(question)};
  }
  questions["brief"] = {"noul", std::string(briefQuestion)};
  auto result = evaluator.Evaluate(c, std::string(text), questions);
  if (!result) return errs::fail(result.error());
  Interpretation out;
  out.Goal = "chat";
  double best = -1;
  for (const auto& [goal, question] : goalQuestions) {
    auto it = result->Answers.find(std::string(goal));
    if (it == result->Answers.end() || !it->second.Noul) return errs::fail(ErrIncompleteEvaluation);
    if (*it->second.Noul > best) {
      best = *it->second.Noul;
      out.Goal = std::string(goal);
    }
  }
  if (best < minGoalLikelihood) out.Goal = "chat";
  auto brief = result->Answers.find("brief");
  out.Brief = brief != result->Answers.end() && brief->second.Noul && *brief->second.Noul > 0.5;
  out.Interpreter = std::string(InterpreterDecisionModel);
  return out;
}

}  // namespace

PresetRequestInterpreter Interpreter::Available(const ctx::Context& c) const {
  if (Evaluator && EvaluatorReady && EvaluatorReady()) return std::string(InterpreterDecisionModel);
  if (router_ready(Classifier, c)) return std::string(InterpreterSmartRoute);
  return {};
}

errs::Result<Interpretation> Interpreter::Interpret(const ctx::Context& c, std::string_view text) const {
  const std::string_view wish = searchgateway::first_runes(textfmt::trim_space(text), MaxRequestRunes);
  auto [bounded, cancel] = ctx::with_timeout(c, interpretTimeout);
  ctx::CancelGuard guard(cancel);
  const auto which = Available(bounded);
  if (which == InterpreterSmartRoute) return read_with_router(*Classifier, bounded, wish);
  if (which != InterpreterDecisionModel) return errs::fail(ErrNoInterpreter);
  errs::Result<Interpretation> read = [&] {
    auto [decision_ctx, cancel_decision] = ctx::with_timeout(bounded, decisionModelTimeout);
    ctx::CancelGuard decision_guard(cancel_decision);
    return read_with_decision_model(*Evaluator, decision_ctx, wish);
  }();
  if (read || bounded.done() || !router_ready(Classifier, bounded)) return read;
  return read_with_router(*Classifier, bounded, wish);
}

}  // namespace halyx::presetsuggest
