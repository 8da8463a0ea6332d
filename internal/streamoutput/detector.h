// Detects the first generated output (text, reasoning, a refusal, a tool call,
// audio or an image) in the raw bytes of an inference answer as they arrive:
// server-sent events in the chat-completions, responses and messages shapes,
// newline-delimited JSON, one-line JSON bodies, the candidates/parts shape and
// media answers. Envelopes, roles, keep-alives and usage records are not
// output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halyx::rawjson {
class Value;
}

namespace halyx::streamoutput {

// Longest line, and longest collected data of one SSE event, that is examined.
inline constexpr size_t maxEventBytes = 262144;

// One detector serves one response and is not safe for concurrent use. It
// keeps at most one partial line and one event's data, both bounded, and
// examines nothing more once it has found output or a terminal marker.
class Detector {
 public:
  // contentType is the answer's Content-Type header value ("" when absent).
  explicit Detector(std::string_view contentType);

  // Examines the next bytes; true once generated output has been seen.
  bool Feed(std::string_view chunk);
  // Examines what is left at the end of the answer (a last line without a
  // line end, an event without its closing blank line) and releases the
  // buffers; true when generated output has been seen.
  bool Finish();

  bool found() const { return found_; }
  bool terminal() const { return terminal_; }

 private:
  void observeLine(std::string_view line);
  void finishEvent();
  void observePayload(std::string_view payload, std::string_view eventName);
  void release();

  std::string line_;
  std::string data_;
  std::string event_;
  bool sse_ = false;
  bool rawOutput_ = false;
  bool lineOverflow_ = false;
  bool eventOverflow_ = false;
  bool found_ = false;
  bool terminal_ = false;
  bool firstLineSeen_ = false;
  bool skipLF_ = false;
};

inline Detector New(std::string_view contentType) { return Detector(contentType); }

// Whether a decoded payload object holds generated output; eventName is the
// SSE event's name ("" outside SSE).
bool generatedOutput(const rawjson::Value& object, std::string_view eventName);

}  // namespace halyx::streamoutput
