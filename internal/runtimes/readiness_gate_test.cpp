#include "internal/runtimes/readiness_gate.h"

#include <gtest/gtest.h>

#include <future>

namespace halyx::runtimes {
namespace {

using namespace std::chrono_literals;

TEST(ServiceReadiness, MarksNestAndFinishOnce) {
  ServiceReadiness gate;
  auto first = gate.Begin("ollama");
  auto second = gate.Begin("ollama");
  auto waiter = std::async(std::launch::async, [&] { return gate.Wait(ctx::background(), "ollama"); });
  first();
  first();  // a second call of one finish counts once
  EXPECT_TRUE(gate.Starting("ollama"));
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  second();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_FALSE(gate.Starting("ollama"));
}

TEST(ServiceReadiness, WaitReturnsAtOnceOrWithTheContextsError) {
  ServiceReadiness gate;
  EXPECT_TRUE(gate.Wait(ctx::background(), "llamacpp"));
  auto finish = gate.Begin("llamacpp");
  auto [c, cancel] = ctx::with_timeout(ctx::background(), 20ms);
  ctx::CancelGuard guard(cancel);
  auto r = gate.Wait(c, "llamacpp");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::is(r.error(), ctx::ErrDeadlineExceeded));
  EXPECT_TRUE(gate.Starting("llamacpp"));
  finish();
  EXPECT_FALSE(gate.Starting("llamacpp"));
  // An empty id and an absent gate mark nothing.
  gate.Begin("")();
  beginStart(nullptr, "x")();
}

}  // namespace
}  // namespace halyx::runtimes
