#include "internal/shellquote/shellquote.h"

#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace halyx::shellquote {
namespace {

TEST(Arg, Forms) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"", "''"},
           {"it's", "'it'\\''s'"},
           {"a b $HOME", "'a b $HOME'"},
           {"back\\slash\nline", "'back\\slash\nline'"},
           {"''", "''\\'''\\'''"},
       }) {
    EXPECT_EQ(Arg(c.in), c.want) << c.in;
  }
}

// The quoted word must come back from a real shell as the exact value.
TEST(Arg, RoundTripsThroughShell) {
  const std::vector<std::string> values = {"", "plain", "it's", "$(touch /nonexistent/x) `id` $HOME", "tab\there",
                                           "new\nline", "\\'\\\"", "*?[a]", "; exit 3"};
  for (const auto& v : values) {
    std::string cmd = "printf %s " + Arg(v);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string got;
    std::array<char, 256> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) got.append(buf.data(), n);
    ASSERT_EQ(pclose(p), 0) << v;
    EXPECT_EQ(got, v);
  }
}

}  // namespace
}  // namespace halyx::shellquote
