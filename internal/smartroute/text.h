// What a Smart Route reads of a request body before it picks a lane: the text
// the router model classifies, the shape of the latest turn, the number of
// user turns and whether the latest message merely follows up. The body is
// never decoded whole: the needed member is found with the raw-JSON splice and
// only single elements or short values are decoded. Texts handed on are cut
// at UTF-8 character boundaries and keep their head and tail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errs/errs.h"

namespace halyx::smartroute {

// The routeable text and the latest Responses user text never exceed this.
inline constexpr size_t MaxRouteableTextBytes = 4096;
inline constexpr size_t MaxFollowUpWords = 12;

// Joins the head and tail of a text cut in the middle.
inline constexpr std::string_view EdgeMarker = "\n[...]\n";

struct TurnShape {
  // The latest item continues an exchange: a tool result, a function output
  // or an assistant turn.
  bool Continuation = false;
  // Some item of the conversation carries an image part.
  bool Images = false;
  // The body offers tools.
  bool Tools = false;
};

struct RouteableText {
  std::string Text;
  // The text is not empty.
  bool OK = false;
};

// The text to classify: the latest user message with text of "messages"
// (else the latest message with text of any role), every item of a Responses
// "input", or an image "prompt"; edge-limited to MaxRouteableTextBytes. A body
// or member that does not decode gives the decoder's error; an unread family
// gives nothing, or "routeable text: invalid JSON" for a body that is no JSON.
errs::Result<RouteableText> ExtractRouteableText(std::string_view endpoint, std::string_view raw);

// The string "input", or the content of the latest user item of a Responses
// body, edge-limited; empty when there is none.
std::string LatestResponsesUserText(std::string_view raw);

// User turns with text of the conversation; 0 when unknown.
int64_t CountUserTurns(std::string_view endpoint, std::string_view raw);

// The shape of the conversation's latest turn; all false when unknown.
TurnShape InspectTurn(std::string_view endpoint, std::string_view raw);

// A short message that only continues the current task ("thanks", "make it
// shorter", "can you explain it again"), never one that asks for a new kind
// of work.
bool IsClearFollowUp(std::string_view text);

// ---- byte limits

// The value when it fits (or max is 0 or less); otherwise its longest valid
// UTF-8 prefix within max bytes, trimmed.
std::string limitBytes(std::string_view value, int64_t max);
// The same for the end of the value: its last max bytes from the first
// character boundary on, trimmed.
std::string limitTailBytes(std::string_view value, int64_t max);
// A head and a tail of the trimmed value that fit, with EdgeMarker between
// them, in max bytes; the tail is empty when the trimmed value fits whole.
std::pair<std::string, std::string> splitTextEdges(std::string_view value, int64_t max);
// Head, marker and tail of splitTextEdges joined (the head alone without tail).
std::string edgeLimit(std::string_view value, int64_t max);

}  // namespace halyx::smartroute
