// A deterministic stand-in for the detection model: every word with an "@"
// in it is an e-mail address; switchable to not ready, failing or missing
// its deadline.
#pragma once

#include <atomic>
#include <string_view>

#include "internal/dataprotection/records.h"

namespace halyx::gatewayprotection::testing {

class FakeProcessor : public dataprotection::Processor {
 public:
  enum Mode { Ready, NotReady, Failing, Slow };
  explicit FakeProcessor(Mode m = Ready) : mode(m) {}
  errs::Result<dataprotection::RedactionResult> Redact(const ctx::Context&, std::string_view text) override {
    ++calls;
    switch (mode.load()) {
      case NotReady:
        return errs::fail(dataprotection::ErrUnavailable);
      case Failing:
        return errs::fail(dataprotection::ErrProcessingFailed);
      case Slow:
        return errs::fail(ctx::ErrDeadlineExceeded);
      case Ready:
        break;
    }
    dataprotection::RedactionResult out;
    size_t i = 0;
    while (i < text.size()) {
      size_t start = text.find_first_not_of(' ', i);
      if (start == std::string_view::npos) break;
      size_t end = text.find(' ', start);
      if (end == std::string_view::npos) end = text.size();
      if (text.substr(start, end - start).find('@') != std::string_view::npos) {
        out.Spans.push_back({"private_email", static_cast<int64_t>(start), static_cast<int64_t>(end), 0.99f});
      }
      i = end;
    }
    return out;
  }
  std::atomic<Mode> mode;
  std::atomic<int> calls{0};
};

}  // namespace halyx::gatewayprotection::testing
