#include "internal/jsonx/indent.h"

#include <gtest/gtest.h>

namespace halyx::jsonx {
namespace {

TEST(Indent, LaysOutCompactTextAndLeavesStringsAlone) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", "{}"},
      {R"([])", "[]"},
      {R"(1)", "1"},
      {R"({"a":[],"b":{}})", "{\n  \"a\": [],\n  \"b\": {}\n}"},
      {R"({"a":[1,{"b":2}]})", "{\n  \"a\": [\n    1,\n    {\n      \"b\": 2\n    }\n  ]\n}"},
      // Brackets, commas, colons and escaped quotes inside strings stay as they are.
      {R"({"k":"x,{y}:[z] \"q\" \\"})", "{\n  \"k\": \"x,{y}:[z] \\\"q\\\" \\\\\"\n}"},
  };
  for (const auto& [compact, want] : cases) EXPECT_EQ(indent(compact), want) << compact;
}

}  // namespace
}  // namespace halyx::jsonx
