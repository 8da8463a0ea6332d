// Runtime supervision as the service assembles it: the readiness tracker, the
// local executor that owns the runtime processes, the status prober and the
// action runner; and the restart intent that shut-down writes for running
// managed runtimes.
#include "internal/cliproxy/cliproxy.h"
#include "internal/mlxmeta/mlxmeta.h"
#include "internal/runtimes/mlx_facts.h"
#include "internal/app/root.h"
#include "internal/runtimes/catalog.h"
#include "internal/runtimes/crash_restarter.h"
#include "internal/runtimes/install.h"
#include "internal/runtimes/install_state.h"
#include "internal/runtimes/reconcile.h"
#include "internal/runtimes/supervised.h"

namespace halyx::app {

namespace {

// Shut-down's view of the action runner.
class runnerRuntimeActions : public RuntimeActionRunner {
 public:
  explicit runnerRuntimeActions(std::shared_ptr<runtimes::ActionRunner> runner) : runner_(std::move(runner)) {}
  std::pair<std::vector<domain::Service>, errs::Error> CloseWithServices(const ctx::Context& c) override {
    runtimes::CloseResult r = runner_->CloseWithServices(c);
    return {std::move(r.Services), r.Err};
  }

 private:
  std::shared_ptr<runtimes::ActionRunner> runner_;
};

// The API's start of an accepted runtime action: the runner's own task.
class runnerActionStarter : public controlapi::ActionStarter {
 public:
  explicit runnerActionStarter(std::shared_ptr<runtimes::ActionRunner> runner) : runner_(std::move(runner)) {}
  void Start(const actionjobs::ActionRequest& request) override { runner_->Start(request); }

 private:
  std::shared_ptr<runtimes::ActionRunner> runner_;
};

// Shut-down's view of the crash restarter.
class pendingCrashRestarts : public CrashRestarter {
 public:
  explicit pendingCrashRestarts(std::shared_ptr<runtimes::CrashRestarter> r) : r_(std::move(r)) {}
  void Close() override { r_->Close(); }

 private:
  std::shared_ptr<runtimes::CrashRestarter> r_;
};

// The gateway's and the router classifier's wait for a runtime that is starting.
class readinessStartWaiter : public providers::ServiceStartWaiter {
 public:
  explicit readinessStartWaiter(std::shared_ptr<runtimes::ServiceReadiness> readiness)
      : readiness_(std::move(readiness)) {}
  errs::Status Wait(const ctx::Context& c, std::string_view serviceID) override {
    return readiness_->Wait(c, serviceID);
  }

 private:
  std::shared_ptr<runtimes::ServiceReadiness> readiness_;
};

}  // namespace

RuntimeSupervision buildRuntimeSupervision(const ctx::Context& c, const config::Config& cfg,
                                           std::shared_ptr<store::Store> state,
                                           std::shared_ptr<credentials::Vault> vault,
                                           std::shared_ptr<jobs::Registry> registry,
                                           std::shared_ptr<actionjobs::Queue> queue,
                                           std::shared_ptr<runtimes::RuntimeInstaller> installer) {
  RuntimeSupervision out;
  out.Readiness = runtimes::NewServiceReadiness();
  // The MLX start-up and acceleration checks read model folders through the
  // metadata reader.
  runtimes::mlxModelMetadata() = runtimes::MLXModelMetadataReader{
      [](std::string_view path) { return mlxmeta::HasMTPWeights(path); },
      [](std::string_view path) -> std::optional<runtimes::MTPLXSidecar> {
        auto pending = mlxmeta::MTPLXSidecarPending(path);
        if (!pending) return std::nullopt;
        return runtimes::MTPLXSidecar{pending->ModelPath, pending->SidecarPath, pending->ManifestPath};
      }};

  runtimes::StartupReadinessOptions ready;
  ready.RuntimeDir = cfg.RuntimeDir;
  auto startup = runtimes::NewHTTPStartupReadinessChecker(nullptr, std::move(ready));

  auto views = std::make_shared<runtimes::StoreViews>(std::move(state));
  runtimes::LocalActionExecutorOptions opts;
  opts.RuntimeDir = cfg.RuntimeDir;
  opts.ModelCacheDir = cfg.ModelCacheDir;
  opts.AccelerationReader = views;
  opts.RuntimeTuningReader = views;
  opts.StartupReadiness = std::move(startup);
  opts.FoundationModels = foundationModelsSupport(vault);
  opts.CLIProxy = cliproxy::NewManager(std::move(vault), cfg.CLIProxyDataDir);
  // The host's command starter: runtimes start only from a recorded install,
  // made by the installer of the install policy (without one, under "path",
  // runtimes are installed by finding them on the search path).
  std::vector<std::shared_ptr<runtimes::RuntimeInstaller>> installers;
  if (installer) installers.push_back(std::move(installer));
  out.Executor = runtimes::NewLocalActionExecutorWithOptions(nullptr, std::move(opts), std::move(installers));

  // Concurrent probes of one service share one probe; the executor's own
  // process table has the last word on the runtimes it supervises.
  runtimes::StatusProberOptions probe;
  probe.RuntimeDir = cfg.RuntimeDir;
  out.Status = runtimes::NewSupervisedStatusProber(
      std::make_shared<runtimes::CoalescingStatusProber>(runtimes::NewStatusProberWithOptions(nullptr, std::move(probe))),
      out.Executor);

  out.Runner = runtimes::NewActionRunner(c, views, out.Executor, std::move(registry));
  out.Executor->SetServiceReadiness(out.Readiness);
  out.Runner->SetServiceReadiness(out.Readiness);

  // A runtime that exits on its own is started again through the action
  // queue, with doubling delays, until it keeps failing.
  runtimes::CrashRestarterOptions restarts;
  restarts.Store = views;
  if (queue) {
    restarts.Enqueue = [queue](const ctx::Context& rc, std::string_view id, const runtimes::RecoveryPrepareFunc& prep) {
      return queue->EnqueueRuntimeRecovery(rc, id, prep);
    };
  }
  // The runner owns the executor, which calls the restarter: weak links keep
  // the three from owning one another.
  std::weak_ptr<runtimes::ActionRunner> runner = out.Runner;
  restarts.Run = [runner](const ctx::Context& rc, const runtimes::ActionRequest& request) -> errs::Status {
    auto r = runner.lock();
    if (!r) return errs::fail("runtime actions are closed");
    return r->Run(rc, request);
  };
  restarts.Readiness = out.Readiness;
  auto restarter = runtimes::NewCrashRestarter(c, std::move(restarts));
  std::weak_ptr<runtimes::CrashRestarter> weakRestarter = restarter;
  out.Executor->SetUnexpectedExitHandler([weakRestarter](const domain::Service& service) {
    if (auto r = weakRestarter.lock()) r->ProcessExited(service);
  });
  out.CrashRestarts = restarter;
  out.Restarter = std::make_shared<pendingCrashRestarts>(std::move(restarter));
  out.Recovery = views;

  out.Actions = std::make_shared<runnerRuntimeActions>(out.Runner);
  out.Starter = std::make_shared<runnerActionStarter>(out.Runner);
  out.StartWaiter = std::make_shared<readinessStartWaiter>(out.Readiness);
  return out;
}

errs::Result<int> reconcileRunningServices(const ctx::Context& c, const RuntimeSupervision& rs) {
  return runtimes::ReconcileRunningServices(c, rs.Recovery, rs.Runner, {rs.Status});
}

// Exactly the records the start-up reconcile restores.
bool runtimeRestartIntentCandidate(const domain::Service& s) {
  return runtimes::serviceStartReconcileCandidate(s).has_value();
}

domain::Service restartIntentRecord(const domain::Service& s) {
  domain::Service out = s;
  out.State = std::string(domain::ServiceStateRunning);
  out.Metadata.erase("pid");
  out.Metadata["managedBy"] = std::string(runtimes::ManagedByHalyx);
  return out;
}

errs::Status persistRuntimeRestartIntent(const ctx::Context& c, store::Store* st) {
  if (!st) return {};
  auto services = st->ListServices(c);
  if (!services) return errs::fail(services.error());
  std::vector<errs::Error> failures;
  for (const auto& s : *services) {
    if (!runtimeRestartIntentCandidate(s)) continue;
    if (auto put = st->PutService(c, restartIntentRecord(s)); !put) failures.push_back(put.error());
  }
  if (errs::Error joined = errs::join(std::move(failures))) return errs::fail(joined);
  return {};
}

}  // namespace halyx::app
