// The time source of the admission coordinator: the current time and waits
// measured on the same clock, so tests can move time by hand instead of
// sleeping.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/timex/timex.h"

namespace halyx::inferenceadmission {

// What one waiting caller blocks on.
struct WaitPoint {
  std::mutex mu;
  std::condition_variable cv;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual timex::Time now() const = 0;
  // Blocks with lk (holding wp->mu) until pred() holds or d has passed on
  // this clock; returns pred(). Whoever makes pred() true notifies wp->cv
  // while holding wp->mu.
  virtual bool wait_for(const std::shared_ptr<WaitPoint>& wp, std::unique_lock<std::mutex>& lk, timex::Duration d,
                        const std::function<bool()>& pred) = 0;
};

// The system's wall clock; waits use the steady clock.
std::shared_ptr<Clock> SystemClock();

// A clock that moves only when told; waits end when the time has been
// advanced past them.
class FakeClock : public Clock {
 public:
  explicit FakeClock(timex::Time start) : now_(start) {}
  timex::Time now() const override;
  bool wait_for(const std::shared_ptr<WaitPoint>& wp, std::unique_lock<std::mutex>& lk, timex::Duration d,
                const std::function<bool()>& pred) override;

  void advance(timex::Duration d);
  // Blocks until at least n callers wait on this clock.
  void await_sleepers(size_t n) const;
  size_t sleepers() const;
  // Blocks until waits on this clock have begun at least n times in all.
  void await_waits(size_t n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  timex::Time now_;
  std::vector<std::shared_ptr<WaitPoint>> sleepers_;
  size_t waits_ = 0;
};

}  // namespace halyx::inferenceadmission
