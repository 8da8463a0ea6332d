// Wall-clock time values, their RFC 3339 text and an injectable clock.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/errs/errs.h"

namespace halyx::timex {

using Duration = std::chrono::nanoseconds;

// An instant in UTC with nanosecond precision. The default value is the zero
// time, written "0001-01-01T00:00:00Z" and ordered before every other instant.
class Time {
 public:
  using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

  constexpr Time() = default;
  constexpr explicit Time(TimePoint tp) : ns_(tp.time_since_epoch().count()) {}
  static constexpr Time from_unix_nano(int64_t ns) { return Time(TimePoint(Duration(ns))); }
  static constexpr Time from_unix(int64_t sec, int64_t nsec = 0) { return from_unix_nano(sec * 1'000'000'000LL + nsec); }
  static constexpr Time from_unix_milli(int64_t ms) { return from_unix_nano(ms * 1'000'000LL); }

  constexpr bool is_zero() const { return ns_ == kZero; }
  constexpr TimePoint tp() const { return TimePoint(Duration(ns_)); }
  constexpr int64_t unix_nano() const { return ns_; }
  constexpr int64_t unix() const { return floor_div(ns_, 1'000'000'000LL); }
  constexpr int64_t unix_milli() const { return floor_div(ns_, 1'000'000LL); }

  // Adding to or subtracting from the zero time keeps it zero.
  constexpr Time add(Duration d) const { return is_zero() ? Time() : from_unix_nano(ns_ + d.count()); }
  template <class Rep, class Period>
  constexpr Time operator+(std::chrono::duration<Rep, Period> d) const {
    return add(std::chrono::duration_cast<Duration>(d));
  }
  template <class Rep, class Period>
  constexpr Time operator-(std::chrono::duration<Rep, Period> d) const {
    return add(-std::chrono::duration_cast<Duration>(d));
  }
  constexpr Duration operator-(const Time& o) const { return Duration(ns_ - o.ns_); }
  constexpr bool before(const Time& o) const { return ns_ < o.ns_; }
  constexpr bool after(const Time& o) const { return ns_ > o.ns_; }
  // Truncated towards the past to a multiple of d since the Unix epoch.
  constexpr Time truncate(Duration d) const {
    if (is_zero() || d.count() <= 0) return *this;
    return from_unix_nano(floor_div(ns_, d.count()) * d.count());
  }

  constexpr auto operator<=>(const Time&) const = default;

 private:
  static constexpr int64_t kZero = INT64_MIN;
  static constexpr int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
  }
  int64_t ns_ = kZero;
};

// The current time of the system clock.
Time now();

// "2026-03-01T10:20:30.5Z": UTC, up to nine fractional digits, trailing zeros dropped.
std::string format_rfc3339nano(Time t);
// "2026-03-01T10:20:30Z": UTC, whole seconds.
std::string format_rfc3339(Time t);
// Accepts any offset ("Z", "+02:00") and any number of fractional digits.
errs::Result<Time> parse_rfc3339(std::string_view text);

// The calendar date "YYYY-MM-DD" of t in the machine's local time zone.
std::string local_date(Time t);
// The calendar date "YYYY-MM-DD" of t in UTC.
std::string utc_date(Time t);

// The clock a component reads; tests hand in a FakeClock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time now() const = 0;
};

std::shared_ptr<Clock> system_clock();

class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start) {}
  Time now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_.add(d);
  }

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace halyx::timex
