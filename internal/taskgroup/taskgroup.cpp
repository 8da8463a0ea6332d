#include "internal/taskgroup/taskgroup.h"

#include "internal/logging/logging.h"

namespace halyx::taskgroup {

Group::Group(const ctx::Context& parent) {
  auto [c, cancel] = ctx::with_cancel(parent);
  ctx_ = c;
  cancel_ = cancel;
}

Group::~Group() { close(); }

void Group::reap_locked(std::vector<std::thread>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done && it->thread.joinable() && it->thread.get_id() != std::this_thread::get_id()) {
      out.push_back(std::move(it->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Group::go(std::function<void(const ctx::Context&)> fn) { return go(ctx_, std::move(fn)); }

bool Group::go(const ctx::Context& c, std::function<void(const ctx::Context&)> fn) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    reap_locked(finished);
    ++running_;
    auto it = tasks_.emplace(tasks_.end());
    // The task's context ends with c or with the group.
    ctx::Context task_ctx = ctx_;
    ctx::CancelFunc task_cancel;
    if (c.state() != ctx_.state()) {
      auto [tc, cancel] = ctx::with_cancel(c);
      task_ctx = tc;
      task_cancel = cancel;
    }
    it->thread = std::thread([this, it, fn = std::move(fn), task_ctx, task_cancel]() mutable {
      {
        ctx::Registration reg;
        if (task_cancel) reg = ctx_.on_done(task_cancel);
        try {
          fn(task_ctx);
        } catch (const std::exception& e) {
          logging::error("background task failed", {{"error", std::string(e.what())}});
        } catch (...) {
          logging::error("background task failed");
        }
        if (task_cancel) task_cancel();
        fn = nullptr;
      }
      std::lock_guard lock(mu_);
      it->done = true;
      --running_;
      cv_.notify_all();
    });
  }
  for (auto& t : finished) t.join();
  return true;
}

void Group::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cancel_();
  std::unique_lock lock(mu_);
  auto self = std::this_thread::get_id();
  for (;;) {
    std::vector<std::thread> finished;
    reap_locked(finished);
    if (!finished.empty()) {
      lock.unlock();
      for (auto& t : finished) t.join();
      lock.lock();
      continue;
    }
    bool others = false;
    for (auto& t : tasks_) {
      if (t.thread.joinable() && t.thread.get_id() != self) others = true;
    }
    if (!others) return;
    cv_.wait(lock);
  }
}

bool Group::wait(const ctx::Context& c) {
  auto reg = c.on_done([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0 || c.done(); });
  return running_ == 0;
}

int Group::running() {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace halyx::taskgroup
