#include <set>

#include "internal/usage/extract_internal.h"

namespace halyx::usage::detail {

namespace {

void observeOpenAIChatUsage(usageTokens& u, const Value& document) {
  const Value* usage = jsonObjectField(document, "usage");
  if (usage == nullptr) return;
  auto prompt = jsonTokenCountField(*usage, "prompt_tokens");
  auto completion = jsonTokenCountField(*usage, "completion_tokens");
  if (!prompt && !completion) return;
  u.found = true;
  u.input = prompt.value_or(0);
  u.output = completion.value_or(0);
  u.total = jsonTokenCountField(*usage, "total_tokens").value_or(u.input + u.output);
  if (const Value* details = jsonObjectField(*usage, "prompt_tokens_details")) {
    if (auto v = jsonTokenCountField(*details, "cached_tokens")) u.cacheRead = *v;
    if (auto v = jsonTokenCountField(*details, "cache_write_tokens")) u.cacheWrite = *v;
  }
  if (const Value* details = jsonObjectField(*usage, "completion_tokens_details")) {
    if (auto v = jsonTokenCountField(*details, "reasoning_tokens")) u.reasoning = *v;
  }
  // llama.cpp reports prompt-cache reuse beside the usage object.
  if (u.cacheRead <= 0) {
    if (const Value* timings = jsonObjectField(document, "timings")) {
      if (auto n = jsonTokenCountField(*timings, "cache_n"); n && *n > 0) u.cacheRead = *n;
    }
  }
  observeOpenAIUsageTiming(u, *usage);
  observeSpeculativeUsage(u, *usage);
}

std::string openAIToolCallFunctionName(const Value& call) {
  const Value* function = jsonObjectField(call, "function");
  if (function == nullptr) return {};
  return jsonStringField(*function, "name").value_or("");
}

class openAIChatExtractor final : public Extractor {
 public:
  CaptureStrategy BodyCapture() const override { return CaptureFull; }

  void ObserveBody(std::string_view body, bool truncated) override {
    completed_ = true;
    truncated_ = truncated;
    auto doc = decodeJSONObject(body);
    if (!doc) return;
    observeOpenAIChatUsage(usage_, *doc);
    const Value* choices = jsonArrayField(*doc, "choices");
    if (choices == nullptr) return;
    for (const Value& choice : choices->items()) {
      if (!choice.is_object()) continue;
      const Value* message = jsonObjectField(choice, "message");
      if (message == nullptr) continue;
      const Value* calls = jsonArrayField(*message, "tool_calls");
      if (calls == nullptr) continue;
      for (const Value& call : calls->items()) {
        if (!call.is_object()) continue;
        std::string name = openAIToolCallFunctionName(call);
        if (!name.empty()) tools_.add(name);
      }
    }
  }

  void ObserveStreamData(std::string_view data) override {
    if (isDone(data)) {
      completed_ = true;
      return;
    }
    auto doc = decodeJSONObject(data);
    if (!doc) return;
    observeOpenAIChatUsage(usage_, *doc);
    const Value* choices = jsonArrayField(*doc, "choices");
    if (choices == nullptr) return;
    const auto& items = choices->items();
    for (size_t i = 0; i < items.size(); ++i) {
      if (!items[i].is_object()) continue;
      const Value* delta = jsonObjectField(items[i], "delta");
      if (delta == nullptr) continue;
      const Value* calls = jsonArrayField(*delta, "tool_calls");
      if (calls == nullptr) continue;
      const auto& list = calls->items();
      for (size_t j = 0; j < list.size(); ++j) {
        if (!list[j].is_object()) continue;
        std::string name = openAIToolCallFunctionName(list[j]);
        if (name.empty()) continue;
        int64_t index = jsonTokenCountField(list[j], "index").value_or(static_cast<int64_t>(j));
        // Argument fragments repeat the name under the same key; count once.
        if (seenToolDeltas_.emplace(static_cast<int64_t>(i), index).second) tools_.add(name);
      }
    }
  }

  usage::Result Result() const override { return resultOf(usage_, &tools_, completed_, truncated_); }

  bool StripStreamChunk(std::string_view data) const override {
    auto doc = decodeJSONObject(data);
    if (!doc) return false;
    const Value* usage = doc->find("usage");
    if (usage == nullptr || usage->is_null()) return false;
    const Value* choices = doc->find("choices");
    return choices != nullptr && choices->is_array() && choices->items().empty();
  }

  bool streamDataMightMatter(std::string_view data) const override {
    return contains(data, usageKeyProbe) || (contains(data, toolCallsKeyProbe) && contains(data, toolNameKeyProbe)) ||
           contains(data, openAIDoneMarker) || contains(data, jsonUnicodeEscape);
  }

 private:
  usageTokens usage_;
  toolCallTally tools_;
  std::set<std::pair<int64_t, int64_t>> seenToolDeltas_;
  bool completed_ = false;
  bool truncated_ = false;
};

}  // namespace

std::unique_ptr<Extractor> newOpenAIChatExtractor() { return std::make_unique<openAIChatExtractor>(); }

}  // namespace halyx::usage::detail
