#include "internal/ctx/taskgroup.h"

#include <atomic>

namespace halyx::ctx {

TaskGroup::TaskGroup() {
  auto [c, cancel] = with_cancel(background());
  ctx_ = std::move(c);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() { Close(); }

void TaskGroup::reapLocked() {
  std::erase_if(tasks_, [](Task& t) {
    if (!t.finished->load()) return false;
    t.thread.join();
    return true;
  });
}

bool TaskGroup::Go(std::function<void(const Context&)> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  reapLocked();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread t([fn = std::move(fn), c = ctx_, finished] {
    fn(c);
    finished->store(true);
  });
  tasks_.push_back({std::move(t), std::move(finished)});
  return true;
}

void TaskGroup::Close() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    tasks.swap(tasks_);
  }
  cancel_();
  for (auto& t : tasks) t.thread.join();
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t.finished->load() ? 0 : 1;
  return n;
}

}  // namespace halyx::ctx
