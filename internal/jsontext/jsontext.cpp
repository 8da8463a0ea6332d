#include "internal/jsontext/jsontext.h"

#include <cmath>
#include <cstdlib>

#include "internal/textfmt/textfmt.h"

namespace halyx::jsontext {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

void append_string(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  size_t start = 0;
  auto flush = [&](size_t upto) {
    if (upto > start) out.append(s.data() + start, upto - start);
  };
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool plain = b >= 0x20 && b != '"' && b != '\\' && !(escape_html && (b == '<' || b == '>' || b == '&'));
      if (plain) {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    auto [r, n] = textfmt::decode_rune(s, i);
    if (r == 0xFFFD && n == 1) {
      flush(i);
      out += "\\ufffd";
      i += 1;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush(s.size());
  out.push_back('"');
}

std::string format_number(double v) {
  if (!std::isfinite(v)) return "null";
  auto d = textfmt::shortest_decimal(v);
  if (d.digits == "0") d.negative = false;  // JSON writes -0 as 0
  return textfmt::decimal_text(d, -6);
}

}  // namespace halyx::jsontext
