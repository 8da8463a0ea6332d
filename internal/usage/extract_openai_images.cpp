#include "internal/usage/extract_internal.h"

namespace halyx::usage::detail {

namespace {

std::optional<int64_t> firstImageTokenCountField(const Value& usage, std::string_view a, std::string_view b) {
  if (auto v = jsonTokenCountField(usage, a)) return v;
  return jsonTokenCountField(usage, b);
}

class openAIImagesExtractor final : public Extractor {
 public:
  CaptureStrategy BodyCapture() const override { return CaptureTail; }

  void ObserveBody(std::string_view body, bool truncated) override {
    completed_ = true;
    truncated_ = truncated;
    if (auto doc = decodeJSONObject(body)) {
      if (const Value* usage = jsonObjectField(*doc, "usage")) observeOpenAIImagesUsageObject(*usage);
      return;
    }
    observeUsageTail(body);
  }

  void ObserveStreamData(std::string_view data) override {
    if (isDone(data)) {
      completed_ = true;
      return;
    }
    auto doc = decodeJSONObject(data);
    if (!doc) return;
    if (const Value* usage = jsonObjectField(*doc, "usage")) observeOpenAIImagesUsageObject(*usage);
    if (auto type = jsonStringField(*doc, "type"); type && type->size() >= 10 && type->ends_with(".completed")) {
      completed_ = true;
    }
  }

  usage::Result Result() const override {
    usage::Result r;
    r.InputTokens = usage_.input;
    r.OutputTokens = usage_.output;
    r.TotalTokens = usage_.total;
    r.UsageFound = usage_.found;
    r.Completed = completed_;
    r.Truncated = truncated_;
    return r;
  }

  bool StripStreamChunk(std::string_view) const override { return false; }

 private:
  void observeOpenAIImagesUsageObject(const Value& usage) {
    auto input = firstImageTokenCountField(usage, "input_tokens", "prompt_tokens");
    auto output = firstImageTokenCountField(usage, "output_tokens", "completion_tokens");
    auto total = jsonTokenCountField(usage, "total_tokens");
    if (!input && !output && !total) return;
    usage_.found = true;
    usage_.input = input.value_or(0);
    usage_.output = output.value_or(0);
    usage_.total = total.value_or(usage_.input + usage_.output);
  }

  // The tail of a body too large to keep whole (base64 images): the last usage
  // member that is not inside a string, read as one JSON value.
  void observeUsageTail(std::string_view data) {
    size_t at = lastUnescapedJSONMarker(data, "\"usage\"");
    if (at == std::string_view::npos) return;
    size_t open = objectAfterMarker(data, at + 7);
    if (open == std::string_view::npos) return;
    auto value = rawjson::parse_prefix(data.substr(open));
    if (!value || !value->value.is_object()) return;
    observeOpenAIImagesUsageObject(value->value);
  }

  usageTokens usage_;
  bool completed_ = false;
  bool truncated_ = false;
};

}  // namespace

std::unique_ptr<Extractor> newOpenAIImagesExtractor() { return std::make_unique<openAIImagesExtractor>(); }

}  // namespace halyx::usage::detail
