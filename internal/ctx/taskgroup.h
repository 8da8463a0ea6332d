// Background tasks owned by one component: each runs on its own thread under
// the group's context, and Close cancels that context and joins them all, so
// no task outlives its owner.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/ctx/ctx.h"

namespace halyx::ctx {

class TaskGroup {
 public:
  TaskGroup();
  // Closes the group.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread with the group's context; false, without running
  // it, once the group is closed.
  bool Go(std::function<void(const Context&)> fn);
  // Cancels the group's context and waits for every task; later calls to Go
  // refuse. Harmless when repeated. Never call it from one of the tasks.
  void Close();
  // Tasks started and not yet finished.
  size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void reapLocked();

  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<Task> tasks_;
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace halyx::ctx
