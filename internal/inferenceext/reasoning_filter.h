// Removes model reasoning from successful provider answers for presets that
// ask for it: the reasoning members of OpenAI chat choices and the thinking
// blocks of Anthropic messages, in whole JSON bodies and event by event in
// server-sent event streams. Numbers keep the exact text the provider wrote.
//
// The event-stream machinery (sseFilterBody, transformSSEDataLines,
// decodeJSONObjectPreservingNumbers, jsonNumberInt) is shared with the
// data-protection pseudonym restore.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errs/errs.h"
#include "internal/http/body.h"
#include "internal/providers/types.h"
#include "internal/rawjson/rawjson.h"

namespace halyx::inferenceext {

// A JSON body larger than this is passed on as received instead of being
// held in memory for filtering.
inline constexpr size_t reasoningFilterMaxJSONBytes = size_t(64) << 20;
// An event larger than this is passed on as received instead of being held
// in memory for its transform.
inline constexpr size_t sseFilterMaxEventBytes = size_t(16) << 20;

// True when the payload holds "reasoning", "thinking" or a JSON Unicode
// escape behind which one of them could hide.
bool mightCarryReasoning(std::string_view payload);

// The first JSON value of the bytes as an object; numbers keep their text.
// Anything after the first value is ignored. Not an object (null included)
// or not decodable fails.
errs::Result<rawjson::Value> decodeJSONObjectPreservingNumbers(std::string_view raw);

// The value of a number written as a base-10 integer that fits in 64 bits.
std::optional<int64_t> jsonNumberInt(const rawjson::Value& v);

// Compact JSON with members in ascending byte order (the last of several
// members of one name kept), numbers as received, <, > and & escaped.
std::string encodeFilteredJSON(const rawjson::Value& v);
std::string encodeFilteredJSON(rawjson::Value&& v);

// The new body and true when reasoning was removed, else the input and false.
std::pair<std::string, bool> filterOpenAIChatReasoningJSON(std::string_view raw);
std::pair<std::string, bool> filterAnthropicReasoningJSON(std::string_view raw);

// One event's text (its lines without the final line ending) to the new text
// and whether the event stays in the stream.
using sseEventTransform = std::function<std::pair<std::string, bool>(std::string_view event)>;

// Every non-empty data payload other than "[DONE]" replaced by op(payload),
// written as "data: " and the result; all other lines kept as they are.
std::string transformSSEDataLines(std::string_view event, const std::function<std::string(std::string_view)>& op);

std::pair<std::string, bool> filterOpenAIChatReasoningEvent(std::string_view event);

// The state of one Anthropic stream: removed block indexes and the new
// numbers of the kept blocks.
class anthropicReasoningEventFilter {
 public:
  std::pair<std::string, bool> transform(std::string_view event);

 private:
  std::string payload(std::string_view payload, bool& keep);

  std::set<int64_t> filtered_;
  std::map<int64_t, int64_t> indexMap_;
  int64_t nextKept_ = 0;
};

std::shared_ptr<anthropicReasoningEventFilter> newAnthropicReasoningEventFilter();

// The object re-encoded with "index" set to newIndex, or raw on failure.
std::string rewriteAnthropicEventIndex(rawjson::Value obj, std::string_view raw, int64_t newIndex);

// A body that rewrites an event stream one event at a time as it is read.
// It owns the source and closes it.
class sseFilterBody : public http::Body {
 public:
  sseFilterBody(std::shared_ptr<http::Body> source, sseEventTransform transform,
                size_t maxEventBytes = sseFilterMaxEventBytes);
  errs::Result<size_t> read(char* buf, size_t n) override;
  errs::Status close() override;

 private:
  // Collects the next event into pending_. Returns the source's error, or
  // ErrUnexpectedEOF standing for its clean end, once it has no more bytes;
  // an empty error while the stream goes on.
  errs::Error nextEvent();
  // One line of the source, up to and including its line feed (complete),
  // or what came before the source ended or `cap` bytes were reached.
  void readLine(std::string& line, bool& complete, size_t cap);
  void fill();
  void finishEvent(std::string_view blank);

  std::shared_ptr<http::Body> source_;
  sseEventTransform transform_;
  size_t maxEventBytes_;
  std::string buf_;
  size_t bufPos_ = 0;
  bool sourceDone_ = false;
  errs::Error sourceErr_;
  std::string pending_;
  size_t pendingPos_ = 0;
  std::string event_;
  // Inside an event too large to hold: its bytes pass as received until its
  // blank line.
  bool passthrough_ = false;
  // In passthrough: the current line already holds more than carriage returns.
  bool ptLineStarted_ = false;
  bool done_ = false;
};

std::shared_ptr<http::Body> newSSEFilterBody(std::shared_ptr<http::Body> source, sseEventTransform transform);

// The response to use instead of the provider's: reasoning removed from a
// 2xx JSON or event-stream answer of the chat-completions or messages family;
// anything else unchanged. The status never changes.
providers::Response filterReasoningFromProviderResponse(std::string_view endpoint, providers::Response response);

}  // namespace halyx::inferenceext
