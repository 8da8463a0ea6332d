#include "internal/smartroute/resilient.h"

#include <deque>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/ctx/oneshot.h"
#include "internal/jsonx/jsonx.h"
#include "internal/smartroute/local_classifier.h"
#include "internal/smartroute/router_fixture_test.h"

namespace halyx::smartroute {
namespace {

using namespace testfixture;

// An inner classifier answering from a script, optionally held at a gate
// until the test releases it.
class ScriptedInner final : public Classifier {
 public:
  struct Outcome {
    std::string route;
    errs::Error err;
    bool fault = false;
  };
  std::atomic<int> calls{0};
  ctx::OneShot gate;
  std::atomic<bool> hold{false};

  // Waits until the inner classifier was asked n times in all.
  bool waitCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return calls.load() >= n; });
  }

  void answer(Outcome o) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(o));
  }

  errs::Result<ClassificationResult> Classify(const ctx::Context&, const ClassificationRequest& r) override {
    {
      std::lock_guard lock(mu_);
      ++calls;
    }
    cv_.notify_all();
    if (hold) gate.wait();
    Outcome o;
    {
      std::lock_guard lock(mu_);
      if (!script_.empty()) {
        last_ = script_.front();
        script_.pop_front();
      }
      o = last_;
    }
    if (o.fault) throw std::runtime_error("router client fault");
    if (o.err) return errs::fail(o.err);
    return ClassificationResult{o.route.empty() ? r.Routes.front().ID : o.route, false};
  }
  RouterModelStatus Status(const ctx::Context&) override { return "ready"; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Outcome> script_;
  Outcome last_;
};

ClassificationRequest q(std::string text, std::string lane = "a") {
  return {"pack", "openai.chat_completions", std::move(text), {{std::move(lane), "Lane", "What it is for"}}};
}

const errs::Error& kRefused = errs::sentinel("connect: connection refused");

class ResilientTest : public ::testing::Test {
 protected:
  std::shared_ptr<timex::FakeClock> clock =
      std::make_shared<timex::FakeClock>(*timex::parse_rfc3339("2026-02-01T09:00:00Z"));
  std::shared_ptr<ScriptedInner> inner = std::make_shared<ScriptedInner>();
  std::shared_ptr<ResilientClassifier> rc = NewResilientClassifier(inner, {.Clock = clock});
  ctx::Context c = ctx::background();
};

TEST_F(ResilientTest, SameQuestionWithinAMinuteComesFromTheCache) {
  auto first = rc->Classify(c, q("hello"));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->Cached);
  auto second = rc->Classify(c, q("hello"));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->Cached);
  EXPECT_EQ(second->RouteID, "a");
  EXPECT_EQ(inner->calls.load(), 1);

  // The key reads the intent presentation, not the full text: a long text
  // that differs only in its middle lines is the same question.
  const std::string opening = "The opening line that carries the request itself\nsecond\nthird\n";
  const std::string closing = "\nfirst of the last three\nsecond\nthe closing line that ends this message";
  std::string edges_a = opening + std::string(300, 'm') + closing;
  std::string edges_b = opening + std::string(300, 'n') + closing;
  ASSERT_TRUE(rc->Classify(c, q(edges_a)));
  EXPECT_TRUE(rc->Classify(c, q(edges_b))->Cached);
  // Another lane, slug or family is another question.
  EXPECT_FALSE(rc->Classify(c, q("hello", "b"))->Cached);
  auto other_slug = q("hello");
  other_slug.RoutePackSlug = "pack2";
  EXPECT_FALSE(rc->Classify(c, other_slug)->Cached);
  auto other_family = q("hello");
  other_family.Endpoint = "anthropic.messages";
  EXPECT_FALSE(rc->Classify(c, other_family)->Cached);

  clock->advance(61s);
  EXPECT_FALSE(rc->Classify(c, q("hello"))->Cached);
}

TEST_F(ResilientTest, ConcurrentCallersShareOneClassification) {
  inner->hold = true;
  std::vector<std::future<errs::Result<ClassificationResult>>> callers;
  callers.push_back(std::async(std::launch::async, [&] { return rc->Classify(c, q("same")); }));
  ASSERT_TRUE(inner->waitCalls(1));
  for (int i = 0; i < 4; ++i) {
    callers.push_back(std::async(std::launch::async, [&] { return rc->Classify(c, q("same")); }));
  }
  inner->gate.fire();
  for (auto& f : callers) {
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->RouteID, "a");
  }
  EXPECT_EQ(inner->calls.load(), 1);
}

TEST_F(ResilientTest, BreakerOpensAfterThreeBackendFailuresAndProbesOnce) {
  ASSERT_TRUE(rc->Classify(c, q("cached")));
  inner->answer({"", kRefused});
  for (int i = 0; i < 3; ++i) {
    auto r = rc->Classify(c, q("fail " + std::to_string(i)));
    ASSERT_FALSE(r);
    EXPECT_TRUE(errs::is(r.error(), kRefused));
  }
  auto report = rc->BreakerState();
  EXPECT_EQ(report.State, "open");
  EXPECT_EQ(report.ConsecutiveFailures, 3);
  EXPECT_EQ(report.LastFailure, "backend_error");
  EXPECT_EQ(report.OpenUntil, clock->now() + 10s);

  // Open: new questions are refused without asking; cached answers still come.
  const int asked = inner->calls.load();
  auto refused = rc->Classify(c, q("new question"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "route classifier circuit open");
  EXPECT_TRUE(rc->Classify(c, q("cached"))->Cached);
  EXPECT_EQ(inner->calls.load(), asked);

  // Cool-down over: the first question is the probe; others are refused meanwhile.
  clock->advance(10s);
  EXPECT_EQ(rc->BreakerState().State, "half_open");
  inner->hold = true;
  auto probe = std::async(std::launch::async, [&] { return rc->Classify(c, q("probe")); });
  ASSERT_TRUE(inner->waitCalls(asked + 1));
  EXPECT_TRUE(errs::is(rc->Classify(c, q("other")).error(), ErrClassifierCircuitOpen));
  EXPECT_TRUE(errs::is(rc->Classify(c, q("probe")).error(), ErrClassifierCircuitOpen));
  EXPECT_EQ(rc->BreakerState().State, "half_open");
  inner->gate.fire();
  EXPECT_FALSE(probe.get());
  report = rc->BreakerState();
  EXPECT_EQ(report.State, "open");
  EXPECT_EQ(report.ConsecutiveFailures, 4);
  EXPECT_EQ(inner->calls.load(), asked + 1);

  // A probe that succeeds closes the breaker.
  inner->hold = false;
  inner->answer({"a", {}});
  clock->advance(10s);
  ASSERT_TRUE(rc->Classify(c, q("probe again")));
  report = rc->BreakerState();
  EXPECT_EQ(report.State, "closed");
  EXPECT_EQ(report.ConsecutiveFailures, 0);
  EXPECT_TRUE(report.OpenUntil.is_zero());
}

TEST_F(ResilientTest, WhichErrorsCountAsBackendFailures) {
  struct Step {
    errs::Error err;
    bool fault;
    int failures;
    std::string last;
  } steps[] = {
      {kRefused, false, 1, "backend_error"},
      {errs::errorf("{}: status {}", ErrClassifierOutOfMemory, 507), false, 2, "out_of_memory"},
      // The router is starting: nothing changes.
      {errs::errorf("{}: {}", ErrRouterStarting, ctx::ErrCanceled), false, 2, "out_of_memory"},
      // An invalid reply shows the router answers: the count starts over.
      {ErrInvalidClassifierOutput, false, 0, ""},
      {ctx::ErrDeadlineExceeded, false, 1, "timeout"},
      {{}, true, 2, "backend_error"},
      {ErrUnknownRoute, false, 0, ""},
      {errs::errorf("{}: {}", errClassifierStoreUnavailable, kRefused), false, 0, ""},
      {ctx::ErrCanceled, false, 0, ""},
  };
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(n);
    inner->answer({"", s.err, s.fault});
    auto r = rc->Classify(c, q("question " + std::to_string(n++)));
    ASSERT_FALSE(r);
    if (s.fault) {
      EXPECT_EQ(r.error().message(), "route classifier call interrupted");
    }
    auto report = rc->BreakerState();
    EXPECT_EQ(report.ConsecutiveFailures, s.failures);
    EXPECT_EQ(report.LastFailure, s.last);
    EXPECT_EQ(report.CachedDecisions, 0) << "failures are never cached";
  }
}

TEST_F(ResilientTest, RepeatedFailureReasonsWarnOnce) {
  auto logs = LogWaiter::install();
  const std::string warning = "Smart Route classifier is failing; requests go to the fallback";
  inner->answer({"", ctx::ErrDeadlineExceeded});
  ASSERT_FALSE(rc->Classify(c, q("one")));
  ASSERT_FALSE(rc->Classify(c, q("two")));
  EXPECT_EQ(logs->count(warning), 1u);
  inner->answer({"", kRefused});
  ASSERT_FALSE(rc->Classify(c, q("three")));
  EXPECT_EQ(logs->count(warning), 2u);
  auto records = logs->records();
  auto it = std::find_if(records.rbegin(), records.rend(), [&](const auto& r) { return r.message == warning; });
  ASSERT_NE(it, records.rend());
  ASSERT_NE(it->find("reason"), nullptr);
  EXPECT_EQ(it->find("reason")->text(), "backend_error");
  logs->uninstall();
}

TEST_F(ResilientTest, ALateAnswerAfterEveryCallerGaveUpIsCachedAndCountsAsTimeout) {
  inner->hold = true;
  auto [deadline, cancel] = ctx::with_timeout(c, 50ms);
  ctx::CancelGuard guard(cancel);
  auto r = rc->Classify(deadline, q("slow"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::is(r.error(), ctx::ErrDeadlineExceeded));
  EXPECT_EQ(rc->BreakerState().InFlight, 1);
  inner->gate.fire();
  // Closing waits for the classification's own task to record its outcome.
  rc->Close();
  auto report = rc->BreakerState();
  EXPECT_EQ(report.ConsecutiveFailures, 1);
  EXPECT_EQ(report.LastFailure, "timeout");
  EXPECT_EQ(report.InFlight, 0);
  auto again = rc->Classify(c, q("slow"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Cached);
  EXPECT_EQ(inner->calls.load(), 1);
}

TEST_F(ResilientTest, LeastRecentlyUsedAnswerIsEvicted) {
  auto small = NewResilientClassifier(inner, {.ResultCacheSize = 3, .Clock = clock});
  for (std::string t : {"a", "b", "c"}) ASSERT_TRUE(small->Classify(c, q(t)));
  EXPECT_TRUE(small->Classify(c, q("a"))->Cached);  // "a" is now the most recent
  ASSERT_TRUE(small->Classify(c, q("d")));          // evicts "b"
  EXPECT_EQ(small->BreakerState().CachedDecisions, 3);
  EXPECT_TRUE(small->Classify(c, q("a"))->Cached);
  EXPECT_TRUE(small->Classify(c, q("c"))->Cached);
  EXPECT_FALSE(small->Classify(c, q("b"))->Cached);
}

TEST_F(ResilientTest, AllSlotsBusyMakesACallerWaitWithinItsContext) {
  auto one = NewResilientClassifier(inner, {.MaxInFlight = 1, .Clock = clock});
  inner->hold = true;
  auto first = std::async(std::launch::async, [&] { return one->Classify(c, q("first")); });
  ASSERT_TRUE(inner->waitCalls(1));
  auto [deadline, cancel] = ctx::with_timeout(c, 50ms);
  ctx::CancelGuard guard(cancel);
  auto waited = one->Classify(deadline, q("second"));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(errs::is(waited.error(), ctx::ErrDeadlineExceeded));
  inner->gate.fire();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(one->Classify(c, q("second")));
  EXPECT_EQ(inner->calls.load(), 2);
}

TEST_F(ResilientTest, DefaultsAndTheFreshReport) {
  EXPECT_EQ(NewResilientClassifier(nullptr, {}), nullptr);
  auto report = rc->BreakerState();
  EXPECT_EQ(jsonx::encode(report),
            R"({"state":"closed","consecutiveFailures":0,"failureThreshold":3,"cachedDecisions":0,"inFlight":0})");
  EXPECT_EQ(rc->Status(c), "ready");
}

// The whole chain against a fake router runtime.
TEST(ResilientOverLocal, CircuitOpensOnTransportFailuresAndProbesAfterTheCoolDown) {
  RouterWorld world;
  auto clock = std::make_shared<timex::FakeClock>(*timex::parse_rfc3339("2026-03-01T08:00:00Z"));
  testing::FakeProvider router;
  world.install("llamacpp", router.base_url());
  auto local = std::make_shared<LocalClassifier>(world.reader, providers::DefaultAdapters(nullptr), clock);
  auto rc = NewResilientClassifier(local, {.Clock = clock});
  router.reply(dropped());
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(rc->Classify(world.c, q("question " + std::to_string(i))));
  ASSERT_EQ(router.requests().size(), 3u);

  auto refused = rc->Classify(world.c, q("within the cool-down"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "route classifier circuit open");
  EXPECT_EQ(router.requests().size(), 3u);

  clock->advance(10s);
  router.reply(reply(completion(R"("{\"route\":\"route_1\"}")")));
  auto probe = rc->Classify(world.c, q("after the cool-down"));
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(probe->RouteID, "a");
  EXPECT_EQ(router.requests().size(), 4u);
  EXPECT_EQ(rc->BreakerState().State, "closed");

  // The same question again within a minute never reaches the runtime.
  auto cached = rc->Classify(world.c, q("after the cool-down"));
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->Cached);
  EXPECT_EQ(router.requests().size(), 4u);
}

}  // namespace
}  // namespace halyx::smartroute
