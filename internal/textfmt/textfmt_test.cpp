#include "internal/textfmt/textfmt.h"

#include <gtest/gtest.h>

namespace halyx::textfmt {
namespace {

using namespace std::chrono_literals;

TEST(Quote, EscapesLikeMessageFormats) {
  struct Case { std::string_view in, want; };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {std::string_view("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xff", R"("\xff")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(FormatValue, ShortestWithExponentThresholds) {
  struct Case { double in; std::string_view want; };
  const Case cases[] = {
      {0, "0"}, {1, "1"}, {-2.5, "-2.5"}, {0.1, "0.1"}, {1e20, "100000000000000000000"},
      {1e21, "1e+21"}, {1.5e-5, "1.5e-05"}, {0.0001, "0.0001"}, {123456789.125, "123456789.125"},
      {1e100, "1e+100"}, {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_value(c.in), c.want) << c.in;
}

TEST(FormatDuration, MatchesDurationText) {
  struct Case { std::chrono::nanoseconds in; std::string_view want; };
  const Case cases[] = {
      {0ns, "0s"}, {1500ms, "1.5s"}, {500ms, "500ms"}, {10min, "10m0s"},
      {1h + 2min + 3s, "1h2m3s"}, {1500ns, "1.5\xC2\xB5s"}, {-2ns, "-2ns"}, {1h, "1h0m0s"},
      {1001ms, "1.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.in), c.want);
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(trim_space("  a b\t\n"), "a b");
  EXPECT_EQ(trim_space("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(trim_space("   "), "");
}

TEST(AsciiHelpers, TrimAndCaseFold) {
  EXPECT_EQ(trim_ascii_space(" \t\va b\r\n\f"), "a b");
  EXPECT_EQ(trim_ascii_space("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // only ASCII spaces go
  EXPECT_EQ(trim_ascii_space(" \n "), "");
  EXPECT_EQ(trim_right("http://h/v1//", '/'), "http://h/v1");
  EXPECT_EQ(trim_right("///", '/'), "");
  EXPECT_TRUE(equal_fold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equal_fold("abc", "abcd"));
  EXPECT_FALSE(equal_fold("\xC3\x84", "\xC3\xA4"));  // non-ASCII bytes compare as they are
  // Only the runes that lower to an ASCII letter leave their bytes.
  EXPECT_EQ(lower_for_match("SEC\xE2\x84\xAA" "EY \xC4\xB0" "D \xC3\x84"), "seckey id \xC3\x84");
  EXPECT_TRUE(is_blank(" \t\xE3\x80\x80"));
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_EQ(trimmed(" a b\n"), "a b");
}

TEST(ParseBool, AcceptsOnlyTheUsualSpellings) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parse_bool(t), true) << t;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parse_bool(f), false) << f;
  for (std::string_view bad : {"", "yes", "tRUE", " true", "2"}) EXPECT_EQ(parse_bool(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace halyx::textfmt
