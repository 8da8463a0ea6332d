// The decision package's operations the decision call relies on: chat state,
// images, model limits, reply checks, confidences and the chat rendering.
// A stand-in with the documented contract, replaced by that package.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/catalog.h"
#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"
#include "internal/providers/json_body.h"

namespace halyx::providers::seams {

// A request a decision model cannot take; its text is Message.
struct DecisionError {
  std::string Field;
  std::string Message;
  std::string Error() const { return Message; }
};

// One picture sent along with a decision state.
struct DecisionImage {
  // "image/png", "image/jpeg" or "image/webp", as sniffed from the bytes.
  std::string ContentType;
  // The base64 text as received, without a data-URL prefix.
  std::string Base64;
  std::string DataURL() const { return "data:" + ContentType + ";base64," + Base64; }
};

struct DecisionUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
};

struct DecisionAnswer {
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

struct DecisionResult {
  std::string Model;
  std::map<std::string, DecisionAnswer> Answers;
  std::optional<DecisionUsage> Usage;

  // {"model","answers"[,"usage"]}
  void to_json(jsonx::Writer& w) const;
  std::string json() const;
};

// The state of a chat body: the latest user text, or with mode
// "conversation" the list of {"role","content"} messages. Fails with a
// DecisionError on field "messages".
errs::Result<JSON> ChatState(const JSON& body, std::string_view mode);

// The body's "images" (none when absent or null). Fails with a DecisionError.
errs::Result<std::vector<DecisionImage>> ParseImages(const JSON& body);

// The request against a model's declared limits. Fails with a DecisionError.
errs::Status CheckCapability(const JSON& body, const domain::DecisionCapability& capability,
                             const std::vector<DecisionImage>& images);

// A model's reply checked against the questions that were sent.
errs::Result<DecisionResult> ParseResult(std::string_view raw, const JSON& questions);

// Recomputes every answer's confidence from its probabilities.
void NormalizeConfidence(DecisionResult& result, const JSON& questions);

// The reply text of a chat request answered by a decision preset.
errs::Result<std::string> DecisionContent(const DecisionResult& result, const domain::DecisionPreset& preset);

}  // namespace halyx::providers::seams
