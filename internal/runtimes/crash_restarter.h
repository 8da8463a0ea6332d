// The crash restarter: when a managed runtime's child exits without being
// asked to, it queues a "runtime.start" job after a delay that doubles with
// every failure (1 s, 2 s, 4 s) and runs it through the action runner. More
// than three failures within ten minutes leave the runtime stopped. The stored
// record is read again before the job is made, so a runtime stopped, disabled
// or uninstalled meanwhile is left alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/actionjobs/queue.h"
#include "internal/ctx/ctx.h"
#include "internal/runtimes/action.h"
#include "internal/runtimes/oneshot.h"
#include "internal/runtimes/readiness_gate.h"
#include "internal/runtimes/store_views.h"
#include "internal/taskgroup/taskgroup.h"
#include "internal/timex/timex.h"

namespace halyx::runtimes {

inline constexpr int crashRestartLimit = 3;
inline constexpr std::chrono::minutes crashRestartWindow{10};
inline constexpr std::chrono::seconds crashRestartBaseDelay{1};

// Prepares the restart request; nullopt declines.
using RecoveryPrepareFunc = actionjobs::PrepareFunc;
// Queues a recovery job unless another runtime job of the service is active
// (the action queue's EnqueueRuntimeRecovery).
using RecoveryEnqueuer = std::function<errs::Result<actionjobs::RecoveryResult>(
    const ctx::Context&, std::string_view service_id, const RecoveryPrepareFunc& prepare)>;

struct CrashRestarterOptions {
  std::shared_ptr<RecoveryStore> Store;
  // Absent: the prepared job is stored directly.
  RecoveryEnqueuer Enqueue;
  ActionRunnerFunc Run;
  // Absent: no starting marks.
  std::shared_ptr<ServiceReadiness> Readiness;
  // Defaults: the system clock; without a timer a restart task waits out its
  // delay itself.
  std::function<timex::Time()> Now;
  std::function<OneShot(std::chrono::nanoseconds)> After;
};

class CrashRestarter : public std::enable_shared_from_this<CrashRestarter> {
 public:
  CrashRestarter(const ctx::Context& c, CrashRestarterOptions options);
  ~CrashRestarter();
  CrashRestarter(const CrashRestarter&) = delete;
  CrashRestarter& operator=(const CrashRestarter&) = delete;

  // The executor's unexpected-exit handler; returns at once.
  void ProcessExited(const domain::Service& service);
  // Ends pending delays and waits for every scheduled task.
  void Close();

  // ---- steps (used within the package and by tests)
  void schedule(const std::string& service_id, std::string_view cause);
  errs::Status restart(const std::string& service_id);
  errs::Result<actionjobs::RecoveryResult> enqueue(const ctx::Context& c, const std::string& service_id);
  errs::Result<std::optional<ActionRequest>> prepare(const ctx::Context& c, const std::string& service_id);

 private:
  ctx::Context ctx_;
  ctx::CancelFunc cancel_;
  CrashRestarterOptions options_;
  std::mutex mu_;
  std::map<std::string, std::vector<timex::Time>> exits_;
  // The scheduled restarts; last, so they end before anything they use.
  taskgroup::Group tasks_;
};

std::shared_ptr<CrashRestarter> NewCrashRestarter(const ctx::Context& c, CrashRestarterOptions options);

// The queued "runtime.start" job with reason "process_exited".
domain::Job serviceRestartAfterExitJob(const domain::Service& service, int64_t port);

}  // namespace halyx::runtimes
