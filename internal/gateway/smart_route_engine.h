// What the router needs of the Smart Route engine: the raw-JSON splice, the
// classifier contract, turn shape, routeable text and follow-up detection, the
// router model's ids.
//
// Stands in for the engine's packages until they exist; every function keeps
// the engine's contract so that the router can switch to the real ones
// without change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"
#include "internal/errs/errs.h"

namespace halyx::gateway {

// ---- raw-JSON splice

inline const errs::Error& ErrMalformedJSON = errs::sentinel("jsonsplice: malformed JSON");

// A copy of an object text with its top-level field key set to value (raw
// JSON): existing occurrences are replaced in place, a missing field is
// appended before the closing brace; every other byte is kept. Text that is
// not a JSON object fails with ErrMalformedJSON.
errs::Result<std::string> SetField(std::string_view data, std::string_view key, std::string_view value);

// ---- classifier

struct ClassificationRoute {
  std::string ID;
  std::string Name;
  std::string Description;
};

struct ClassificationRequest {
  std::string RoutePackSlug;
  domain::EndpointFamily Endpoint;
  std::string Text;
  std::vector<ClassificationRoute> Routes;
};

struct ClassificationResult {
  // The chosen lane id; empty when the router model chose none.
  std::string RouteID;
  // Answered from the classifier's cache without a model call.
  bool Cached = false;
};

// "ready", "missing" (or another state of the router model).
using RouterModelStatus = std::string;
inline constexpr std::string_view RouterModelReady = "ready";

inline const errs::Error& ErrClassifierCircuitOpen = errs::sentinel("route classifier circuit open");
inline const errs::Error& ErrInvalidClassifierOutput = errs::sentinel("invalid route classifier output");
inline const errs::Error& ErrUnknownRoute = errs::sentinel("classifier selected an unknown route");

// Asks the local router model which lane fits a text. Safe for concurrent use.
class Classifier {
 public:
  virtual ~Classifier() = default;
  virtual errs::Result<ClassificationResult> Classify(const ctx::Context& c, const ClassificationRequest& request) = 0;
  virtual RouterModelStatus Status(const ctx::Context& c) = 0;
};

// ---- turn shape and routeable text

inline constexpr size_t MaxRouteableTextBytes = 4096;
inline constexpr size_t MaxFollowUpWords = 12;

struct TurnShape {
  // The last item continues an exchange: an assistant, tool or function
  // message, a user message with a tool result, or a function call item.
  bool Continuation = false;
  // Some message carries an image.
  bool Images = false;
  // The request offers a non-empty "tools" or "functions" list.
  bool Tools = false;
};

TurnShape InspectTurn(std::string_view endpoint, std::string_view body);

struct RouteableText {
  std::string text;
  bool ok = false;
};
// The text the classifier reads: the latest user message ("messages"), the
// whole "input" ("openai.responses") or the "prompt" ("openai.images"),
// bounded to MaxRouteableTextBytes by keeping its head and tail.
errs::Result<RouteableText> ExtractRouteableText(std::string_view endpoint, std::string_view body);

// The latest user text of a Responses request, bounded like routeable text.
std::string LatestResponsesUserText(std::string_view body);

// True for short messages that only continue the current task ("thanks",
// "make it shorter", "can you explain it again").
bool IsClearFollowUp(std::string_view text);

// User turns of the conversation (0 for families without one).
int64_t CountUserTurns(std::string_view endpoint, std::string_view body);

// ---- router model identity

bool IsRouterModelID(std::string_view id);
// True for the router model ids and for a model that a runtime serves as its router model.
bool IsRouterModel(const domain::Model& model);

}  // namespace halyx::gateway
