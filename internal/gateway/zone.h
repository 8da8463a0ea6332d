// Time zones by IANA name, read from the system's zone files (TZif), for the
// clock facts of Smart Route rules.
//
// Stands in for the zone cache of the route budget helpers until that package
// exists; the cache is process-wide and remembers names that failed to load.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/timex/timex.h"

namespace halyx::gateway {

class Zone {
 public:
  // The zone without transitions: a fixed offset (UTC is offset 0).
  static std::shared_ptr<const Zone> fixed(std::string name, int32_t offset_seconds);
  // A zone from the bytes of a zone file. The name is only kept for display.
  static errs::Result<std::shared_ptr<const Zone>> parse(std::string name, std::string_view tzif);

  const std::string& name() const { return name_; }
  // Seconds east of UTC in force at the instant.
  int32_t offset_at(int64_t unix_seconds) const;

  // Wall-clock hour (0 to 23) and weekday counted from Monday = 0 of t here.
  struct HourWeekday {
    int hour = 0;
    int weekday = 0;
  };
  HourWeekday hour_weekday(timex::Time t) const;

  // A POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3"), used past the last
  // transition of a zone file.
  struct Rule {
    bool valid = false;
    int32_t std_offset = 0;  // seconds east of UTC
    int32_t dst_offset = 0;
    bool has_dst = false;
    struct Date {
      char kind = 'M';  // 'J' (1..365, no Feb 29), 'N' (0..365), 'M' (month.week.day)
      int day = 0, week = 0, month = 0;
      int32_t time = 7200;  // seconds after local midnight
    };
    Date start, end;
  };
  static Rule parse_rule(std::string_view text);

 private:
  std::string name_;
  std::vector<int64_t> transitions_;
  std::vector<uint8_t> transition_types_;
  std::vector<int32_t> type_offsets_;
  Rule rule_;
};

using ZonePtr = std::shared_ptr<const Zone>;

// The zone of that IANA name ("UTC" and "" are UTC, "Local" the machine's
// zone). Names that climb out of the zone directory are refused. Both the
// zones and the failures are cached for the life of the process.
errs::Result<ZonePtr> LoadZone(std::string_view name);

// The machine's zone: TZ when set, else /etc/localtime, else UTC.
ZonePtr LocalZone();

}  // namespace halyx::gateway
