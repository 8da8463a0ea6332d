#include "internal/inferenceadmission/coordinator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace halyx::inferenceadmission {

namespace {

constexpr std::string_view kDirectGroup{"\0direct", 7};
constexpr std::string_view kDirectTargetPrefix{"\0direct/", 8};

Duration nonNegative(Duration d) { return d.count() < 0 ? Duration(0) : d; }

Duration scaled(Duration d, double factor) {
  return Duration(static_cast<int64_t>(static_cast<double>(d.count()) * factor));
}

}  // namespace

std::unique_ptr<Coordinator> New(Options options) { return std::make_unique<Coordinator>(std::move(options)); }

Coordinator::Coordinator(Options o)
    : now_(o.Now ? o.Now : SystemClock()),
      stallTimeout_(o.StallTimeout.count() > 0 ? o.StallTimeout : DefaultQueueStallTimeout),
      progressInterval_(std::min<Duration>(stallTimeout_ / 4, std::chrono::seconds(1))),
      globalMaxActive_(o.GlobalMaxActive > 0 ? o.GlobalMaxActive : DefaultGlobalMaxActive),
      globalMaxPending_(o.GlobalMaxPending > 0 ? o.GlobalMaxPending : DefaultGlobalMaxPending),
      maxQueuedBodyBytes_(o.MaxQueuedBodyBytes > 0 ? o.MaxQueuedBodyBytes : DefaultMaxQueuedBodyBytes) {
  groups_.reserve(16);
}

std::string Coordinator::groupKey(const Request& r) {
  if (!r.PoolID.empty()) return r.PoolID;
  std::string key(kDirectGroup);
  if (!r.TargetID.empty()) {
    key.push_back('/');
    key.append(r.TargetID);
  }
  return key;
}

Coordinator::groupState& Coordinator::groupLocked(const Request& r) {
  std::string key = groupKey(r);
  auto it = groups_.find(key);
  if (it == groups_.end()) {
    auto g = std::make_unique<groupState>();
    g->id = key;
    g->poolID = r.PoolID;
    groupOrder_.push_back(key);
    it = groups_.emplace(key, std::move(g)).first;
  }
  groupState& g = *it->second;
  auto orOne = [](int64_t v) { return v > 0 ? v : int64_t{1}; };
  if (!r.PoolID.empty()) {
    g.maxActive = orOne(r.MaxPoolActive);
    g.maxPending = orOne(r.PoolPolicy.MaxPending);
    g.perClient = orOne(r.PoolPolicy.MaxPendingPerClient);
    g.waitTimeout = std::chrono::milliseconds(orOne(r.PoolPolicy.WaitTimeoutMS));
  } else {
    g.maxActive = r.MaxTargetActive > 0 ? std::min(globalMaxActive_, r.MaxTargetActive) : globalMaxActive_;
    g.maxPending = globalMaxPending_;
    g.perClient = DefaultTokenMaxPending;
    g.maxCost = std::max<int64_t>(r.MaxTargetCost, 0);
    g.maxWait = r.MaxWait.count() > 0 ? r.MaxWait : DefaultMaxQueueWait;
  }
  return g;
}

int64_t Coordinator::runningLimit(const Request& r) const {
  int64_t v = r.Limits.MaxConcurrentRequests > 0 ? r.Limits.MaxConcurrentRequests : DefaultTokenMaxConcurrent;
  return std::min(globalMaxActive_, v);
}

int64_t Coordinator::waitingLimit(const Request& r) const {
  int64_t v = r.Limits.MaxPendingRequests > 0 ? r.Limits.MaxPendingRequests : DefaultTokenMaxPending;
  return std::min(globalMaxPending_, v);
}

bool Coordinator::costFits(const groupState& g, int64_t cost) {
  return g.maxCost <= 0 || g.active == 0 || cost + g.activeCost <= g.maxCost;
}

errs::Error Coordinator::busyLocked(const groupState& g) const {
  Duration limit = g.poolID.empty() ? g.maxWait : g.waitTimeout;
  if (limit.count() <= 0) return {};
  auto it = history_.find(g.id);
  if (it == history_.end() || it->second.samples < serviceSamplesForEstimate || it->second.serviceTime.count() <= 0) {
    return {};
  }
  double active = g.active > 0 ? static_cast<double>(g.active) : 1.0;
  Duration estimate = scaled(it->second.serviceTime, static_cast<double>(g.pending + 1) / active);
  if (estimate <= limit) return {};
  Duration retry = std::min(std::max(estimate - limit, minBusyRetryAfter), maxBusyRetryAfter);
  double seconds = std::round(std::chrono::duration<double>(retry).count());
  return errs::typed(ErrBusy.message(),
                     BusyError{estimate, std::chrono::seconds(static_cast<int64_t>(seconds))}, {ErrBusy});
}

Lease Coordinator::activateLocked(groupState& g, tokenState& client, timex::Time now, bool queued, const Request& r,
                                  timex::Time queuedAt) {
  ++globalActive_;
  ++g.active;
  ++client.active;
  g.activeCost += r.Cost;
  g.lastProgress = now;
  g.lastClient = r.ClientID;
  auto s = std::make_shared<Lease::State>();
  s->coordinator = this;
  s->clientID = r.ClientID;
  s->groupID = g.id;
  s->cost = r.Cost;
  s->queued = queued;
  s->activatedAt = now;
  if (queued) {
    s->queueDuration = nonNegative(now - r.StartedAt);
    s->waitDuration = nonNegative(now - queuedAt);
  }
  return Lease(std::move(s));
}

void Coordinator::deliver(const waiterPtr& w, admissionResult r) {
  std::lock_guard lock(w->state->wp->mu);
  w->state->result = std::move(r);
  w->state->wp->cv.notify_all();
}

Coordinator::admissionResult Coordinator::take(const waiterPtr& w) {
  std::lock_guard lock(w->state->wp->mu);
  admissionResult r = std::move(*w->state->result);
  w->state->result.reset();
  return r;
}

void Coordinator::removeQueuedLocked(groupState& g, const waiterPtr& w, std::deque<waiterPtr>& queue, size_t index) {
  queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(index));
  const std::string& client = w->request.ClientID;
  if (queue.empty()) {
    g.queues.erase(client);
    auto it = std::find(g.clientOrder.begin(), g.clientOrder.end(), client);
    if (it != g.clientOrder.end()) g.clientOrder.erase(it);
  }
  --g.pending;
  --globalPending_;
  if (auto t = tokens_.find(client); t != tokens_.end()) --t->second.pending;
  queuedBodyBytes_ -= w->request.BodyBytes;
}

Coordinator::waiterPtr Coordinator::nextWaiterLocked(groupState& g, timex::Time now) {
  for (;;) {
    if (g.clientOrder.empty()) return nullptr;
    size_t n = g.clientOrder.size();
    size_t start = 0;
    if (auto it = std::find(g.clientOrder.begin(), g.clientOrder.end(), g.lastClient); it != g.clientOrder.end()) {
      start = (static_cast<size_t>(it - g.clientOrder.begin()) + 1) % n;
    }
    size_t checked = 0;
    bool removed = false;
    while (checked < g.clientOrder.size()) {
      std::string client = g.clientOrder[(start + checked) % g.clientOrder.size()];
      auto q = g.queues.find(client);
      if (q == g.queues.end() || q->second.empty()) {
        if (q != g.queues.end()) g.queues.erase(q);
        g.clientOrder.erase(std::find(g.clientOrder.begin(), g.clientOrder.end(), client));
        removed = true;
        break;
      }
      waiterPtr w = q->second.front();
      if (!w->deadline.is_zero() && !w->deadline.after(now)) {
        removeQueuedLocked(g, w, q->second, 0);
        deliver(w, admissionResult{Lease(), ErrQueueTimeout});
        removed = true;
        break;
      }
      ++checked;
      tokenState& t = tokens_[client];
      if (t.active >= runningLimit(w->request)) continue;
      if (!costFits(g, w->request.Cost)) return nullptr;
      return w;
    }
    if (!removed) return nullptr;
    if (checked == g.clientOrder.size()) return nullptr;
  }
}

void Coordinator::scheduleLocked(timex::Time now) {
  while (globalActive_ < globalMaxActive_ && globalPending_ > 0) {
    size_t n = groupOrder_.size();
    if (n == 0) return;
    size_t start = 0;
    if (auto it = std::find(groupOrder_.begin(), groupOrder_.end(), lastGroup_); it != groupOrder_.end()) {
      start = (static_cast<size_t>(it - groupOrder_.begin()) + 1) % n;
    }
    groupState* chosenGroup = nullptr;
    waiterPtr chosen;
    for (size_t k = 0; k < n && !chosen; ++k) {
      auto it = groups_.find(groupOrder_[(start + k) % n]);
      if (it == groups_.end()) continue;
      groupState& g = *it->second;
      if (g.pending <= 0 || g.active >= g.maxActive) continue;
      chosen = nextWaiterLocked(g, now);
      if (chosen) chosenGroup = &g;
    }
    if (!chosen) return;
    groupState& g = *chosenGroup;
    tokenState& t = tokens_[chosen->request.ClientID];
    auto& queue = g.queues[chosen->request.ClientID];
    removeQueuedLocked(g, chosen, queue, 0);
    Lease lease = activateLocked(g, t, now, true, chosen->request, chosen->queuedAt);
    lastGroup_ = g.id;
    deliver(chosen, admissionResult{std::move(lease), {}});
  }
}

void Coordinator::cleanupLocked(const std::string& client, const std::string& group) {
  if (auto t = tokens_.find(client); t != tokens_.end() && t->second.active == 0 && t->second.pending == 0) {
    tokens_.erase(t);
  }
  if (group == kDirectGroup) return;
  auto g = groups_.find(group);
  if (g == groups_.end() || g->second->active != 0 || g->second->pending != 0) return;
  groups_.erase(g);
  groupOrder_.erase(std::find(groupOrder_.begin(), groupOrder_.end(), group));
}

bool Coordinator::cancelWaiter(const waiterPtr& w) {
  std::lock_guard lock(mu_);
  auto g = groups_.find(w->groupID);
  if (g == groups_.end()) return false;
  auto q = g->second->queues.find(w->request.ClientID);
  if (q == g->second->queues.end()) return false;
  auto pos = std::find(q->second.begin(), q->second.end(), w);
  if (pos == q->second.end()) return false;
  removeQueuedLocked(*g->second, w, q->second, static_cast<size_t>(pos - q->second.begin()));
  scheduleLocked(now_->now());
  cleanupLocked(w->request.ClientID, w->groupID);
  return true;
}

std::optional<Duration> Coordinator::stillWaiting(const waiterPtr& w) {
  if (!w->deadline.is_zero()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto g = groups_.find(w->groupID);
  if (g == groups_.end()) return std::nullopt;
  Duration limit = stallTimeout_;
  if (auto h = history_.find(w->groupID); h != history_.end() && h->second.samples >= serviceSamplesForEstimate) {
    limit = std::max(limit, 2 * h->second.serviceTime);
  }
  Duration idle = now_->now() - g->second->lastProgress;
  if (idle < limit) return limit - idle;
  return std::nullopt;
}

errs::Result<Lease> Coordinator::Acquire(const ctx::Context& c, Request r) {
  timex::Time now = now_->now();
  if (r.ClientID.empty()) r.ClientID = "bootstrap";
  r.BodyBytes = std::max<int64_t>(r.BodyBytes, 0);
  r.Cost = std::max<int64_t>(r.Cost, 0);
  if (r.StartedAt.is_zero()) r.StartedAt = now;

  waiterPtr w;
  {
    std::unique_lock lock(mu_);
    groupState& g = groupLocked(r);
    tokenState& t = tokenLocked(r.ClientID);
    if (g.pending == 0 && globalActive_ < globalMaxActive_ && g.active < g.maxActive && costFits(g, r.Cost) &&
        t.active < runningLimit(r)) {
      Lease lease = activateLocked(g, t, now, false, r, now);
      lock.unlock();
      if (r.OnAdmitted) r.OnAdmitted(Duration(0));
      return lease;
    }
    // A refusal leaves no entry behind that it created: per-request target
    // ids would otherwise grow the maps without bound.
    auto refuse = [&](errs::Error err) -> errs::Result<Lease> {
      std::string client = r.ClientID, group = g.id;
      cleanupLocked(client, group);
      return errs::fail(std::move(err));
    };
    if (t.pending >= waitingLimit(r)) return refuse(ErrClientLimit);
    int64_t clientQueued = 0;
    if (auto q = g.queues.find(r.ClientID); q != g.queues.end()) clientQueued = static_cast<int64_t>(q->second.size());
    if (!(g.pending < g.maxPending) || !(clientQueued < g.perClient) || !(globalPending_ < globalMaxPending_) ||
        maxQueuedBodyBytes_ - queuedBodyBytes_ < r.BodyBytes) {
      return refuse(ErrPoolSaturated);
    }
    timex::Time deadline;
    if (!r.PoolID.empty()) {
      deadline = r.StartedAt.add(g.waitTimeout);
      if (!deadline.after(now)) return refuse(ErrQueueTimeout);
    }
    if (errs::Error busy = busyLocked(g)) return refuse(busy);
    if (g.pending == 0 && g.lastProgress.before(now)) g.lastProgress = now;

    w = std::make_shared<waiter>();
    w->request = r;
    w->groupID = g.id;
    w->queuedAt = now;
    w->deadline = deadline;
    auto [q, fresh] = g.queues.try_emplace(r.ClientID);
    if (fresh || q->second.empty()) g.clientOrder.push_back(r.ClientID);
    q->second.push_back(w);
    ++g.pending;
    ++t.pending;
    ++globalPending_;
    queuedBodyBytes_ += r.BodyBytes;
    scheduleLocked(now);
  }
  if (r.OnQueued) r.OnQueued();

  auto state = w->state;
  ctx::Registration reg = c.on_done([state] {
    std::lock_guard lock(state->wp->mu);
    state->contextDone = true;
    state->wp->cv.notify_all();
  });

  auto admitted = [&](admissionResult res) -> errs::Result<Lease> {
    if (res.err) {
      std::lock_guard lock(mu_);
      cleanupLocked(r.ClientID, w->groupID);
      return errs::fail(res.err);
    }
    if (c.done()) {
      res.lease.Release();
      return errs::fail(c.err());
    }
    if (r.OnAdmitted) r.OnAdmitted(res.lease.QueueDuration());
    return res.lease;
  };

  Duration timer = w->deadline.is_zero() ? stallTimeout_ : nonNegative(w->deadline - now_->now());
  for (;;) {
    std::unique_lock lk(state->wp->mu);
    now_->wait_for(state->wp, lk, timer, [&] { return state->result.has_value() || state->contextDone; });
    if (state->result) {
      admissionResult res = std::move(*state->result);
      state->result.reset();
      lk.unlock();
      return admitted(std::move(res));
    }
    bool cancelled = state->contextDone;
    lk.unlock();
    if (cancelled) {
      if (cancelWaiter(w)) return errs::fail(c.err());
      admissionResult res = take(w);
      if (res.lease) res.lease.Release();
      return errs::fail(c.err());
    }
    if (auto remaining = stillWaiting(w)) {
      timer = *remaining;
      continue;
    }
    if (cancelWaiter(w)) return errs::fail(ErrQueueTimeout);
    return admitted(take(w));
  }
}

void Coordinator::release(Lease::State& lease) {
  std::lock_guard lock(mu_);
  timex::Time now = now_->now();
  globalActive_ = std::max<int64_t>(globalActive_ - 1, 0);
  if (auto t = tokens_.find(lease.clientID); t != tokens_.end()) {
    t->second.active = std::max<int64_t>(t->second.active - 1, 0);
  }
  if (auto g = groups_.find(lease.groupID); g != groups_.end() && g->second->active > 0) {
    --g->second->active;
    g->second->activeCost = std::max<int64_t>(g->second->activeCost - lease.cost, 0);
    g->second->lastProgress = now;
  }
  Duration held = now - lease.activatedAt;
  if (held.count() > 0) {
    auto h = history_.find(lease.groupID);
    if (h != history_.end()) {
      h->second.serviceTime = scaled(held, 0.2) + scaled(h->second.serviceTime, 0.8);
    } else {
      if (history_.size() >= maxGroupHistory) {
        auto oldest = std::min_element(history_.begin(), history_.end(), [](const auto& a, const auto& b) {
          return a.second.touched < b.second.touched;
        });
        history_.erase(oldest);
      }
      h = history_.emplace(lease.groupID, groupHistory{held, 0, {}}).first;
    }
    ++h->second.samples;
    h->second.touched = now;
  }
  scheduleLocked(now);
  cleanupLocked(lease.clientID, lease.groupID);
}

void Coordinator::progress(Lease::State& lease) {
  timex::Time now = now_->now();
  int64_t last = lease.lastProgress.load(std::memory_order_relaxed);
  if (last != 0 && now - timex::Time::from_unix_nano(last) < progressInterval_) return;
  lease.lastProgress.store(now.unix_nano(), std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  if (auto g = groups_.find(lease.groupID); g != groups_.end() && g->second->lastProgress.before(now)) {
    g->second->lastProgress = now;
  }
}

Stats Coordinator::Stats() const {
  std::lock_guard lock(mu_);
  inferenceadmission::Stats s;
  s.ActiveRequests = globalActive_;
  s.PendingRequests = globalPending_;
  s.QueuedBodyBytes = queuedBodyBytes_;
  for (const auto& key : groupOrder_) {
    auto it = groups_.find(key);
    if (it == groups_.end()) continue;
    const groupState& g = *it->second;
    if (!g.poolID.empty()) {
      s.Pools.push_back(PoolStats{g.poolID, g.active, g.pending, g.maxActive});
    } else if (std::string_view(key).starts_with(kDirectTargetPrefix)) {
      s.Targets.push_back(
          TargetStats{key.substr(kDirectTargetPrefix.size()), g.active, g.pending, g.maxActive, g.activeCost, g.maxCost});
    }
  }
  return s;
}

std::pair<bool, bool> Coordinator::PoolBusy(std::string_view poolID) const {
  if (poolID.empty()) return {false, false};
  std::lock_guard lock(mu_);
  auto it = groups_.find(std::string(poolID));
  if (it == groups_.end() || it->second->poolID.empty()) return {false, false};
  const groupState& g = *it->second;
  return {g.pending > 0 || (g.maxActive > 0 && g.active >= g.maxActive), true};
}

bool Lease::Queued() const { return state_ && state_->queued; }
Duration Lease::WaitDuration() const { return state_ ? state_->waitDuration : Duration(0); }
Duration Lease::QueueDuration() const { return state_ ? state_->queueDuration : Duration(0); }

void Lease::Progress() const {
  if (state_) state_->coordinator->progress(*state_);
}

void Lease::Release() const {
  if (!state_) return;
  std::call_once(state_->once, [this] { state_->coordinator->release(*state_); });
}

}  // namespace halyx::inferenceadmission
