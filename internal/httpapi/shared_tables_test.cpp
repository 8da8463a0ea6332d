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
  EXPECT_TRUE(validIdentifier(p.jobID, "job-" + std::string(128, 'a')));
  EXPECT_FALSE(validIdentifier(p.jobID, "job-"));
  EXPECT_FALSE(validIdentifier(p.tokenID, "tok_1234567"));
  EXPECT_TRUE(validIdentifier(p.tokenID, "tok_12345678"));
  EXPECT_TRUE(validIdentifier(p.appClientID, "com.example"));
  EXPECT_FALSE(validIdentifier(p.appClientID, "com"));
  EXPECT_FALSE(validIdentifier(p.appClientID, "com.Example"));
  EXPECT_EQ(ggufQuantizationLabel("llama-3.Q4_K_M.gguf"), "Q4_K_M");
  EXPECT_EQ(ggufQuantizationLabel("model-bf16.gguf"), "bf16");
}

TEST(SharedTables, AttemptTimeoutIsADeadline) {
  EXPECT_TRUE(errs::is(errRouteTargetAttemptTimeout(), ctx::ErrDeadlineExceeded));
  EXPECT_EQ(errRouteTargetAttemptTimeout().message(), "smart route target response timed out: context deadline exceeded");
  EXPECT_EQ(historyChannels().at("host-insights").size(), 16u);
  EXPECT_GT(maxPseudonymTokenLength(), 7u);
}

}  // namespace shared_tables_test
}  // namespace halyx::httpapi
