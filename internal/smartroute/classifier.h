// The question which lane of a Smart Route fits a text, its answer, and the
// exchange with the router model: the prompt that asks it and the parser of
// its reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"

namespace halyx::smartroute {

struct ClassificationRoute {
  // The lane id the caller understands; never shown to the router model.
  std::string ID;
  std::string Name;
  std::string Description;
};

struct ClassificationRequest {
  std::string RoutePackSlug;
  std::string Endpoint;
  // The routeable text.
  std::string Text;
  std::vector<ClassificationRoute> Routes;
};

struct ClassificationResult {
  // The chosen lane's id, trimmed; empty when no lane fits.
  std::string RouteID;
  // Answered from a cache without asking the router model.
  bool Cached = false;
};

// "ready" or "missing" (the status routes add "downloading").
using RouterModelStatus = std::string;
inline constexpr std::string_view RouterModelReady = "ready";
inline constexpr std::string_view RouterModelMissing = "missing";

inline const errs::Error& ErrInvalidClassifierOutput = errs::sentinel("invalid route classifier output");
inline const errs::Error& ErrUnknownRoute = errs::sentinel("classifier selected an unknown route");
inline const errs::Error& ErrRouterModelUnavailable = errs::sentinel("router model is unavailable");
inline const errs::Error& ErrRouterStarting = errs::sentinel("router runtime is still starting");
inline const errs::Error& ErrClassifierOutOfMemory = errs::sentinel("route classifier does not fit in memory");
inline const errs::Error& ErrClassifierCircuitOpen = errs::sentinel("route classifier circuit open");
// The store could not be read to find the router backend; says nothing about the router itself.
inline const errs::Error& errClassifierStoreUnavailable = errs::sentinel("route classifier store unavailable");

// Asks the router model which lane fits a text. Safe for concurrent use.
class Classifier {
 public:
  virtual ~Classifier() = default;
  // An empty RouteID without error: the router chose no lane.
  virtual errs::Result<ClassificationResult> Classify(const ctx::Context& c, const ClassificationRequest& request) = 0;
  virtual RouterModelStatus Status(const ctx::Context& c) = 0;
};

// ---- the exchange with the router model

inline constexpr size_t MaxClassificationPromptLen = 8192;
inline constexpr int64_t MaxRouteDescriptionBytes = 512;
inline constexpr int64_t MaxRouteDisplayNameBytes = 128;
inline constexpr int64_t MaxClassifierIntentBytes = 640;

// The prompt: an instruction, the lanes as "route_1" … "route_N" with
// "Requested action: <name>. <description>", the user message (labelled
// excerpts when long) and the reply format. Descriptions shrink until the
// prompt fits in MaxClassificationPromptLen; empty when even the smallest
// descriptions do not fit.
std::string BuildArchPrompt(const ClassificationRequest& request);

// The presentation of a user message: the trimmed text when short, else its
// leading and trailing lines and its start and end, each labelled.
std::string classifierIntentText(std::string_view value);

// The reply {"route": name} (key in any letter case) or {'route': 'name'}.
// RouteID is the name when it is one of allowed, empty for null, an empty
// name or an object without "route"; ErrUnknownRoute for any other name,
// ErrInvalidClassifierOutput for any other reply.
errs::Result<ClassificationResult> ParseClassificationOutput(std::string_view raw,
                                                             const std::vector<std::string>& allowed);

}  // namespace halyx::smartroute
