#include "internal/usage/extract.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "internal/textfmt/textfmt.h"
#include "internal/usage/extract_internal.h"

namespace halyx::usage {

namespace detail {

namespace {
const Value& emptyObject() {
  static const Value v = Value::object();
  return v;
}
bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

std::optional<Value> decodeJSONObject(std::string_view data) {
  auto v = rawjson::parse(data);
  if (!v) return std::nullopt;
  if (v->is_null()) return Value::object();
  if (!v->is_object()) return std::nullopt;
  return std::move(*v);
}

const Value* jsonObjectField(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  if (v == nullptr) return nullptr;
  if (v->is_null()) return &emptyObject();
  return v->is_object() ? v : nullptr;
}

const Value* jsonArrayField(const Value& object, std::string_view key) {
  static const Value empty = Value::array();
  const Value* v = object.find(key);
  if (v == nullptr) return nullptr;
  if (v->is_null()) return &empty;
  return v->is_array() ? v : nullptr;
}

std::optional<std::string> jsonStringField(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return v->text();
}

std::optional<bool> jsonBooleanField(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_null()) return false;
  if (!v->is_bool()) return std::nullopt;
  return v->get_bool();
}

namespace {
// The number text of a member that is a number or a string holding one.
std::optional<std::string_view> numberText(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) return std::string_view(v->text());
  if (v->is_string() && rawjson::valid_number(v->text())) return std::string_view(v->text());
  return std::nullopt;
}

std::optional<double> parseDouble(std::string_view text) {
  double d = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (p != text.data() + text.size()) return std::nullopt;
  // Out of range reads as infinity, as a float parser gives it.
  if (ec == std::errc::result_out_of_range) {
    size_t e = text.find_first_of("eE");
    if (e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-') return 0.0;
    return text.starts_with('-') ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc()) return std::nullopt;
  return d;
}
}  // namespace

std::optional<double> jsonFloatField(const Value& object, std::string_view key) {
  auto text = numberText(object, key);
  if (!text) return std::nullopt;
  auto d = parseDouble(*text);
  if (!d || !std::isfinite(*d) || *d < 0) return std::nullopt;
  return *d;
}

std::optional<int64_t> jsonTokenCountField(const Value& object, std::string_view key) {
  auto text = numberText(object, key);
  if (!text) return std::nullopt;
  int64_t i = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), i);
  if (ec == std::errc() && p == text->data() + text->size()) {
    if (i < 0) return std::nullopt;
    return i;
  }
  auto d = parseDouble(*text);
  if (!d || std::isnan(*d) || *d < 0 || *d >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(std::trunc(*d));
}

int64_t secondsToMilliseconds(double seconds) {
  if (!(seconds > 0) || !std::isfinite(seconds)) return 0;
  double ms = std::round(seconds * 1000);
  if (ms >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(ms);
}

bool isDone(std::string_view data) { return textfmt::trim_space(data) == openAIDoneMarker; }

bool contains(std::string_view data, std::string_view needle) { return data.find(needle) != std::string_view::npos; }

std::vector<ToolCallCount> toolCallTally::list() const {
  std::vector<ToolCallCount> out;
  for (const auto& [name, count] : counts) out.push_back(ToolCallCount{name, count});
  return out;
}

void observeOpenAIUsageTiming(usageTokens& u, const Value& usage) {
  if (u.output > 0) {
    if (auto tps = jsonFloatField(usage, "generation_tokens_per_second"); tps && *tps > 0) {
      int64_t ms = secondsToMilliseconds(static_cast<double>(u.output) / *tps);
      if (ms > 0) {
        u.generationDurationMS = ms;
        u.generationDurationReported = true;
        return;
      }
    }
  }
  if (auto seconds = jsonFloatField(usage, "generation_duration")) {
    int64_t ms = secondsToMilliseconds(*seconds);
    if (ms >= 1) {
      u.generationDurationMS = ms;
      u.generationDurationReported = true;
    }
  }
}

void observeSpeculativeUsage(usageTokens& u, const Value& usage) {
  auto firstCount = [&](const Value& obj, std::initializer_list<std::string_view> keys) -> std::optional<int64_t> {
    for (auto k : keys) {
      if (auto v = jsonTokenCountField(obj, k)) return v;
    }
    return std::nullopt;
  };
  if (auto v = firstCount(usage, {"draft_accepted_tokens", "speculative_accepted_tokens"})) u.draftAccepted = *v;
  if (auto v = firstCount(usage, {"draft_proposed_tokens", "draft_total_tokens", "speculative_proposed_tokens",
                                  "speculative_total_tokens"})) {
    u.draftProposed = *v;
  }
  if (auto b = jsonBooleanField(usage, "acceleration_fallback")) {
    u.accelerationFallback = *b;
  } else if (auto b2 = jsonBooleanField(usage, "speculative_fallback")) {
    u.accelerationFallback = *b2;
  }
  const Value* spec = usage.find("speculative_decoding");
  if (spec == nullptr || !spec->is_object()) return;
  if (auto v = jsonTokenCountField(*spec, "accepted_tokens")) u.draftAccepted = *v;
  if (auto v = firstCount(*spec, {"proposed_tokens", "draft_tokens", "total_tokens"})) u.draftProposed = *v;
  if (auto b = jsonBooleanField(*spec, "fallback")) u.accelerationFallback = *b;
}

usage::Result resultOf(const usageTokens& u, const toolCallTally* tools, bool completed, bool truncated) {
  usage::Result r;
  r.InputTokens = u.input;
  r.OutputTokens = u.output;
  r.TotalTokens = u.total;
  r.CacheReadInputTokens = u.cacheRead;
  r.CacheWriteInputTokens = u.cacheWrite;
  r.ReasoningTokens = u.reasoning;
  r.GenerationDurationMS = u.generationDurationMS;
  r.GenerationDurationReported = u.generationDurationReported;
  r.AccelerationFallback = u.accelerationFallback;
  r.DraftAcceptedTokens = u.draftAccepted;
  r.DraftProposedTokens = u.draftProposed;
  if (tools != nullptr) r.ToolCalls = tools->list();
  r.UsageFound = u.found;
  r.Completed = completed;
  r.Truncated = truncated;
  return r;
}

size_t lastUnescapedJSONMarker(std::string_view data, std::string_view marker) {
  size_t end = data.size();
  while (end >= marker.size()) {
    size_t pos = data.rfind(marker, end - marker.size());
    if (pos == std::string_view::npos) return std::string_view::npos;
    size_t backslashes = 0;
    while (pos > backslashes && data[pos - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return pos;
    if (pos == 0) return std::string_view::npos;
    end = pos - 1 + marker.size();
  }
  return std::string_view::npos;
}

size_t objectAfterMarker(std::string_view data, size_t pos) {
  while (pos < data.size() && isJSONSpace(data[pos])) ++pos;
  if (pos >= data.size() || data[pos] != ':') return std::string_view::npos;
  ++pos;
  while (pos < data.size() && isJSONSpace(data[pos])) ++pos;
  if (pos >= data.size() || data[pos] != '{') return std::string_view::npos;
  return pos;
}

}  // namespace detail

bool mightCarryJSONKey(std::string_view data, std::string_view key) {
  return detail::contains(data, key) || detail::contains(data, detail::jsonUnicodeEscape);
}

std::unique_ptr<Extractor> ExtractorForRoute(std::string_view endpoint, std::string_view upstreamPath) {
  using namespace detail;
  if (endpoint == "openai.responses" && (upstreamPath.empty() || upstreamPath == "/responses/compact")) {
    return newOpenAIResponsesExtractor();
  }
  if (!upstreamPath.empty()) return nullptr;
  if (endpoint == "openai.chat_completions") return newOpenAIChatExtractor();
  if (endpoint == "anthropic.messages") return newAnthropicMessagesExtractor();
  if (endpoint == "openai.embeddings") return newOpenAIEmbeddingsExtractor();
  if (endpoint == "openai.images") return newOpenAIImagesExtractor();
  if (endpoint == "evaluation.systemone") return newEvaluationExtractor();
  return nullptr;
}

}  // namespace halyx::usage
