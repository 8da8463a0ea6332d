// The model action runner as the service assembles it: one executor over the
// provider layer's client, the model cache root, the runtime directory and
// the vault; one runner over the store and the job registry, which queues
// runtime restarts through the shared action queue.
#include "internal/app/root.h"
#include "internal/modelactions/executor.h"
#include "internal/modelactions/runner.h"

namespace halyx::app {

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
  out.Starter = out.Runner;
  return out;
}

}  // namespace halyx::app
