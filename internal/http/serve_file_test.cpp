// Range headers as a file server reads them.
#include <gtest/gtest.h>

#include "internal/http/serve_file.h"

namespace halyx::http {
namespace serve_file_test {

TEST(ByteRanges, ParsedAgainstTheFileSize) {
  using R = std::vector<ByteRange>;
  struct Case {
    std::string value;
    int64_t size;
    std::optional<R> want;
  };
  const std::vector<Case> cases = {
      {"bytes=0-99", 1000, R{{0, 100}}},
      {"bytes=990-2000", 1000, R{{990, 10}}},
      {"bytes=-10", 50, R{{40, 10}}},
      {"bytes=-100", 50, R{{0, 50}}},
      {"bytes=10-", 50, R{{10, 40}}},
      {"bytes=0-0, 10-11", 50, R{{0, 1}, {10, 2}}},
      // Nothing satisfiable: 416.
      {"bytes=100-", 50, R{}},
      {"bytes=-0", 50, R{}},
      // Malformed: the header is ignored.
      {"bytes=5-2", 50, std::nullopt},
      {"items=0-1", 50, std::nullopt},
      {"bytes=a-b", 50, std::nullopt},
      {"bytes=", 50, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_byte_ranges(c.value, c.size), c.want) << c.value;
}

}  // namespace serve_file_test
}  // namespace halyx::http
