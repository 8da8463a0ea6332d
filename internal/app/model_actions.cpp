// The model action runner as the service assembles it: one executor over the
// provider layer's client, the model cache root, the runtime directory and
// the vault; one runner over the store and the job registry, which queues
// runtime restarts through the shared action queue.
#include "internal/app/root.h"
#include "internal/modelactions/executor.h"
#include "internal/modelactions/runner.h"
#include "internal/modelsapi/models_api.h"

namespace halyx::app {

namespace {

// The models API's accepted actions handed to the runner.
class runnerModelActions : public modelsapi::ModelActionStarter {
 public:
  explicit runnerModelActions(std::shared_ptr<modelactions::ActionRunner> runner) : runner_(std::move(runner)) {}
  void Start(const modelsapi::ModelActionRequest& in) override {
    modelactions::ActionRequest r;
    r.Job = in.Job;
    r.Service = in.Service;
    r.Provider = in.Provider;
    r.Action = in.Action;
    r.Model = in.Model;
    r.ModelID = in.ModelID;
    r.Source = in.Source;
    r.SourcePath = in.SourcePath;
    r.Repository = in.Repository;
    r.File = in.File;
    r.Revision = in.Revision;
    r.Projector = in.Projector;
    r.Files = in.Files;
    r.Peers = in.Peers;
    // A cluster sync names its served models; other actions leave them out.
    if (!in.ServedModels.empty()) r.ServedModels = in.ServedModels;
    r.AwaitJobID = in.AwaitJobID;
    r.EnsureRuntimeReady = in.EnsureRuntimeReady;
    runner_->Start(std::move(r));
  }

 private:
  std::shared_ptr<modelactions::ActionRunner> runner_;
};

}  // namespace

ModelActions buildModelActions(const ctx::Context& c, const config::Config& cfg, std::shared_ptr<store::Store> state,
                               std::shared_ptr<credentials::Vault> vault, std::shared_ptr<jobs::Registry> registry,
                               std::shared_ptr<actionjobs::Queue> queue, const RuntimeSupervision& runtimes) {
  ModelActions out;
  // The provider layer's client never follows a redirect, so a credential
  // is never sent on to another address.
  out.Executor = modelactions::NewLocalActionExecutorWithOptions(
      nullptr, modelactions::LocalActionExecutorOptions{cfg.ModelCacheDir, cfg.RuntimeDir}, std::move(vault));
  out.Runner = modelactions::NewActionRunner(c, std::move(state), out.Executor, std::move(registry));
  out.Runner->SetRuntimeActionQueue(std::move(queue));
  if (runtimes.Runner) out.Runner->SetRuntimeActions(runtimes.Runner);
  out.Starter = std::make_shared<runnerModelActions>(out.Runner);
  return out;
}

}  // namespace halyx::app
