// The stop and restart actions. Both work only on runtimes the executor holds
// in its table, started by it or adopted, so the service never signals a
// process it cannot prove to be its own.
#include "internal/runtimes/executor.h"
#include "internal/runtimes/records.h"

namespace halyx::runtimes {

LocalActionExecutor::ManagedEntry* LocalActionExecutor::findManagedLocked(const domain::Service& service,
                                                                         int64_t requested_port) {
  if (auto it = managed_.find(service.ID); it != managed_.end()) return &it->second;
  auto descriptor = Find(service.ID);
  if (!descriptor) return nullptr;
  if (!adoptManagedRuntimeLocked(service, *descriptor, managedPort(service, *descriptor, requested_port))) {
    return nullptr;
  }
  return &managed_.find(service.ID)->second;
}

ActionResult LocalActionExecutor::stopManaged(const ctx::Context& c, const domain::Service& service) {
  std::lock_guard lock(mu_);
  return stopManagedLocked(c, service);
}

ActionResult LocalActionExecutor::stopManagedLocked(const ctx::Context& c, const domain::Service& service) {
  ManagedEntry* entry = findManagedLocked(service, 0);
  if (entry == nullptr) {
    return {service,
            {},
            NewActionError(CodeProcessNotManaged,
                           "Halyx will only stop runtime processes started by this Halyx process.")};
  }
  auto process = entry->process;
  int pid = process->PID();
  if (managedProcessExited(process.get())) {
    managed_.erase(service.ID);
    return {StoppedService(service), {{"exitedPid", pid}}, {}};
  }
  if (auto st = stopManagedProcessLocked(c, service.ID, process); !st) {
    return {service, {}, NewActionError(CodeStopFailed, "Unable to stop managed runtime process.", st.error())};
  }
  managed_.erase(service.ID);
  return {StoppedService(service), {{"stoppedPid", pid}}, {}};
}

ActionResult LocalActionExecutor::restartManaged(const ctx::Context& c, const domain::Service& service,
                                                 const ActionOptions& options) {
  std::lock_guard lock(mu_);
  auto finish = beginStart(readiness_, service.ID);
  struct Finish {
    ServiceReadiness::FinishFunc& f;
    ~Finish() { f(); }
  } finish_guard{finish};

  ManagedEntry* entry = findManagedLocked(service, options.Port);
  if (entry == nullptr) {
    return {service,
            {},
            NewActionError(CodeProcessNotManaged,
                           "Halyx will only restart runtime processes started by this Halyx process.")};
  }
  auto process = entry->process;
  int pid = process->PID();
  const char* old_key = "exitedPid";
  if (!managedProcessExited(process.get())) {
    if (auto st = stopManagedProcessLocked(c, service.ID, process); !st) {
      return {service, {}, NewActionError(CodeStopFailed, "Unable to stop managed runtime process for restart.", st.error())};
    }
    old_key = nullptr;
  }
  managed_.erase(service.ID);
  domain::Service stopped = StoppedService(service);
  ActionResult started = startManagedLocked(c, stopped, options);
  if (started.Err) {
    boost::json::object details{{"restartStartFailed", true}};
    details[old_key ? old_key : "stoppedPid"] = pid;
    return {stopped, details, serviceStateChangedError(started.Err)};
  }
  started.Details["restarted"] = true;
  started.Details[old_key ? old_key : "restartedPid"] = pid;
  return started;
}

}  // namespace halyx::runtimes
