// The action runner: every runtime action runs as a stored job. The runner
// marks the job running, hands the action to the executor, stores progress,
// saves the runtime's new record (undoing a started process when that save
// fails) and ends the job succeeded or failed with a coded error. A job that
// the job API marked cancelled is never written again.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "internal/ctx/ctx.h"
#include "internal/jobs/jobs.h"
#include "internal/runtimes/action.h"
#include "internal/runtimes/readiness_gate.h"
#include "internal/runtimes/store_views.h"
#include "internal/taskgroup/taskgroup.h"
#include "internal/timex/timex.h"

namespace halyx::runtimes {

class ActionRunner : public ActionStarter, public ManagedRuntimeAdopter {
 public:
  // c is the service's root context, under which actions of Start run. A null
  // executor becomes a local executor with every default.
  ActionRunner(ctx::Context c, std::shared_ptr<ActionStore> store, std::shared_ptr<ActionExecutor> executor,
               std::shared_ptr<jobs::Registry> registry = nullptr);
  // Waits for the actions begun by Start: they use the runner.
  ~ActionRunner() override;
  ActionRunner(const ActionRunner&) = delete;
  ActionRunner& operator=(const ActionRunner&) = delete;

  void SetServiceReadiness(std::shared_ptr<ServiceReadiness> readiness);
  // The clock of the job's time stamps (the system clock by default).
  void SetClock(std::shared_ptr<timex::Clock> clock);

  // Runs the action in a task of its own and returns at once; a start or
  // install counts as starting from the moment this returns.
  void Start(ActionRequest request) override;
  // Runs the action to its end in the calling task.
  errs::Status Run(const ctx::Context& c, const ActionRequest& request);
  // Blocks until every action begun by Start has returned; false when c ends first.
  bool WaitIdle(const ctx::Context& c);

  // Forwarded to the executor's ability of that name; without it they do
  // nothing, succeed, return no services, and answer false.
  void SetModelCacheDir(std::string_view dir);
  errs::Status Close(const ctx::Context& c);
  CloseResult CloseWithServices(const ctx::Context& c);
  bool CanAdoptManagedRuntime(const domain::Service& service) override;

  const std::shared_ptr<ActionExecutor>& executor() const { return executor_; }

 private:
  ServiceReadiness::FinishFunc beginStarting(const ActionRequest& request) const;
  // Whether the stored job is cancelled.
  errs::Result<bool> jobCancelled(const ctx::Context& c, const std::string& job_id);
  errs::Status failJob(const ctx::Context& c, domain::Job& job, const errs::Error& err);
  boost::json::object rollbackExecutedAction(const ctx::Context& c, const ActionRequest& request,
                                             const domain::Service& service);
  std::string now() const;

  ctx::Context ctx_;
  std::shared_ptr<ActionStore> store_;
  std::shared_ptr<ActionExecutor> executor_;
  std::shared_ptr<jobs::Registry> registry_;
  std::shared_ptr<ServiceReadiness> readiness_;
  std::shared_ptr<timex::Clock> clock_;
  // The actions started; they run under ctx_, and the runner waits for them
  // when it is destroyed.
  taskgroup::Group actions_;
};

std::shared_ptr<ActionRunner> NewActionRunner(ctx::Context c, std::shared_ptr<ActionStore> store,
                                              std::shared_ptr<ActionExecutor> executor,
                                              std::shared_ptr<jobs::Registry> registry = nullptr);

}  // namespace halyx::runtimes
