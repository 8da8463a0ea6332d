#include "internal/usage/extract_internal.h"

namespace halyx::usage::detail {

namespace {

class evaluationExtractor final : public Extractor {
 public:
  CaptureStrategy BodyCapture() const override { return CaptureFull; }

  void ObserveBody(std::string_view body, bool truncated) override {
    completed_ = true;
    truncated_ = truncated;
    auto doc = decodeJSONObject(body);
    if (!doc) return;
    const Value* usage = doc->find("usage");
    if (usage == nullptr || !usage->is_object()) return;
    auto input = jsonTokenCountField(*usage, "input_tokens");
    auto output = jsonTokenCountField(*usage, "output_tokens");
    if (!input && !output) return;
    tokens_.found = true;
    tokens_.input = input.value_or(0);
    tokens_.output = output.value_or(0);
    tokens_.total = tokens_.input + tokens_.output;
  }

  void ObserveStreamData(std::string_view) override {}

  usage::Result Result() const override {
    usage::Result r;
    r.InputTokens = tokens_.input;
    r.OutputTokens = tokens_.output;
    r.TotalTokens = tokens_.total;
    r.UsageFound = tokens_.found;
    r.Completed = completed_;
    r.Truncated = truncated_;
    return r;
  }

  bool StripStreamChunk(std::string_view) const override { return false; }

 private:
  usageTokens tokens_;
  bool completed_ = false;
  bool truncated_ = false;
};

}  // namespace

std::unique_ptr<Extractor> newEvaluationExtractor() { return std::make_unique<evaluationExtractor>(); }

}  // namespace halyx::usage::detail
