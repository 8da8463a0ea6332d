#include "internal/inferencetrace/recorder.h"

#include <algorithm>

#include "internal/logging/logging.h"
#include "internal/security/security.h"

namespace halyx::inferencetrace {

namespace {

int64_t millis(Duration d) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms;
}

int clampRetention(int days) {
  if (days < 0) return static_cast<int>(domain::DefaultInferenceTraceRetentionDays);
  return std::min(days, static_cast<int>(domain::MaxInferenceTraceRetentionDays));
}

bool powerOfTwo(int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

errs::Status asStatus(const errs::Error& err) {
  if (err) return errs::fail(err);
  return {};
}

}  // namespace

// ---- recorder

Recorder::Recorder(RecorderOptions o)
    : store_(std::move(o.Store)),
      retentionDays_(clampRetention(o.RetentionDays)),
      now_(o.Now ? o.Now : std::function<timex::Time()>([] { return timex::now(); })) {
  events_ = o.Events ? o.Events : NewEventRing(RingOptions{0, 0, now_});
  if (o.Async && store_) {
    int buffer = o.Buffer > 0 ? o.Buffer : defaultTraceQueueSize;
    Duration coalesce = o.Coalesce.count() > 0 ? o.Coalesce : defaultTraceCoalesce;
    async_ = std::make_unique<asyncTraceRecorder>(*this, buffer, coalesce);
  }
}

Recorder::~Recorder() = default;

std::shared_ptr<Recorder> NewRecorder(RecorderOptions options) { return std::make_shared<Recorder>(std::move(options)); }

void Recorder::SetRetentionDays(int days) {
  retentionDays_.store(std::clamp(days, 0, static_cast<int>(domain::MaxInferenceTraceRetentionDays)));
}

Span Recorder::Begin(domain::InferenceTrace trace) {
  if (trace.CreatedAt.is_zero()) trace.CreatedAt = now_();
  // Credentials never reach a stored trace, whatever the caller collected.
  std::erase_if(trace.ClientHeaders,
                [](const domain::InferenceRequestHeader& h) { return security::IsCredentialHeaderName(h.Name); });
  auto s = std::make_shared<Span::State>();
  s->recorder = shared_from_this();
  s->requestID = trace.RequestID;
  s->poolSlug = trace.PoolSlug;
  s->trace = std::move(trace);
  Span span(s);
  span.publish(InferenceEvent{.Type = "request_received"});
  return span;
}

errs::Status Recorder::Record(const ctx::Context& c, const domain::InferenceTrace& trace) {
  if (!store_ || retentionDays_.load() <= 0) return {};
  if (async_) {
    async_->enqueue(trace);
    return {};
  }
  if (auto st = store_->PutInferenceTrace(c, trace); !st) return st;
  prune(c);
  return {};
}

void Recorder::prune(const ctx::Context& c) {
  int days = retentionDays_.load();
  if (days <= 0 || !store_) return;
  timex::Time now = now_();
  std::lock_guard lock(pruneMu_);
  if (!lastPruneAt_.is_zero() && now - lastPruneAt_ < tracePruneInterval) return;
  // Set before the call, so a failing prune is not retried within the hour.
  lastPruneAt_ = now;
  (void)store_->PruneInferenceTraces(c, now - std::chrono::hours(24) * days);
}

errs::Status Recorder::Flush(const ctx::Context& c) { return async_ ? async_->flush(c) : errs::Status{}; }
errs::Status Recorder::Close(const ctx::Context& c) { return async_ ? async_->close(c) : errs::Status{}; }
bool Recorder::Stopped() const { return !async_ || async_->stopped(); }
int64_t Recorder::Dropped() const { return async_ ? async_->dropped() : 0; }

// ---- span

void Span::publish(InferenceEvent e) const {
  e.RequestID = state_->requestID;
  e.PoolSlug = state_->poolSlug;
  if (state_->recorder && state_->recorder->Events()) state_->recorder->Events()->Publish(std::move(e));
}

void Span::Queued() const {
  if (state_) publish(InferenceEvent{.Type = "request_queued"});
}

void Span::Admitted(Duration queueDuration) const {
  if (!state_) return;
  int64_t ms = millis(queueDuration);
  {
    std::lock_guard lock(state_->mu);
    state_->trace.QueueDurationMS = ms;
  }
  publish(InferenceEvent{.Type = "request_admitted", .QueueDurationMS = ms});
}

void Span::Selected(const std::string& targetID, const std::string& strategy, const std::vector<std::string>& reasons,
                    const std::string& affinityOutcome) const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->trace.SelectedTargetID = targetID;
    state_->trace.Strategy = strategy;
    state_->trace.SelectionReasons = reasons;
    state_->trace.AffinityOutcome = affinityOutcome;
  }
  publish(InferenceEvent{.Type = "target_selected", .TargetID = targetID, .ReasonCodes = reasons});
}

void Span::SmartRoute(const std::optional<domain::SmartRouteTrace>& trace) const {
  if (!state_ || !trace) return;
  std::lock_guard lock(state_->mu);
  domain::SmartRouteTrace copy = *trace;
  if (state_->trace.SmartRoute && copy.Affinity.empty()) copy.Affinity = state_->trace.SmartRoute->Affinity;
  state_->trace.SmartRoute = std::move(copy);
}

void Span::TargetsSkipped(const std::map<std::string, int64_t>& reasons) const {
  if (!state_ || reasons.empty()) return;
  std::lock_guard lock(state_->mu);
  auto& skipped = state_->trace.SkippedReasons;
  for (const auto& [reason, count] : reasons) {
    if (reason.empty() || count <= 0) continue;
    auto it = std::find_if(skipped.begin(), skipped.end(),
                           [&](const domain::InferenceTraceReasonCount& r) { return r.Reason == reason; });
    if (it != skipped.end()) {
      it->Count += count;
    } else {
      skipped.push_back(domain::InferenceTraceReasonCount{reason, count});
    }
  }
  std::sort(skipped.begin(), skipped.end(),
            [](const auto& a, const auto& b) { return a.Reason < b.Reason; });
}

void Span::TargetsEvaluated(const std::vector<domain::InferenceTargetDecision>& decisions) const {
  if (!state_ || decisions.empty()) return;
  std::lock_guard lock(state_->mu);
  auto& held = state_->trace.TargetDecisions;
  for (const auto& d : decisions) {
    auto it = std::find_if(held.begin(), held.end(),
                           [&](const domain::InferenceTargetDecision& h) { return h.TargetID == d.TargetID; });
    if (it != held.end()) {
      if (d.Reason == "already_attempted" && it->Outcome == "selected") {
        it->Outcome = "attempted";
        it->Reason.clear();
      } else {
        *it = d;
      }
    } else if (held.size() < static_cast<size_t>(domain::MaxInferencePoolTargets)) {
      held.push_back(d);
    }
  }
}

void Span::Attempts(const std::vector<domain::InferenceAttempt>& attempts) const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->trace.Attempts = attempts;
}

int64_t Span::AddAttempt(domain::InferenceAttempt attempt) const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mu);
  auto& list = state_->trace.Attempts;
  if (list.size() >= static_cast<size_t>(domain::MaxInferenceRetryAttempts)) return 0;
  attempt.Number = static_cast<int64_t>(list.size()) + 1;
  list.push_back(std::move(attempt));
  return list.back().Number;
}

void Span::AttemptObserved(const std::string& targetID, timex::Time completedAt, timex::Time firstOutputAt,
                           const std::string& outcome, int64_t statusCode) const {
  if (!state_ || targetID.empty() || completedAt.is_zero()) return;
  std::lock_guard lock(state_->mu);
  auto& list = state_->trace.Attempts;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->TargetID != targetID || it->StartedAt.is_zero() || it->StartedAt.after(completedAt)) continue;
    it->CompletedAt = completedAt;
    it->DurationMS = millis(completedAt - it->StartedAt);
    if (!outcome.empty()) it->Outcome = outcome;
    if (statusCode > 0) it->StatusCode = statusCode;
    if (!firstOutputAt.is_zero() && !firstOutputAt.before(it->StartedAt)) {
      it->FirstOutputMS = millis(firstOutputAt - it->StartedAt);
    }
    return;
  }
}

void Span::AttemptCompleted(const std::string& targetID, timex::Time completedAt, timex::Time firstOutputAt) const {
  AttemptObserved(targetID, completedAt, firstOutputAt, "", 0);
}

void Span::AttemptStarted(int64_t attempt, const std::string& targetID) const {
  if (state_) publish(InferenceEvent{.Type = "attempt_started", .TargetID = targetID, .Attempt = attempt});
}

void Span::AttemptFailed(int64_t attempt, const std::string& targetID, const std::string& outcome) const {
  if (state_) {
    publish(InferenceEvent{.Type = "attempt_failed", .TargetID = targetID, .Attempt = attempt, .Outcome = outcome});
  }
}

void Span::Retried(int64_t attempt, const std::string& targetID) const {
  if (state_) publish(InferenceEvent{.Type = "request_retried", .TargetID = targetID, .Attempt = attempt});
}

void Span::HintOutcome(const std::string& outcome) const {
  if (!state_ || outcome.empty()) return;
  std::lock_guard lock(state_->mu);
  state_->outcomeHint = outcome;
}

void Span::Fail(const std::string& failureCode) const {
  if (!state_ || failureCode.empty()) return;
  std::lock_guard lock(state_->mu);
  state_->trace.FailureCode = failureCode;
}

void Span::FirstOutput(Duration sinceStart) const {
  if (!state_) return;
  std::string target;
  {
    std::lock_guard lock(state_->mu);
    if (state_->trace.FirstOutputDurationMS == 0) state_->trace.FirstOutputDurationMS = millis(sinceStart);
    target = state_->trace.SelectedTargetID;
  }
  publish(InferenceEvent{.Type = "first_output", .TargetID = target});
}

void Span::Complete(const ctx::Context& c, const std::string& outcome, Duration duration) const {
  if (!state_) return;
  std::call_once(state_->once, [&] {
    Recorder& recorder = *state_->recorder;
    timex::Time completed = recorder.now();
    domain::InferenceTrace copy;
    {
      std::lock_guard lock(state_->mu);
      auto& t = state_->trace;
      t.Outcome = outcome;
      t.DurationMS = millis(duration);
      t.CompletedAt = completed;
      for (auto& a : t.Attempts) {
        if (a.StartedAt.is_zero()) continue;
        if (a.CompletedAt.is_zero()) {
          a.CompletedAt = completed.before(a.StartedAt) ? a.StartedAt : completed;
          a.DurationMS = millis(a.CompletedAt - a.StartedAt);
        }
        if (a.Outcome.empty()) a.Outcome = outcome == "success" || outcome == "cancelled" ? outcome : "failed";
      }
      copy = t;
    }
    // The request may be gone; the write still gets its short window.
    auto [wctx, cancel] = ctx::with_timeout(ctx::without_cancel(c), tracePersistenceTimeout);
    ctx::CancelGuard guard(cancel);
    if (auto st = recorder.Record(wctx, copy); !st && !copy.RequestID.empty()) {
      logging::warn("record inference trace failed", {{"requestId", copy.RequestID}, {"error", st.error()}});
    }
    publish(InferenceEvent{.Type = outcome == "cancelled" ? "request_cancelled" : "request_completed",
                           .TargetID = copy.SelectedTargetID,
                           .Outcome = outcome,
                           .FailureCode = copy.FailureCode});
  });
}

void Span::CompleteHTTP(const ctx::Context& c, int status, Duration duration) const {
  if (!state_) return;
  std::string outcome;
  {
    std::lock_guard lock(state_->mu);
    outcome = state_->outcomeHint;
  }
  if (outcome.empty()) {
    if (c.done()) {
      outcome = "cancelled";
    } else if (status >= 200 && status <= 399) {
      outcome = "success";
    } else if (status >= 400 && status <= 499) {
      outcome = "rejected";
    } else {
      outcome = "failed";
    }
  }
  Complete(c, outcome, duration);
}

domain::InferenceTrace Span::Trace() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  return state_->trace;
}

// ---- asynchronous writer

asyncTraceRecorder::asyncTraceRecorder(Recorder& recorder, int buffer, Duration coalesce)
    : recorder_(recorder), capacity_(static_cast<size_t>(std::max(buffer, 1))), coalesce_(coalesce) {
  auto [c, cancel] = ctx::with_cancel(ctx::background());
  ctx_ = c;
  cancel_ = cancel;
  worker_ = std::thread([this] { drain(); });
}

asyncTraceRecorder::~asyncTraceRecorder() {
  {
    std::unique_lock lock(mu_);
    closed_ = true;
  }
  {
    std::lock_guard lock(m_);
    queueClosed_ = true;
    cv_.notify_all();
  }
  if (!stopped()) cancel_();
  worker_.join();
}

void asyncTraceRecorder::noteDropLocked() {
  int64_t n = dropped_.fetch_add(1) + 1;
  if (powerOfTwo(n)) logging::warn("inference traces dropped because the recorder queue is saturated", {{"dropped", n}});
}

void asyncTraceRecorder::enqueue(domain::InferenceTrace trace) {
  std::shared_lock lock(mu_);
  if (closed_) {
    noteDropLocked();
    return;
  }
  {
    std::lock_guard q(m_);
    if (items_.size() < capacity_) {
      items_.push_back(traceQueueItem{std::move(trace), nullptr});
      // While the writer gathers a batch it sleeps until the window ends;
      // waking it for every trace would cost each request a wake-up and the
      // writer a thread switch per trace.
      if (!gathering_ || batchFilled()) cv_.notify_all();
      return;
    }
  }
  noteDropLocked();
}

void asyncTraceRecorder::answer(const std::shared_ptr<reply>& r, errs::Error err) {
  std::lock_guard lock(m_);
  r->ready = true;
  r->err = std::move(err);
  cv_.notify_all();
}

void asyncTraceRecorder::drain() {
  errs::Error pending;
  for (;;) {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return !items_.empty() || queueClosed_; });
    if (items_.empty()) break;
    traceQueueItem item = std::move(items_.front());
    items_.pop_front();
    if (item.flush) {
      --flushesQueued_;
      lk.unlock();
      answer(item.flush, pending);
      pending = {};
      continue;
    }
    std::vector<domain::InferenceTrace> batch;
    batch.reserve(asyncTraceBatchSize);
    batch.push_back(std::move(item.trace));
    // The window starts with the batch's first trace (later traces do not
    // restart it); they wait in the queue until it ends, the batch is full, a
    // flush is asked for or the recorder closes.
    gathering_ = true;
    cv_.wait_until(lk, std::chrono::steady_clock::now() + coalesce_,
                   [&] { return batchFilled() || flushesQueued_ > 0 || queueClosed_; });
    gathering_ = false;
    std::shared_ptr<reply> barrier;
    while (batch.size() < asyncTraceBatchSize && !items_.empty()) {
      traceQueueItem next = std::move(items_.front());
      items_.pop_front();
      if (next.flush) {
        --flushesQueued_;
        barrier = std::move(next.flush);
        break;
      }
      batch.push_back(std::move(next.trace));
    }
    lk.unlock();
    errs::Error err = persist(batch);
    if (barrier) {
      answer(barrier, errs::join(pending, err));
      pending = {};
    } else if (err) {
      pending = errs::join(pending, err);
    }
  }
  if (ctx_.done()) setTerminalError(errs::join(terminalError(), ctx_.err()));
  std::lock_guard lock(m_);
  done_ = true;
  cv_.notify_all();
}

errs::Error asyncTraceRecorder::persist(const std::vector<domain::InferenceTrace>& batch) {
  auto& store = *recorder_.store_;
  auto* batchWriter = dynamic_cast<InferenceTraceBatchWriter*>(recorder_.store_.get());
  if (batchWriter == nullptr) {
    auto [c, cancel] = ctx::with_timeout(ctx_, persistenceTimeout_);
    ctx::CancelGuard guard(cancel);
    errs::Error joined;
    for (const auto& t : batch) {
      if (auto st = store.PutInferenceTrace(c, t); !st) joined = errs::join(joined, st.error());
    }
    recorder_.prune(c);
    return joined;
  }
  errs::Status st;
  {
    auto [c, cancel] = ctx::with_timeout(ctx_, persistenceTimeout_);
    ctx::CancelGuard guard(cancel);
    st = batchWriter->PutInferenceTraces(c, batch);
  }
  if (!st) {
    if (ctx_.done()) return ctx_.err();
    logging::warn("inference trace batch write failed; isolating records",
                  {{"traces", static_cast<int64_t>(batch.size())}, {"error", st.error()}});
    auto [c, cancel] = ctx::with_timeout(ctx_, persistenceTimeout_);
    ctx::CancelGuard guard(cancel);
    errs::Error joined;
    for (const auto& t : batch) {
      auto one = store.PutInferenceTrace(c, t);
      if (one) continue;
      joined = errs::join(joined, one.error());
      if (!t.RequestID.empty()) {
        logging::warn("inference trace write failed", {{"requestId", t.RequestID}, {"error", one.error()}});
      }
    }
    if (joined) return joined;
  }
  auto [c, cancel] = ctx::with_timeout(ctx_, persistenceTimeout_);
  ctx::CancelGuard guard(cancel);
  recorder_.prune(c);
  return {};
}

void asyncTraceRecorder::setTerminalError(errs::Error err) {
  std::lock_guard lock(terminalMu_);
  terminalErr_ = std::move(err);
}

errs::Error asyncTraceRecorder::terminalError() {
  std::lock_guard lock(terminalMu_);
  return terminalErr_;
}

errs::Status asyncTraceRecorder::flush(const ctx::Context& c) {
  auto r = std::make_shared<reply>();
  ctx::Registration reg = c.on_done([this] {
    std::lock_guard lock(m_);
    cv_.notify_all();
  });
  for (;;) {
    bool closed = false;
    bool pushed = false;
    {
      std::shared_lock lock(mu_);
      closed = closed_;
      if (!closed) {
        std::lock_guard q(m_);
        if (items_.size() < capacity_) {
          items_.push_back(traceQueueItem{{}, r});
          ++flushesQueued_;
          cv_.notify_all();
          pushed = true;
        }
      }
    }
    std::unique_lock lk(m_);
    if (closed) {
      cv_.wait(lk, [&] { return c.done() || done_; });
      bool finished = done_;
      lk.unlock();
      return finished ? asStatus(terminalError()) : errs::fail(c.err());
    }
    if (pushed) {
      cv_.wait(lk, [&] { return c.done() || r->ready; });
      if (r->ready) return asStatus(r->err);
      return errs::fail(c.err());
    }
    // The queue is full: try again shortly.
    cv_.wait_for(lk, std::chrono::milliseconds(1), [&] { return c.done() || done_; });
    if (c.done()) return errs::fail(c.err());
    if (done_) {
      lk.unlock();
      return asStatus(terminalError());
    }
  }
}

errs::Status asyncTraceRecorder::close(const ctx::Context& c) {
  {
    std::unique_lock lock(mu_);
    if (!closed_) {
      closed_ = true;
      std::lock_guard q(m_);
      queueClosed_ = true;
      cv_.notify_all();
    }
  }
  ctx::Registration reg = c.on_done([this] {
    std::lock_guard lock(m_);
    cv_.notify_all();
  });
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return done_ || c.done(); });
  if (done_) return {};
  lk.unlock();
  // Out of time: the running and remaining store calls end at once.
  cancel_();
  setTerminalError(errs::join(terminalError(), c.err()));
  lk.lock();
  cv_.wait_for(lk, asyncTraceCancelWait, [&] { return done_; });
  return errs::fail(c.err());
}

bool asyncTraceRecorder::stopped() const {
  std::lock_guard lock(m_);
  return done_;
}

}  // namespace halyx::inferencetrace
