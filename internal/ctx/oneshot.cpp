#include "internal/ctx/oneshot.h"

namespace halyx::ctx {

void OneShot::fire() const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->fired) return;
    state_->fired = true;
  }
  state_->cv.notify_all();
}

bool OneShot::fired() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

void OneShot::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->fired; });
}

bool OneShot::wait_for(std::chrono::nanoseconds d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->fired; });
}

bool OneShot::wait(const Context& c) const { return wait(c, std::chrono::nanoseconds::max()); }

bool OneShot::wait(const Context& c, std::chrono::nanoseconds d) const {
  auto state = state_;
  // Wake the waiter when the context ends; the callback only takes the lock briefly.
  auto reg = c.on_done([state] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  auto done = [&] { return state->fired || c.done(); };
  if (d == std::chrono::nanoseconds::max()) {
    state->cv.wait(lock, done);
  } else {
    state->cv.wait_for(lock, d, done);
  }
  return state->fired;
}

}  // namespace halyx::ctx
