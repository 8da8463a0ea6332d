#include <string>
#include <string_view>

#include "internal/jsonx/indent.h"

namespace halyx::jsonx {

std::string indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 2);
  size_t depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(depth * 2, ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char ch = compact[i];
    if (ch == '"') {
      // Copy the whole string literal, escapes included.
      size_t j = i + 1;
      while (j < compact.size() && compact[j] != '"') j += compact[j] == '\\' ? 2 : 1;
      out.append(compact.substr(i, j + 1 - i));
      i = j;
      continue;
    }
    switch (ch) {
      case '{':
      case '[':
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += ch;
          out += compact[++i];
          break;
        }
        out += ch;
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        if (depth > 0) --depth;
        newline();
        out += ch;
        break;
      case ',':
        out += ',';
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

}  // namespace halyx::jsonx
