// Time helpers of the budget tests: instants from RFC 3339 text, and the
// process's time zone set for one test and restored afterwards.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "internal/timex/timex.h"

namespace halyx::routebudget::testing {

inline timex::Time at(std::string_view rfc3339) { return *timex::parse_rfc3339(rfc3339); }

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace halyx::routebudget::testing
