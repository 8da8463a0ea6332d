// Time zones by IANA name and the calendar periods of Smart Route budgets.
// Zones come from the system's zone database (tzdata) through cctz, because
// the compiler's own library has none. A budget month is a calendar month of
// the budget's zone; a calling token's day is the usage day (the process's
// local calendar day) and its month the usage days of the current UTC month.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/domain/route_pack.h"
#include "internal/errs/errs.h"
#include "internal/timex/timex.h"

namespace halyx::routebudget {

// A loaded zone; cheap to copy. The default zone is UTC.
class Zone {
 public:
  Zone();
  // The name it was loaded by ("UTC" for the default).
  const std::string& Name() const;

  // The wall clock of an instant here.
  struct Civil {
    int64_t year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // 0 for Monday through 6 for Sunday.
    int weekday = 0;
  };
  Civil At(timex::Time t) const;
  // The instant of a wall-clock time here; out-of-range fields carry over
  // (month 13 is January of the next year). A time skipped by a clock change
  // is read with the offset in force before the change.
  timex::Time Of(int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0) const;

  struct Impl;

 private:
  explicit Zone(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  friend errs::Result<Zone> loadZone(std::string_view name, bool rememberFailure);
  friend Zone LocalZone();
  std::shared_ptr<const Impl> impl_;
};

// LoadZone, remembering a failure only when asked.
errs::Result<Zone> loadZone(std::string_view name, bool rememberFailure);
// The zone of an IANA name; "" and "UTC" are UTC and "Local" is the
// process's zone. Names that could leave the zone database (absolute paths,
// "..") are refused. Both zones and failures are remembered for the life of
// the process.
errs::Result<Zone> LoadZone(std::string_view name);
// A name that is not empty, not "Local", and loads (a failed test is not remembered).
bool ValidZone(std::string_view name);
// The machine's zone name, found once: TZ (one leading ":" removed), else the
// zone /etc/localtime links to, else "UTC".
std::string LocalZoneName();
// The search behind LocalZoneName, done afresh.
std::string detectLocalZoneName();
// The process's zone as the C library sees it (TZ, else /etc/localtime).
Zone LocalZone();
// The zone a pack's budget counts in: its budget's zone when that loads, else
// the machine's.
std::string BudgetZone(const domain::RoutePack& pack);

// From 00:00 on the first of now's month in the zone to the same time a
// calendar month later.
std::pair<timex::Time, timex::Time> MonthPeriod(timex::Time now, const Zone& zone);

// A calling token's periods: the usage day of now, and the first and last day
// of now's UTC month, as "YYYY-MM-DD".
struct CallerPeriod {
  std::string day;
  std::string monthStart;
  std::string monthEnd;
};
CallerPeriod CallerPeriods(timex::Time now);

// The first and last day of the month of a "YYYY-MM-DD" day; nullopt when the
// text is no such day.
std::optional<std::pair<std::string, std::string>> monthOfDay(std::string_view day);

}  // namespace halyx::routebudget
