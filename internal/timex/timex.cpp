#include "internal/timex/timex.h"

#include <ctime>

#include <fmt/format.h>

namespace halyx::timex {

namespace {

using namespace std::chrono;

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;
};

Civil to_civil(int64_t ns) {
  int64_t secs = ns / 1'000'000'000LL;
  int64_t frac = ns % 1'000'000'000LL;
  if (frac < 0) {
    frac += 1'000'000'000LL;
    secs -= 1;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  return Civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(rem / 3600), static_cast<unsigned>((rem / 60) % 60),
               static_cast<unsigned>(rem % 60), frac};
}

std::string format(Time t, bool nanos) {
  if (t.is_zero()) return "0001-01-01T00:00:00Z";
  Civil c = to_civil(t.unix_nano());
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (nanos && c.nanos) {
    std::string f = fmt::format("{:09}", c.nanos);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += "Z";
  return out;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time now() { return Time(time_point_cast<nanoseconds>(system_clock::now())); }

std::string format_rfc3339nano(Time t) { return format(t, true); }
std::string format_rfc3339(Time t) { return format(t, false); }

errs::Result<Time> parse_rfc3339(std::string_view s) {
  auto bad = [&] {
    return errs::fail(fmt::format("parsing time \"{}\" as RFC 3339: invalid format", s));
  };
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, se))
    return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z' && pos + 1 == s.size()) {
    offset = 0;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || se > 59) return errs::fail(fmt::format("parsing time \"{}\": month, hour, minute or second out of range", s));
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return errs::fail(fmt::format("parsing time \"{}\": day out of range", s));
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && se == 0 && nanos == 0 && offset == 0) return Time();
  if (y < 1678 || y > 2261) return errs::fail(fmt::format("parsing time \"{}\": year out of range", s));
  int64_t days = sys_days(ymd).time_since_epoch().count();
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  return Time::from_unix(secs, nanos);
}

std::string local_date(Time t) {
  time_t secs = static_cast<time_t>(t.unix());
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string utc_date(Time t) { return format_rfc3339(t).substr(0, 10); }

namespace {
class SystemClock final : public Clock {
 public:
  Time now() const override { return timex::now(); }
};
}  // namespace

std::shared_ptr<Clock> system_clock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace halyx::timex
