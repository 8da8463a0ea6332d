#include "internal/requestid/requestid.h"

#include <gtest/gtest.h>

namespace halyx::requestid {
namespace {

TEST(RequestID, CarriedByContext) {
  auto bg = ctx::background();
  EXPECT_EQ(FromContext(bg), "");
  auto c = WithRequestID(bg, "hlx_req_abc");
  EXPECT_EQ(FromContext(c), "hlx_req_abc");
  auto [child, cancel] = ctx::with_cancel(c);
  ctx::CancelGuard g(cancel);
  EXPECT_EQ(FromContext(child), "hlx_req_abc");
}

}  // namespace
}  // namespace halyx::requestid
