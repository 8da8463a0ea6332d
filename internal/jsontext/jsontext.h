// The two token forms every JSON writer of the project shares: string literals
// and numbers held as doubles.
#pragma once

#include <string>
#include <string_view>

namespace halyx::jsontext {

// Appends s as a JSON string literal (with quotes): control characters, '"'
// and '\' escaped, U+2028 and U+2029 as \u escapes, invalid UTF-8 as \ufffd,
// and with escape_html "<", ">", "&" as \u003c, \u003e, \u0026.
void append_string(std::string& out, std::string_view s, bool escape_html = true);

// The JSON number text of v in its shortest round-trip form: "1", "0.5",
// "1e+21", "1e-07"; non-finite values give "null".
std::string format_number(double v);

}  // namespace halyx::jsontext
