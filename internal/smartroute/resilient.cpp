#include "internal/smartroute/resilient.h"

#include <cstring>

#include "internal/ctx/oneshot.h"
#include "internal/hashing/hashing.h"
#include "internal/logging/logging.h"

namespace halyx::smartroute {

namespace {

inline const errs::Error& errClassifierInterrupted = errs::sentinel("route classifier call interrupted");

template <class T>
T positiveOr(T v, T fallback) {
  return v > T{} ? v : fallback;
}

void writeLenPrefixed(hashing::Sha256& h, std::string_view item) {
  uint64_t n = item.size();
  char length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<char>((n >> (56 - 8 * i)) & 0xFF);
  h.update(std::string_view(length, sizeof length));
  h.update(item);
}

// A digest of the question: slug, family, the intent presentation of the
// text (not the full text) and every offered lane's id, name and description.
hashing::Digest classificationKey(const ClassificationRequest& r) {
  hashing::Sha256 h;
  writeLenPrefixed(h, r.RoutePackSlug);
  writeLenPrefixed(h, r.Endpoint);
  writeLenPrefixed(h, classifierIntentText(r.Text));
  for (const auto& route : r.Routes) {
    writeLenPrefixed(h, route.ID);
    writeLenPrefixed(h, route.Name);
    writeLenPrefixed(h, route.Description);
  }
  return h.finish();
}

bool countsAsBackendFailure(const ctx::Context& own, const errs::Error& err) {
  for (const errs::Error* e : {&ErrRouterModelUnavailable, &ErrRouterStarting, &ErrInvalidClassifierOutput,
                               &ErrUnknownRoute, &errClassifierStoreUnavailable}) {
    if (errs::is(err, *e)) return false;
  }
  // A cancellation that is not the classification's own time running out.
  if (errs::is(err, ctx::ErrCanceled) && !errs::is(own.err(), ctx::ErrDeadlineExceeded)) return false;
  return true;
}

std::string_view classifierFailureReason(const errs::Error& err) {
  if (errs::is(err, ErrClassifierOutOfMemory)) return "out_of_memory";
  if (errs::is(err, ctx::ErrDeadlineExceeded)) return "timeout";
  return "backend_error";
}

}  // namespace

struct ResilientClassifier::Running {
  Key key;
  ctx::OneShot done;
  ClassificationResult result;
  errs::Error err;
  int waiters = 0;
  bool abandoned = false;
  errs::Error abandonErr;
  bool probe = false;
  ctx::Context context;
  ctx::CancelFunc cancel;
};

size_t ResilientClassifier::KeyHash::operator()(const Key& k) const {
  size_t h;
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

ResilientClassifier::ResilientClassifier(std::shared_ptr<Classifier> inner, ResilientOptions o)
    : inner_(std::move(inner)),
      failureThreshold_(positiveOr(o.FailureThreshold, DefaultBreakerFailureThreshold)),
      cooldown_(positiveOr<std::chrono::nanoseconds>(o.Cooldown, DefaultBreakerCooldown)),
      resultTTL_(positiveOr<std::chrono::nanoseconds>(o.ResultTTL, DefaultResultCacheTTL)),
      cacheSize_(static_cast<size_t>(positiveOr(o.ResultCacheSize, DefaultResultCacheSize))),
      inFlightTimeout_(positiveOr<std::chrono::nanoseconds>(o.InFlightTimeout, DefaultInFlightTimeout)),
      now_(o.Clock ? std::move(o.Clock) : timex::system_clock()),
      slots_(positiveOr(o.MaxInFlight, DefaultMaxInFlight)) {}

ResilientClassifier::~ResilientClassifier() { Close(); }

void ResilientClassifier::Close() {
  std::vector<ctx::CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, run] : inFlight_) cancels.push_back(run->cancel);
  }
  for (auto& cancel : cancels) cancel();
  tasks_.close();
}

std::shared_ptr<ResilientClassifier> NewResilientClassifier(std::shared_ptr<Classifier> inner,
                                                            ResilientOptions options) {
  if (!inner) return nullptr;
  return std::make_shared<ResilientClassifier>(std::move(inner), std::move(options));
}

RouterModelStatus ResilientClassifier::Status(const ctx::Context& c) { return inner_->Status(c); }

errs::Result<ClassificationResult> ResilientClassifier::Classify(const ctx::Context& c,
                                                                 const ClassificationRequest& request) {
  const Key key = classificationKey(request);
  // A slot token this call holds, given back on every way out unless handed to a task.
  struct Token {
    concurrency::CountingSemaphore& slots;
    bool held = false;
    ~Token() {
      if (held) slots.release();
    }
  } token{slots_};

  for (;;) {
    if (c.done()) return errs::fail(c.err());
    std::unique_lock lock(mu_);
    const timex::Time now = now_->now();
    if (auto it = entries_.find(key); it != entries_.end()) {
      if (now.before(it->second->expires)) {
        order_.splice(order_.begin(), order_, it->second);
        return ClassificationResult{it->second->result.RouteID, true};
      }
      order_.erase(it->second);
      entries_.erase(it);
    }
    if (auto it = inFlight_.find(key); it != inFlight_.end()) {
      std::shared_ptr<Running> run = it->second;
      if (run->probe) return errs::fail(ErrClassifierCircuitOpen);
      ++run->waiters;
      run->abandoned = false;
      run->abandonErr = {};
      lock.unlock();
      return waitForClassification(c, run);
    }
    if (token.held) {
      Admission admission = admitLocked(now);
      if (!admission.admitted) return errs::fail(ErrClassifierCircuitOpen);
      auto run = std::make_shared<Running>();
      run->key = key;
      run->waiters = 1;
      run->probe = admission.probe;
      auto [own, cancel] = ctx::with_timeout(ctx::without_cancel(c), inFlightTimeout_);
      run->context = std::move(own);
      run->cancel = std::move(cancel);
      inFlight_[key] = run;
      lock.unlock();
      token.held = false;
      if (!tasks_.go([this, run, request](const ctx::Context&) { runClassification(run, request); })) {
        // Closing: the question fails as if its time had run out.
        std::lock_guard relock(mu_);
        run->err = ctx::ErrCanceled;
        if (auto it = inFlight_.find(key); it != inFlight_.end() && it->second == run) inFlight_.erase(it);
        if (run->probe) probing_ = false;
        run->done.fire();
        slots_.release();
      }
      return waitForClassification(c, run);
    }
    lock.unlock();
    if (!slots_.acquire(c)) return errs::fail(c.err());
    token.held = true;
  }
}

errs::Result<ClassificationResult> ResilientClassifier::waitForClassification(const ctx::Context& c,
                                                                              const std::shared_ptr<Running>& run) {
  if (run->done.wait(c)) {
    if (run->err) return errs::fail(run->err);
    return run->result;
  }
  std::lock_guard lock(mu_);
  if (auto it = inFlight_.find(run->key); it != inFlight_.end() && it->second == run && run->waiters > 0) {
    if (--run->waiters == 0) {
      run->abandoned = true;
      run->abandonErr = c.err();
    }
  }
  return errs::fail(c.err());
}

void ResilientClassifier::runClassification(const std::shared_ptr<Running>& run,
                                            const ClassificationRequest& request) {
  ClassificationResult result;
  errs::Error err;
  try {
    auto r = inner_->Classify(run->context, request);
    if (r) {
      result = std::move(*r);
    } else {
      err = r.error();
    }
  } catch (...) {
    result = {};
    err = errClassifierInterrupted;
  }
  run->cancel();
  {
    std::lock_guard lock(mu_);
    const timex::Time now = now_->now();
    if (err && errs::is(err, ErrRouterStarting)) {
      result = {};
    } else if (err) {
      if (countsAsBackendFailure(run->context, err)) {
        recordBackendFailureLocked(classifierFailureReason(err), now);
      } else {
        clearFailuresLocked();
      }
      result = {};
    } else if (run->abandoned && errs::is(run->abandonErr, ctx::ErrDeadlineExceeded)) {
      // Every caller gave up at its deadline: the answer serves the next one,
      // and the router counts as too slow.
      storeLocked(run->key, result, now);
      recordBackendFailureLocked("timeout", now);
    } else {
      clearFailuresLocked();
      storeLocked(run->key, result, now);
    }
    run->result = result;
    run->err = err;
    if (auto it = inFlight_.find(run->key); it != inFlight_.end() && it->second == run) inFlight_.erase(it);
    if (run->probe) probing_ = false;
    run->done.fire();
  }
  slots_.release();
}

ResilientClassifier::Admission ResilientClassifier::admitLocked(timex::Time now) {
  if (openUntil_.is_zero()) return {true, false};
  if (now.before(openUntil_) || probing_) return {false, false};
  probing_ = true;
  return {true, true};
}

void ResilientClassifier::storeLocked(const Key& key, const ClassificationResult& result, timex::Time now) {
  ClassificationResult stored{result.RouteID, false};
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second->result = std::move(stored);
    it->second->expires = now + resultTTL_;
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  while (order_.size() >= cacheSize_ && !order_.empty()) {
    entries_.erase(order_.back().key);
    order_.pop_back();
  }
  order_.push_front(Entry{key, std::move(stored), now + resultTTL_});
  entries_[key] = order_.begin();
}

void ResilientClassifier::recordBackendFailureLocked(std::string_view reason, timex::Time now) {
  if (reason != lastFailure_) {
    logging::warn("Smart Route classifier is failing; requests go to the fallback", {{"reason", reason}});
  }
  lastFailure_ = std::string(reason);
  ++failures_;
  if (failures_ >= failureThreshold_) openUntil_ = now + cooldown_;
}

void ResilientClassifier::clearFailuresLocked() {
  failures_ = 0;
  lastFailure_.clear();
  openUntil_ = {};
}

domain::SmartRouteClassifierBreaker ResilientClassifier::BreakerState() {
  std::lock_guard lock(mu_);
  domain::SmartRouteClassifierBreaker b;
  b.State = "closed";
  b.ConsecutiveFailures = failures_;
  b.FailureThreshold = failureThreshold_;
  b.LastFailure = lastFailure_;
  b.CachedDecisions = static_cast<int64_t>(entries_.size());
  b.InFlight = static_cast<int64_t>(inFlight_.size());
  if (!openUntil_.is_zero()) {
    b.OpenUntil = openUntil_;
    b.State = probing_ || !now_->now().before(openUntil_) ? "half_open" : "open";
  }
  return b;
}

}  // namespace halyx::smartroute
