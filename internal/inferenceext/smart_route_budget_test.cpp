#include "internal/inferenceext/smart_route_budget.h"

#include <gtest/gtest.h>

#include "internal/httpapi/shared_tables.h"

namespace halyx::inferenceext {
namespace {

using namespace std::chrono_literals;

TEST(RouteBudget, SettingsDefaultsAndClamps) {
  auto d = newRouteBudgetSettings(0s, -1s, 0s, 0, 0);
  EXPECT_EQ(d.requestBudget, 60s);
  EXPECT_EQ(d.fallbackReserve, 15s);
  EXPECT_EQ(d.targetAttemptTimeout, 45s);
  EXPECT_EQ(d.attemptLimit, 128);
  EXPECT_EQ(d.fallbackAttemptReserve, 32);
  auto cut = newRouteBudgetSettings(10s, 20s, 0s, 1, 0);
  EXPECT_EQ(cut.fallbackReserve, 10s);
  EXPECT_EQ(cut.fallbackAttemptReserve, 0);
  EXPECT_TRUE(routeBudgetApplies("@route/coding"));
  EXPECT_TRUE(routeBudgetApplies("@preset/fast"));
  EXPECT_FALSE(routeBudgetApplies("@pool/team"));
  EXPECT_FALSE(routeBudgetApplies("gpt-4o"));
}

TEST(RouteBudget, DeadlinesAndTimeouts) {
  const timex::Time t0 = timex::Time::from_unix(1'800'000'000);
  routeInvocationBudget none;
  EXPECT_FALSE(none.enabled());
  EXPECT_TRUE(none.classificationDeadline().is_zero());
  EXPECT_FALSE(none.delayedBy(5s).enabled());

  auto b = newRouteInvocationBudget(t0, 60s, 15s);
  EXPECT_EQ(b.classificationDeadline(), t0 + 45s);
  EXPECT_EQ(b.primaryTimeout(t0 + 2s, 45s), 43s);  // the cap does not bind
  EXPECT_EQ(b.primaryTimeout(t0 + 2s, 10s), 10s);
  EXPECT_EQ(b.primaryTimeout(t0 + 2s, 0s), 43s);
  EXPECT_EQ(b.primaryTimeout(t0 + 50s, 45s), 0s);  // never negative
  EXPECT_EQ(b.fallbackTimeout(t0 + 50s), 10s);
  EXPECT_EQ(b.fallbackTimeout(t0 + 70s), 0s);
  auto moved = b.delayedBy(5s);
  EXPECT_EQ(moved.deadline(), t0 + 65s);
  EXPECT_EQ(moved.fallbackReserve(), 15s);
  EXPECT_EQ(b.delayedBy(-1s).deadline(), b.deadline());
  EXPECT_EQ(newRouteInvocationBudget(t0, 10s, 20s).fallbackReserve(), 10s);
  EXPECT_EQ(newRouteInvocationBudget(t0, 10s, -3s).fallbackReserve(), 0s);
}

TEST(RouteBudget, PrimarySlotsLeaveRoomForFallbacks) {
  routeTargetAttemptLimiter limiter(128, 32);
  using K = routeTargetAttemptKind;
  for (int i = 0; i < 96; ++i) ASSERT_TRUE(limiter.tryAcquire(K::routeTargetAttemptPrimary));
  EXPECT_FALSE(limiter.tryAcquire(K::routeTargetAttemptPrimary));  // the 97th fails at once
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(limiter.tryAcquire(K::routeTargetAttemptFallback));
  EXPECT_FALSE(limiter.tryAcquire(K::routeTargetAttemptFallback));
  limiter.release(K::routeTargetAttemptPrimary);
  EXPECT_TRUE(limiter.tryAcquire(K::routeTargetAttemptFallback));  // a freed slot serves any kind
  EXPECT_FALSE(limiter.tryAcquire(K::routeTargetAttemptPrimary));   // total full: primary handed back
  EXPECT_EQ(limiter.totalInUse(), 128);

  routeTargetAttemptLimiter one(1, 0);
  EXPECT_TRUE(one.tryAcquire(K::routeTargetAttemptPrimary));
  EXPECT_FALSE(one.tryAcquire(K::routeTargetAttemptFallback));
}

class ClosingBody : public http::Body {
 public:
  explicit ClosingBody(std::shared_ptr<std::atomic<bool>> closed) : closed_(std::move(closed)) {}
  errs::Result<size_t> read(char*, size_t) override { return size_t{0}; }
  errs::Status close() override {
    closed_->store(true);
    return {};
  }

 private:
  std::shared_ptr<std::atomic<bool>> closed_;
};

TEST(RouteBudget, SlowCallIsCutAndItsLateAnswerClosedByItsTask) {
  auto limiter = std::make_shared<routeTargetAttemptLimiter>(2, 1);
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto sawCancel = std::make_shared<std::atomic<bool>>(false);
  auto r = invokeRouteTargetWithTimeout(
      nullptr, 50ms, limiter, routeTargetAttemptKind::routeTargetAttemptPrimary,
      [=](const ctx::Context& c) -> errs::Result<providers::Response> {
        c.wait_for(5s);
        sawCancel->store(c.done());
        while (!release->load()) std::this_thread::sleep_for(1ms);
        providers::Response resp;
        resp.StatusCode = 200;
        resp.Body = std::make_shared<ClosingBody>(closed);
        return resp;
      });
  ASSERT_FALSE(r.response.has_value());
  EXPECT_TRUE(errs::is(r.response.error(), httpapi::errRouteTargetAttemptTimeout()));
  EXPECT_TRUE(errs::is(r.response.error(), ctx::ErrDeadlineExceeded));
  EXPECT_EQ(limiter->totalInUse(), 1);  // the call still runs and holds its slot
  release->store(true);
  for (int i = 0; i < 2000 && limiter->totalInUse() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(limiter->totalInUse(), 0);
  EXPECT_TRUE(closed->load());
  EXPECT_TRUE(sawCancel->load());
  r.cancel();
  r.cancel();
}

TEST(RouteBudget, TimedCallOutcomes) {
  auto limiter = std::make_shared<routeTargetAttemptLimiter>(4, 1);
  using K = routeTargetAttemptKind;
  // A quick answer arrives with its live context until cancel.
  ctx::Context seen;
  auto ok = invokeRouteTargetWithTimeout(nullptr, 5s, limiter, K::routeTargetAttemptFallback,
                                         [&](const ctx::Context& c) -> errs::Result<providers::Response> {
                                           seen = c;
                                           providers::Response resp;
                                           resp.StatusCode = 201;
                                           return resp;
                                         });
  ASSERT_TRUE(ok.response.has_value());
  EXPECT_EQ(ok.response->StatusCode, 201);
  EXPECT_FALSE(seen.done());
  ok.cancel();
  EXPECT_TRUE(seen.done());

  // A thrown exception, timed or not, becomes the panic error.
  for (auto timeout : {0ms, 500ms}) {
    auto thrown = invokeRouteTargetWithTimeout(nullptr, timeout, limiter, K::routeTargetAttemptPrimary,
                                               [](const ctx::Context&) -> errs::Result<providers::Response> {
                                                 throw std::runtime_error("boom");
                                               });
    ASSERT_FALSE(thrown.response.has_value());
    EXPECT_TRUE(errs::is(thrown.response.error(), httpapi::errRouteTargetInvocationPanic));
  }

  // The caller's context ending returns its error at once.
  auto [parent, cancelParent] = ctx::with_cancel(ctx::background());
  std::thread stopper([c = cancelParent] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  auto gone = invokeRouteTargetWithTimeout(&parent, 10s, limiter, K::routeTargetAttemptPrimary,
                                           [](const ctx::Context& c) -> errs::Result<providers::Response> {
                                             c.wait_for(10s);
                                             return errs::fail(c.err());
                                           });
  stopper.join();
  ASSERT_FALSE(gone.response.has_value());
  EXPECT_TRUE(errs::is(gone.response.error(), ctx::ErrCanceled));

  // No slot: the call is not made.
  auto full = std::make_shared<routeTargetAttemptLimiter>(1, 0);
  ASSERT_TRUE(full->tryAcquire(K::routeTargetAttemptFallback));
  bool called = false;
  auto refused = invokeRouteTargetWithTimeout(nullptr, 1s, full, K::routeTargetAttemptFallback,
                                              [&](const ctx::Context&) -> errs::Result<providers::Response> {
                                                called = true;
                                                return providers::Response{};
                                              });
  EXPECT_FALSE(called);
  ASSERT_FALSE(refused.response.has_value());
  EXPECT_EQ(refused.response.error().message(), "smart route target attempt capacity exhausted");
  refused.cancel();
  for (int i = 0; i < 2000 && limiter->totalInUse() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(limiter->totalInUse(), 0);
}

TEST(RouteBudget, DirectAttemptFailureOutcomes) {
  domain::Model m;
  m.ID = "openai/gpt-4o";
  m.ProviderID = "openai";
  auto attempt = newDirectInferenceAttempt({}, m);
  EXPECT_EQ(attempt->targetID(), "openai/gpt-4o");
  EXPECT_EQ(attempt->elapsed(), routeDuration(0));
  attempt->begin();
  attempt->begin();
  EXPECT_EQ(attempt->number(), 0);  // no span, nothing recorded
  struct Case {
    errs::Error err;
    int64_t status;
    std::string outcome;
    int64_t recorded;
  } cases[] = {
      {errs::New("boom"), 503, "failed", 0}, {{}, 429, "rate_limited", 429}, {{}, 502, "gateway_failure", 502},
      {{}, 504, "gateway_failure", 504},      {{}, 204, "success", 204},      {{}, 404, "failed", 404},
  };
  for (const auto& c : cases) {
    auto f = attempt->fail(ctx::background(), c.err, c.status);
    EXPECT_EQ(f.outcome, c.outcome) << c.status;
    EXPECT_EQ(f.statusCode, c.recorded);
  }
  auto [done, cancel] = ctx::with_cancel(ctx::background());
  cancel();
  EXPECT_EQ(attempt->fail(done, errs::New("x"), 0).outcome, "cancelled");
}

class FakePrices : public routeLanePriceCatalogue {
 public:
  std::optional<routeLanePrice> PriceWithSource(const ctx::Context&, std::string_view kind,
                                                std::string_view upstream) override {
    asked.push_back(std::string(kind) + ":" + std::string(upstream));
    if (upstream == "gpt-4o") return routeLanePrice{2.5, 1.25, "catalogue"};
    if (upstream == "claude") return routeLanePrice{3, std::nullopt, "catalogue"};
    if (upstream == "nosource") return routeLanePrice{3, std::nullopt, ""};
    return std::nullopt;
  }
  std::vector<std::string> asked;
};

class FakeState : public routeDestinationState {
 public:
  bool Healthy(std::string_view providerID, std::string_view modelID, std::string_view endpoint) override {
    return !(providerID == "p" && modelID == "sick" && endpoint == "openai.chat_completions");
  }
};

TEST(RouteBudget, LaneAdapters) {
  auto prices = std::make_shared<FakePrices>();
  routeLanePricer pricer(prices);
  auto model = [](std::string id, std::string provider) {
    domain::Model m;
    m.ID = std::move(id);
    m.ProviderID = std::move(provider);
    return m;
  };
  auto provider = [](std::string kind) {
    domain::Provider p;
    p.ID = kind;
    p.Kind = std::move(kind);
    return p;
  };
  auto ollama = provider("ollama");
  auto local = pricer.LaneRates(ctx::background(), model("ollama/gpt-4o", "ollama"), &ollama);
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->Local);
  EXPECT_EQ(local->InputUSDPerMillion, 0);
  EXPECT_TRUE(prices->asked.empty());

  auto openai = provider("openai");
  auto priced = pricer.LaneRates(ctx::background(), model("openai/gpt-4o", "openai"), &openai);
  ASSERT_TRUE(priced);
  EXPECT_FALSE(priced->Local);
  EXPECT_EQ(priced->InputUSDPerMillion, 2.5);
  EXPECT_EQ(priced->CacheReadUSDPerMillion, 1.25);
  EXPECT_EQ(prices->asked.back(), "openai:gpt-4o");
  auto anthropic = provider("anthropic");
  EXPECT_EQ(pricer.LaneRates(ctx::background(), model("anthropic/claude", "anthropic"), &anthropic)
                ->CacheReadUSDPerMillion,
            0);
  EXPECT_FALSE(pricer.LaneRates(ctx::background(), model("openai/unknown", "openai"), &openai));
  EXPECT_FALSE(pricer.LaneRates(ctx::background(), model("openai/nosource", "openai"), &openai));
  auto bedrock = provider("bedrock");
  EXPECT_FALSE(pricer.LaneRates(ctx::background(), model("bedrock/gpt-4o", "bedrock"), &bedrock));
  EXPECT_FALSE(pricer.LaneRates(ctx::background(), model("openai/gpt-4o", "openai"), nullptr));
  routeLanePricer none(nullptr);
  EXPECT_FALSE(none.LaneRates(ctx::background(), model("ollama/x", "ollama"), &ollama));

  EXPECT_TRUE(routeTargetHealth(nullptr).RouteTargetHealthy("sick", "p", "openai.chat_completions"));
  routeTargetHealth health(std::make_shared<FakeState>());
  EXPECT_FALSE(health.RouteTargetHealthy("sick", "p", "openai.chat_completions"));
  EXPECT_TRUE(health.RouteTargetHealthy("well", "p", "openai.chat_completions"));
}

}  // namespace
}  // namespace halyx::inferenceext
