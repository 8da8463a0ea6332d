// The time budget of preset and Smart Route requests, the shared slots of
// timed Smart Route target calls, the timed call itself, the per-call attempt
// record of the inference trace, and the two lane adapters through which the
// gateway router judges Smart Route lanes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"
#include "internal/errs/errs.h"
#include "internal/gateway/router.h"
#include "internal/inferencetrace/recorder.h"
#include "internal/providers/types.h"
#include "internal/taskgroup/taskgroup.h"
#include "internal/timex/timex.h"

namespace halyx::inferenceext {

using routeDuration = std::chrono::nanoseconds;

inline constexpr routeDuration defaultRouteRequestBudget = std::chrono::seconds(60);
inline constexpr routeDuration defaultRouteFallbackReserve = std::chrono::seconds(15);
inline constexpr routeDuration defaultRouteTargetAttemptTimeout = std::chrono::seconds(45);
inline constexpr int64_t defaultRouteTargetAttemptLimit = 128;
inline constexpr int64_t defaultRouteFallbackAttemptReserve = 32;

// The five settings as the server holds them, defaults and clamps applied.
struct routeBudgetSettings {
  routeDuration requestBudget = defaultRouteRequestBudget;
  routeDuration fallbackReserve = defaultRouteFallbackReserve;
  routeDuration targetAttemptTimeout = defaultRouteTargetAttemptTimeout;
  int64_t attemptLimit = defaultRouteTargetAttemptLimit;
  int64_t fallbackAttemptReserve = defaultRouteFallbackAttemptReserve;
};
routeBudgetSettings newRouteBudgetSettings(routeDuration requestBudget, routeDuration fallbackReserve,
                                           routeDuration targetAttemptTimeout, int64_t attemptLimit,
                                           int64_t fallbackAttemptReserve);

// Whether a requested model runs under a budget ("@preset/…", "@route/…").
bool routeBudgetApplies(std::string_view model);

class routeInvocationBudget {
 public:
  routeInvocationBudget() = default;
  bool enabled() const { return !deadline_.is_zero(); }
  timex::Time deadline() const { return deadline_; }
  routeDuration fallbackReserve() const { return fallbackReserve_; }
  // The deadline of the Smart Route classification; zero without a budget.
  timex::Time classificationDeadline() const;
  // The budget moved later by the time spent queued.
  routeInvocationBudget delayedBy(routeDuration queued) const;
  // The time a lane attempt may take: until the fallback reserve begins,
  // capped by cap when cap is above 0; never negative.
  routeDuration primaryTimeout(timex::Time now, routeDuration cap) const;
  // The time left until the deadline; never negative.
  routeDuration fallbackTimeout(timex::Time now) const;

 private:
  friend routeInvocationBudget newRouteInvocationBudget(timex::Time, routeDuration, routeDuration);
  timex::Time deadline_;
  routeDuration fallbackReserve_{0};
};

routeInvocationBudget newRouteInvocationBudget(timex::Time start, routeDuration total, routeDuration reserve);

enum class routeTargetAttemptKind { routeTargetAttemptPrimary = 0, routeTargetAttemptFallback = 1 };

// Slots of timed target calls: a total, of which part is kept for fallbacks.
// Taking a slot never waits.
class routeTargetAttemptLimiter {
 public:
  routeTargetAttemptLimiter(int64_t attemptLimit, int64_t fallbackReserve);
  bool tryAcquire(routeTargetAttemptKind kind);
  void release(routeTargetAttemptKind kind);
  int64_t totalInUse() const { return total_.load(); }
  int64_t totalCapacity() const { return totalCap_; }
  // The slots lane calls may take: the total less the fallbacks' reserve.
  int64_t primaryCapacity() const { return primaryCap_; }
  // The timed calls under the limiter's slots; destroying the limiter ends
  // and joins them.
  taskgroup::Group& tasks() { return tasks_; }

 private:
  static bool take(std::atomic<int64_t>& used, int64_t cap);
  int64_t totalCap_;
  int64_t primaryCap_;
  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> primary_{0};
  taskgroup::Group tasks_;
};

using routeTargetCall = std::function<errs::Result<providers::Response>(const ctx::Context&)>;

struct routeTargetCallResult {
  errs::Result<providers::Response> response;
  // Ends the call's context; the caller calls it once it is done with the
  // body. Never empty; repeated calls are harmless.
  ctx::CancelFunc cancel;
};

// Runs the call; an exception becomes errRouteTargetInvocationPanic with an
// empty response.
errs::Result<providers::Response> invokeRouteTargetSafely(const ctx::Context& c, const routeTargetCall& call);

// The call under a slot of the limiter (null: no limiter) and a timeout
// (0 or less: none, run on this thread). A call that outlives its caller's
// wait is closed and its slot released by the call's own task, which runs in
// the limiter's task group.
routeTargetCallResult invokeRouteTargetWithTimeout(const ctx::Context* parent, routeDuration timeout,
                                                   std::shared_ptr<routeTargetAttemptLimiter> limiter,
                                                   routeTargetAttemptKind kind,
                                                   routeTargetCall call);

struct directInferenceAttemptFailure {
  std::string outcome;
  int64_t statusCode = 0;
};

// One call of a concrete target in the request's trace.
class directInferenceAttempt {
 public:
  directInferenceAttempt(inferencetrace::Span span, domain::Model model);
  void begin();
  routeDuration elapsed() const;
  directInferenceAttemptFailure fail(const ctx::Context& c, const errs::Error& err, int64_t statusCode);
  const std::string& targetID() const { return targetID_; }
  int64_t number() const;

 private:
  inferencetrace::Span span_;
  domain::Model model_;
  std::string targetID_;
  mutable std::mutex mu_;
  int64_t number_ = 0;
  timex::Time startedAt_;
};

std::shared_ptr<directInferenceAttempt> newDirectInferenceAttempt(inferencetrace::Span span, domain::Model model);

// ---- lane adapters

// The health of inference destinations (the destination state).
class routeDestinationState {
 public:
  virtual ~routeDestinationState() = default;
  virtual bool Healthy(std::string_view providerID, std::string_view modelID, std::string_view endpoint) = 0;
};

class routeTargetHealth : public gateway::RouteTargetHealth {
 public:
  explicit routeTargetHealth(std::shared_ptr<routeDestinationState> state) : state_(std::move(state)) {}
  bool RouteTargetHealthy(std::string_view modelID, std::string_view providerID, std::string_view endpoint) override;

 private:
  std::shared_ptr<routeDestinationState> state_;
};

// One price of the model price catalogue.
struct routeLanePrice {
  double InputUSDPerMillion = 0;
  std::optional<double> CacheReadUSDPerMillion;
  // Where the price came from; empty means no price on record.
  std::string Source;
};

class routeLanePriceCatalogue {
 public:
  virtual ~routeLanePriceCatalogue() = default;
  virtual std::optional<routeLanePrice> PriceWithSource(const ctx::Context& c, std::string_view pricingProvider,
                                                        std::string_view upstreamModelID) = 0;
};

class routeLanePricer : public gateway::LanePricer {
 public:
  explicit routeLanePricer(std::shared_ptr<routeLanePriceCatalogue> prices) : prices_(std::move(prices)) {}
  std::optional<gateway::LaneRates> LaneRates(const ctx::Context& c, const domain::Model& model,
                                              const domain::Provider* provider) override;

 private:
  std::shared_ptr<routeLanePriceCatalogue> prices_;
};

}  // namespace halyx::inferenceext
