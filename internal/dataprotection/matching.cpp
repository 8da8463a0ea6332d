#include "internal/dataprotection/matching.h"

#include <re2/re2.h>

#include "internal/textfmt/textfmt.h"

namespace halyx::dataprotection {

namespace detail {

bool matchAt(const re2::RE2& re, std::string_view text, size_t pos, int ngroups, MatchGroups& out) {
  re2::StringPiece pieces[16];
  int n = ngroups + 1;
  if (n > 16) n = 16;
  re2::StringPiece whole(text.data(), text.size());
  if (!re.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, pieces, n)) return false;
  out.groups.assign(static_cast<size_t>(n), {});
  for (int i = 0; i < n; ++i) {
    if (pieces[i].data() == nullptr) continue;
    size_t start = static_cast<size_t>(pieces[i].data() - text.data());
    out.groups[static_cast<size_t>(i)] = {start, start + pieces[i].size()};
  }
  return true;
}

size_t runeWidth(std::string_view text, size_t pos) { return textfmt::decode_rune(text, pos).second; }

}  // namespace detail

std::vector<MatchGroups::Range> findAll(const re2::RE2& re, std::string_view text) {
  std::vector<MatchGroups::Range> out;
  forEachMatch(re, text, 0, [&](const MatchGroups& m) {
    out.push_back(m.groups[0]);
    return true;
  });
  return out;
}

}  // namespace halyx::dataprotection
