// Background work owned by a component. Each task runs on a thread of its
// own; the group holds the threads, so none outlives it: close() ends the
// group's context (every task sees it end) and waits until every task has
// returned, and destroying the group closes it (never from one of its own
// tasks). A component declares its group after the members its tasks use, so
// the tasks are gone before those.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/ctx/ctx.h"

namespace halyx::taskgroup {

class Group {
 public:
  explicit Group(const ctx::Context& parent = ctx::background());
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Starts fn with the group's context on a thread of its own; false (and fn
  // does not run) once the group is closed.
  bool go(std::function<void(const ctx::Context&)> fn);
  // Like go, with a context that ends when c or the group ends.
  bool go(const ctx::Context& c, std::function<void(const ctx::Context&)> fn);
  // Ends the group's context and waits for every task. Called from a task
  // of the group, it waits for the others.
  void close();
  // Waits until no task runs, without ending them; false when c ended first.
  bool wait(const ctx::Context& c);
  // Ends when the group is closed.
  const ctx::Context& context() const { return ctx_; }
  // Tasks running now.
  int running();

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  // Joins the threads of tasks that have returned; called with mu_ held.
  void reap_locked(std::vector<std::thread>& out);

  ctx::Context ctx_;
  ctx::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;
  int running_ = 0;
  bool closed_ = false;
};

}  // namespace halyx::taskgroup
