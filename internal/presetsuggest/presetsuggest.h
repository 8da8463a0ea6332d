// Preset settings proposed for one model: from a goal, a wish for short
// answers and facts about the model, the request parameters, thinking,
// prompt cache, speculative decoding and routing a preset could carry, each
// with the reasons behind it. A free-text wish is read into a goal by an
// on-device model: the local decision model when it is ready, else the Smart
// Route router model. No HTTP and no store: callers gather the facts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"
#include "internal/errs/errs.h"
#include "internal/filesampling/filesampling.h"
#include "internal/jsonx/jsonx.h"
#include "internal/modelcaps/thinking.h"
#include "internal/presetapply/acceleration_input.h"

namespace halyx::smartroute {
class Classifier;
}
namespace halyx::usagetask {
class Evaluator;
}

namespace halyx::presetsuggest {

namespace json = boost::json;

// "chat", "coding", "writing", "precise", "brainstorm", "long_documents", "fast".
using PresetGoal = std::string;
// The goals in the order clients show them.
const std::vector<std::string>& Goals();
bool IsGoal(std::string_view goal);

// "decision_model", "smart_route", or "" when neither can read a wish.
using PresetRequestInterpreter = std::string;
inline constexpr std::string_view InterpreterDecisionModel = "decision_model";
inline constexpr std::string_view InterpreterSmartRoute = "smart_route";

inline constexpr size_t MaxRequestRunes = 500;
inline constexpr auto interpretTimeout = std::chrono::seconds(10);
inline constexpr auto decisionModelTimeout = std::chrono::seconds(6);
inline constexpr int64_t briefMaxTokens = 1024;

inline const errs::Error& ErrNoInterpreter = errs::sentinel("no on-device interpreter is ready");
inline const errs::Error& ErrIncompleteEvaluation = errs::sentinel("incomplete evaluation");

// The publisher's recommended values.
using Sampling = filesampling::Values;

// An acceleration the caller found workable for the model.
struct Acceleration {
  domain::AccelerationMode Mode;
  std::string DraftModelID;
  std::string DraftName;
};

struct Facts {
  std::string ModelID;
  // Runs on a local runtime of this machine.
  bool Local = false;
  // Reached through a relaying provider, whose sampling is left alone.
  bool Relay = false;
  modelcaps::ThinkingSupport Thinking;
  // Switching thinking off is safe for this provider kind.
  bool ThinkingOffSafe = false;
  // No sampling value besides temperature.
  bool TemperatureOnly = false;
  bool PromptCache = false;
  int64_t MaxOutputTokens = 0;
  // The context length long outputs are sized from; 0 when unknown.
  int64_t ContextTokens = 0;
  std::optional<presetsuggest::Acceleration> Acceleration;
  // The model's runtime supports preset acceleration at all.
  bool AccelerationSupported = false;
  Sampling Publisher;
};

struct Input {
  PresetGoal Goal;
  bool Brief = false;
  presetsuggest::Facts Facts;
};

struct PresetSuggestionSettings {
  std::string ModelID;
  // "temperature", "top_p", "min_p", "top_k", "max_tokens"; sorted by name.
  json::object Params;
  std::optional<domain::PresetThinking> Thinking;
  std::optional<domain::PresetPromptCache> PromptCache;
  std::optional<presetapply::PresetAccelerationInput> Acceleration;
  domain::RoutingPolicy Routing;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using S = PresetSuggestionSettings;
    return std::make_tuple(field("modelId", &S::ModelID), field("params", &S::Params, omitempty),
                           field("thinking", &S::Thinking, omitempty), field("promptCache", &S::PromptCache, omitempty),
                           field("acceleration", &S::Acceleration, omitempty), field("routing", &S::Routing));
  }
};
HALYX_JSON_CODEC(PresetSuggestionSettings);

struct PresetSuggestionReason {
  // "thinking", "params", "params.<name>", "promptCache", "acceleration".
  std::string Field;
  std::string Code;
  // The named values of the decision, keys in ascending order.
  json::object Values;

  friend bool operator==(const PresetSuggestionReason&, const PresetSuggestionReason&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = PresetSuggestionReason;
    return std::make_tuple(field("field", &R::Field), field("code", &R::Code), field("values", &R::Values, omitempty));
  }
};
HALYX_JSON_CODEC(PresetSuggestionReason);

struct Suggestion {
  PresetSuggestionSettings settings;
  std::vector<PresetSuggestionReason> reasons;
};

// The settings for the goal's recipe and the model's facts, with the reasons
// in order. Never fails: missing facts only remove suggestions.
Suggestion Suggest(const Input& input);

// The suggestion without what the preset validator warned about: parameters,
// thinking or prompt cache, with their reasons. Acceleration and routing pass.
Suggestion Prune(Suggestion suggestion, const std::vector<domain::PresetWarning>& warnings);

struct Interpretation {
  PresetGoal Goal;
  bool Brief = false;
  PresetRequestInterpreter Interpreter;
};

// Reads wishes for one request; the caller assembles it and drops it after.
struct Interpreter {
  // The local decision model; may be null.
  usagetask::Evaluator* Evaluator = nullptr;
  // Whether the decision model can answer now; may be empty.
  std::function<bool()> EvaluatorReady;
  // The Smart Route router model; may be null.
  smartroute::Classifier* Classifier = nullptr;

  PresetRequestInterpreter Available(const ctx::Context& c) const;
  // ErrNoInterpreter when neither model is ready; the models' own errors
  // otherwise (after the router was tried when the decision model failed).
  errs::Result<Interpretation> Interpret(const ctx::Context& c, std::string_view text) const;
};

}  // namespace halyx::presetsuggest
