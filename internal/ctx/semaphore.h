// A counting semaphore whose waiters give up when their context ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "internal/ctx/ctx.h"

namespace halyx::ctx {

class CountingSemaphore {
 public:
  explicit CountingSemaphore(int64_t capacity);
  int64_t capacity() const { return capacity_; }
  bool try_acquire();
  // False when the context ended before a slot was free.
  bool acquire(const Context& c);
  void release();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int64_t free = 0;
  };
  int64_t capacity_;
  // Shared with context callbacks, which may run after a wait returned.
  std::shared_ptr<State> st_;
};

}  // namespace halyx::ctx
