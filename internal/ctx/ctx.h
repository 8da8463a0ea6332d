// Cancellation, deadlines and request-scoped values, passed into every
// blocking call and background loop.
//
// A Context is a cheap handle to shared state. Cancelling a parent cancels its
// children; a child never cancels its parent. The cause given at cancellation
// is kept for error texts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeinfo>

#include "internal/errs/errs.h"

namespace halyx::ctx {

inline const errs::Error& ErrCanceled = errs::sentinel("context canceled");
inline const errs::Error& ErrDeadlineExceeded = errs::sentinel("context deadline exceeded");

using Clock = std::chrono::steady_clock;

// A key for values; declare one per value type as a static object and compare by address.
template <class T>
struct Key {
  const char* name;
};

namespace detail {
struct State;
}

// Keeps a callback registered while alive.
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<detail::State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { reset(); }
  void reset();

 private:
  std::weak_ptr<detail::State> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never cancelled, no deadline, no values.
  Context();

  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, else empty.
  errs::Error err() const;
  // The cause given at cancellation (err() when none was given), else empty.
  errs::Error cause() const;
  std::optional<Clock::time_point> deadline() const;

  // Blocks until done or the time passes; true when done.
  bool wait_for(Clock::duration d) const;
  bool wait_until(Clock::time_point t) const;
  void wait() const;

  // Runs fn once when the context is done (at once, on this thread, when it
  // already is). The callback must not block; destroying the registration
  // before that removes it.
  [[nodiscard]] Registration on_done(std::function<void()> fn) const;

  template <class T>
  const T* value(const Key<T>& key) const {
    const void* p = find_value(&key);
    return static_cast<const T*>(p);
  }

  // internal
  explicit Context(std::shared_ptr<detail::State> s) : state_(std::move(s)) {}
  const std::shared_ptr<detail::State>& state() const { return state_; }

 private:
  const void* find_value(const void* key) const;
  std::shared_ptr<detail::State> state_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(errs::Error)>;

Context background();
std::pair<Context, CancelFunc> with_cancel(const Context& parent);
std::pair<Context, CancelCauseFunc> with_cancel_cause(const Context& parent);
std::pair<Context, CancelFunc> with_deadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> with_timeout(const Context& parent, Clock::duration timeout);
// Keeps the parent's values but never ends when the parent ends.
Context without_cancel(const Context& parent);

namespace detail {
Context with_value_erased(const Context& parent, const void* key, std::shared_ptr<const void> value);
// Deadlines waiting to fire in the process.
size_t pending_deadlines();
}

template <class T>
Context with_value(const Context& parent, const Key<T>& key, T value) {
  return detail::with_value_erased(parent, &key, std::make_shared<const T>(std::move(value)));
}

// Calls cancel when destroyed; for `auto [c, cancel] = with_timeout(...); CancelGuard g(cancel);`.
class CancelGuard {
 public:
  explicit CancelGuard(CancelFunc f) : f_(std::move(f)) {}
  ~CancelGuard() {
    if (f_) f_();
  }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  CancelFunc f_;
};

}  // namespace halyx::ctx
