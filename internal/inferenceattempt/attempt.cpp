#include "internal/inferenceattempt/attempt.h"

#include <algorithm>
#include <any>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/streamoutput/detector.h"

namespace halyx::inferenceattempt {

namespace {
std::string_view classifyInvokeError(const ctx::Context* c, const errs::Error& err);
}

namespace {

using Clock = std::function<timex::Time()>;

// ---- error classification

bool isTimeoutText(std::string_view m) { return m.ends_with("i/o timeout"); }

// "<op> <network> ..." as socket operation errors are written.
std::string opOf(std::string_view m) {
  for (std::string_view op : {"dial", "read", "write"}) {
    if (!m.starts_with(op) || m.size() <= op.size() || m[op.size()] != ' ') continue;
    std::string_view rest = m.substr(op.size() + 1);
    for (std::string_view net : {"tcp", "tcp4", "tcp6", "udp", "udp4", "udp6", "unix"}) {
      if (rest.starts_with(net) && rest.size() > net.size() && (rest[net.size()] == ' ' || rest[net.size()] == ':')) {
        return std::string(op);
      }
    }
  }
  return {};
}

bool isLookupText(std::string_view m) {
  size_t at = m.find("lookup ");
  if (at == std::string_view::npos || (at != 0 && m.substr(at - 2, 2) != ": ")) return false;
  return m.find(": no such host") != std::string_view::npos || m.find(": server misbehaving") != std::string_view::npos ||
         isTimeoutText(m) || m.find(": Temporary failure in name resolution") != std::string_view::npos;
}

template <class F>
bool anyNode(const errs::Error& err, const F& f) {
  if (!err) return false;
  if (f(err)) return true;
  for (const auto& cause : err.causes()) {
    if (anyNode(cause, f)) return true;
  }
  return false;
}

// ---- attempts

Duration durationBetween(timex::Time from, timex::Time to) {
  if (from.is_zero() || to.is_zero() || to.before(from)) return Duration(0);
  return to - from;
}

int64_t millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

Attempt newAttempt(int64_t number, const std::string& target, std::string_view outcome, int status,
                   timex::Time started, timex::Time completed, timex::Time firstBytes, bool retry) {
  Attempt a;
  a.Number = number;
  a.TargetID = target;
  a.Outcome = std::string(outcome);
  a.StatusCode = status;
  a.DurationMS = millis(durationBetween(started, completed));
  a.FirstOutputMS = millis(durationBetween(started, firstBytes));
  a.RetryScheduled = retry;
  a.StartedAt = started;
  a.CompletedAt = completed;
  return a;
}

std::vector<Attempt> orderedAttempts(std::vector<Attempt> attempts) {
  std::stable_sort(attempts.begin(), attempts.end(),
                   [](const Attempt& a, const Attempt& b) { return a.Number < b.Number; });
  return attempts;
}

std::string_view statusOutcome(int status) {
  if (status == 429) return OutcomeRateLimited;
  if (status >= 502 && status <= 504) return OutcomeGatewayFailure;
  if (status >= 200 && status <= 299) return OutcomeSuccess;
  return OutcomeFailed;
}

bool is2xx(int status) { return status >= 200 && status <= 299; }

void closeBody(const providers::Response& r) {
  if (r.Body) (void)r.Body->close();
}

void complete(const Candidate& c, std::string_view outcome, int status, Duration d, Duration firstOutput, bool retry,
              const errs::Error& err) {
  if (c.Complete) c.Complete(AttemptResult{std::string(outcome), status, d, firstOutput, retry, err});
}

// ---- first chunk

struct firstChunk {
  providers::Response response;
  timex::Time observedAt;
  bool empty = false;
  bool timedOut = false;
  errs::Error err;
};

firstChunk bufferFirstChunk(providers::Response response, const Clock& now) {
  if (!response.Body) return firstChunk{std::move(response), {}, true, false, {}};
  std::string buf(maxFirstChunkBytes, '\0');
  auto n = response.Body->read(buf.data(), buf.size());
  if (!n) return firstChunk{std::move(response), {}, true, false, n.error()};
  if (*n == 0) return firstChunk{std::move(response), {}, true, false, {}};
  timex::Time at = now();
  buf.resize(*n);
  streamoutput::Detector probe(response.Headers.get("Content-Type"));
  bool generated = probe.Feed(buf);
  response.Body = std::make_shared<prefixedReadCloser>(std::move(buf), response.Body, generated ? at : timex::Time());
  return firstChunk{std::move(response), at, false, false, {}};
}

struct chunkSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<firstChunk> result;
  bool contextDone = false;
};

// Reads the first chunk on a helper thread while this one waits for it, the
// deadline or the context. On the deadline or a cancellation the body is
// closed, which ends the pending read, and the helper is joined before
// returning: it must never outlive the call (it holds the response and reads
// process-wide error values, which may be gone once the caller has moved on).
firstChunk bufferFirstChunkWithDeadline(const ctx::Context& c, providers::Response response, const Clock& now,
                                        Duration deadline) {
  if (deadline.count() <= 0) return bufferFirstChunk(std::move(response), now);
  auto slot = std::make_shared<chunkSlot>();
  std::thread reader([slot, response, &now] {
    firstChunk fc = bufferFirstChunk(response, now);
    std::lock_guard lock(slot->mu);
    slot->result = std::move(fc);
    slot->cv.notify_all();
  });
  bool arrived = false;
  {
    ctx::Registration reg = c.on_done([slot] {
      std::lock_guard lock(slot->mu);
      slot->contextDone = true;
      slot->cv.notify_all();
    });
    std::unique_lock lock(slot->mu);
    arrived = slot->cv.wait_for(lock, deadline, [&] { return slot->result.has_value() || slot->contextDone; }) &&
              slot->result.has_value();
  }
  if (!arrived) closeBody(response);
  reader.join();
  // Bytes that came in after the deadline are not served: the body is closed.
  if (arrived) return std::move(*slot->result);
  return firstChunk{std::move(response), {}, true, true, {}};
}

// ---- the hedged race

struct hedgeArmResult {
  providers::Response response;
  timex::Time observedAt;
  bool output = false;
  bool empty = false;
  bool timedOut = false;
  errs::Error err;
  errs::Error invokeErr;
};

struct armSlot {
  std::optional<hedgeArmResult> result;
};

struct hedgeArm {
  Candidate candidate;
  providers::Response response;
  int64_t number = 0;
  timex::Time startedAt;
};

struct hedgeVerdict {
  hedgeArm arm;
  timex::Time observedAt;
  bool empty = false;
  bool timedOut = false;
  errs::Error err;
  errs::Error invokeErr;
  int64_t attemptsUsed = 0;
  std::vector<Attempt> attempts;
};

class hedgeRace {
 public:
  hedgeRace(const ctx::Context& c, const Config& config, Clock now, Duration deadline,
            std::unordered_set<std::string>& excluded, const SelectFunc& selectCandidate, const InvokeFunc& invoke)
      : c_(c), config_(config), now_(std::move(now)), deadline_(deadline), excluded_(excluded),
        selectCandidate_(selectCandidate), invoke_(invoke) {}

  hedgeVerdict run(hedgeArm primary);

 private:
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    armSlot primary;
    armSlot hedge;
  };

  void emit(std::string_view type, int64_t number, const std::string& target, std::string_view outcome = {}) {
    if (config_.OnEvent) config_.OnEvent(Event{std::string(type), number, target, std::string(outcome)});
  }
  static hedgeArmResult fromChunk(firstChunk fc) {
    hedgeArmResult r;
    r.output = !fc.empty && !fc.timedOut;
    r.response = std::move(fc.response);
    r.observedAt = fc.observedAt;
    r.empty = fc.empty;
    r.timedOut = fc.timedOut;
    r.err = fc.err;
    return r;
  }
  hedgeArmResult waitFor(armSlot shared::*slot) {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return (state_.get()->*slot).result.has_value(); });
    hedgeArmResult r = std::move(*(state_.get()->*slot).result);
    (state_.get()->*slot).result.reset();
    return r;
  }
  std::optional<Candidate> selectLocalCandidate();
  Attempt settle(const hedgeArm& arm, hedgeArmResult& result, bool cancelled, bool retried);
  std::string_view lossOutcome(const hedgeArmResult& r, bool cancelled) const;

  const ctx::Context& c_;
  const Config& config_;
  Clock now_;
  Duration deadline_;
  std::unordered_set<std::string>& excluded_;
  const SelectFunc& selectCandidate_;
  const InvokeFunc& invoke_;
  std::shared_ptr<shared> state_ = std::make_shared<shared>();
  std::vector<std::thread> arms_;
};

std::optional<Candidate> hedgeRace::selectLocalCandidate() {
  std::unordered_set<std::string> skipped;
  for (;;) {
    std::unordered_set<std::string> excluded = excluded_;
    excluded.insert(skipped.begin(), skipped.end());
    auto cand = selectCandidate_(c_, excluded);
    if (!cand) return std::nullopt;
    if (cand->Local) return std::move(*cand);
    complete(*cand, OutcomeCancelled, 0, Duration(0), Duration(0), false, {});
    if (!skipped.insert(cand->TargetID).second) return std::nullopt;
  }
}

std::string_view hedgeRace::lossOutcome(const hedgeArmResult& r, bool cancelled) const {
  if (cancelled || c_.done()) return OutcomeCancelled;
  if (r.invokeErr) return classifyInvokeError(&c_, r.invokeErr);
  if (r.timedOut) return OutcomeFirstOutputTimeout;
  if (r.empty) return OutcomeEmptyStream;
  return statusOutcome(r.response.StatusCode);
}

Attempt hedgeRace::settle(const hedgeArm& arm, hedgeArmResult& result, bool cancelled, bool retried) {
  timex::Time t = now_();
  std::string outcome(lossOutcome(result, cancelled));
  if (!result.timedOut) closeBody(result.response);
  Duration firstOutput = result.observedAt.is_zero() ? Duration(0) : result.observedAt - arm.startedAt;
  emit(EventAttemptFailed, arm.number, arm.candidate.TargetID, outcome);
  complete(arm.candidate, outcome, result.response.StatusCode, t - arm.startedAt, firstOutput, retried,
           result.invokeErr);
  return newAttempt(arm.number, arm.candidate.TargetID, outcome, result.response.StatusCode, arm.startedAt, t,
                    result.observedAt, retried);
}

hedgeVerdict hedgeRace::run(hedgeArm primary) {
  auto [primaryCtx, cancelPrimary] = ctx::with_cancel(c_);
  ctx::Context hedgeCtx;
  ctx::CancelFunc cancelHedge;

  hedgeVerdict verdict;
  verdict.attemptsUsed = primary.number;
  {
    auto response = primary.response;
    arms_.emplace_back([this, primaryCtx, response, state = state_] {
      hedgeArmResult r = fromChunk(bufferFirstChunkWithDeadline(primaryCtx, response, now_, deadline_));
      std::lock_guard lock(state->mu);
      state->primary.result = std::move(r);
      state->cv.notify_all();
    });
  }
  auto timerAt = std::chrono::steady_clock::now() + config_.HedgeDelay;
  bool timerArmed = true;
  bool primaryRunning = true;
  bool hedgeRunning = false;
  hedgeArm hedge;

  enum class Ready { Primary, Hedge, Timer };
  for (;;) {
    Ready ready;
    std::optional<hedgeArmResult> result;
    {
      std::unique_lock lock(state_->mu);
      auto pred = [&] {
        return (primaryRunning && state_->primary.result) || (hedgeRunning && state_->hedge.result) ||
               (timerArmed && std::chrono::steady_clock::now() >= timerAt);
      };
      if (timerArmed) {
        state_->cv.wait_until(lock, timerAt, pred);
        // A wake at the deadline with nothing posted is the timer.
        if (!pred()) continue;
      } else {
        state_->cv.wait(lock, pred);
      }
      if (primaryRunning && state_->primary.result) {
        ready = Ready::Primary;
        result = std::move(state_->primary.result);
        state_->primary.result.reset();
      } else if (hedgeRunning && state_->hedge.result) {
        ready = Ready::Hedge;
        result = std::move(state_->hedge.result);
        state_->hedge.result.reset();
      } else {
        ready = Ready::Timer;
      }
    }

    if (ready == Ready::Timer) {
      timerArmed = false;
      excluded_.insert(primary.candidate.TargetID);
      if (auto local = selectLocalCandidate()) {
        excluded_.insert(local->TargetID);
        hedge = hedgeArm{std::move(*local), {}, primary.number + 1, now_()};
        verdict.attemptsUsed = hedge.number;
        emit(EventAttemptStarted, hedge.number, hedge.candidate.TargetID);
        auto [hc, hcancel] = ctx::with_cancel(c_);
        hedgeCtx = hc;
        cancelHedge = hcancel;
        hedgeRunning = true;
        arms_.emplace_back([this, hc, cand = hedge.candidate, number = hedge.number, state = state_] {
          hedgeArmResult r;
          auto resp = invoke_(hc, cand, number);
          if (!resp) {
            r.invokeErr = resp.error();
          } else if (is2xx(resp->StatusCode)) {
            r = fromChunk(bufferFirstChunkWithDeadline(hc, std::move(*resp), now_, deadline_));
          } else {
            r.response = std::move(*resp);
          }
          std::lock_guard lock(state->mu);
          state->hedge.result = std::move(r);
          state->cv.notify_all();
        });
      }
      continue;
    }

    if (ready == Ready::Hedge) {
      hedgeRunning = false;
      if (result->output) {
        if (primaryRunning) {
          cancelPrimary();
          hedgeArmResult pr = waitFor(&shared::primary);
          primaryRunning = false;
          verdict.attempts.push_back(settle(primary, pr, true, true));
        }
        verdict.arm = hedge;
      } else if (primaryRunning) {
        verdict.attempts.push_back(settle(hedge, *result, false, true));
        cancelHedge();
        continue;
      } else {
        verdict.arm = hedge;
      }
    } else {
      primaryRunning = false;
      if (hedgeRunning) {
        if (!result->output) {
          verdict.attempts.push_back(settle(primary, *result, false, true));
          continue;
        }
        cancelHedge();
        hedgeArmResult hr = waitFor(&shared::hedge);
        hedgeRunning = false;
        verdict.attempts.push_back(settle(hedge, hr, true, false));
      }
      verdict.arm = primary;
    }
    verdict.arm.response = std::move(result->response);
    verdict.observedAt = result->observedAt;
    verdict.empty = result->empty;
    verdict.timedOut = result->timedOut;
    verdict.err = result->err;
    verdict.invokeErr = result->invokeErr;
    break;
  }
  cancelPrimary();
  for (auto& t : arms_) t.join();
  return verdict;
}

}  // namespace

// ---- public

errs::Result<size_t> prefixedReadCloser::read(char* buf, size_t n) {
  if (pos_ < prefix_.size()) {
    size_t k = std::min(n, prefix_.size() - pos_);
    std::copy_n(prefix_.data() + pos_, k, buf);
    pos_ += k;
    if (pos_ == prefix_.size()) {
      std::string().swap(prefix_);
      pos_ = 0;
    }
    return k;
  }
  return body_->read(buf, n);
}

errs::Status prefixedReadCloser::close() {
  errs::Status result;
  std::call_once(once_, [&] { result = body_->close(); });
  return result;
}

Outcome ClassifyInvokeError(const ctx::Context* c, const errs::Error& err) {
  return std::string(classifyInvokeError(c, err));
}

namespace {

std::string_view classifyInvokeError(const ctx::Context* c, const errs::Error& err) {
  if (c != nullptr && c->done()) return OutcomeCancelled;
  if (errs::has_errno(err, ECONNREFUSED) || errs::has_errno(err, ENETUNREACH) || errs::has_errno(err, EHOSTUNREACH)) {
    return OutcomeConnectFailure;
  }
  bool dnsNoTimeout = anyNode(err, [](const errs::Error& e) {
    if (const auto* d = std::any_cast<DNSError>(&e.detail())) return !d->Timeout;
    return isLookupText(e.message()) && !isTimeoutText(e.message());
  });
  if (dnsNoTimeout) return OutcomeConnectFailure;
  std::optional<std::string_view> opResult;
  anyNode(err, [&](const errs::Error& e) {
    std::string op;
    bool timeout = false;
    if (const auto* d = std::any_cast<NetOpError>(&e.detail())) {
      op = d->Op;
      timeout = d->Timeout;
    } else {
      op = opOf(e.message());
      timeout = isTimeoutText(e.message());
    }
    if (op.empty()) return false;
    if (op == "dial") {
      opResult = OutcomeConnectFailure;
    } else if (timeout || errs::has_errno(e, ECONNRESET)) {
      opResult = OutcomeAmbiguousFailure;
    } else {
      return false;
    }
    return true;
  });
  if (opResult) return *opResult;
  if (errs::is(err, ctx::ErrDeadlineExceeded) || errs::is(err, http::ErrUnexpectedEOF) ||
      errs::has_errno(err, ECONNRESET)) {
    return OutcomeAmbiguousFailure;
  }
  bool timeout = anyNode(err, [](const errs::Error& e) {
    if (const auto* d = std::any_cast<NetOpError>(&e.detail())) return d->Timeout;
    if (const auto* d = std::any_cast<DNSError>(&e.detail())) return d->Timeout;
    return isTimeoutText(e.message());
  });
  if (timeout) return OutcomeAmbiguousFailure;
  return OutcomeFailed;
}

}  // namespace

std::pair<Result, errs::Error> Run(const ctx::Context& c, const SelectFunc& selectCandidate, const InvokeFunc& invoke,
                                   Config config) {
  Clock now = config.Now ? config.Now : Clock([] { return timex::now(); });
  int64_t limit = config.Replayable && config.Policy.MaxAttempts > 0 ? config.Policy.MaxAttempts : 1;
  std::unordered_set<std::string> excluded;
  Result result;
  result.Attempts.reserve(static_cast<size_t>(limit));
  auto emit = [&](std::string_view type, int64_t number, const std::string& target, std::string_view outcome = {}) {
    if (config.OnEvent) config.OnEvent(Event{std::string(type), number, target, std::string(outcome)});
  };
  auto fail = [&](errs::Error err) {
    result.Attempts = orderedAttempts(std::move(result.Attempts));
    result.Response = {};
    result.StartedAt = {};
    result.FirstOutputAt = {};
    return std::pair{std::move(result), std::move(err)};
  };

  auto first = selectCandidate(c, excluded);
  if (!first) return std::pair{Result{}, first.error()};
  result.Candidate = std::move(*first);
  const auto& policy = config.Policy;
  int64_t used = 0;

  for (;;) {
    Candidate& current = result.Candidate;
    int64_t n = used + 1;
    used = n;
    timex::Time startedAt = now();
    emit(EventAttemptStarted, n, current.TargetID);
    auto called = invoke(c, current, n);
    timex::Time returned = now();

    auto nextCandidate = [&]() -> std::optional<Candidate> {
      excluded.insert(current.TargetID);
      auto next = selectCandidate(c, excluded);
      if (!next) return std::nullopt;
      return std::move(*next);
    };

    if (!called) {
      errs::Error err = called.error();
      std::string outcome(classifyInvokeError(&c, err));
      bool retry = n < limit && ((outcome == OutcomeConnectFailure && policy.RetryConnectFailure) ||
                                 (outcome == OutcomeAmbiguousFailure && current.Local && policy.AllowAmbiguousLocalRetry));
      result.Attempts.push_back(newAttempt(n, current.TargetID, outcome, 0, startedAt, returned, {}, retry));
      emit(EventAttemptFailed, n, current.TargetID, outcome);
      complete(current, outcome, 0, returned - startedAt, Duration(0), retry, err);
      if (retry) {
        if (auto next = nextCandidate()) {
          emit(EventRequestRetried, n + 1, next->TargetID);
          result.Candidate = std::move(*next);
          continue;
        }
      }
      return fail(err);
    }

    providers::Response response = std::move(*called);
    int status = response.StatusCode;
    std::string_view outcome = statusOutcome(status);
    if (((outcome == OutcomeRateLimited && policy.RetryRateLimited) ||
         (outcome == OutcomeGatewayFailure && policy.RetryGatewayErrors)) &&
        n < limit) {
      if (auto next = nextCandidate()) {
        timex::Time t = now();
        result.Attempts.push_back(newAttempt(n, current.TargetID, outcome, status, startedAt, t, {}, true));
        emit(EventAttemptFailed, n, current.TargetID, outcome);
        complete(current, outcome, status, t - startedAt, Duration(0), true, {});
        closeBody(response);
        emit(EventRequestRetried, n + 1, next->TargetID);
        result.Candidate = std::move(*next);
        continue;
      }
    }

    firstChunk held;
    bool heldForChunk = false;
    if (config.Streaming && is2xx(status)) {
      heldForChunk = true;
      Duration deadline = std::chrono::milliseconds(std::max<int64_t>(policy.FirstOutputTimeoutMS, 0));
      if (config.Replayable && config.HedgeDelay.count() > 0 && deadline.count() > 0 && n < limit) {
        hedgeRace race(c, config, now, deadline, excluded, selectCandidate, invoke);
        hedgeVerdict v = race.run(hedgeArm{current, std::move(response), n, startedAt});
        for (auto& a : v.attempts) result.Attempts.push_back(std::move(a));
        used = v.attemptsUsed;
        result.Candidate = std::move(v.arm.candidate);
        n = v.arm.number;
        startedAt = v.arm.startedAt;
        if (v.invokeErr) {
          // The arm that ended the race never got an answer: its call error is
          // the request's error, as for a call that is not retried.
          timex::Time t = now();
          std::string failed(classifyInvokeError(&c, v.invokeErr));
          result.Attempts.push_back(newAttempt(n, result.Candidate.TargetID, failed, 0, startedAt, t, {}, false));
          emit(EventAttemptFailed, n, result.Candidate.TargetID, failed);
          complete(result.Candidate, failed, 0, t - startedAt, Duration(0), false, v.invokeErr);
          return fail(v.invokeErr);
        }
        held = firstChunk{std::move(v.arm.response), v.observedAt, v.empty, v.timedOut, v.err};
        status = held.response.StatusCode;
        heldForChunk = is2xx(status);
      } else {
        held = bufferFirstChunkWithDeadline(c, std::move(response), now, deadline);
      }
      response = std::move(held.response);
    }
    Candidate& cand = result.Candidate;

    if (heldForChunk && held.timedOut && c.done()) {
      timex::Time t = now();
      result.Attempts.push_back(newAttempt(n, cand.TargetID, OutcomeCancelled, status, startedAt, t, {}, false));
      complete(cand, OutcomeCancelled, status, t - startedAt, Duration(0), false, {});
      return fail(c.err());
    }
    std::string_view reason;
    if (heldForChunk && held.timedOut) {
      reason = OutcomeFirstOutputTimeout;
    } else if (heldForChunk && held.empty) {
      reason = OutcomeEmptyStream;
    }
    if (!reason.empty() && policy.RetryEmptyStream && used < limit) {
      excluded.insert(cand.TargetID);
      if (auto next = selectCandidate(c, excluded)) {
        timex::Time t = now();
        result.Attempts.push_back(newAttempt(n, cand.TargetID, reason, status, startedAt, t, {}, true));
        emit(EventAttemptFailed, n, cand.TargetID, reason);
        complete(cand, reason, status, t - startedAt, Duration(0), true, {});
        closeBody(response);
        emit(EventRequestRetried, used + 1, next->TargetID);
        result.Candidate = std::move(*next);
        continue;
      }
    }
    if (reason == OutcomeFirstOutputTimeout) {
      timex::Time t = now();
      result.Attempts.push_back(newAttempt(n, cand.TargetID, reason, status, startedAt, t, {}, false));
      emit(EventAttemptFailed, n, cand.TargetID, reason);
      complete(cand, reason, status, t - startedAt, Duration(0), false, {});
      return fail(ErrFirstOutputTimeout);
    }

    std::string_view final = is2xx(status) ? OutcomeSuccess : statusOutcome(status);
    timex::Time firstAt = heldForChunk ? held.observedAt : timex::Time();
    result.Attempts.push_back(newAttempt(n, cand.TargetID, final, status, startedAt, now(), firstAt, false));
    if (final != OutcomeSuccess) emit(EventAttemptFailed, n, cand.TargetID, final);
    result.Attempts = orderedAttempts(std::move(result.Attempts));
    result.Response = std::move(response);
    result.StartedAt = startedAt;
    result.FirstOutputAt = firstAt;
    return std::pair{std::move(result), errs::Error()};
  }
}

}  // namespace halyx::inferenceattempt
