// A one-shot signal: fired once, waited for by any number of threads, with a
// time limit or a context.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "internal/ctx/ctx.h"

namespace halyx::ctx {

class OneShot {
 public:
  OneShot() : state_(std::make_shared<State>()) {}

  // Fires the signal; later calls do nothing.
  void fire() const;
  bool fired() const;
  void wait() const;
  // True when fired within the time.
  bool wait_for(std::chrono::nanoseconds d) const;
  // True when fired; false when the context ended first.
  bool wait(const Context& c) const;
  // True when fired; false when the context ended or the time passed first.
  bool wait(const Context& c, std::chrono::nanoseconds d) const;

  friend bool operator==(const OneShot& a, const OneShot& b) { return a.state_ == b.state_; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace halyx::ctx
