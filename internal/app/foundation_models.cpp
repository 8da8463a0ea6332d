// The foundation-models sidecar as the service sets it up: its key made on
// its start, its shipped copy installed at start-up and, the first time on a
// machine, started and synced; its models synced after each install.
#include <fmt/format.h>

#include "internal/actionjobs/audit.h"
#include "internal/app/root.h"
#include "internal/foundationmodels/foundationmodels.h"
#include "internal/logging/logging.h"
#include "internal/modelactions/runner.h"
#include "internal/runtimes/runner.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/version/version.h"

namespace halyx::app {

namespace foundation_models_detail {

// Runs a model sync of the service to its end on the calling task.
errs::Status runModelSync(const ctx::Context& c, store::Store& st, modelactions::ActionRunner& runner,
                          const domain::Service& service, std::string_view mark) {
  modelactions::ActionRequest request;
  request.Job = domain::Job{"job-" + actionjobs::new_uuid(), "model.sync", std::string(domain::JobStateQueued), 0,
                            boost::json::object{{"action", "sync"}, {"serviceId", service.ID}, {mark, true}}};
  if (auto put = st.PutJob(c, request.Job); !put) return errs::fail(put.error());
  request.Service = service;
  request.Action = "sync";
  return runner.Run(c, request);
}

}  // namespace foundation_models_detail

namespace fmd = foundation_models_detail;

std::shared_ptr<runtimes::FoundationModelsRuntimeSupport> foundationModelsSupport(
    std::shared_ptr<credentials::Vault> vault) {
  return std::make_shared<foundationmodels::Manager>(std::move(vault));
}

void bootstrapFoundationModels(const ctx::Context& c, const config::Config& cfg, std::shared_ptr<store::Store> state,
                               const RuntimeSupervision& runtimes, const ModelActions& models) {
  foundationmodels::BootstrapDeps deps;
  deps.Store = state;
  deps.RuntimeDir = cfg.RuntimeDir;
  deps.AppVersion = std::string(version::Version());
  // The sidecar needs the platform's built-in model: macOS on Apple silicon.
  deps.HostEligible = [] { return runtimes::runtimeHostGOOS == "darwin" && runtimes::runtimeHostGOARCH == "arm64"; };
  deps.SelfPath = []() -> errs::Result<std::string> {
    std::string self = selfupdate::executable_path();
    if (self.empty()) return errs::fail("the running executable's path is not known");
    return self;
  };
  deps.StartService = [state, runner = runtimes.Runner](const ctx::Context& rc, const domain::Service& service,
                                                        int64_t port) -> errs::Status {
    runtimes::ActionRequest request;
    request.Job = domain::Job{
        "job-" + actionjobs::new_uuid(), "runtime.start", std::string(domain::JobStateQueued), 0,
        boost::json::object{{"action", "start"}, {"serviceId", service.ID}, {"port", port}, {"bootstrapped", true}}};
    if (auto put = state->PutJob(rc, request.Job); !put) return errs::fail(put.error());
    request.Service = service;
    request.Action = "start";
    request.Port = port;
    return runner->Run(rc, request);
  };
  deps.SyncModels = [state, runner = models.Runner](const ctx::Context& rc, const domain::Service& service) {
    return fmd::runModelSync(rc, *state, *runner, service, "bootstrapped");
  };
  if (auto st = foundationmodels::Bootstrap(c, std::move(deps)); !st) {
    logging::warn("Apple Foundation Models bootstrap failed; the model stays unavailable until the next restart",
                  {{"error", st.error().message()}});
  }
  // After each install runtime supervision starts, the sidecar's models are
  // synced on the executor's own task.
  std::weak_ptr<modelactions::ActionRunner> weakRunner = models.Runner;
  runtimes.Executor->SetAfterInstallStarted([c, state, weakRunner](const domain::Service& service) {
    if (service.ID != foundationmodels::ServiceID) return;
    auto runner = weakRunner.lock();
    if (!runner) return;
    if (auto st = fmd::runModelSync(c, *state, *runner, service, "afterInstall"); !st) {
      logging::warn("Apple Foundation Models model sync after install failed", {{"error", st.error().message()}});
    }
  });
}

}  // namespace halyx::app
