#include "internal/dataprotection/view.h"

#include <algorithm>

#include <re2/re2.h>

#include "internal/dataprotection/matching.h"
#include "internal/rawjson/rawjson.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::dataprotection {

namespace {

bool jsonWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool asciiDigit(char c) { return c >= '0' && c <= '9'; }
bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The 31 printable ASCII characters that are neither letter, digit, space nor backslash.
bool escapablePunctuation(char c) {
  return c > ' ' && c < 0x7f && !asciiLetter(c) && !asciiDigit(c) && c != '\\';
}

// A quote at i that no backslash escapes (an even run of backslashes before it).
bool unescapedAt(std::string_view text, size_t i) {
  size_t n = 0;
  while (n < i && text[i - 1 - n] == '\\') ++n;
  return n % 2 == 0;
}

const re2::RE2& markdownLinkPattern() {
  static const re2::RE2 re(R"(\[([^\]\r\n]+)\]\((https?://[^\s<>\[\]]+)\))");
  return re;
}

std::pair<int64_t, int64_t> trimWhite(std::string_view text, int64_t start, int64_t end) {
  std::string_view piece = text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
  std::string_view t = textfmt::trim_space(piece);
  if (t.empty()) return {start, start};
  int64_t s = start + (t.data() - piece.data());
  return {s, s + static_cast<int64_t>(t.size())};
}

}  // namespace

bool isJSONDocument(std::string_view text) {
  std::string_view t = textfmt::trim_space(text);
  if (t.empty() || (t[0] != '{' && t[0] != '[')) return false;
  return rawjson::valid(t);
}

std::string jsonDetectorText(std::string_view text) {
  std::string out(text);
  bool inString = false;
  char lastNonWhite = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      if (i + 1 < text.size()) {
        char n = text[i + 1];
        if (n == 'n' || n == 'r') out[i] = out[i + 1] = '\n';
        lastNonWhite = n;
        ++i;
      } else {
        lastNonWhite = c;
      }
      continue;
    }
    if (c == '"') {
      char replacement = '\n';
      if (inString) {
        size_t k = i + 1;
        while (k < text.size() && jsonWhite(text[k])) ++k;
        if (k < text.size() && text[k] == ':') replacement = ' ';
      } else if (lastNonWhite == ':') {
        replacement = ' ';
      }
      out[i] = replacement;
      inString = !inString;
      lastNonWhite = c;
      continue;
    }
    if (!jsonWhite(c)) lastNonWhite = c;
  }
  return out;
}

size_t lineBreakEnd(std::string_view text, size_t start, bool jsonDocument) {
  size_t i = start;
  if (i < text.size() && text[i] == '<') {
    ++i;
  } else if (jsonDocument && textfmt::equal_fold(text.substr(i, 6), "\\u003c")) {
    i += 6;
  } else {
    return start;
  }
  if (!textfmt::equal_fold(text.substr(i, 2), "br")) return start;
  i += 2;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < text.size() && text[i] == '/') ++i;
  if (i < text.size() && text[i] == '>') return i + 1;
  if (jsonDocument && textfmt::equal_fold(text.substr(i, 6), "\\u003e")) return i + 6;
  return start;
}

detectionView newDetectionView(std::string_view text, bool jsonDocument) {
  detectionView v;
  v.source_ = text;
  std::string_view base = text;
  if (jsonDocument) {
    v.owned_ = jsonDetectorText(text);
    v.rebuilt_ = true;
    base = v.owned_;
  }
  if (base.find_first_of("<\\[") == std::string_view::npos) return v;

  std::string rebuilt;
  for (size_t i = 0; i < base.size();) {
    char c = base[i];
    if (c == '<' || c == '\\') {
      size_t e = lineBreakEnd(base, i, jsonDocument);
      if (e > i) {
        int64_t vs = static_cast<int64_t>(rebuilt.size());
        v.changes_.push_back({static_cast<int64_t>(i), static_cast<int64_t>(e), vs, vs + 1});
        rebuilt += '\n';
        i = e;
        continue;
      }
    }
    if (c == '\\') {
      size_t k = i;
      while (k < base.size() && base[k] == '\\') ++k;
      if (k < base.size() && escapablePunctuation(base[k])) {
        int64_t vs = static_cast<int64_t>(rebuilt.size());
        v.changes_.push_back({static_cast<int64_t>(i), static_cast<int64_t>(k + 1), vs, vs + 1});
        rebuilt += base[k];
        i = k + 1;
      } else {
        rebuilt.append(base.substr(i, k - i));
        i = k;
      }
      continue;
    }
    rebuilt += c;
    ++i;
  }
  if (!v.changes_.empty()) {
    v.owned_ = std::move(rebuilt);
    v.rebuilt_ = true;
  }

  std::string_view view = v.text();
  std::string linked;
  forEachMatch(markdownLinkPattern(), view, 2, [&](const MatchGroups& m) {
    const auto& whole = m.groups[0];
    v.links_.push_back(v.sourceRange({static_cast<int64_t>(whole.start), static_cast<int64_t>(whole.end)}));
    if (linked.empty()) linked.assign(view);
    linked[whole.start] = ' ';
    linked[m.groups[1].end] = '\n';
    linked[m.groups[1].end + 1] = '\n';
    linked[whole.end - 1] = '\n';
    return true;
  });
  if (!linked.empty()) {
    v.owned_ = std::move(linked);
    v.rebuilt_ = true;
  }
  return v;
}

int64_t detectionView::sourceOffset(int64_t position, bool end) const {
  auto it = std::upper_bound(changes_.begin(), changes_.end(), position,
                             [](int64_t p, const textChange& c) { return p < c.viewEnd; });
  if (it != changes_.end() && position >= it->viewStart) {
    return end && position > it->viewStart ? it->sourceEnd : it->sourceStart;
  }
  if (it != changes_.begin()) {
    const auto& prev = *(it - 1);
    return position + prev.sourceEnd - prev.viewEnd;
  }
  return position;
}

int64_t detectionView::viewOffset(int64_t position, bool end) const {
  auto it = std::upper_bound(changes_.begin(), changes_.end(), position,
                             [](int64_t p, const textChange& c) { return p < c.sourceEnd; });
  if (it != changes_.end() && position >= it->sourceStart) {
    return end && position > it->sourceStart ? it->viewEnd : it->viewStart;
  }
  if (it != changes_.begin()) {
    const auto& prev = *(it - 1);
    return position + prev.viewEnd - prev.sourceEnd;
  }
  return position;
}

textRange detectionView::sourceRange(textRange r) const { return {sourceOffset(r.start, false), sourceOffset(r.end, true)}; }

Span detectionView::sourceSpan(const Span& s) const {
  Span out = s;
  out.Start = sourceOffset(s.Start, false);
  out.End = sourceOffset(s.End, true);
  return out;
}

std::vector<Span> detectionView::modelSpans(const Span& s) const {
  std::vector<Span> parts;
  std::string_view view = text();
  int64_t vs = std::clamp<int64_t>(viewOffset(s.Start, false), 0, static_cast<int64_t>(view.size()));
  int64_t ve = std::clamp<int64_t>(viewOffset(s.End, true), 0, static_cast<int64_t>(view.size()));
  int64_t pieceStart = vs;
  for (int64_t i = vs; i <= ve; ++i) {
    if (i == ve || view[static_cast<size_t>(i)] == '\n') {
      if (i > pieceStart) {
        auto [ts, te] = trimWhite(view, pieceStart, i);
        if (te > ts) parts.push_back(Span{s.Category, ts, te, s.Confidence});
      }
      pieceStart = i + 1;
    }
  }
  return parts;
}

Span detectionView::protectLink(Span s) const {
  for (const auto& link : links_) {
    if (link.start >= s.End) break;
    if (link.end > s.Start && link.start < s.End) {
      s.Start = std::min(s.Start, link.start);
      s.End = std::max(s.End, link.end);
    }
  }
  return s;
}

std::vector<textRange> ruleMatches(const re2::RE2& pattern, std::string_view text, const detectionView& view) {
  std::vector<textRange> out;
  for (const auto& m : findAll(pattern, text))
    if (m.end > m.start) out.push_back({static_cast<int64_t>(m.start), static_cast<int64_t>(m.end)});
  if (view.text() == text) return out;
  size_t sourceCount = out.size();
  for (const auto& m : findAll(pattern, view.text())) {
    textRange r = view.sourceRange({static_cast<int64_t>(m.start), static_cast<int64_t>(m.end)});
    if (r.end <= r.start) continue;
    bool same = false;
    for (size_t i = 0; i < sourceCount; ++i) {
      if (out[i].start == r.start) {
        same = out[i] == r;
        break;
      }
    }
    if (!same) out.push_back(r);
  }
  return out;
}

Span trimJSONModelSpan(std::string_view text, Span span) {
  int64_t n = static_cast<int64_t>(text.size());
  if (span.Start < 0 || span.End > n || span.Start >= span.End) return span;
  auto at = [&](int64_t i) { return text[static_cast<size_t>(i)]; };
  if (at(span.Start) == '"' && unescapedAt(text, static_cast<size_t>(span.Start))) ++span.Start;
  if (span.Start < span.End && at(span.End - 1) == '"' && unescapedAt(text, static_cast<size_t>(span.End - 1))) {
    --span.End;
  }
  if (span.Start < span.End && span.End < n && at(span.End - 1) == '\\' &&
      unescapedAt(text, static_cast<size_t>(span.End - 1))) {
    char next = at(span.End);
    if (next == 'n' || next == 'r' || next == 't') --span.End;
  }
  return span;
}

structuredBoundaryKind classifyStructuredBoundary(char c, std::string_view category) {
  using namespace domain;
  if (category == DataProtectionCategoryTime || category == DataProtectionCategoryDateOfBirth ||
      category == DataProtectionCategoryAddress || category == DataProtectionCategoryPlace) {
    if (asciiDigit(c)) return structuredBoundaryDigit;
    if (asciiLetter(c)) return structuredBoundaryLetter;
    return structuredBoundaryNone;
  }
  if (asciiDigit(c) || asciiLetter(c)) return structuredBoundaryGeneral;
  switch (c) {
    case '%': case '+': case '-': case '.': case '/': case ':': case '=': case '@': case '_':
      return structuredBoundaryGeneral;
    default:
      return structuredBoundaryNone;
  }
}

bool structuredBoundaryByte(char c, std::string_view category, structuredBoundaryKind kind, bool expandingLeft) {
  using namespace domain;
  switch (kind) {
    case structuredBoundaryDigit: return asciiDigit(c);
    case structuredBoundaryLetter: return asciiLetter(c);
    case structuredBoundaryGeneral:
      if (asciiDigit(c) || asciiLetter(c)) return true;
      switch (c) {
        case '%': case '+': case '-': case '/': case '@': case '_': return true;
        case '.':
          return category == DataProtectionCategoryEmail || category == DataProtectionCategoryIP ||
                 category == DataProtectionCategoryWeb || category == DataProtectionCategoryCredentials;
        case ':': case '=': return !expandingLeft;
        default: return false;
      }
    default: return false;
  }
}

Span expandStructuredModelSpan(std::string_view text, Span span, std::string_view category) {
  using namespace domain;
  static const std::string_view structured[] = {
      DataProtectionCategoryIP,       DataProtectionCategoryWeb,         DataProtectionCategoryTime,
      DataProtectionCategoryEmail,    DataProtectionCategoryPhone,       DataProtectionCategoryPlace,
      DataProtectionCategoryAddress,  DataProtectionCategoryPayment,     DataProtectionCategoryVehicle,
      DataProtectionCategoryUsername, DataProtectionCategoryCredentials, DataProtectionCategoryDateOfBirth,
      DataProtectionCategoryGovernmentID};
  if (std::find(std::begin(structured), std::end(structured), category) == std::end(structured)) return span;
  int64_t n = static_cast<int64_t>(text.size());
  if (span.Start < 0 || span.End > n || span.Start >= span.End) return span;
  auto at = [&](int64_t i) { return text[static_cast<size_t>(i)]; };
  if (auto kind = classifyStructuredBoundary(at(span.Start), category); kind != structuredBoundaryNone) {
    while (span.Start > 0 && structuredBoundaryByte(at(span.Start - 1), category, kind, true)) --span.Start;
  }
  if (auto kind = classifyStructuredBoundary(at(span.End - 1), category); kind != structuredBoundaryNone) {
    while (span.End < n && structuredBoundaryByte(at(span.End), category, kind, false)) ++span.End;
  }
  return span;
}

std::string contextualModelCategory(std::string_view text, const Span& span, std::string category,
                                    const std::vector<detectedSpan>& fields) {
  using namespace domain;
  int64_t n = static_cast<int64_t>(text.size());
  if (span.Start < 0 || span.End > n || span.Start >= span.End || span.End - span.Start > 512) return category;
  auto [ts, te] = trimWhite(text, span.Start, span.End);
  if (te <= ts) return category;
  for (const auto& f : fields) {
    if (f.span.Start < ts - 2048 || f.span.Start > ts || f.span.End < te) continue;
    const std::string& d = f.detector;
    if (category == DataProtectionCategoryWeb || category == DataProtectionCategoryAddress) {
      if (d == "ip-address") return f.span.Category;
    } else if (category == DataProtectionCategoryName) {
      if (f.span.Category == DataProtectionCategoryUsername || f.span.Category == DataProtectionCategoryOrganization)
        return f.span.Category;
    } else if (category == DataProtectionCategoryTime) {
      if (d == "mac-address" || d == "date-of-birth") return f.span.Category;
    } else if (category == DataProtectionCategoryPayment) {
      if (d == "private-project-identifier" || d == "employee-id" || d == "health-identifier" ||
          d == "government-identifier" || d == "vehicle-identifier") {
        std::string_view value =
            text.substr(static_cast<size_t>(f.span.Start), static_cast<size_t>(f.span.End - f.span.Start));
        if (std::any_of(value.begin(), value.end(), asciiLetter)) return f.span.Category;
      }
    }
  }
  return category;
}

}  // namespace halyx::dataprotection
