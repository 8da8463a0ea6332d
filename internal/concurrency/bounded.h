// Bounded fan-out of independent work items, and slowly computed values kept
// fresh in the background so that a request never waits long for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/ctx/ctx.h"
#include "internal/taskgroup/taskgroup.h"
#include "internal/timex/timex.h"

namespace halyx::concurrency {

// Counts running background tasks so that shut-down can wait for them.
class WaitGroup {
 public:
  void add(int n = 1);
  void done();
  // Waits until the count is zero or the context ends; false when the context
  // ended first.
  bool wait(const ctx::Context& c);
  int count() const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
  };
  // Shared with context callbacks, which may run after a wait returned.
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// A counting semaphore whose waiters give up when their context ends.
class CountingSemaphore {
 public:
  explicit CountingSemaphore(int64_t capacity);
  int64_t capacity() const { return capacity_; }
  bool try_acquire();
  // False when the context ended before a slot was free.
  bool acquire(const ctx::Context& c);
  void release();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int64_t free = 0;
  };
  int64_t capacity_;
  std::shared_ptr<State> st_;
};

// Runs work(0) … work(count − 1), each once, on min(limit, count) worker
// threads, handing the indices out in ascending order; once the context has
// ended no further item starts. Returns when every worker has stopped. Work
// reports through its own captured state.
void runBounded(const ctx::Context& c, int count, int limit, const std::function<void(int)>& work);

inline constexpr std::chrono::seconds slowMemoFirstWait{3};
inline constexpr std::chrono::seconds slowMemoRetry{30};
inline constexpr std::chrono::seconds slowMemoBudget{30};

// One slowly computed value, refreshed in the background at most one refresh
// at a time. A reader gets the last good value at once; before the first
// success it waits at most the first wait for a running refresh. After a
// failed refresh no new one starts for the retry time.
template <class T>
class slowMemo {
 public:
  using ReadFunc = std::function<std::pair<T, bool>(const ctx::Context&)>;

  struct Options {
    std::shared_ptr<timex::Clock> clock;
    std::chrono::nanoseconds firstWait = slowMemoFirstWait;
    std::chrono::nanoseconds retry = slowMemoRetry;
    std::chrono::nanoseconds budget = slowMemoBudget;
  };

  slowMemo() : slowMemo(Options{}) {}
  explicit slowMemo(Options o) : state_(std::make_shared<State>()) {
    if (!o.clock) o.clock = timex::system_clock();
    state_->opts = std::move(o);
  }

  // freshness > 0: a value at least that old is refreshed; 0: never refreshed
  // after the first success.
  T get(const ctx::Context& c, std::chrono::nanoseconds freshness, ReadFunc read) {
    std::shared_ptr<State> st = state_;
    std::shared_ptr<Signal> running;
    T value{};
    bool ready = false;
    {
      std::lock_guard lock(st->mu);
      timex::Time now = st->opts.clock->now();
      bool due = !st->ready || (freshness.count() > 0 && now - st->refreshedAt >= freshness);
      bool held_back = !st->failedAt.is_zero() && now - st->failedAt < st->opts.retry;
      if (due && !st->running && !held_back) {
        st->running = std::make_shared<Signal>();
        // The memo owns its refresh: destroying the memo ends and joins it.
        refreshes_.go([st, sig = st->running, read = std::move(read)](const ctx::Context& c) {
          refresh(c, st, sig, read);
        });
      }
      value = st->value;
      ready = st->ready;
      running = st->running;
    }
    if (ready || !running) return value;
    {
      // The callback may fire on this thread at once, or late on another
      // one: it holds the signal itself, never this frame.
      auto reg = c.on_done([running] {
        std::lock_guard l(running->mu);
        running->cv.notify_all();
      });
      std::unique_lock lock(running->mu);
      running->cv.wait_for(lock, st->opts.firstWait, [&] { return running->done || c.done(); });
    }
    std::lock_guard lock(st->mu);
    return st->value;
  }

 private:
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  struct State {
    std::mutex mu;
    Options opts;
    T value{};
    bool ready = false;
    timex::Time refreshedAt;
    timex::Time failedAt;
    std::shared_ptr<Signal> running;
  };

  static void refresh(const ctx::Context& owner, const std::shared_ptr<State>& st, const std::shared_ptr<Signal>& sig,
                      const ReadFunc& read) {
    auto [c, cancel] = ctx::with_timeout(owner, st->opts.budget);
    ctx::CancelGuard guard(cancel);
    std::pair<T, bool> got = read(c);
    {
      std::lock_guard lock(st->mu);
      if (got.second) {
        st->value = std::move(got.first);
        st->ready = true;
        st->refreshedAt = st->opts.clock->now();
        st->failedAt = timex::Time();
      } else {
        st->failedAt = st->opts.clock->now();
      }
      st->running.reset();
    }
    std::lock_guard lock(sig->mu);
    sig->done = true;
    sig->cv.notify_all();
  }

  std::shared_ptr<State> state_;
  taskgroup::Group refreshes_;
};

}  // namespace halyx::concurrency
