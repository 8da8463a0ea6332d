#include "internal/inferenceadmission/clock.h"

#include <algorithm>

namespace halyx::inferenceadmission {

namespace {

class systemClock : public Clock {
 public:
  timex::Time now() const override { return timex::now(); }
  bool wait_for(const std::shared_ptr<WaitPoint>& wp, std::unique_lock<std::mutex>& lk, timex::Duration d,
                const std::function<bool()>& pred) override {
    if (d.count() <= 0) return pred();
    return wp->cv.wait_for(lk, d, pred);
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<systemClock>();
  return clock;
}

timex::Time FakeClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::wait_for(const std::shared_ptr<WaitPoint>& wp, std::unique_lock<std::mutex>& lk, timex::Duration d,
                         const std::function<bool()>& pred) {
  timex::Time deadline;
  {
    std::lock_guard lock(mu_);
    deadline = now_.add(d);
    sleepers_.push_back(wp);
    ++waits_;
    changed_.notify_all();
  }
  while (!pred() && now() < deadline) wp->cv.wait(lk);
  {
    std::lock_guard lock(mu_);
    auto it = std::find(sleepers_.begin(), sleepers_.end(), wp);
    if (it != sleepers_.end()) sleepers_.erase(it);
    changed_.notify_all();
  }
  return pred();
}

void FakeClock::advance(timex::Duration d) {
  std::vector<std::shared_ptr<WaitPoint>> sleepers;
  {
    std::lock_guard lock(mu_);
    now_ = now_.add(d);
    sleepers = sleepers_;
  }
  for (const auto& wp : sleepers) {
    std::lock_guard lock(wp->mu);
    wp->cv.notify_all();
  }
}

void FakeClock::await_sleepers(size_t n) const {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return sleepers_.size() >= n; });
}

void FakeClock::await_waits(size_t n) const {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return waits_ >= n; });
}

size_t FakeClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

}  // namespace halyx::inferenceadmission
