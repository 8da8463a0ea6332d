// The detection view of a text: a lightly rewritten copy in which Markdown
// escapes, HTML line breaks, inline links and the syntax of a JSON document
// no longer hide values from the detectors, with a map back to the source
// offsets; and the adjustments made to each span of the detection model
// before the policy judges it.
//
// All operations are pure functions of their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dataprotection/detectors.h"
#include "internal/dataprotection/records.h"

namespace re2 {
class RE2;
}

namespace halyx::dataprotection {

// A source range replaced by one view byte.
struct textChange {
  int64_t sourceStart = 0;
  int64_t sourceEnd = 0;
  int64_t viewStart = 0;
  int64_t viewEnd = 0;
};

struct textRange {
  int64_t start = 0;
  int64_t end = 0;
  friend bool operator==(const textRange&, const textRange&) = default;
};

class detectionView {
 public:
  // The text the detectors see (the source itself when nothing changed).
  std::string_view text() const { return rebuilt_ ? std::string_view(owned_) : source_; }
  const std::vector<textChange>& changes() const { return changes_; }
  // Source ranges of whole Markdown links, ascending.
  const std::vector<textRange>& links() const { return links_; }

  int64_t sourceOffset(int64_t position, bool end) const;
  int64_t viewOffset(int64_t position, bool end) const;
  textRange sourceRange(textRange r) const;
  Span sourceSpan(const Span& s) const;
  // The view-space parts of a source span: cut at line feeds of the view,
  // white space trimmed, empty parts dropped.
  std::vector<Span> modelSpans(const Span& s) const;
  // The source span widened over every Markdown link it overlaps.
  Span protectLink(Span s) const;

 private:
  friend detectionView newDetectionView(std::string_view text, bool jsonDocument);
  std::string_view source_;
  std::string owned_;
  bool rebuilt_ = false;
  std::vector<textChange> changes_;
  std::vector<textRange> links_;
};

// True when the text, without surrounding white space, starts with "{" or "["
// and is one valid JSON value.
bool isJSONDocument(std::string_view text);
// The text with JSON syntax read as "label : value" lines; same byte length.
std::string jsonDetectorText(std::string_view text);
// The view keeps a reference to text, which must outlive it.
detectionView newDetectionView(std::string_view text, bool jsonDocument);
// The offset just after an HTML line break ("<br>", "<BR/>", "<br />"; in a
// JSON document also its "\u003cbr\u003e" form) that begins at start, or start.
size_t lineBreakEnd(std::string_view text, size_t start, bool jsonDocument);
// The non-empty matches of a custom rule in the source text, then those found
// only in the view, all in source offsets.
std::vector<textRange> ruleMatches(const re2::RE2& pattern, std::string_view text, const detectionView& view);

// A model span of a JSON document without the quotes around its value and
// without a cut escape sequence at its end.
Span trimJSONModelSpan(std::string_view text, Span span);
// A model span of a structured category grown to the edges of its value.
Span expandStructuredModelSpan(std::string_view text, Span span, std::string_view category);

enum structuredBoundaryKind {
  structuredBoundaryNone = 0,
  structuredBoundaryDigit = 1,
  structuredBoundaryLetter = 2,
  structuredBoundaryGeneral = 3,
};
structuredBoundaryKind classifyStructuredBoundary(char character, std::string_view category);
bool structuredBoundaryByte(char character, std::string_view category, structuredBoundaryKind kind,
                            bool expandingLeft);
// The model's category, refined by a pattern finding that covers the span
// ("name" on a value the username detector found is a username).
std::string contextualModelCategory(std::string_view text, const Span& span, std::string category,
                                    const std::vector<detectedSpan>& fields);

}  // namespace halyx::dataprotection
