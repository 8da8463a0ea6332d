#include "internal/gateway/zone.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "internal/fileio/fileio.h"

namespace halyx::gateway {

namespace {

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t civil_year(int64_t days) {
  days += 719468;
  const int64_t era = floor_div(days, 146097);
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return yoe + era * 400 + (m <= 2);
}

bool leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// A little cursor over a TZ rule text.
struct RuleReader {
  std::string_view s;
  size_t i = 0;
  bool ok = true;

  bool at_end() const { return i >= s.size(); }
  char peek() const { return at_end() ? '\0' : s[i]; }

  std::string_view name() {
    size_t start = i;
    if (peek() == '<') {
      size_t close = s.find('>', i);
      if (close == std::string_view::npos) {
        ok = false;
        return {};
      }
      i = close + 1;
      return s.substr(start + 1, close - start - 1);
    }
    while (!at_end() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z'))) ++i;
    if (i - start < 3) ok = false;
    return s.substr(start, i - start);
  }

  int number(int max_digits) {
    int n = 0, digits = 0;
    while (!at_end() && s[i] >= '0' && s[i] <= '9' && digits < max_digits) {
      n = n * 10 + (s[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0) ok = false;
    return n;
  }

  // [+-]hh[:mm[:ss]] as seconds, sign as written.
  int32_t clock(int max_hour_digits) {
    int sign = 1;
    if (peek() == '+' || peek() == '-') {
      if (peek() == '-') sign = -1;
      ++i;
    }
    int32_t secs = number(max_hour_digits) * 3600;
    if (peek() == ':') {
      ++i;
      secs += number(2) * 60;
      if (peek() == ':') {
        ++i;
        secs += number(2);
      }
    }
    return sign * secs;
  }

  Zone::Rule::Date date() {
    Zone::Rule::Date d;
    if (peek() == 'M') {
      ++i;
      d.kind = 'M';
      d.month = number(2);
      if (peek() != '.') ok = false;
      ++i;
      d.week = number(1);
      if (peek() != '.') ok = false;
      ++i;
      d.day = number(1);
      if (d.month < 1 || d.month > 12 || d.week < 1 || d.week > 5 || d.day > 6) ok = false;
    } else if (peek() == 'J') {
      ++i;
      d.kind = 'J';
      d.day = number(3);
      if (d.day < 1 || d.day > 365) ok = false;
    } else {
      d.kind = 'N';
      d.day = number(3);
      if (d.day > 365) ok = false;
    }
    if (peek() == '/') {
      ++i;
      d.time = clock(3);
    }
    return d;
  }
};

// The UTC instant at which a rule date happens in year y, given the offset in force before it.
int64_t rule_instant(const Zone::Rule::Date& d, int64_t y, int32_t offset_before) {
  int64_t day = 0;
  switch (d.kind) {
    case 'J':
      day = days_from_civil(y, 1, 1) + d.day - 1 + ((leap_year(y) && d.day >= 60) ? 1 : 0);
      break;
    case 'N':
      day = days_from_civil(y, 1, 1) + d.day;
      break;
    default: {
      const int64_t first = days_from_civil(y, d.month, 1);
      const int dow0 = static_cast<int>(((first % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday (4)
      int dom = 1 + (d.day - dow0 + 7) % 7 + (d.week - 1) * 7;
      while (dom > days_in_month(y, d.month)) dom -= 7;
      day = first + dom - 1;
    }
  }
  return day * 86400 + d.time - offset_before;
}

uint32_t be32(std::string_view b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

int64_t be64(std::string_view b, size_t at) {
  return static_cast<int64_t>((uint64_t(be32(b, at)) << 32) | be32(b, at + 4));
}

errs::Error bad_zone_file() { return errs::New("malformed time zone information"); }

}  // namespace

std::shared_ptr<const Zone> Zone::fixed(std::string name, int32_t offset_seconds) {
  auto z = std::make_shared<Zone>();
  z->name_ = std::move(name);
  z->type_offsets_ = {offset_seconds};
  return z;
}

Zone::Rule Zone::parse_rule(std::string_view text) {
  Rule r;
  RuleReader rd{text};
  rd.name();
  if (!rd.ok) return r;
  r.std_offset = -rd.clock(2);
  if (!rd.ok) return r;
  if (rd.at_end()) {
    r.valid = true;
    return r;
  }
  rd.name();
  if (!rd.ok) return r;
  r.has_dst = true;
  r.dst_offset = r.std_offset + 3600;
  if (!rd.at_end() && rd.peek() != ',') {
    r.dst_offset = -rd.clock(2);
    if (!rd.ok) return r;
  }
  if (rd.at_end()) {
    // The POSIX default rule.
    r.start = {'M', 0, 2, 3, 7200};
    r.end = {'M', 0, 1, 11, 7200};
    r.valid = true;
    return r;
  }
  if (rd.peek() != ',') return r;
  ++rd.i;
  r.start = rd.date();
  if (!rd.ok || rd.peek() != ',') return r;
  ++rd.i;
  r.end = rd.date();
  r.valid = rd.ok && rd.at_end();
  return r;
}

errs::Result<std::shared_ptr<const Zone>> Zone::parse(std::string name, std::string_view b) {
  auto z = std::make_shared<Zone>();
  z->name_ = std::move(name);
  auto header = [&](size_t at, uint32_t counts[6]) -> bool {
    if (b.size() < at + 44 || b.substr(at, 4) != "TZif") return false;
    for (int k = 0; k < 6; ++k) counts[k] = be32(b, at + 20 + 4 * k);
    return true;
  };
  uint32_t c[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  if (!header(0, c)) return errs::fail(bad_zone_file());
  const char version = b[4];
  auto block_size = [&](const uint32_t* n, size_t time_size) -> uint64_t {
    return uint64_t(n[3]) * time_size + n[3] + uint64_t(n[4]) * 6 + n[5] + uint64_t(n[2]) * (time_size + 4) + n[1] +
           n[0];
  };
  size_t at = 44;
  size_t time_size = 4;
  if (version >= '2') {
    const uint64_t skip = block_size(c, 4);
    if (b.size() < at + skip) return errs::fail(bad_zone_file());
    at += skip;
    if (!header(at, c)) return errs::fail(bad_zone_file());
    at += 44;
    time_size = 8;
  }
  const uint64_t need = block_size(c, time_size);
  if (c[4] == 0 || b.size() < at + need) return errs::fail(bad_zone_file());
  const uint32_t timecnt = c[3], typecnt = c[4];
  z->transitions_.reserve(timecnt);
  for (uint32_t k = 0; k < timecnt; ++k) {
    z->transitions_.push_back(time_size == 8 ? be64(b, at + 8 * k) : int64_t(int32_t(be32(b, at + 4 * k))));
  }
  at += timecnt * time_size;
  for (uint32_t k = 0; k < timecnt; ++k) {
    uint8_t t = uint8_t(b[at + k]);
    if (t >= typecnt) return errs::fail(bad_zone_file());
    z->transition_types_.push_back(t);
  }
  at += timecnt;
  for (uint32_t k = 0; k < typecnt; ++k) z->type_offsets_.push_back(int32_t(be32(b, at + 6 * k)));
  at += need - uint64_t(timecnt) * (time_size + 1);
  if (time_size == 8 && at < b.size() && b[at] == '\n') {
    size_t end = b.find('\n', at + 1);
    if (end != std::string_view::npos) z->rule_ = parse_rule(b.substr(at + 1, end - at - 1));
  }
  return std::shared_ptr<const Zone>(std::move(z));
}

int32_t Zone::offset_at(int64_t t) const {
  if (transitions_.empty() || t >= transitions_.back()) {
    if (rule_.valid) {
      if (!rule_.has_dst) return rule_.std_offset;
      const int64_t year = civil_year(floor_div(t + rule_.std_offset, 86400));
      const int64_t start = rule_instant(rule_.start, year, rule_.std_offset);
      const int64_t end = rule_instant(rule_.end, year, rule_.dst_offset);
      const bool dst = start < end ? (t >= start && t < end) : !(t >= end && t < start);
      return dst ? rule_.dst_offset : rule_.std_offset;
    }
    if (transitions_.empty()) return type_offsets_.empty() ? 0 : type_offsets_.front();
    return type_offsets_[transition_types_.back()];
  }
  if (t < transitions_.front()) return type_offsets_.front();
  auto it = std::upper_bound(transitions_.begin(), transitions_.end(), t);
  return type_offsets_[transition_types_[size_t(it - transitions_.begin()) - 1]];
}

Zone::HourWeekday Zone::hour_weekday(timex::Time t) const {
  const int64_t secs = t.unix();
  const int64_t local = secs + offset_at(secs);
  const int64_t days = floor_div(local, 86400);
  const int64_t in_day = local - days * 86400;
  HourWeekday out;
  out.hour = static_cast<int>(in_day / 3600);
  out.weekday = static_cast<int>(((days + 3) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  return out;
}

namespace {

// Zone files are small; anything larger is not one.
constexpr size_t kMaxZoneFileBytes = 1 << 20;

errs::Result<ZonePtr> load_from_disk(const std::string& name) {
  static const char* const dirs[] = {"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/", "/usr/lib/locale/TZ/"};
  std::string override_dir;
  if (const char* env = std::getenv("ZONEINFO"); env != nullptr && *env != '\0') override_dir = std::string(env) + "/";
  for (int k = -1; k < 3; ++k) {
    std::string dir = k < 0 ? override_dir : dirs[k];
    if (dir.empty()) continue;
    auto data = fileio::read_file(dir + name, kMaxZoneFileBytes);
    if (!data) continue;
    auto z = Zone::parse(name, *data);
    if (z) return z;
  }
  return errs::fail("unknown time zone " + name);
}

bool contains_dot_dot(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == '.' && s[i + 1] == '.') return true;
  }
  return false;
}

ZonePtr load_local() {
  const char* tz = std::getenv("TZ");
  if (tz != nullptr) {
    std::string_view v(tz);
    if (!v.empty() && v.front() == ':') v.remove_prefix(1);
    if (v.empty() || v == "UTC") return Zone::fixed("UTC", 0);
    if (v.front() == '/') {
      if (auto data = fileio::read_file(std::string(v), kMaxZoneFileBytes)) {
        if (auto z = Zone::parse("Local", *data)) return *z;
      }
    } else if (!contains_dot_dot(v)) {
      if (auto z = load_from_disk(std::string(v))) return *z;
    }
  }
  if (auto data = fileio::read_file("/etc/localtime", kMaxZoneFileBytes)) {
    if (auto z = Zone::parse("Local", *data)) return *z;
  }
  return Zone::fixed("UTC", 0);
}

}  // namespace

ZonePtr LocalZone() {
  static const ZonePtr local = load_local();
  return local;
}

errs::Result<ZonePtr> LoadZone(std::string_view name) {
  if (name.empty() || name == "UTC") {
    static const ZonePtr utc = Zone::fixed("UTC", 0);
    return utc;
  }
  if (name == "Local") return LocalZone();
  static std::mutex mu;
  static std::map<std::string, errs::Result<ZonePtr>, std::less<>> cache;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(name); it != cache.end()) return it->second;
  }
  errs::Result<ZonePtr> loaded = errs::fail("time: invalid location name");
  if (!contains_dot_dot(name) && name.front() != '/' && name.front() != '\\') loaded = load_from_disk(std::string(name));
  std::lock_guard lock(mu);
  return cache.emplace(std::string(name), std::move(loaded)).first->second;
}

}  // namespace halyx::gateway
