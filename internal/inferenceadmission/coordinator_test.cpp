#include "internal/inferenceadmission/coordinator.h"

#include <atomic>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace halyx::inferenceadmission {
namespace {

using namespace std::chrono_literals;

const timex::Time kStart = timex::Time::from_unix(1'800'000'000);

struct Fixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kStart);
  Coordinator coord;
  explicit Fixture(Options o = {}) : coord([&] {
    o.Now = clock;
    return o;
  }()) {}
};

Request pool(std::string client, int64_t maxActive = 1, domain::InferenceQueuePolicy policy = {"", 100, 100, 60000}) {
  Request r;
  r.ClientID = std::move(client);
  r.PoolID = "pool-1";
  r.PoolPolicy = policy;
  r.MaxPoolActive = maxActive;
  return r;
}

Request direct(std::string client, std::string target, int64_t maxActive = 1) {
  Request r;
  r.ClientID = std::move(client);
  r.TargetID = std::move(target);
  r.MaxTargetActive = maxActive;
  return r;
}

// Acquire on its own thread; the future resolves when it returns. Waits until
// the request has been queued (or returned) before handing back.
std::future<errs::Result<Lease>> acquireAsync(Coordinator& c, Request r, ctx::Context cx = ctx::background()) {
  auto queued = std::make_shared<std::promise<void>>();
  auto signalled = std::make_shared<std::atomic<bool>>(false);
  auto signal = [queued, signalled] {
    if (!signalled->exchange(true)) queued->set_value();
  };
  r.OnQueued = signal;
  auto ready = queued->get_future();
  auto f = std::async(std::launch::async, [&c, r, cx, signal]() mutable {
    auto res = c.Acquire(cx, r);
    signal();
    return res;
  });
  ready.wait();
  return f;
}

TEST(CoordinatorTest, ImmediateAdmissionAndRelease) {
  Fixture f;
  std::vector<Duration> admitted;
  Request r = direct("", "t1", 2);
  r.BodyBytes = -5;
  r.Cost = -7;
  r.OnAdmitted = [&](Duration d) { admitted.push_back(d); };
  auto lease = f.coord.Acquire(ctx::background(), r);
  ASSERT_TRUE(lease);
  EXPECT_FALSE(lease->Queued());
  EXPECT_EQ(lease->QueueDuration(), 0ns);
  EXPECT_EQ(admitted, std::vector<Duration>{0ns});
  auto s = f.coord.Stats();
  EXPECT_EQ(s.ActiveRequests, 1);
  ASSERT_EQ(s.Targets.size(), 1u);
  EXPECT_EQ(s.Targets[0], (TargetStats{"t1", 1, 0, 2, 0, 0}));
  lease->Release();
  lease->Release();
  s = f.coord.Stats();
  EXPECT_EQ(s.ActiveRequests, 0);
  EXPECT_TRUE(s.Targets.empty());

  Lease absent;
  absent.Release();
  absent.Progress();
  EXPECT_FALSE(absent.Queued());
  EXPECT_EQ(absent.WaitDuration(), 0ns);
}

TEST(CoordinatorTest, ReleasingTwiceFreesOneSlot) {
  Fixture f({.GlobalMaxActive = 2});
  auto a = f.coord.Acquire(ctx::background(), direct("a", "t", 2));
  auto b = f.coord.Acquire(ctx::background(), direct("b", "t", 2));
  ASSERT_TRUE(a && b);
  auto waiting = acquireAsync(f.coord, direct("c", "t", 2));
  auto also = acquireAsync(f.coord, direct("d", "t", 2));
  a->Release();
  a->Release();
  auto c = waiting.get();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Queued());
  EXPECT_EQ(f.coord.Stats().PendingRequests, 1);
  b->Release();
  ASSERT_TRUE(also.get());
}

TEST(CoordinatorTest, RefusalsLeaveCountsAsTheyWere) {
  Fixture f;
  // A policy of zeros allows one running request and one waiter.
  auto running = f.coord.Acquire(ctx::background(), pool("a", 0, {"", 0, 0, 0}));
  ASSERT_TRUE(running);
  auto waiting = acquireAsync(f.coord, pool("b", 0, {"", 0, 0, 0}));
  auto saturated = f.coord.Acquire(ctx::background(), pool("c", 0, {"", 0, 0, 0}));
  ASSERT_FALSE(saturated);
  EXPECT_TRUE(errs::is(saturated.error(), ErrPoolSaturated));

  Request limited = direct("z", "busy-target", 1);
  limited.Limits.MaxPendingRequests = 1;
  auto holder = f.coord.Acquire(ctx::background(), limited);
  auto queued = acquireAsync(f.coord, limited);
  auto clientLimit = f.coord.Acquire(ctx::background(), limited);
  ASSERT_FALSE(clientLimit);
  EXPECT_TRUE(errs::is(clientLimit.error(), ErrClientLimit));

  Request late = pool("q", 1, {"", 10, 10, 1000});
  late.PoolID = "pool-late";
  auto lateHolder = f.coord.Acquire(ctx::background(), late);
  late.StartedAt = kStart - 2s;
  auto timeout = f.coord.Acquire(ctx::background(), late);
  ASSERT_FALSE(timeout);
  EXPECT_TRUE(errs::is(timeout.error(), ErrQueueTimeout));

  auto s = f.coord.Stats();
  EXPECT_EQ(s.ActiveRequests, 3);
  EXPECT_EQ(s.PendingRequests, 2);
  EXPECT_EQ(s.Pools, (std::vector<PoolStats>{{"pool-1", 1, 1, 1}, {"pool-late", 1, 0, 1}}));
  EXPECT_EQ(s.Targets, (std::vector<TargetStats>{{"busy-target", 1, 1, 1, 0, 0}}));

  running->Release();
  holder->Release();
  lateHolder->Release();
  waiting.get()->Release();
  queued.get()->Release();
  EXPECT_EQ(f.coord.Stats(), Stats{});
}

TEST(CoordinatorTest, RefusedRequestOnAFreshTargetLeavesNoEntries) {
  Fixture f({.GlobalMaxActive = 1, .GlobalMaxPending = 1});
  auto held = f.coord.Acquire(ctx::background(), direct("a", "t0"));
  auto waiting = acquireAsync(f.coord, direct("a", "t0"));
  for (int i = 0; i < 50; ++i) {
    auto r = f.coord.Acquire(ctx::background(), direct("c" + std::to_string(i), "per-request-" + std::to_string(i)));
    ASSERT_FALSE(r);
    EXPECT_TRUE(errs::is(r.error(), ErrPoolSaturated));
  }
  auto s = f.coord.Stats();
  ASSERT_EQ(s.Targets.size(), 1u);
  EXPECT_EQ(s.Targets[0].TargetID, "t0");
  EXPECT_EQ(s.PendingRequests, 1);
  held->Release();
  auto w = waiting.get();
  ASSERT_TRUE(w);
  w->Release();
  EXPECT_EQ(f.coord.Stats(), Stats{});
}

TEST(CoordinatorTest, NewRequestQueuesBehindWaitersAndIsAdmittedInTheSameCall) {
  Fixture f;
  Request a = pool("a", 5);
  a.Limits.MaxConcurrentRequests = 1;
  auto running = f.coord.Acquire(ctx::background(), a);
  ASSERT_TRUE(running);
  auto blocked = acquireAsync(f.coord, a);  // client a is at its own limit
  bool queued = false;
  Request b = pool("b", 5);
  b.OnQueued = [&] { queued = true; };
  auto lease = f.coord.Acquire(ctx::background(), b);
  ASSERT_TRUE(lease);
  EXPECT_TRUE(queued);
  EXPECT_TRUE(lease->Queued());
  EXPECT_EQ(f.coord.Stats().PendingRequests, 1);
  running->Release();
  ASSERT_TRUE(blocked.get());
  lease->Release();
}

TEST(CoordinatorTest, ClientsAlternateWithinAGroup) {
  Fixture f;
  auto holder = f.coord.Acquire(ctx::background(), pool("x"));
  std::mutex mu;
  std::vector<std::string> order;
  auto tracked = [&](std::string client) {
    Request r = pool(client);
    r.OnAdmitted = [&, client](Duration) {
      std::lock_guard lock(mu);
      order.push_back(client);
    };
    return r;
  };
  auto a1 = acquireAsync(f.coord, tracked("A"));
  auto a2 = acquireAsync(f.coord, tracked("A"));
  auto b1 = acquireAsync(f.coord, tracked("B"));
  auto b2 = acquireAsync(f.coord, tracked("B"));
  holder->Release();
  auto l1 = a1.get();
  l1->Release();
  auto l2 = b1.get();
  l2->Release();
  auto l3 = a2.get();
  l3->Release();
  auto l4 = b2.get();
  l4->Release();
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "A", "B"}));
}

TEST(CoordinatorTest, TokenBudgetHoldsTheGroupButNotOthers) {
  Fixture f({.GlobalMaxActive = 10});
  auto target = [](std::string client, std::string t, int64_t cost) {
    Request r = direct(std::move(client), std::move(t), 10);
    r.Cost = cost;
    r.MaxTargetCost = 100;
    return r;
  };
  auto big = f.coord.Acquire(ctx::background(), target("a", "t", 500));  // idle target: always fits
  ASSERT_TRUE(big);
  auto head = acquireAsync(f.coord, target("a", "t", 50));
  auto other = acquireAsync(f.coord, target("b", "t", 1));  // fits, but the head holds the group
  auto s = f.coord.Stats();
  EXPECT_EQ(s.Targets[0], (TargetStats{"t", 1, 2, 10, 500, 100}));
  auto elsewhere = f.coord.Acquire(ctx::background(), target("c", "u", 1));
  ASSERT_TRUE(elsewhere);
  big->Release();
  ASSERT_TRUE(head.get());
  ASSERT_TRUE(other.get());
  elsewhere->Release();
}

TEST(CoordinatorTest, BusyRefusalCarriesRetryHint) {
  Fixture f;
  Request r = pool("a", 2, {"", 100, 100, 45000});
  for (int i = 0; i < 3; ++i) {
    auto l = f.coord.Acquire(ctx::background(), r);
    f.clock->advance(30s);
    l->Release();
  }
  auto r1 = f.coord.Acquire(ctx::background(), r);
  auto r2 = f.coord.Acquire(ctx::background(), r);
  std::vector<std::future<errs::Result<Lease>>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(acquireAsync(f.coord, r));
  auto refused = f.coord.Acquire(ctx::background(), r);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errs::is(refused.error(), ErrBusy));
  EXPECT_EQ(refused.error().message(), "inference target busy");
  const BusyError* busy = errs::as<BusyError>(refused.error());
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(busy->EstimatedWait, 60s);
  EXPECT_EQ(busy->RetryAfter, 15s);
  EXPECT_EQ(f.coord.Stats().PendingRequests, 3);
  EXPECT_EQ(f.coord.PoolBusy("pool-1"), std::make_pair(true, true));
  r1->Release();
  r2->Release();
  for (auto& w : waiting) w.get()->Release();
  EXPECT_EQ(f.coord.PoolBusy("pool-1"), std::make_pair(false, false));
  EXPECT_EQ(f.coord.PoolBusy(""), std::make_pair(false, false));
}

TEST(CoordinatorTest, RetryHintIsClampedAndRounded) {
  struct Case {
    Duration service;
    Duration want;
  };
  for (auto c : std::vector<Case>{{210s, 60s}, {10200ms, 1s}, {12499ms, 2s}, {12500ms, 3s}}) {
    Fixture f;
    Request r = direct("a", "t");
    r.MaxWait = 10s;
    for (int i = 0; i < 3; ++i) {
      auto l = f.coord.Acquire(ctx::background(), r);
      f.clock->advance(c.service);
      l->Release();
    }
    auto running = f.coord.Acquire(ctx::background(), r);
    auto refused = f.coord.Acquire(ctx::background(), r);
    ASSERT_FALSE(refused);
    ASSERT_NE(errs::as<BusyError>(refused.error()), nullptr);
    EXPECT_EQ(errs::as<BusyError>(refused.error())->RetryAfter, c.want) << c.service.count();
    running->Release();
  }
}

TEST(CoordinatorTest, DirectWaitEndsWhenTheGroupStalls) {
  Fixture f;
  auto running = f.coord.Acquire(ctx::background(), direct("a", "t"));
  auto waiting = acquireAsync(f.coord, direct("b", "t"));
  f.clock->await_waits(1);
  f.clock->advance(30s);
  running->Progress();  // a written chunk pushes the limit out
  f.clock->advance(59s);
  f.clock->await_waits(2);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  f.clock->advance(1s);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::is(r.error(), ErrQueueTimeout));
  EXPECT_EQ(f.coord.Stats().PendingRequests, 0);
  running->Release();
  EXPECT_EQ(f.coord.Stats(), Stats{});
}

TEST(CoordinatorTest, LongServiceTimesStretchTheStallLimit) {
  Fixture f;
  for (int i = 0; i < 3; ++i) {
    auto l = f.coord.Acquire(ctx::background(), direct("a", "t"));
    f.clock->advance(40s);
    l->Release();
  }
  auto running = f.coord.Acquire(ctx::background(), direct("a", "t"));
  auto waiting = acquireAsync(f.coord, direct("b", "t"));
  f.clock->await_waits(1);
  f.clock->advance(79s);
  f.clock->await_waits(2);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  f.clock->advance(1s);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::is(r.error(), ErrQueueTimeout));
  running->Release();
}

TEST(CoordinatorTest, ProgressIsThrottledPerLease) {
  Fixture f;
  auto running = f.coord.Acquire(ctx::background(), direct("a", "t"));
  auto waiting = acquireAsync(f.coord, direct("b", "t"));
  f.clock->await_waits(1);
  f.clock->advance(10s);
  running->Progress();  // group progress at +10s
  f.clock->advance(500ms);
  running->Progress();  // within 1 s of the last one: no update
  f.clock->advance(59500ms);  // +70s: 60 s after the recorded progress
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::is(r.error(), ErrQueueTimeout));
  running->Release();
}

TEST(CoordinatorTest, PoolWaiterTimesOutAtItsDeadline) {
  Fixture f;
  auto running = f.coord.Acquire(ctx::background(), pool("a", 1, {"", 10, 10, 2000}));
  auto waiting = acquireAsync(f.coord, pool("b", 1, {"", 10, 10, 2000}));
  f.clock->await_waits(1);
  f.clock->advance(2s);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::is(r.error(), ErrQueueTimeout));
  auto s = f.coord.Stats();
  EXPECT_EQ(s.PendingRequests, 0);
  EXPECT_EQ(s.Pools, (std::vector<PoolStats>{{"pool-1", 1, 0, 1}}));
  running->Release();
}

TEST(CoordinatorTest, CancelledWaiterIsRemoved) {
  Fixture f;
  auto running = f.coord.Acquire(ctx::background(), direct("a", "t"));
  auto [cx, cancel] = ctx::with_cancel(ctx::background());
  Request r = direct("b", "t");
  r.BodyBytes = 1000;
  auto waiting = acquireAsync(f.coord, r, cx);
  EXPECT_EQ(f.coord.Stats().QueuedBodyBytes, 1000);
  cancel();
  auto res = waiting.get();
  ASSERT_FALSE(res);
  EXPECT_TRUE(errs::is(res.error(), ctx::ErrCanceled));
  auto s = f.coord.Stats();
  EXPECT_EQ(s.PendingRequests, 0);
  EXPECT_EQ(s.QueuedBodyBytes, 0);
  running->Release();
  EXPECT_EQ(f.coord.Stats(), Stats{});
}

TEST(CoordinatorTest, StatsInCreationOrderWithoutTheUntargetedDirectGroup) {
  Fixture f;
  Request p2 = pool("a", 3);
  p2.PoolID = "pool-2";
  auto l1 = f.coord.Acquire(ctx::background(), direct("a", "t9"));
  auto l2 = f.coord.Acquire(ctx::background(), p2);
  auto l3 = f.coord.Acquire(ctx::background(), direct("a", ""));
  auto l4 = f.coord.Acquire(ctx::background(), pool("a", 2));
  auto s = f.coord.Stats();
  EXPECT_EQ(s.ActiveRequests, 4);
  EXPECT_EQ(s.Pools, (std::vector<PoolStats>{{"pool-2", 1, 0, 3}, {"pool-1", 1, 0, 2}}));
  ASSERT_EQ(s.Targets.size(), 1u);
  EXPECT_EQ(s.Targets[0].TargetID, "t9");
  EXPECT_EQ(jsonx::encode(s.Targets[0]), R"({"targetId":"t9","activeRequests":1,"pendingRequests":0,"maxActive":1})");
  EXPECT_EQ(f.coord.PoolBusy("pool-2"), std::make_pair(false, true));
  EXPECT_EQ(f.coord.PoolBusy("pool-1"), std::make_pair(false, true));
  EXPECT_EQ(f.coord.PoolBusy("nope"), std::make_pair(false, false));
  for (auto* l : {&l1, &l2, &l3, &l4}) (*l)->Release();
}

TEST(CoordinatorTest, HistoryKeepsAtMost1024Groups) {
  Fixture f;
  auto sample = [&](std::string target, Duration held) {
    auto l = f.coord.Acquire(ctx::background(), [&] {
      Request r = direct("a", target);
      r.MaxWait = 10s;
      return r;
    }());
    f.clock->advance(held);
    l->Release();
  };
  for (int i = 0; i < 3; ++i) sample("slow", 100s);
  // A second request that would queue is refused as busy while the group's
  // history is kept; otherwise it queues and ends with its cancelled context.
  auto busyFor = [&](std::string target) {
    Request r = direct("a", target);
    r.MaxWait = 10s;
    auto running = f.coord.Acquire(ctx::background(), r);
    auto [cx, cancel] = ctx::with_cancel(ctx::background());
    cancel();
    auto second = f.coord.Acquire(cx, r);
    running->Release();
    EXPECT_FALSE(second);
    return !second && errs::is(second.error(), ErrBusy);
  };
  EXPECT_TRUE(busyFor("slow"));
  for (int i = 0; i < 1023; ++i) sample("g" + std::to_string(i), 1ms);
  EXPECT_TRUE(busyFor("slow"));  // 1024 groups: still held
  sample("one-more", 1ms);       // evicts the least recently touched: "slow"
  EXPECT_FALSE(busyFor("slow"));
}

TEST(CoordinatorTest, CancelRacingAdmissionLeavesNoSlotHeld) {
  Coordinator coord({.GlobalMaxActive = 4});
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::atomic<int> admitted{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 100; ++i) {
        auto [cx, cancel] = ctx::with_cancel(ctx::background());
        std::thread canceller;
        if (rng() % 2) canceller = std::thread([cancel] { cancel(); });
        Request r = direct("c" + std::to_string(t % 3), "t" + std::to_string(i % 2), 2);
        auto l = coord.Acquire(cx, r);
        if (l) {
          ++admitted;
          l->Progress();
          l->Release();
        }
        if (canceller.joinable()) canceller.join();
        cancel();
      }
    });
  }
  for (auto& th : threads) th.join();
  stop = true;
  EXPECT_GT(admitted.load(), 0);
  EXPECT_EQ(coord.Stats(), Stats{});
}

}  // namespace
}  // namespace halyx::inferenceadmission
