// Data-protection spans: the pattern detectors' findings in a text, the
// detection view that maps a rewritten copy back to source offsets, and the
// adjustments made to spans the detection model reports. The model's spans
// are outside input too: their offsets are taken from the fuzzer's bytes.
// Every span that comes out lies inside its text, start before end.
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/dataprotection/detectors.h"
#include "internal/dataprotection/view.h"

namespace dataprotection = halyx::dataprotection;

namespace {

void check_inside(const dataprotection::Span& s, size_t size) {
  HALYX_FUZZ_CHECK(s.Start >= 0 && s.Start <= s.End && s.End <= static_cast<int64_t>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halyx::fuzz::Input in{halyx::fuzz::bytes(data, size)};
  // Four model spans from the front of the input, the text after them.
  std::vector<std::pair<uint8_t, uint8_t>> raw_spans;
  for (int i = 0; i < 4; ++i) raw_spans.emplace_back(in.take(), in.take());
  const std::string_view label = in.line();
  const std::string text(in.rest);

  for (const auto& found : dataprotection::detect(text)) {
    check_inside(found.span, text.size());
    HALYX_FUZZ_CHECK(found.span.Start < found.span.End);
  }
  auto fields = dataprotection::detectField(text, label);
  for (const auto& found : fields) check_inside(found.span, text.size());
  if (auto orgs = dataprotection::organizationReferences(text, fields)) {
    for (const auto& found : *orgs) check_inside(found.span, text.size());
  }

  const bool json = dataprotection::isJSONDocument(text);
  if (json) HALYX_FUZZ_CHECK(dataprotection::jsonDetectorText(text).size() == text.size());
  auto view = dataprotection::newDetectionView(text, json);
  const size_t view_size = view.text().size();
  for (const auto& link : view.links()) {
    HALYX_FUZZ_CHECK(link.start >= 0 && link.start <= link.end && link.end <= static_cast<int64_t>(text.size()));
  }
  for (const auto& found : dataprotection::detect(view.text())) {
    check_inside(view.sourceSpan(found.span), text.size());
  }

  static const char* kCategories[] = {"email", "phone", "name", "account_number", "url", "ssn"};
  size_t k = 0;
  for (auto [a, b] : raw_spans) {
    int64_t start = text.empty() ? 0 : a % (text.size() + 1);
    int64_t end = text.empty() ? 0 : b % (text.size() + 1);
    if (start > end) std::swap(start, end);
    dataprotection::Span span{.Category = kCategories[k++ % std::size(kCategories)], .Start = start, .End = end,
                              .Confidence = 0.9f};
    auto source = view.sourceSpan({.Category = span.Category,
                                   .Start = std::min<int64_t>(start, view_size),
                                   .End = std::min<int64_t>(end, view_size)});
    check_inside(source, text.size());
    for (const auto& part : view.modelSpans(span)) check_inside(part, view_size);
    check_inside(view.protectLink(span), text.size());
    if (json) check_inside(dataprotection::trimJSONModelSpan(text, span), text.size());
    check_inside(dataprotection::expandStructuredModelSpan(text, span, span.Category), text.size());
    (void)dataprotection::contextualModelCategory(text, span, span.Category, fields);
  }
  return 0;
}
