#include "internal/httpapi/shared_tables.h"

#include <gtest/gtest.h>

#include "internal/ctx/ctx.h"

namespace halyx::httpapi {
namespace shared_tables_test {

TEST(SharedTables, IdentifierPatterns) {
  const auto& p = apiPatterns();
  EXPECT_TRUE(validIdentifier(p.providerID, "model"));
  EXPECT_FALSE(validIdentifier(p.providerID, "-model"));
  EXPECT_FALSE(validIdentifier(p.providerID, ".x"));
  EXPECT_TRUE(validIdentifier(p.providerID, std::string(128, 'a')));
  EXPECT_FALSE(validIdentifier(p.providerID, std::string(129, 'a')));
}

TEST(SharedTables, AttemptTimeoutIsADeadline) {
  EXPECT_TRUE(errs::is(errRouteTargetAttemptTimeout(), ctx::ErrDeadlineExceeded));
  EXPECT_EQ(errRouteTargetAttemptTimeout().message(), "smart route target response timed out: context deadline exceeded");
}

}  // namespace shared_tables_test
}  // namespace halyx::httpapi
