// Finding every match of an expression in a text, left to right, without
// overlaps: after an empty match the search moves on by one character, and an
// empty match right where the previous match ended is not reported.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace halyx::dataprotection {

// One match: the byte range of every group (absent groups as npos, npos).
struct MatchGroups {
  struct Range {
    size_t start = std::string_view::npos;
    size_t end = std::string_view::npos;
    bool present() const { return start != std::string_view::npos; }
  };
  std::vector<Range> groups;  // group 0 first
};

// Calls fn(groups) for each match; groups holds 0..ngroups. fn returns false
// to stop.
template <class Fn>
void forEachMatch(const re2::RE2& re, std::string_view text, int ngroups, Fn&& fn);

// The ranges of group 0 of every match.
std::vector<MatchGroups::Range> findAll(const re2::RE2& re, std::string_view text);

namespace detail {
bool matchAt(const re2::RE2& re, std::string_view text, size_t pos, int ngroups, MatchGroups& out);
size_t runeWidth(std::string_view text, size_t pos);
}  // namespace detail

template <class Fn>
void forEachMatch(const re2::RE2& re, std::string_view text, int ngroups, Fn&& fn) {
  if (text.data() == nullptr) text = std::string_view("", 0);
  MatchGroups m;
  size_t pos = 0;
  size_t prevEnd = std::string_view::npos;
  while (pos <= text.size()) {
    if (!detail::matchAt(re, text, pos, ngroups, m)) break;
    size_t s = m.groups[0].start, e = m.groups[0].end;
    bool accept = true;
    if (e == pos) {
      if (s == prevEnd) accept = false;
      pos += pos < text.size() ? detail::runeWidth(text, pos) : 1;
    } else {
      pos = e;
    }
    prevEnd = e;
    if (accept && !fn(m)) return;
  }
}

}  // namespace halyx::dataprotection
