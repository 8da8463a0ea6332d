#include "internal/ctx/semaphore.h"

namespace halyx::ctx {

CountingSemaphore::CountingSemaphore(int64_t capacity) : capacity_(capacity), st_(std::make_shared<State>()) {
  st_->free = capacity;
}

bool CountingSemaphore::try_acquire() {
  std::lock_guard lock(st_->mu);
  if (st_->free <= 0) return false;
  st_->free--;
  return true;
}

bool CountingSemaphore::acquire(const Context& c) {
  auto st = st_;
  auto reg = c.on_done([st] {
    std::lock_guard l(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->free > 0 || c.done(); });
  if (st->free <= 0) return false;
  st->free--;
  return true;
}

void CountingSemaphore::release() {
  std::lock_guard lock(st_->mu);
  st_->free++;
  st_->cv.notify_one();
}

}  // namespace halyx::ctx
