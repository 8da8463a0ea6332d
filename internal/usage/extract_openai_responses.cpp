#include <set>

#include "internal/usage/extract_internal.h"

namespace halyx::usage::detail {

namespace {

void observeOpenAIResponsesUsage(usageTokens& u, const Value& document) {
  const Value* usage = jsonObjectField(document, "usage");
  if (usage == nullptr) return;
  auto input = jsonTokenCountField(*usage, "input_tokens");
  auto output = jsonTokenCountField(*usage, "output_tokens");
  if (!input && !output) return;
  u.found = true;
  u.input = input.value_or(0);
  u.output = output.value_or(0);
  u.total = jsonTokenCountField(*usage, "total_tokens").value_or(u.input + u.output);
  if (const Value* details = jsonObjectField(*usage, "input_tokens_details")) {
    if (auto v = jsonTokenCountField(*details, "cached_tokens")) u.cacheRead = *v;
  }
  if (const Value* details = jsonObjectField(*usage, "output_tokens_details")) {
    if (auto v = jsonTokenCountField(*details, "reasoning_tokens")) u.reasoning = *v;
  }
  observeOpenAIUsageTiming(u, *usage);
  observeSpeculativeUsage(u, *usage);
}

class openAIResponsesExtractor final : public Extractor {
 public:
  CaptureStrategy BodyCapture() const override { return CaptureFull; }

  void ObserveBody(std::string_view body, bool truncated) override {
    completed_ = true;
    truncated_ = truncated;
    auto doc = decodeJSONObject(body);
    if (!doc) return;
    observeOpenAIResponsesUsage(usage_, *doc);
    const Value* output = jsonArrayField(*doc, "output");
    if (output == nullptr) return;
    for (const Value& item : output->items()) {
      if (!item.is_object()) continue;
      if (jsonStringField(item, "type").value_or("") != "function_call") continue;
      std::string name = jsonStringField(item, "name").value_or("");
      if (!name.empty()) tools_.add(name);
    }
  }

  void ObserveStreamData(std::string_view data) override {
    auto doc = decodeJSONObject(data);
    if (!doc) return;
    std::string type = jsonStringField(*doc, "type").value_or("");
    if (type == "response.completed" || type == "response.failed" || type == "response.incomplete") {
      completed_ = true;
      if (const Value* response = jsonObjectField(*doc, "response")) observeOpenAIResponsesUsage(usage_, *response);
      return;
    }
    if (type == "response.output_item.added" || type == "response.output_item.done") {
      const Value* item = jsonObjectField(*doc, "item");
      if (item == nullptr || jsonStringField(*item, "type").value_or("") != "function_call") return;
      std::string name = jsonStringField(*item, "name").value_or("");
      if (name.empty()) return;
      if (auto index = jsonTokenCountField(*doc, "output_index")) {
        if (!seenOutputIndexes_.insert(*index).second) return;
      }
      tools_.add(name);
    }
  }

  usage::Result Result() const override {
    usage::Result r = resultOf(usage_, &tools_, completed_, truncated_);
    r.CacheWriteInputTokens = 0;
    return r;
  }

  bool StripStreamChunk(std::string_view) const override { return false; }

  bool streamDataMightMatter(std::string_view data) const override {
    for (std::string_view marker : {"response.output_item.added", "response.output_item.done", "response.completed",
                                    "response.failed", "response.incomplete"}) {
      if (contains(data, marker)) return true;
    }
    return contains(data, jsonUnicodeEscape);
  }

 private:
  usageTokens usage_;
  toolCallTally tools_;
  std::set<int64_t> seenOutputIndexes_;
  bool completed_ = false;
  bool truncated_ = false;
};

}  // namespace

std::unique_ptr<Extractor> newOpenAIResponsesExtractor() { return std::make_unique<openAIResponsesExtractor>(); }

}  // namespace halyx::usage::detail
