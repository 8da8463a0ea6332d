// Decision presets and evaluations: the definition of a decision preset
// (questions, typed inputs that fill placeholders, review thresholds), how a
// chat request to such a preset becomes an evaluation request, how images ride
// along, the limits of a decision model, the checks on a model's reply, the
// recomputed confidences and the text of the chat reply.
//
// Everything here is pure: no state besides two patterns compiled once, no
// input or output, safe on any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/catalog.h"
#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"
#include "internal/rawjson/rawjson.h"

namespace halyx::decision {

using JSON = rawjson::Value;

inline constexpr size_t MaxDefinitionBytes = 262144;
inline constexpr size_t MaxFallbackModels = 3;
inline constexpr size_t MaxQuestions = 64;
inline constexpr size_t MaxInputs = 32;
inline constexpr size_t MaxExamples = 16;
inline constexpr size_t MaxFallbackModelBytes = 512;
inline constexpr int MaxDepth = 16;
inline constexpr int64_t MaxExpandedBytes = 1048576;
inline constexpr size_t MinChoices = 2;
inline constexpr size_t MaxChoices = 256;
inline constexpr size_t MaxImages = 8;
inline constexpr size_t MaxImageBase64 = 22369625;
inline constexpr size_t MaxEvaluationBytes = 4194304;

// A definition or request the caller must change. Its text is Message alone;
// Field names the offending member ("decision.questions", "questions.q1.criteria").
struct Error {
  std::string Field;
  std::string Message;
};

// The decision error an error carries, or null.
inline const Error* as_error(const errs::Error& err) { return errs::as<Error>(err); }

// ---- definitions

// Nothing for an absent or valid definition, else the first fault.
errs::Status Validate(const std::optional<domain::DecisionPreset>& preset);
// The questions object of one request: question id to {"type",
// "instructions"[, "criteria"]}. supplied maps input names to values.
errs::Result<JSON> Bind(const domain::DecisionPreset& preset, const JSON& supplied);
// One bound question; field is "questions." and the question id.
errs::Status ValidateQuestion(const JSON& question, std::string_view field);
// A deep copy.
std::optional<domain::DecisionPreset> Clone(const std::optional<domain::DecisionPreset>& preset);

// ---- evaluations

struct Image {
  // "image/png", "image/jpeg" or "image/webp", as sniffed from the bytes.
  std::string ContentType;
  // The base64 text as received, without a data-URL prefix.
  std::string Base64;
  std::string DataURL() const { return "data:" + ContentType + ";base64," + Base64; }
};

struct Usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
};

struct Answer {
  // "choice", "score" or "noul".
  std::string Type;
  std::string Choice;
  // Probability of yes (noul questions).
  std::optional<double> Noul;
  std::optional<double> Score;
  std::map<std::string, double> Probabilities;
  std::optional<double> Confidence;
  std::map<std::string, std::string> Legend;

  void to_json(jsonx::Writer& w) const;
};

struct Result {
  std::string Model;
  std::map<std::string, Answer> Answers;
  std::optional<decision::Usage> Usage;

  // {"model","answers"[,"usage"]}
  void to_json(jsonx::Writer& w) const;
  std::string json() const;
};

// A chat completions body for a decision preset turned into an evaluation:
// tool members and reply styles the preset cannot honour refused or removed,
// the bound questions in "questions", members in byte order.
errs::Result<std::string> Apply(const domain::DecisionPreset& preset, std::string_view raw);
// The state of a chat body: the latest user text, or with mode
// "conversation" the list of {"role","content"} messages.
errs::Result<JSON> ChatState(const JSON& body, std::string_view mode);
// A direct evaluation body: its state, questions and images.
errs::Status ValidateNative(const JSON& body);
// The body's "images" (none when absent or null).
errs::Result<std::vector<Image>> ParseImages(const JSON& body);
// The request against a model's declared limits.
errs::Status CheckCapability(const JSON& body, const domain::DecisionCapability& capability,
                             const std::vector<Image>& images);
// A model's reply checked against the questions that were sent; the errors
// are plain ("invalid evaluation response", "invalid score", ...).
errs::Result<Result> ParseResult(std::string_view raw, const JSON& questions);
// Recomputes every answer's confidence from its probabilities.
void NormalizeConfidence(Result& result, const JSON& questions);
// Whether an answer falls under the review thresholds.
bool NeedsReview(const Answer& answer, const std::optional<domain::DecisionReview>& review);
// The reply text of a chat request answered by a decision preset.
errs::Result<std::string> Content(const Result& result, const domain::DecisionPreset& preset);

}  // namespace halyx::decision
