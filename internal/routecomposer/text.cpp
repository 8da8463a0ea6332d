// The composer's text helpers: ids, reasoning removal, the JSON object of a
// reply and problem quoting.
#include <string>

#include <re2/re2.h>
#include <unicode/uchar.h>

#include "internal/routecomposer/composer.h"
#include "internal/routecomposer/internal.h"
#include "internal/smartroute/text.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::routecomposer {

namespace {

bool id_tail_char(char c) { return c == '-' || c == '.' || c == '_'; }

std::string_view trim_id_tail(std::string_view s) {
  while (!s.empty() && id_tail_char(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string normalizeID(std::string_view value) {
  std::string lowered = textfmt::lower_for_match(value);
  std::string out;
  bool dash = false;
  for (size_t i = 0; i < lowered.size() && out.size() < maxIDBytes;) {
    auto [rune, len] = textfmt::decode_rune(lowered, i);
    i += len;
    if ((rune >= 'a' && rune <= 'z') || (rune >= '0' && rune <= '9')) {
      out.push_back(static_cast<char>(rune));
      dash = false;
    } else if (rune == '-' || rune == '.' || rune == '_') {
      if (out.empty()) continue;
      out.push_back(static_cast<char>(rune));
      dash = rune == '-';
    } else if (!out.empty() && !dash) {
      out.push_back('-');
      dash = true;
    }
  }
  return std::string(trim_id_tail(std::string_view(out).substr(0, std::min(out.size(), maxIDBytes))));
}

std::string uniqueID(const std::string& id, const std::set<std::string>& taken) {
  if (!taken.contains(id)) return id;
  for (int n = 2;; ++n) {
    std::string suffix = "-" + std::to_string(n);
    std::string base = id;
    if (id.size() + suffix.size() > maxIDBytes) {
      base = std::string(trim_id_tail(std::string_view(id).substr(0, maxIDBytes - suffix.size())));
    }
    std::string candidate = base + suffix;
    if (!taken.contains(candidate)) return candidate;
  }
}

std::string stripReasoning(std::string_view text) {
  static constexpr std::string_view open = "<think>";
  static constexpr std::string_view close = "</think>";
  std::string out(text);
  std::string lowered = textfmt::ascii_lower(out);
  // A reply that begins inside its reasoning shows only the closing tag.
  if (auto last = lowered.rfind(close); last != std::string::npos) {
    auto first_open = lowered.find(open);
    if (first_open == std::string::npos || first_open > last) {
      out.erase(0, last + close.size());
      lowered.erase(0, last + close.size());
    }
  }
  for (;;) {
    auto start = lowered.find(open);
    if (start == std::string::npos) break;
    auto end = lowered.find(close, start + open.size());
    if (end == std::string::npos) {
      out.resize(start);
      break;
    }
    out.erase(start, end + close.size() - start);
    lowered.erase(start, end + close.size() - start);
  }
  return out;
}

std::string ExtractJSON(std::string_view raw) {
  std::string text = stripReasoning(raw);
  auto start = text.find('{');
  if (start == std::string::npos) return {};
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return text.substr(start, i - start + 1);
    }
  }
  return text.substr(start);
}

std::string RepairContext(std::string_view raw) {
  return smartroute::limitBytes(textfmt::trim_space(stripReasoning(raw)), maxRepairContextBytes);
}

std::string AcceptedScope(std::string_view description) {
  static const RE2 exclusion(R"((?i)(^|[.,;:!?(]\s*|\s[-\x{2013}\x{2014}]\s*)not\s+(meant\s+|intended\s+)?for\b)");
  re2::StringPiece input(description.data(), description.size());
  re2::StringPiece match;
  if (!exclusion.Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1)) return std::string(description);
  return std::string(description.substr(0, static_cast<size_t>(match.data() - description.data())));
}

std::string quoteValue(std::string_view value) {
  return textfmt::quote(smartroute::limitBytes(value, maxProblemValueBytes));
}

std::string foldKey(std::string_view text) {
  std::string_view trimmed = textfmt::trim_space(text);
  std::string out;
  out.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size();) {
    auto [rune, len] = textfmt::decode_rune(trimmed, i);
    i += len;
    if (rune < 0x80) {
      out.push_back(static_cast<char>(rune >= 'A' && rune <= 'Z' ? rune + ('a' - 'A') : rune));
    } else {
      textfmt::append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(rune))));
    }
  }
  return out;
}

}  // namespace halyx::routecomposer
