#include "internal/concurrency/bounded.h"

#include <algorithm>
#include <vector>

namespace halyx::concurrency {

void WaitGroup::add(int n) {
  std::lock_guard lock(st_->mu);
  st_->count += n;
}

void WaitGroup::done() {
  std::lock_guard lock(st_->mu);
  if (--st_->count <= 0) {
    st_->count = 0;
    st_->cv.notify_all();
  }
}

bool WaitGroup::wait(const ctx::Context& c) {
  auto st = st_;
  auto reg = c.on_done([st] {
    std::lock_guard l(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->count == 0 || c.done(); });
  return st->count == 0;
}

int WaitGroup::count() const {
  std::lock_guard lock(st_->mu);
  return st_->count;
}

CountingSemaphore::CountingSemaphore(int64_t capacity) : capacity_(capacity), st_(std::make_shared<State>()) {
  st_->free = capacity;
}

bool CountingSemaphore::try_acquire() {
  std::lock_guard lock(st_->mu);
  if (st_->free <= 0) return false;
  st_->free--;
  return true;
}

bool CountingSemaphore::acquire(const ctx::Context& c) {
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

void runBounded(const ctx::Context& c, int count, int limit, const std::function<void(int)>& work) {
  if (count <= 0) return;
  int workers = std::max(1, std::min(limit, count));
  // The hand-over: the caller offers one index at a time and waits until a
  // free worker has taken it, or until the context ends.
  struct HandOver {
    std::mutex mu;
    std::condition_variable cv;
    int offered = -1;  // the index on offer, -1 when none
    bool closed = false;
  };
  auto h = std::make_shared<HandOver>();
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(workers));
  for (int k = 0; k < workers; k++) {
    threads.emplace_back([&c, &work, h] {
      for (;;) {
        int index;
        {
          std::unique_lock lock(h->mu);
          h->cv.wait(lock, [&] { return h->offered >= 0 || h->closed; });
          if (h->offered < 0) return;
          index = h->offered;
          h->offered = -1;
          h->cv.notify_all();
        }
        if (c.done()) continue;
        work(index);
      }
    });
  }
  {
    auto reg = c.on_done([h] {
      std::lock_guard l(h->mu);
      h->cv.notify_all();
    });
    std::unique_lock lock(h->mu);
    for (int i = 0; i < count; i++) {
      if (c.done()) break;
      h->offered = i;
      h->cv.notify_all();
      h->cv.wait(lock, [&] { return h->offered < 0 || c.done(); });
      if (h->offered >= 0) {
        h->offered = -1;  // nobody took it before the context ended
        break;
      }
    }
    h->closed = true;
    h->cv.notify_all();
  }
  for (auto& t : threads) t.join();
}

}  // namespace halyx::concurrency
