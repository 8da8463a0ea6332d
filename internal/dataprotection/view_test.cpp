#include "internal/dataprotection/view.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace halyx::dataprotection {
namespace {

std::string_view slice(std::string_view text, const Span& s) {
  return text.substr(static_cast<size_t>(s.Start), static_cast<size_t>(s.End - s.Start));
}

TEST(DetectionView, MarkdownEscapeMapsBackToBothBytes) {
  std::string text = R"(a\_b)";
  auto v = newDetectionView(text, false);
  EXPECT_EQ(v.text(), "a_b");
  ASSERT_EQ(v.changes().size(), 1u);
  EXPECT_EQ(v.sourceOffset(1, false), 1);
  EXPECT_EQ(v.sourceOffset(2, true), 3);
  EXPECT_EQ(v.sourceRange({0, 3}), (textRange{0, 4}));
}

TEST(DetectionView, LineBreakTagsSplitModelSpans) {
  std::string text = "line one<br />line two";
  auto v = newDetectionView(text, false);
  EXPECT_EQ(v.text(), "line one\nline two");
  auto parts = v.modelSpans(Span{"name", 5, 19, 0.9f});  // "one<br />line"
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(slice(v.text(), parts[0]), "one");
  EXPECT_EQ(slice(v.text(), parts[1]), "line");
  EXPECT_EQ(slice(text, v.sourceSpan(parts[1])), "line");

  for (auto [tag, isBreak] : {std::pair{"<br>", true}, {"<BR/>", true}, {"<br />", true}, {"<br/ >", false}}) {
    EXPECT_EQ(lineBreakEnd(tag, 0, false) > 0, isBreak) << tag;
  }
}

TEST(DetectionView, EscapedBreakCountsOnlyInJSONDocuments) {
  std::string doc = R"({"note":"alpha\u003cbr\u003ebeta"})";
  ASSERT_TRUE(isJSONDocument(doc));
  EXPECT_NE(newDetectionView(doc, true).text().find("alpha\nbeta"), std::string_view::npos);
  std::string plain = R"(alpha\u003cbr\u003ebeta)";
  EXPECT_EQ(newDetectionView(plain, false).text().find('\n'), std::string_view::npos);
}

TEST(DetectionView, JSONKeysReadAsLabels) {
  std::string doc = R"({"full name":"Jane Doe"})";
  std::string seen = jsonDetectorText(doc);
  EXPECT_EQ(seen.size(), doc.size());
  EXPECT_NE(seen.find("\nfull name : Jane Doe\n"), std::string::npos) << seen;
}

TEST(DetectionView, FindingOnLinkLabelIsWidenedToWholeLink) {
  std::string text = "see [Jane Doe](https://example.com/jane) now";
  auto v = newDetectionView(text, false);
  ASSERT_EQ(v.links().size(), 1u);
  size_t name = text.find("Jane");
  Span widened = v.protectLink(Span{"name", static_cast<int64_t>(name), static_cast<int64_t>(name + 8), 1});
  EXPECT_EQ(slice(text, widened), "[Jane Doe](https://example.com/jane)");
  // A link that only touches the span does not widen it.
  Span touching = v.protectLink(Span{"name", 0, 4, 1});
  EXPECT_EQ(touching.End, 4);
}

TEST(ModelSpanAdjustment, TrimsQuotesAndCutEscapes) {
  std::string doc = R"({"a":"Jane Doe","b":"x\ny"})";
  size_t q = doc.find("\"Jane");
  Span s = trimJSONModelSpan(doc, Span{"name", static_cast<int64_t>(q), static_cast<int64_t>(q + 10), 1});
  EXPECT_EQ(slice(doc, s), "Jane Doe");
  size_t x = doc.find("x\\n");
  Span e = trimJSONModelSpan(doc, Span{"name", static_cast<int64_t>(x), static_cast<int64_t>(x + 2), 1});
  EXPECT_EQ(slice(doc, e), "x");
}

TEST(ModelSpanAdjustment, GrowsStructuredValues) {
  std::string text = "call 555-1234 at 10:30";
  size_t p = text.find("555");
  Span phone = expandStructuredModelSpan(text, Span{"phone", static_cast<int64_t>(p), static_cast<int64_t>(p + 6), 1},
                                         "phone");
  EXPECT_EQ(slice(text, phone), "555-1234");
  size_t t = text.find("10");
  Span time = expandStructuredModelSpan(text, Span{"time", static_cast<int64_t>(t), static_cast<int64_t>(t + 1), 1},
                                        "time");
  EXPECT_EQ(slice(text, time), "10");  // never over ":"
}

TEST(ModelSpanAdjustment, RefinesCategoryFromCoveringFinding) {
  std::string text = "username: jdoe77 and Employee ID: E12345 and Employee ID: 123456";
  auto fields = detect(text);
  std::stable_sort(fields.begin(), fields.end(), [](auto& a, auto& b) { return a.span.Start < b.span.Start; });
  auto at = [&](std::string_view v) {
    size_t i = text.find(v);
    return Span{"", static_cast<int64_t>(i), static_cast<int64_t>(i + v.size()), 1};
  };
  EXPECT_EQ(contextualModelCategory(text, at("jdoe77"), "name", fields), "username");
  EXPECT_EQ(contextualModelCategory(text, at("E12345"), "payment", fields), "other");
  EXPECT_EQ(contextualModelCategory(text, at("123456"), "payment", fields), "payment");
}

TEST(RuleMatches, SourceAndViewMatches) {
  re2::RE2 rule(R"(a_b)");
  std::string escaped = R"(x a\_b y)";
  auto v = newDetectionView(escaped, false);
  auto m = ruleMatches(rule, escaped, v);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(escaped.substr(static_cast<size_t>(m[0].start), static_cast<size_t>(m[0].end - m[0].start)), R"(a\_b)");
  std::string plain = "a_b";
  EXPECT_EQ(ruleMatches(rule, plain, newDetectionView(plain, false)).size(), 1u);
}

}  // namespace
}  // namespace halyx::dataprotection
