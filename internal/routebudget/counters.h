// Running spend and token tallies of Smart Routes, their targets and calling
// tokens. Every usage event is counted live from the moment the counters were
// made (whole seconds, UTC); the part of a period before that comes from the
// usage history, read once per tally, outside the lock, detached from the
// asking request and bounded by 5 s. A failed read makes the tally answer
// ErrHistoryUnavailable for 30 s without reading again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/telemetry_records.h"
#include "internal/domain/usage.h"
#include "internal/errs/errs.h"
#include "internal/timex/timex.h"

namespace halyx::routebudget {

inline constexpr std::chrono::seconds historyLoadTimeout{5};
inline constexpr std::chrono::seconds historyRetryDelay{30};

inline const errs::Error& ErrHistoryUnavailable = errs::sentinel("usage history is unavailable");

struct Totals {
  int64_t Requests = 0;
  int64_t Tokens = 0;
  double CostUSD = 0;
  int64_t UnpricedRequests = 0;

  Totals& operator+=(const Totals& o);
  friend Totals operator+(Totals a, const Totals& b) { return a += b; }
  friend bool operator==(const Totals&, const Totals&) = default;
};

// Reads the usage history (the store's cost query).
using Loader =
    std::function<errs::Result<domain::UsageCostTotals>(const ctx::Context&, const domain::UsageEventFilter&)>;
// Prices usage whose cost was not recorded: (cost, requests still unpriced).
using Pricer =
    std::function<std::pair<double, int64_t>(const ctx::Context&, const std::vector<domain::UsageBreakdownRow>&)>;

struct Options {
  // Absent: every tally that needs history answers ErrHistoryUnavailable.
  Loader Load;
  Pricer Price;
  // Absent: the system clock.
  std::shared_ptr<timex::Clock> Now;
};

class Counters {
 public:
  explicit Counters(Options options);

  // Counts a finished request: into its route and target month in routeZone
  // (none without a zone) and into its calling token's day and month. Events
  // refused by admission or without a time are ignored; a missing or negative
  // cost counts as unpriced. Never waits for a history read.
  void Record(const domain::UsageEvent& event, std::string_view routeZone);

  struct RouteMonthTotals {
    Totals totals;
    timex::Time periodStart;
    timex::Time periodEnd;
  };
  // The pack's current budget month in the zone. A changed zone starts a new
  // tally, whose history is read up to the change.
  errs::Result<RouteMonthTotals> RouteMonth(const ctx::Context& c, std::string_view slug, std::string_view zone);
  // The same for one target of the pack.
  errs::Result<Totals> TargetMonth(const ctx::Context& c, std::string_view slug, std::string_view target,
                                   std::string_view zone);
  // Tokens of a calling token today and this month.
  errs::Result<std::pair<int64_t, int64_t>> CallerTokens(const ctx::Context& c, std::string_view token);
  // Drops a pack's route and target tallies.
  void Forget(std::string_view slug);

 private:
  struct Tally;
  using TallyPtr = std::shared_ptr<Tally>;
  struct RouteEntry {
    std::string zone;
    TallyPtr tally;
  };
  struct CallerEntry {
    TallyPtr day;
    TallyPtr month;
    TallyPtr next;
  };
  struct MonthInput {
    std::string_view slug;
    std::string_view target;
    std::string_view zone;
    timex::Time at;
    bool follow = false;
  };
  struct PeriodCache {
    timex::Time from;
    timex::Time until;
    std::string day, monthStart, monthEnd;
  };

  TallyPtr monthTallyLocked(std::map<std::string, RouteEntry, std::less<>>& entries, const MonthInput& in);
  CallerEntry& callerLocked(std::string_view token, timex::Time at);
  TallyPtr nextMonthLocked(CallerEntry& caller, const std::string& day);
  const PeriodCache& callerPeriodsLocked(timex::Time at);
  TallyPtr newTally(timex::Time start, timex::Time end, std::string fromDay, std::string toDay,
                    timex::Time watermark) const;
  errs::Result<Totals> totalsLocked(std::unique_lock<std::mutex>& lock, const TallyPtr& tally, const ctx::Context& c);
  void loadUnlocked(std::unique_lock<std::mutex>& lock, const TallyPtr& tally, const ctx::Context& c);
  errs::Result<Totals> loadHistory(const ctx::Context& c, const domain::UsageEventFilter& filter) const;

  const Loader load_;
  const Pricer price_;
  const std::shared_ptr<timex::Clock> now_;
  const timex::Time started_;

  std::mutex mu_;
  std::map<std::string, RouteEntry, std::less<>> routes_;
  std::map<std::string, CallerEntry, std::less<>> callers_;
  std::map<std::string, RouteEntry, std::less<>> targets_;
  PeriodCache callerPeriods_;
};

std::shared_ptr<Counters> New(Options options);

}  // namespace halyx::routebudget
