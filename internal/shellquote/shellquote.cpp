#include "internal/shellquote/shellquote.h"

namespace halyx::shellquote {

std::string Arg(std::string_view value) {
  if (value.empty()) return "''";
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('\'');
  for (char c : value) {
    if (c == '\'')
      out.append("'\\''");
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace halyx::shellquote
