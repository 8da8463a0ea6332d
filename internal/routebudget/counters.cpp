#include "internal/routebudget/counters.h"

#include <algorithm>

#include "internal/ctx/oneshot.h"
#include "internal/routebudget/zone.h"

namespace halyx::routebudget {

namespace {

using namespace std::chrono_literals;

timex::Time later(timex::Time a, timex::Time b) { return a.after(b) ? a : b; }
timex::Time earlier(timex::Time a, timex::Time b) { return a.before(b) ? a : b; }

}  // namespace

Totals& Totals::operator+=(const Totals& o) {
  Requests += o.Requests;
  Tokens += o.Tokens;
  CostUSD += o.CostUSD;
  UnpricedRequests += o.UnpricedRequests;
  return *this;
}

// One running tally: a time period [start, end) for routes and targets, or
// the usage days [fromDay, toDay] for calling tokens.
struct Counters::Tally {
  timex::Time start;
  timex::Time end;
  std::string fromDay;
  std::string toDay;
  std::string routeSlug;
  std::string routeTarget;
  std::string tokenID;
  // Events from here on are counted live; the history covers the time before.
  timex::Time watermark;
  Totals history;
  Totals live;
  bool loaded = false;
  // Fired when the running history read ends; absent when none runs.
  std::shared_ptr<ctx::OneShot> loading;
  timex::Time retryAt;

  bool timePeriod() const { return !start.is_zero(); }
  bool contains(timex::Time at, std::string_view day) const {
    if (timePeriod()) return !at.before(start) && at.before(end);
    return fromDay <= day && day <= toDay;
  }
  void add(timex::Time at, std::string_view day, const Totals& delta) {
    if (contains(at, day) && !at.before(watermark)) live += delta;
  }
  domain::UsageEventFilter historyFilter() const {
    domain::UsageEventFilter f;
    if (!tokenID.empty()) {
      f.TokenID = tokenID;
      f.FromDay = fromDay;
      f.ToDay = toDay;
      f.ToTime = watermark;
      return f;
    }
    const timex::Time upper = earlier(end, watermark);
    f.RoutePackSlug = routeSlug;
    f.RouteTargetID = routeTarget;
    f.FromTime = start;
    f.ToTime = upper;
    // The days reach one day further on each side than the times.
    f.FromDay = domain::UsageDay(start - 24h);
    f.ToDay = domain::UsageDay(upper + 24h);
    return f;
  }
};

Counters::Counters(Options o)
    : load_(std::move(o.Load)),
      price_(std::move(o.Price)),
      now_(o.Now ? std::move(o.Now) : timex::system_clock()),
      started_(now_->now().truncate(1s)) {}

std::shared_ptr<Counters> New(Options options) { return std::make_shared<Counters>(std::move(options)); }

Counters::TallyPtr Counters::newTally(timex::Time start, timex::Time end, std::string fromDay, std::string toDay,
                                      timex::Time watermark) const {
  auto t = std::make_shared<Tally>();
  t->start = start;
  t->end = end;
  t->fromDay = std::move(fromDay);
  t->toDay = std::move(toDay);
  t->watermark = watermark;
  // A period that begins after the counting began needs no history.
  t->loaded = t->timePeriod() ? !start.before(watermark) : domain::UsageDay(watermark) < t->fromDay;
  return t;
}

Counters::TallyPtr Counters::monthTallyLocked(std::map<std::string, RouteEntry, std::less<>>& entries,
                                              const MonthInput& in) {
  std::string key(in.slug);
  if (!in.target.empty()) {
    key.push_back('\0');
    key.append(in.target);
  }
  auto it = entries.find(key);
  std::string zone(in.zone);
  if (it != entries.end() && !in.follow) zone = it->second.zone;
  auto loc = LoadZone(zone);
  if (!loc) return nullptr;
  if (it != entries.end() && it->second.zone == zone) {
    TallyPtr& t = it->second.tally;
    if (in.at.before(t->start)) return nullptr;
    if (!in.at.before(t->end)) {
      auto [start, end] = MonthPeriod(in.at, *loc);
      t = newTally(start, end, "", "", started_);
      t->routeSlug = std::string(in.slug);
      t->routeTarget = std::string(in.target);
    }
    return t;
  }
  // A query in a changed zone counts live from now; the history covers the rest.
  const timex::Time watermark = it != entries.end() ? later(now_->now().truncate(1s), started_) : started_;
  auto [start, end] = MonthPeriod(in.at, *loc);
  TallyPtr t = newTally(start, end, "", "", watermark);
  t->routeSlug = std::string(in.slug);
  t->routeTarget = std::string(in.target);
  entries[key] = RouteEntry{std::move(zone), t};
  return t;
}

const Counters::PeriodCache& Counters::callerPeriodsLocked(timex::Time at) {
  PeriodCache& p = callerPeriods_;
  if (!p.from.is_zero() && !at.before(p.from) && at.before(p.until)) return p;
  CallerPeriod periods = CallerPeriods(at);
  const Zone local = LocalZone();
  const Zone::Civil l = local.At(at);
  const timex::Time midnight = local.Of(l.year, l.month, l.day);
  const timex::Time nextMidnight = local.Of(l.year, l.month, l.day + 1);
  const Zone utc;
  const Zone::Civil u = utc.At(at);
  const timex::Time monthStart = utc.Of(u.year, u.month, 1);
  const timex::Time nextMonth = utc.Of(u.year, u.month + 1, 1);
  p.from = later(midnight, monthStart);
  p.until = earlier(nextMidnight, nextMonth);
  p.day = std::move(periods.day);
  p.monthStart = std::move(periods.monthStart);
  p.monthEnd = std::move(periods.monthEnd);
  return p;
}

Counters::CallerEntry& Counters::callerLocked(std::string_view token, timex::Time at) {
  const PeriodCache& p = callerPeriodsLocked(at);
  auto it = callers_.find(token);
  if (it == callers_.end()) it = callers_.emplace(std::string(token), CallerEntry{}).first;
  CallerEntry& e = it->second;
  if (!e.day || e.day->fromDay < p.day) {
    e.day = newTally({}, {}, p.day, p.day, started_);
    e.day->tokenID = std::string(token);
  }
  if (!e.month || e.month->fromDay < p.monthStart) {
    if (e.next && e.next->fromDay == p.monthStart) {
      e.month = std::move(e.next);
    } else {
      e.month = newTally({}, {}, p.monthStart, p.monthEnd, started_);
      e.month->tokenID = std::string(token);
    }
    e.next = nullptr;
  }
  return e;
}

Counters::TallyPtr Counters::nextMonthLocked(CallerEntry& caller, const std::string& day) {
  if (!caller.next || day < caller.next->fromDay || day > caller.next->toDay) {
    auto month = monthOfDay(day);
    caller.next = month ? newTally({}, {}, month->first, month->second, started_)
                        : newTally({}, {}, day, day, started_);
    caller.next->tokenID = caller.month->tokenID;
  }
  return caller.next;
}

void Counters::Record(const domain::UsageEvent& e, std::string_view routeZone) {
  if (!e.QueueOutcome.empty() || e.CreatedAt.is_zero()) return;
  const timex::Time at = e.CreatedAt;
  Totals delta;
  delta.Requests = 1;
  delta.Tokens = std::max<int64_t>(e.TotalTokens, 0);
  if (e.CostUSD && *e.CostUSD >= 0) {
    delta.CostUSD = *e.CostUSD;
  } else {
    delta.UnpricedRequests = 1;
  }
  const std::string day = domain::UsageDay(at);

  std::lock_guard lock(mu_);
  if (!e.RoutePackSlug.empty() && !routeZone.empty()) {
    if (auto t = monthTallyLocked(routes_, {e.RoutePackSlug, "", routeZone, at, false})) t->add(at, day, delta);
    if (!e.RouteTargetID.empty()) {
      if (auto t = monthTallyLocked(targets_, {e.RoutePackSlug, e.RouteTargetID, routeZone, at, false})) {
        t->add(at, day, delta);
      }
    }
  }
  if (!e.TokenID.empty()) {
    CallerEntry& caller = callerLocked(e.TokenID, at);
    caller.day->add(at, day, delta);
    if (day <= caller.month->toDay) {
      caller.month->add(at, day, delta);
    } else {
      // A local day already in the next UTC month waits for that month.
      nextMonthLocked(caller, day)->add(at, day, delta);
    }
  }
}

errs::Result<Totals> Counters::loadHistory(const ctx::Context& c, const domain::UsageEventFilter& filter) const {
  if (!load_) return errs::fail(ErrHistoryUnavailable);
  // The read serves every later query too: the asking request going away does not stop it.
  auto [bounded, cancel] = ctx::with_timeout(ctx::without_cancel(c), historyLoadTimeout);
  ctx::CancelGuard guard(cancel);
  auto totals = load_(bounded, filter);
  if (!totals) return errs::fail(totals.error());
  int64_t unpriced = 0;
  for (const auto& row : totals->UnrecordedCost) unpriced += row.Totals.Requests;
  double cost = totals->CostUSD;
  if (price_ && !totals->UnrecordedCost.empty()) {
    auto [priced, stillUnpriced] = price_(bounded, totals->UnrecordedCost);
    unpriced = stillUnpriced;
    cost += priced;
  }
  return Totals{totals->Requests, totals->TotalTokens, cost, unpriced};
}

void Counters::loadUnlocked(std::unique_lock<std::mutex>& lock, const TallyPtr& tally, const ctx::Context& c) {
  auto signal = std::make_shared<ctx::OneShot>();
  tally->loading = signal;
  const domain::UsageEventFilter filter = tally->historyFilter();
  lock.unlock();
  auto result = loadHistory(c, filter);
  lock.lock();
  tally->loading = nullptr;
  signal->fire();
  if (!result) {
    tally->retryAt = now_->now() + historyRetryDelay;
    return;
  }
  tally->history = *result;
  tally->loaded = true;
}

errs::Result<Totals> Counters::totalsLocked(std::unique_lock<std::mutex>& lock, const TallyPtr& tally,
                                            const ctx::Context& c) {
  if (tally->loaded) return tally->history + tally->live;
  if (auto signal = tally->loading) {
    lock.unlock();
    const bool done = signal->wait(c);
    lock.lock();
    if (!done) return errs::fail(c.err());
  } else if (now_->now().before(tally->retryAt)) {
    return errs::fail(ErrHistoryUnavailable);
  } else {
    loadUnlocked(lock, tally, c);
  }
  // The store's own failure never reaches the caller.
  if (!tally->loaded) return errs::fail(ErrHistoryUnavailable);
  return tally->history + tally->live;
}

errs::Result<Counters::RouteMonthTotals> Counters::RouteMonth(const ctx::Context& c, std::string_view slug,
                                                              std::string_view zone) {
  const timex::Time now = now_->now();
  std::unique_lock lock(mu_);
  TallyPtr t = monthTallyLocked(routes_, {slug, "", zone, now, true});
  if (!t) return errs::fail(ErrHistoryUnavailable);
  auto totals = totalsLocked(lock, t, c);
  if (!totals) return errs::fail(totals.error());
  return RouteMonthTotals{*totals, t->start, t->end};
}

errs::Result<Totals> Counters::TargetMonth(const ctx::Context& c, std::string_view slug, std::string_view target,
                                           std::string_view zone) {
  if (slug.empty() || target.empty()) return errs::fail(ErrHistoryUnavailable);
  const timex::Time now = now_->now();
  std::unique_lock lock(mu_);
  TallyPtr t = monthTallyLocked(targets_, {slug, target, zone, now, true});
  if (!t) return errs::fail(ErrHistoryUnavailable);
  return totalsLocked(lock, t, c);
}

errs::Result<std::pair<int64_t, int64_t>> Counters::CallerTokens(const ctx::Context& c, std::string_view token) {
  if (token.empty()) return errs::fail(ErrHistoryUnavailable);
  const timex::Time now = now_->now();
  std::unique_lock lock(mu_);
  CallerEntry& caller = callerLocked(token, now);
  // Held by value: a tally may be replaced while a history read waits.
  TallyPtr day = caller.day, month = caller.month;
  auto dayTotals = totalsLocked(lock, day, c);
  if (!dayTotals) return errs::fail(dayTotals.error());
  auto monthTotals = totalsLocked(lock, month, c);
  if (!monthTotals) return errs::fail(monthTotals.error());
  return std::make_pair(dayTotals->Tokens, monthTotals->Tokens);
}

void Counters::Forget(std::string_view slug) {
  std::lock_guard lock(mu_);
  routes_.erase(std::string(slug));
  std::string prefix(slug);
  prefix.push_back('\0');
  for (auto it = targets_.lower_bound(prefix); it != targets_.end() && it->first.starts_with(prefix);) {
    it = targets_.erase(it);
  }
}

}  // namespace halyx::routebudget
