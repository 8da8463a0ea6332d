#include "internal/inferenceext/smart_route_budget.h"

#include <condition_variable>
#include <thread>

#include "internal/httpapi/shared_tables.h"
#include "internal/inferenceattempt/attempt.h"
#include "internal/providers/upstream.h"
#include "internal/taskgroup/taskgroup.h"

namespace halyx::inferenceext {

routeBudgetSettings newRouteBudgetSettings(routeDuration requestBudget, routeDuration fallbackReserve,
                                           routeDuration targetAttemptTimeout, int64_t attemptLimit,
                                           int64_t fallbackAttemptReserve) {
  routeBudgetSettings s;
  s.requestBudget = requestBudget.count() > 0 ? requestBudget : defaultRouteRequestBudget;
  s.fallbackReserve = fallbackReserve.count() > 0 ? fallbackReserve : defaultRouteFallbackReserve;
  s.fallbackReserve = std::min(s.fallbackReserve, s.requestBudget);
  s.targetAttemptTimeout = targetAttemptTimeout.count() > 0 ? targetAttemptTimeout : defaultRouteTargetAttemptTimeout;
  s.attemptLimit = attemptLimit > 0 ? attemptLimit : defaultRouteTargetAttemptLimit;
  s.fallbackAttemptReserve = fallbackAttemptReserve > 0 ? fallbackAttemptReserve : defaultRouteFallbackAttemptReserve;
  s.fallbackAttemptReserve = std::min(s.fallbackAttemptReserve, s.attemptLimit - 1);
  return s;
}

bool routeBudgetApplies(std::string_view model) {
  return model.starts_with("@preset/") || model.starts_with("@route/");
}

// ---- the budget

routeInvocationBudget newRouteInvocationBudget(timex::Time start, routeDuration total, routeDuration reserve) {
  routeInvocationBudget b;
  if (total.count() <= 0 || start.is_zero()) return b;
  b.deadline_ = start + total;
  b.fallbackReserve_ = std::clamp(reserve, routeDuration(0), total);
  return b;
}

timex::Time routeInvocationBudget::classificationDeadline() const {
  if (!enabled()) return timex::Time();
  return deadline_ - fallbackReserve_;
}

routeInvocationBudget routeInvocationBudget::delayedBy(routeDuration queued) const {
  if (!enabled() || queued.count() <= 0) return *this;
  routeInvocationBudget b = *this;
  b.deadline_ = deadline_ + queued;
  return b;
}

routeDuration routeInvocationBudget::primaryTimeout(timex::Time now, routeDuration cap) const {
  routeDuration available = (deadline_ - fallbackReserve_) - now;
  routeDuration out = (cap.count() > 0 && cap < available) ? cap : available;
  return std::max(out, routeDuration(0));
}

routeDuration routeInvocationBudget::fallbackTimeout(timex::Time now) const {
  return std::max(deadline_ - now, routeDuration(0));
}

// ---- slots

routeTargetAttemptLimiter::routeTargetAttemptLimiter(int64_t attemptLimit, int64_t fallbackReserve)
    : totalCap_(attemptLimit), primaryCap_(attemptLimit - std::min(attemptLimit, std::max<int64_t>(fallbackReserve, 0))) {}

bool routeTargetAttemptLimiter::take(std::atomic<int64_t>& used, int64_t cap) {
  int64_t cur = used.load();
  while (cur < cap) {
    if (used.compare_exchange_weak(cur, cur + 1)) return true;
  }
  return false;
}

bool routeTargetAttemptLimiter::tryAcquire(routeTargetAttemptKind kind) {
  if (kind == routeTargetAttemptKind::routeTargetAttemptPrimary) {
    if (!take(primary_, primaryCap_)) return false;
    if (!take(total_, totalCap_)) {
      primary_.fetch_sub(1);
      return false;
    }
    return true;
  }
  return take(total_, totalCap_);
}

void routeTargetAttemptLimiter::release(routeTargetAttemptKind kind) {
  total_.fetch_sub(1);
  if (kind == routeTargetAttemptKind::routeTargetAttemptPrimary) primary_.fetch_sub(1);
}

// ---- timed calls

errs::Result<providers::Response> invokeRouteTargetSafely(const ctx::Context& c, const routeTargetCall& call) {
  try {
    return call(c);
  } catch (...) {
    return errs::fail(httpapi::errRouteTargetInvocationPanic);
  }
}

namespace route_budget_detail {

void closeResponseBody(errs::Result<providers::Response>& r) {
  if (r && r->Body) (void)r->Body->close();
}

// The hand-over between the call's task and the waiting request: a result is
// handed over only while the request still waits; otherwise the call's task
// closes it.
// Timed calls made without a limiter; joined when the process ends.
taskgroup::Group& unlimitedCalls() {
  static taskgroup::Group group;
  return group;
}

struct handOver {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<errs::Result<providers::Response>> result;
  bool abandoned = false;
  bool parentDone = false;
};

}  // namespace route_budget_detail

routeTargetCallResult invokeRouteTargetWithTimeout(const ctx::Context* parent, routeDuration timeout,
                                                   std::shared_ptr<routeTargetAttemptLimiter> limiter,
                                                   routeTargetAttemptKind kind,
                                                   routeTargetCall call) {
  namespace rbd = route_budget_detail;
  ctx::Context base = parent ? *parent : ctx::background();
  if (limiter && !limiter->tryAcquire(kind)) {
    return {errs::fail(httpapi::errRouteTargetAttemptCapacity), [] {}};
  }
  auto [derived, cancel] = ctx::with_cancel(base);
  if (timeout.count() <= 0) {
    auto r = invokeRouteTargetSafely(derived, call);
    if (limiter) limiter->release(kind);
    return {std::move(r), cancel};
  }

  auto state = std::make_shared<rbd::handOver>();
  // The call runs in the limiter's task group (a process-wide one without a
  // limiter): it may outlive this wait, never its owner.
  routeTargetAttemptLimiter* owner = limiter.get();
  taskgroup::Group& tasks = owner ? owner->tasks() : rbd::unlimitedCalls();
  // The call runs under derived, not the task's own context: an answer's
  // body is read after the task has returned, until the caller cancels. The
  // group's end ends the call too.
  bool started = tasks.go([state, owner, kind, derived = derived, cancel = cancel,
                           call = std::move(call)](const ctx::Context& group) mutable {
    ctx::Registration stop = group.on_done([cancel] { cancel(); });
    auto r = invokeRouteTargetSafely(derived, call);
    {
      std::lock_guard lock(state->mu);
      if (state->abandoned || derived.done()) {
        rbd::closeResponseBody(r);
      } else {
        state->result.emplace(std::move(r));
        state->cv.notify_all();
      }
    }
    if (owner) owner->release(kind);
  });
  if (!started) {
    if (owner) owner->release(kind);
    cancel();
    return {errs::fail(ctx::ErrCanceled), cancel};
  }

  auto parentWatch = base.on_done([state] {
    std::lock_guard lock(state->mu);
    state->parentDone = true;
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  bool ready = state->cv.wait_for(lock, timeout, [&] { return state->result.has_value() || state->parentDone; });
  if (ready && state->result) {
    return {std::move(*state->result), cancel};
  }
  state->abandoned = true;
  lock.unlock();
  cancel();
  if (ready) return {errs::fail(base.err() ? base.err() : ctx::ErrCanceled), cancel};
  return {errs::fail(httpapi::errRouteTargetAttemptTimeout()), cancel};
}

// ---- direct attempts

directInferenceAttempt::directInferenceAttempt(inferencetrace::Span span, domain::Model model)
    : span_(std::move(span)), model_(std::move(model)), targetID_(model_.ID) {}

std::shared_ptr<directInferenceAttempt> newDirectInferenceAttempt(inferencetrace::Span span, domain::Model model) {
  return std::make_shared<directInferenceAttempt>(std::move(span), std::move(model));
}

void directInferenceAttempt::begin() {
  std::lock_guard lock(mu_);
  if (!startedAt_.is_zero()) return;
  startedAt_ = timex::now();
  if (!span_) return;
  domain::InferenceAttempt a;
  a.TargetID = model_.ID;
  a.ProviderID = model_.ProviderID;
  a.ModelID = model_.ID;
  a.StartedAt = startedAt_;
  number_ = span_.AddAttempt(a);
  if (number_ > 0) span_.AttemptStarted(number_, targetID_);
}

routeDuration directInferenceAttempt::elapsed() const {
  std::lock_guard lock(mu_);
  if (startedAt_.is_zero()) return routeDuration(0);
  return timex::now() - startedAt_;
}

int64_t directInferenceAttempt::number() const {
  std::lock_guard lock(mu_);
  return number_;
}

directInferenceAttemptFailure directInferenceAttempt::fail(const ctx::Context& c, const errs::Error& err,
                                                           int64_t statusCode) {
  directInferenceAttemptFailure f;
  if (err) {
    f.outcome = inferenceattempt::ClassifyInvokeError(&c, err);
  } else if (statusCode == 429) {
    f = {"rate_limited", statusCode};
  } else if (statusCode == 502 || statusCode == 503 || statusCode == 504) {
    f = {"gateway_failure", statusCode};
  } else if (statusCode >= 200 && statusCode <= 299) {
    f = {"success", statusCode};
  } else {
    f = {"failed", statusCode};
  }
  int64_t n = number();
  if (n > 0 && span_) {
    span_.AttemptObserved(targetID_, timex::now(), timex::Time(), f.outcome, f.statusCode);
    span_.AttemptFailed(n, targetID_, f.outcome);
  }
  return f;
}

// ---- lane adapters

bool routeTargetHealth::RouteTargetHealthy(std::string_view modelID, std::string_view providerID,
                                           std::string_view endpoint) {
  if (!state_) return true;
  return state_->Healthy(providerID, modelID, endpoint);
}

std::optional<gateway::LaneRates> routeLanePricer::LaneRates(const ctx::Context& c, const domain::Model& model,
                                                             const domain::Provider* provider) {
  if (!prices_ || !provider) return std::nullopt;
  static const std::set<std::string, std::less<>> local{"mlx",     "vexa",    "ollama", "cluster", "llamacpp",
                                                        "foundationmodels", "openai-compatible-local"};
  static const std::set<std::string, std::less<>> priced{"openai", "typesafe", "anthropic", "openrouter"};
  const std::string& kind = provider->Kind;
  if (local.contains(kind)) return gateway::LaneRates{.InputUSDPerMillion = 0, .CacheReadUSDPerMillion = 0, .Local = true};
  if (!priced.contains(kind)) return std::nullopt;
  auto price = prices_->PriceWithSource(c, kind, providers::upstreamModelID(model));
  if (!price || price->Source.empty()) return std::nullopt;
  return gateway::LaneRates{.InputUSDPerMillion = price->InputUSDPerMillion,
                            .CacheReadUSDPerMillion = price->CacheReadUSDPerMillion.value_or(0),
                            .Local = false};
}

}  // namespace halyx::inferenceext
