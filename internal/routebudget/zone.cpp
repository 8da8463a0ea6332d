#include "internal/routebudget/zone.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <fmt/format.h>

#include "internal/domain/usage.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::routebudget {

struct Zone::Impl {
  std::string name;
  cctz::time_zone tz;
};

namespace {

using Seconds = cctz::time_point<cctz::seconds>;

std::shared_ptr<const Zone::Impl> utcImpl() {
  static const auto utc = std::make_shared<const Zone::Impl>(Zone::Impl{"UTC", cctz::utc_time_zone()});
  return utc;
}

Seconds toSeconds(timex::Time t) { return Seconds(cctz::seconds(t.unix())); }

struct Lookup {
  std::optional<Zone> zone;
  errs::Error err;
};

// The zone cache: every name looked up, loaded or (when asked) failed.
struct ZoneCache {
  std::shared_mutex mu;
  std::map<std::string, Lookup, std::less<>> entries;
};
ZoneCache& zones() {
  static ZoneCache* cache = new ZoneCache();
  return *cache;
}

// Only names inside the zone database: nothing that reads another file.
bool databaseName(std::string_view name) {
  return !name.starts_with('/') && !name.starts_with('\\') && name.find("..") == std::string_view::npos &&
         !name.starts_with("file:") && !name.starts_with("Fixed/") && name.find('\0') == std::string_view::npos;
}

std::string dayText(const cctz::civil_day& d) { return fmt::format("{:04}-{:02}-{:02}", d.year(), d.month(), d.day()); }

}  // namespace

Zone::Zone() : impl_(utcImpl()) {}

const std::string& Zone::Name() const { return impl_->name; }

Zone::Civil Zone::At(timex::Time t) const {
  const cctz::civil_second cs = cctz::convert(toSeconds(t), impl_->tz);
  Civil c;
  c.year = cs.year();
  c.month = cs.month();
  c.day = cs.day();
  c.hour = cs.hour();
  c.minute = cs.minute();
  c.second = cs.second();
  c.weekday = static_cast<int>(cctz::get_weekday(cctz::civil_day(cs)));
  return c;
}

timex::Time Zone::Of(int64_t year, int month, int day, int hour, int minute, int second) const {
  const Seconds tp = cctz::convert(cctz::civil_second(year, month, day, hour, minute, second), impl_->tz);
  return timex::Time::from_unix(tp.time_since_epoch().count());
}

errs::Result<Zone> loadZone(std::string_view name, bool rememberFailure) {
  ZoneCache& cache = zones();
  {
    std::shared_lock lock(cache.mu);
    if (auto it = cache.entries.find(name); it != cache.entries.end()) {
      if (it->second.err) return errs::fail(it->second.err);
      return *it->second.zone;
    }
  }
  Lookup found;
  if (name.empty() || name == "UTC") {
    found.zone = Zone();
  } else if (name == "Local") {
    found.zone = LocalZone();
  } else {
    cctz::time_zone tz;
    if (databaseName(name) && cctz::load_time_zone(std::string(name), &tz)) {
      found.zone = Zone(std::make_shared<const Zone::Impl>(Zone::Impl{std::string(name), tz}));
    } else {
      found.err = errs::New("unknown time zone " + std::string(name));
    }
  }
  if (found.zone || rememberFailure) {
    std::unique_lock lock(cache.mu);
    cache.entries.emplace(std::string(name), found);
  }
  if (found.err) return errs::fail(found.err);
  return *found.zone;
}

errs::Result<Zone> LoadZone(std::string_view name) { return loadZone(name, true); }

bool ValidZone(std::string_view name) {
  return !name.empty() && name != "Local" && loadZone(name, false).has_value();
}

Zone LocalZone() {
  cctz::time_zone tz = cctz::local_time_zone();
  return Zone(std::make_shared<const Zone::Impl>(Zone::Impl{tz.name(), tz}));
}

std::string detectLocalZoneName() {
  if (const char* env = std::getenv("TZ")) {
    std::string_view tz(env);
    if (tz.starts_with(':')) tz.remove_prefix(1);
    if (ValidZone(tz)) return std::string(tz);
  }
  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical("/etc/localtime", ec);
  if (!ec) {
    std::string path = target.string();
    if (size_t at = path.find("zoneinfo/"); at != std::string::npos) {
      std::string name = path.substr(at + 9);
      if (ValidZone(name)) return name;
    }
  }
  std::string own = cctz::local_time_zone().name();
  if (ValidZone(own)) return own;
  return "UTC";
}

std::string LocalZoneName() {
  static const std::string name = detectLocalZoneName();
  return name;
}

std::string BudgetZone(const domain::RoutePack& pack) {
  if (pack.Budget) {
    const std::string& tz = pack.Budget->TimeZone;
    if (!tz.empty() && tz != "Local" && LoadZone(tz)) return tz;
  }
  return LocalZoneName();
}

std::pair<timex::Time, timex::Time> MonthPeriod(timex::Time now, const Zone& zone) {
  const Zone::Civil c = zone.At(now);
  return {zone.Of(c.year, c.month, 1), zone.Of(c.year, c.month + 1, 1)};
}

CallerPeriod CallerPeriods(timex::Time now) {
  const cctz::civil_second utc = cctz::convert(toSeconds(now), cctz::utc_time_zone());
  const cctz::civil_month month(utc);
  const cctz::civil_day first(month);
  const cctz::civil_day last = cctz::civil_day(month + 1) - 1;
  return {domain::UsageDay(now), dayText(first), dayText(last)};
}

std::optional<std::pair<std::string, std::string>> monthOfDay(std::string_view day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  size_t starts[3] = {0, 5, 8}, lens[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i) {
    for (size_t k = 0; k < lens[i]; ++k) {
      char ch = day[starts[i] + k];
      if (ch < '0' || ch > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (ch - '0');
    }
  }
  const cctz::civil_day d(parts[0], parts[1], parts[2]);
  if (d.year() != parts[0] || d.month() != parts[1] || d.day() != parts[2]) return std::nullopt;
  const cctz::civil_month month(d);
  return std::make_pair(dayText(cctz::civil_day(month)), dayText(cctz::civil_day(month + 1) - 1));
}

}  // namespace halyx::routebudget
