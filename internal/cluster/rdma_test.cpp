#include "internal/cluster/rdma.h"

#include <gtest/gtest.h>

namespace halyx::cluster {
namespace {

TEST(RDMAFallback, TextReasonAndIdentity) {
  const auto with_detail = Fallback("rdma_unavailable", "no RDMA backend on the receiving Mac");
  EXPECT_EQ(with_detail.message(),
            "rdma transfer declined, use http: rdma_unavailable (no RDMA backend on the receiving Mac)");
  EXPECT_TRUE(errs::is(with_detail, ErrFallback));
  const auto* reason = errs::as<FallbackError>(errs::wrap(with_detail, "fetch"));
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(reason->Reason, "rdma_unavailable");

  EXPECT_EQ(Fallback("session_limit").message(), "rdma transfer declined, use http: session_limit");
  EXPECT_EQ(errs::as<FallbackError>(ErrFallback), nullptr);
  // Without an RDMA driver the default plane never receives.
  EXPECT_FALSE(DefaultDataPlane()->Available());
}

}  // namespace
}  // namespace halyx::cluster
