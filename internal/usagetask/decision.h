// What the tagger uses of the decision model: the yes/no questions it asks
// and the answer it reads. The model library API's decision tagger implements
// Evaluator over the local decision model.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"

namespace halyx::usagetask {

// One question of an evaluation ({"type": "noul", "instructions": ...}).
struct Question {
  std::string Type;
  std::string Instructions;

  friend bool operator==(const Question&, const Question&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("type", &Question::Type), jsonx::field("instructions", &Question::Instructions));
  }
};
using Questions = std::map<std::string, Question>;

// One answer of an evaluation; a yes/no question carries the probability of
// yes in Noul.
struct Answer {
  std::string Type;
  std::optional<double> Noul;
};

// An evaluation by a decision model: one answer per question id.
struct DecisionResult {
  std::string Model;
  std::map<std::string, Answer> Answers;
};

class Evaluator {
 public:
  virtual ~Evaluator() = default;
  // input is the human text; questions maps each task name to its question.
  virtual errs::Result<DecisionResult> Evaluate(const ctx::Context& c, const std::string& input,
                                                const Questions& questions) = 0;
};

// Whether a decision model is ready, and the tagger name that identifies it
// ("decision/" and the model id).
using Readiness = std::function<std::pair<bool, std::string>()>;

}  // namespace halyx::usagetask
