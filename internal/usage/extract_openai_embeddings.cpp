#include "internal/usage/extract_internal.h"

namespace halyx::usage::detail {

namespace {

class openAIEmbeddingsExtractor final : public Extractor {
 public:
  CaptureStrategy BodyCapture() const override { return CaptureTail; }

  void ObserveBody(std::string_view body, bool truncated) override {
    completed_ = true;
    truncated_ = truncated;
    if (auto doc = decodeJSONObject(body)) {
      if (const Value* usage = jsonObjectField(*doc, "usage")) observeOpenAIEmbeddingsUsage(*usage);
      return;
    }
    observeUsageTail(body);
  }

  void ObserveStreamData(std::string_view) override {}

  usage::Result Result() const override {
    usage::Result r;
    r.InputTokens = usage_.input;
    r.TotalTokens = usage_.total;
    r.UsageFound = usage_.found;
    r.Completed = completed_;
    r.Truncated = truncated_;
    return r;
  }

  bool StripStreamChunk(std::string_view) const override { return false; }

 private:
  void observeOpenAIEmbeddingsUsage(const Value& usage) {
    auto prompt = jsonTokenCountField(usage, "prompt_tokens");
    if (!prompt) return;
    usage_.found = true;
    usage_.input = *prompt;
    usage_.total = jsonTokenCountField(usage, "total_tokens").value_or(*prompt);
  }

  // The tail of a body too large to keep whole: the last usage object, which
  // holds no nested object in this family.
  void observeUsageTail(std::string_view data) {
    size_t at = data.rfind("\"usage\"");
    if (at == std::string_view::npos) return;
    size_t open = objectAfterMarker(data, at + 7);
    if (open == std::string_view::npos) return;
    size_t close = data.find('}', open);
    if (close == std::string_view::npos) return;
    auto usage = decodeJSONObject(data.substr(open, close - open + 1));
    if (usage) observeOpenAIEmbeddingsUsage(*usage);
  }

  usageTokens usage_;
  bool completed_ = false;
  bool truncated_ = false;
};

}  // namespace

std::unique_ptr<Extractor> newOpenAIEmbeddingsExtractor() { return std::make_unique<openAIEmbeddingsExtractor>(); }

}  // namespace halyx::usage::detail
