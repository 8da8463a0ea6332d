#include "internal/usage/extract_internal.h"

namespace halyx::usage::detail {

namespace {

class anthropicMessagesExtractor final : public Extractor {
 public:
  CaptureStrategy BodyCapture() const override { return CaptureFull; }

  void ObserveBody(std::string_view body, bool truncated) override {
    completed_ = true;
    truncated_ = truncated;
    auto doc = decodeJSONObject(body);
    if (!doc) return;
    if (const Value* usage = jsonObjectField(*doc, "usage")) observeUsage(*usage);
    const Value* content = jsonArrayField(*doc, "content");
    if (content == nullptr) return;
    for (const Value& block : content->items()) {
      if (!block.is_object() || jsonStringField(block, "type").value_or("") != "tool_use") continue;
      std::string name = jsonStringField(block, "name").value_or("");
      if (!name.empty()) tools_.add(name);
    }
  }

  void ObserveStreamData(std::string_view data) override {
    auto doc = decodeJSONObject(data);
    if (!doc) return;
    std::string type = jsonStringField(*doc, "type").value_or("");
    if (type == "message_start") {
      if (const Value* message = jsonObjectField(*doc, "message")) {
        if (const Value* usage = jsonObjectField(*message, "usage")) observeUsage(*usage);
      }
    } else if (type == "message_delta") {
      if (const Value* usage = jsonObjectField(*doc, "usage")) {
        if (auto out = jsonTokenCountField(*usage, "output_tokens")) {
          usage_.output = *out;
          usage_.found = true;
        }
      }
    } else if (type == "content_block_start") {
      const Value* block = jsonObjectField(*doc, "content_block");
      if (block == nullptr || jsonStringField(*block, "type").value_or("") != "tool_use") return;
      std::string name = jsonStringField(*block, "name").value_or("");
      if (!name.empty()) tools_.add(name);
    } else if (type == "message_stop") {
      completed_ = true;
    }
  }

  usage::Result Result() const override {
    usage::Result r;
    r.InputTokens = usage_.input;
    r.OutputTokens = usage_.output;
    r.CacheReadInputTokens = usage_.cacheRead;
    r.CacheWriteInputTokens = usage_.cacheWrite;
    r.TotalTokens = usage_.found ? usage_.input + usage_.output + usage_.cacheRead + usage_.cacheWrite : 0;
    r.ToolCalls = tools_.list();
    r.UsageFound = usage_.found;
    r.Completed = completed_;
    r.Truncated = truncated_;
    return r;
  }

  bool StripStreamChunk(std::string_view) const override { return false; }

  bool streamDataMightMatter(std::string_view data) const override {
    for (std::string_view marker : {"message_start", "message_delta", "content_block_start", "message_stop"}) {
      if (contains(data, marker)) return true;
    }
    return contains(data, jsonUnicodeEscape);
  }

 private:
  void observeUsage(const Value& usage) {
    auto input = jsonTokenCountField(usage, "input_tokens");
    auto output = jsonTokenCountField(usage, "output_tokens");
    if (!input && !output) return;
    usage_.found = true;
    if (input) usage_.input = *input;
    if (output) usage_.output = *output;
    if (auto v = jsonTokenCountField(usage, "cache_creation_input_tokens")) usage_.cacheWrite = *v;
    if (auto v = jsonTokenCountField(usage, "cache_read_input_tokens")) usage_.cacheRead = *v;
  }

  usageTokens usage_;
  toolCallTally tools_;
  bool completed_ = false;
  bool truncated_ = false;
};

}  // namespace

std::unique_ptr<Extractor> newAnthropicMessagesExtractor() { return std::make_unique<anthropicMessagesExtractor>(); }

}  // namespace halyx::usage::detail
