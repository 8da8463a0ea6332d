// Shared pieces of the extractors: the JSON member readers with their
// taken/not-taken rules, the running counts and the tool-call tally.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "internal/rawjson/rawjson.h"
#include "internal/usage/extract.h"

namespace halyx::usage::detail {

using rawjson::Value;

inline constexpr std::string_view openAIDoneMarker = "[DONE]";
inline constexpr std::string_view usageKeyProbe = "usage";
inline constexpr std::string_view toolCallsKeyProbe = "tool_calls";
inline constexpr std::string_view toolNameKeyProbe = "name";
inline constexpr std::string_view jsonUnicodeEscape = "\\u";

// A JSON object text as a tree; null gives an empty object; anything else
// that is not an object is not taken.
std::optional<Value> decodeJSONObject(std::string_view data);
// A member that is an object (or null, read as an empty object).
const Value* jsonObjectField(const Value& object, std::string_view key);
const Value* jsonArrayField(const Value& object, std::string_view key);
std::optional<std::string> jsonStringField(const Value& object, std::string_view key);
std::optional<bool> jsonBooleanField(const Value& object, std::string_view key);
std::optional<double> jsonFloatField(const Value& object, std::string_view key);
std::optional<int64_t> jsonTokenCountField(const Value& object, std::string_view key);
int64_t secondsToMilliseconds(double seconds);
bool isDone(std::string_view data);
bool contains(std::string_view data, std::string_view needle);

struct usageTokens {
  int64_t input = 0;
  int64_t output = 0;
  int64_t total = 0;
  int64_t cacheRead = 0;
  int64_t cacheWrite = 0;
  int64_t reasoning = 0;
  int64_t generationDurationMS = 0;
  bool generationDurationReported = false;
  bool accelerationFallback = false;
  int64_t draftAccepted = 0;
  int64_t draftProposed = 0;
  bool found = false;
};

struct toolCallTally {
  std::map<std::string, int64_t> counts;
  void add(const std::string& name) { ++counts[name]; }
  std::vector<ToolCallCount> list() const;
};

// Generation time and speculative-decoding counts of an OpenAI-style usage object.
void observeOpenAIUsageTiming(usageTokens& u, const Value& usage);
void observeSpeculativeUsage(usageTokens& u, const Value& usage);
usage::Result resultOf(const usageTokens& u, const toolCallTally* tools, bool completed, bool truncated);

// The position of the last occurrence of marker that is not inside a string
// (an even number of backslashes before it), or npos.
size_t lastUnescapedJSONMarker(std::string_view data, std::string_view marker);
// After a marker at pos: white space, ':', white space, '{'; the offset of
// that '{', or npos.
size_t objectAfterMarker(std::string_view data, size_t pos);

std::unique_ptr<Extractor> newOpenAIChatExtractor();
std::unique_ptr<Extractor> newOpenAIResponsesExtractor();
std::unique_ptr<Extractor> newAnthropicMessagesExtractor();
std::unique_ptr<Extractor> newOpenAIEmbeddingsExtractor();
std::unique_ptr<Extractor> newOpenAIImagesExtractor();
std::unique_ptr<Extractor> newEvaluationExtractor();

}  // namespace halyx::usage::detail
