// Text forms shared by messages, logs and JSON: quoting, numbers and durations.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halyx::textfmt {

// The text in double quotes with \" \\ \a \b \f \n \r \t \v escaped, other
// control and non-printable runes as \x.., \u.... or \U........, and invalid
// UTF-8 bytes as \x.. ("%q" in message formats).
std::string quote(std::string_view text);

// Shortest decimal that reads back as the same double, with an exponent when the
// decimal exponent is < -4 or >= 21 ("0.5", "1e+21", "1e-05", "NaN", "+Inf").
std::string format_value(double v);

// Decimal digits and exponent of the shortest round-trip form: value = 0.d1d2d3... * 10^point.
// `digits` has no sign; `negative` tells the sign. Zero gives digits "0", point 1.
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};
ShortestDecimal shortest_decimal(double v);

// Writes d's digits in plain form, or in exponent form ("1.5e-07", "1e+21") when
// the decimal exponent is below min_plain_exp or 21 and above. The sign is
// written as d carries it.
std::string decimal_text(const ShortestDecimal& d, int min_plain_exp);

// "1.5s", "500ms", "10m0s", "1h2m3s", "0s", "1.5µs", "-2ns".
std::string format_duration(std::chrono::nanoseconds d);

// Lower- and upper-case ASCII, leaving other bytes alone.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// Equal but for the case of ASCII letters.
bool equal_fold(std::string_view a, std::string_view b);
// Lower case for matching against fixed ASCII texts: ASCII letters lowered,
// and the only two runes whose simple lower case is an ASCII letter (KELVIN
// SIGN, LATIN CAPITAL I WITH DOT ABOVE) become that letter; all else is kept.
std::string lower_for_match(std::string_view s);

// The boolean spellings clients send in query values and form fields: "1",
// "t", "T", "TRUE", "true", "True" and their false forms; nullopt otherwise.
std::optional<bool> parse_bool(std::string_view text);

// Leading and trailing Unicode white space removed.
std::string_view trim_space(std::string_view s);
// trim_space as a string of its own.
inline std::string trimmed(std::string_view s) { return std::string(trim_space(s)); }
// Empty or nothing but Unicode white space.
inline bool is_blank(std::string_view s) { return trim_space(s).empty(); }
// Leading and trailing ASCII white space (" \t\n\v\f\r") removed.
std::string_view trim_ascii_space(std::string_view s);
// Trailing c characters removed ("http://h/v1//" without its slashes).
std::string_view trim_right(std::string_view s, char c);
// The runs of s between Unicode white space, in order; none for a blank s.
std::vector<std::string_view> fields(std::string_view s);
// Unicode white space.
bool is_space_rune(char32_t r);
// Letters, marks, numbers, punctuation, symbols and the ASCII space: the
// runes %q shows as they are.
bool printable(char32_t r);

// Decodes one UTF-8 rune at s[i]; returns the rune and its length, or
// (0xFFFD, 1) for an invalid byte.
std::pair<char32_t, size_t> decode_rune(std::string_view s, size_t i);
void append_utf8(std::string& out, char32_t r);
bool valid_utf8(std::string_view s);

}  // namespace halyx::textfmt
