// Token usage of provider answers: one extractor per endpoint family reads the
// counts, cache counts, reasoning tokens, generation time, speculative-decoding
// counts and tool calls out of a body or a stream while it passes to the
// client. Extractors never fail and never change what they see: malformed or
// unexpected JSON is skipped and no usage is found.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/rawjson/rawjson.h"

namespace halyx::usage {

// The usage of one provider answer.
struct Result {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t TotalTokens = 0;
  int64_t CacheReadInputTokens = 0;
  int64_t CacheWriteInputTokens = 0;
  int64_t ReasoningTokens = 0;
  int64_t GenerationDurationMS = 0;
  // GenerationDurationMS came from the provider.
  bool GenerationDurationReported = false;
  bool AccelerationFallback = false;
  int64_t DraftAcceptedTokens = 0;
  int64_t DraftProposedTokens = 0;
  struct ToolCallCount {
    std::string Name;
    int64_t Count = 0;
    friend bool operator==(const ToolCallCount&, const ToolCallCount&) = default;
  };
  // One entry per tool name, sorted by name; empty when none were seen.
  std::vector<ToolCallCount> ToolCalls;
  // A usage object with at least one of the family's primary counts was read.
  bool UsageFound = false;
  // The whole body was read, or the family's terminal stream event was seen.
  bool Completed = false;
  // The captured body was cut.
  bool Truncated = false;

  friend bool operator==(const Result&, const Result&) = default;
};
using ToolCallCount = Result::ToolCallCount;

// How the body observer keeps a non-streaming body.
enum class CaptureStrategy : int {
  // The whole body up to maxFullBodyParseBytes, parsed whole.
  CaptureFull = 0,
  // Only the last tailWindowBytes, searched for the usage object.
  CaptureTail = 1,
};
inline constexpr CaptureStrategy CaptureFull = CaptureStrategy::CaptureFull;
inline constexpr CaptureStrategy CaptureTail = CaptureStrategy::CaptureTail;
inline constexpr size_t maxFullBodyParseBytes = 4194304;
inline constexpr size_t tailWindowBytes = 16384;

class Extractor {
 public:
  virtual ~Extractor() = default;
  virtual CaptureStrategy BodyCapture() const = 0;
  // Once, with the captured non-streaming body at its end.
  virtual void ObserveBody(std::string_view body, bool truncated) = 0;
  // The payload of one SSE data line (after "data:" and one optional space).
  virtual void ObserveStreamData(std::string_view data) = 0;
  virtual usage::Result Result() const = 0;
  // Whether a held stream event whose only data line is data may be removed
  // from the client's stream.
  virtual bool StripStreamChunk(std::string_view data) const = 0;
  // A cheap test run before ObserveStreamData: false means the payload cannot
  // change the usage. Extractors without a probe return true.
  virtual bool streamDataMightMatter(std::string_view /*data*/) const { return true; }
};

// A new extractor for the endpoint family and upstream path, or null when the
// route is not metered.
std::unique_ptr<Extractor> ExtractorForRoute(std::string_view endpoint, std::string_view upstreamPath);


struct IncludeUsage {
  std::string body;
  std::optional<rawjson::TopLevelMembers> object;
  bool changed = false;
};

// Rewrites a streaming chat-completions request so the upstream ends the
// stream with a usage chunk ("stream_options": {"include_usage": true}).
// Unchanged when the body is not an object, when "stream_options" is not an
// object, or when it already asks for usage.
IncludeUsage EnsureIncludeUsageObject(std::string_view raw, const rawjson::TopLevelMembers* parsed);

// True when data holds key or a \u escape (which can spell any name).
bool mightCarryJSONKey(std::string_view data, std::string_view key);

}  // namespace halyx::usage
