#include "internal/ctx/ctx.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace halyx::ctx {

namespace detail {

struct State;

// Fires the deadlines of the process: one thread that runs while any deadline
// is pending and ends once none has been for a while (it is joined when the
// next one starts, and at exit). A context that ends early takes its entry out
// at once, so a long deadline of a short call holds nothing afterwards.
class Timers {
 public:
  // The state by weak reference (to fire it) and by address: a state being
  // destroyed takes its own entry out, under the timers' mutex.
  using Queue = std::multimap<Clock::time_point, std::pair<std::weak_ptr<State>, State*>>;

  static Timers& get() {
    static Timers* t = new Timers();  // used by contexts until the process ends
    return *t;
  }
  void add(Clock::time_point at, const std::shared_ptr<State>& s);
  void remove(State* s);
  size_t pending() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  void loop();
  void stop_at_exit();

  std::mutex mu_;
  std::condition_variable cv_;
  Queue queue_;
  // When the thread wakes next by itself (max: not before it is woken). A
  // deadline at or after it needs no wake-up: the thread looks at the queue
  // again then. Most deadlines are later than the one before (each call arms
  // "now + its timeout"), so a call's own timer costs no cross-thread wake-up.
  Clock::time_point wake_at_ = Clock::time_point::max();
  std::thread thread_;
  bool running_ = false;
  bool exiting_ = false;
};

struct State : std::enable_shared_from_this<State> {
  ~State() {
    if (timed) Timers::get().remove(this);
  }

  std::shared_ptr<State> parent;  // for values and the parent deadline
  bool cancellable = true;
  // Set once when a deadline timer is added; the entry itself is guarded by
  // the timers' mutex.
  std::atomic<bool> timed{false};
  std::optional<Timers::Queue::iterator> timer;

  const void* key = nullptr;
  std::shared_ptr<const void> value;

  std::optional<Clock::time_point> deadline;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  errs::Error err;
  errs::Error cause;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback being run by cancel, so that unregistering it can wait.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  Registration parent_reg;

  void cancel(const errs::Error& e, const errs::Error& c) {
    std::unique_lock lock(mu);
    if (done) return;
    done = true;
    err = e;
    cause = c ? c : e;
    cv.notify_all();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      uint64_t id = it->first;
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      running_id = id;
      running_thread = std::this_thread::get_id();
      lock.unlock();
      fn();
      lock.lock();
      running_id = 0;
      cv.notify_all();
    }
    lock.unlock();
    parent_reg.reset();
    if (timed) Timers::get().remove(this);
  }
};

void Timers::add(Clock::time_point at, const std::shared_ptr<State>& s) {
  std::unique_lock lock(mu_);
  if (exiting_) return;
  s->timer = queue_.emplace(at, std::pair{std::weak_ptr<State>(s), s.get()});
  s->timed = true;
  bool earlier = at < wake_at_;
  if (!running_) {
    // A thread that ended for want of work is joined before the next starts.
    if (thread_.joinable()) thread_.join();
    static bool registered = [this] {
      std::atexit([] { Timers::get().stop_at_exit(); });
      return true;
    }();
    (void)registered;
    running_ = true;
    thread_ = std::thread([this] { loop(); });
    return;
  }
  if (!earlier) return;
  // The thread will sleep until this one at the latest.
  wake_at_ = at;
  lock.unlock();
  cv_.notify_one();
}

void Timers::remove(State* s) {
  std::lock_guard lock(mu_);
  if (!s->timer) return;
  queue_.erase(*s->timer);
  s->timer.reset();
}

void Timers::loop() {
  constexpr auto kLinger = std::chrono::seconds(5);
  std::unique_lock lock(mu_);
  for (;;) {
    if (exiting_) break;
    if (queue_.empty()) {
      wake_at_ = Clock::time_point::max();
      if (!cv_.wait_for(lock, kLinger, [&] { return exiting_ || !queue_.empty(); })) break;
      continue;
    }
    auto it = queue_.begin();
    // A copy: the entry may go while this waits.
    Clock::time_point at = it->first;
    if (Clock::now() < at) {
      wake_at_ = at;
      cv_.wait_until(lock, at);
      continue;
    }
    it->second.second->timer.reset();
    std::shared_ptr<State> st = it->second.first.lock();
    queue_.erase(it);
    lock.unlock();
    if (st) st->cancel(ErrDeadlineExceeded, {});
    st.reset();
    lock.lock();
  }
  running_ = false;
  wake_at_ = Clock::time_point::max();
}

void Timers::stop_at_exit() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    exiting_ = true;
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

namespace {

std::shared_ptr<State> background_state() {
  static auto s = [] {
    auto st = std::make_shared<State>();
    st->cancellable = false;
    return st;
  }();
  return s;
}

std::shared_ptr<State> child_of(const Context& parent, bool link) {
  auto s = std::make_shared<State>();
  s->parent = parent.state();
  for (auto* p = parent.state().get(); p; p = p->parent.get()) {
    if (p->deadline) {
      s->deadline = p->deadline;
      break;
    }
    if (!p->cancellable) break;
  }
  if (link && parent.state()->cancellable) {
    std::weak_ptr<State> weak = s;
    s->parent_reg = parent.on_done([weak, pstate = parent.state().get()] {
      if (auto self = weak.lock()) {
        errs::Error e, c;
        {
          std::lock_guard lock(pstate->mu);
          e = pstate->err;
          c = pstate->cause;
        }
        self->cancel(e, c);
      }
    });
  }
  return s;
}

}  // namespace
}  // namespace detail

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Registration::reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::unique_lock lock(s->mu);
    if (s->callbacks.erase(id_) == 0 && s->running_thread != std::this_thread::get_id()) {
      // The callback may be running right now: wait for it, so that whatever
      // it touches can be freed once this returns.
      uint64_t id = id_;
      s->cv.wait(lock, [&] { return s->running_id != id; });
    }
  }
  id_ = 0;
  state_.reset();
}

Context::Context() : state_(detail::background_state()) {}

bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

errs::Error Context::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

errs::Error Context::cause() const {
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<Clock::time_point> Context::deadline() const { return state_->deadline; }

bool Context::wait_until(Clock::time_point t) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, t, [&] { return state_->done; });
}

bool Context::wait_for(Clock::duration d) const { return wait_until(Clock::now() + d); }

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

Registration Context::on_done(std::function<void()> fn) const {
  if (!state_->cancellable) return {};
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return {};
}

const void* Context::find_value(const void* key) const {
  for (auto* s = state_.get(); s; s = s->parent.get())
    if (s->key == key) return s->value.get();
  return nullptr;
}

Context background() { return Context(); }

std::pair<Context, CancelFunc> with_cancel(const Context& parent) {
  auto s = detail::child_of(parent, true);
  std::weak_ptr<detail::State> weak = s;
  return {Context(s), [weak] {
            if (auto st = weak.lock()) st->cancel(ErrCanceled, {});
          }};
}

std::pair<Context, CancelCauseFunc> with_cancel_cause(const Context& parent) {
  auto s = detail::child_of(parent, true);
  std::weak_ptr<detail::State> weak = s;
  return {Context(s), [weak](errs::Error cause) {
            if (auto st = weak.lock()) st->cancel(ErrCanceled, cause);
          }};
}

std::pair<Context, CancelFunc> with_deadline(const Context& parent, Clock::time_point deadline) {
  auto s = detail::child_of(parent, true);
  if (!s->deadline || deadline < *s->deadline) {
    s->deadline = deadline;
    if (deadline <= Clock::now())
      s->cancel(ErrDeadlineExceeded, {});
    else
      detail::Timers::get().add(deadline, s);
  }
  std::weak_ptr<detail::State> weak = s;
  return {Context(s), [weak] {
            if (auto st = weak.lock()) st->cancel(ErrCanceled, {});
          }};
}

std::pair<Context, CancelFunc> with_timeout(const Context& parent, Clock::duration timeout) {
  return with_deadline(parent, Clock::now() + timeout);
}

Context without_cancel(const Context& parent) {
  auto s = std::make_shared<detail::State>();
  s->parent = parent.state();
  s->cancellable = false;
  return Context(s);
}

namespace detail {
size_t pending_deadlines() { return Timers::get().pending(); }

Context with_value_erased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto s = std::make_shared<State>();
  s->parent = parent.state();
  s->key = key;
  s->value = std::move(value);
  s->deadline = parent.deadline();
  // A value layer shares the parent's cancellation.
  s->cancellable = parent.state()->cancellable;
  if (s->cancellable) {
    std::weak_ptr<State> weak = s;
    s->parent_reg = parent.on_done([weak, pstate = parent.state().get()] {
      if (auto self = weak.lock()) {
        errs::Error e, c;
        {
          std::lock_guard lock(pstate->mu);
          e = pstate->err;
          c = pstate->cause;
        }
        self->cancel(e, c);
      }
    });
  }
  return Context(s);
}
}  // namespace detail

}  // namespace halyx::ctx
