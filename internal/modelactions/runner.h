// The model action runner: every model action runs as one stored job. The
// runner waits for a runtime set-up job when asked, marks the job running,
// hands the action to the executor, writes its progress into the job, saves
// what the action produced (keeping records that routing still uses), asks
// the runtime supervisor to restart or start a runtime whose model files
// changed, and ends the job succeeded or failed. A job the user cancelled is
// never written again.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/actionjobs/queue.h"
#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"
#include "internal/domain/inference_pool.h"
#include "internal/domain/operational.h"
#include "internal/domain/route_pack.h"
#include "internal/errs/errs.h"
#include "internal/jobs/jobs.h"
#include "internal/modelactions/action.h"
#include "internal/modelactions/hub.h"
#include "internal/runtimes/action.h"
#include "internal/store/interfaces.h"
#include "internal/taskgroup/taskgroup.h"
#include "internal/timex/timex.h"

namespace halyx::modelactions {

inline constexpr std::string_view CodeStaleModelsInUse = "MODEL_ACTION_STALE_MODELS_IN_USE";
inline constexpr std::string_view ModelInUseMessage = "Model metadata is still used by routing resources.";

// One model action as a caller asks for it.
struct ActionRequest {
  domain::Job Job;
  // Empty for a provider-scoped sync.
  domain::Service Service;
  std::optional<domain::Provider> Provider;
  std::string Action;
  std::string Model;
  std::string ModelID;
  std::string Source;
  std::string SourcePath;
  std::string Repository;
  std::string File;
  std::string Revision;
  std::optional<ModelActionFileSource> Projector;
  std::vector<std::string> Files;
  std::vector<ActionPeer> Peers;
  std::optional<std::vector<std::string>> ServedModels;
  // After a successful pull, import or delete, start the runtime when stopped.
  bool EnsureRuntimeReady = false;
  // The resulting model records are saved hidden.
  bool Hidden = false;
  bool AdoptExistingTarget = false;
  // A runtime set-up job to wait for before the action runs.
  std::string AwaitJobID;
  std::optional<CopySource> Copy;
};

// True for a pull from the internet: no copy, peers or files; an MLX pull
// with source empty or "huggingface", an Ollama pull without a source, a
// llama.cpp pull from "huggingface".
bool queuesForModelDownload(const ActionRequest& request);

// A stored pull that can start again after a restart: "model.pull" with
// "action" "pull", a service, a model, source empty or "huggingface", and
// none of the keys of pulls that cannot be rebuilt from the job alone.
bool ResumableAfterRestart(const domain::Job& job);

// Runs an accepted model action on a task of its own; Start returns at once.
class ModelActionStarter {
 public:
  virtual ~ModelActionStarter() = default;
  virtual void Start(const ActionRequest& request) = 0;
};

// Presets, Smart Routes and pools that point at one model.
struct ModelReferences {
  std::vector<domain::Preset> Presets;
  std::vector<domain::RoutePack> RoutePacks;
  std::vector<domain::InferencePool> Pools;
  bool empty() const { return Presets.empty() && RoutePacks.empty() && Pools.empty(); }
};

// Each model id with the ids that name it: its own and the aliases it claims
// (an alias of a hidden model counts for nobody; one that is another model's
// id counts only for that model).
std::map<std::string, std::set<std::string>> referenceIDsByModel(const std::vector<domain::Model>& models);
bool routePackReferencesModel(const domain::RoutePack& pack, const std::set<std::string>& ids);
ModelReferences referencesForModel(const std::vector<domain::Preset>& presets,
                                   const std::vector<domain::RoutePack>& packs,
                                   const std::vector<domain::InferencePool>& pools, const std::set<std::string>& ids);
// MODEL_ACTION_MODEL_IN_USE with the counts of what refers to the model.
errs::Error modelInUseError(std::string_view model_id, const ModelReferences& refs);

// The smoothed transfer rate of one job's downloads.
struct JobTransferRate {
  int64_t bytes = 0;
  timex::Time at;
  bool initialized = false;
  double smoothed = 0;

  // details with "updatedAt" and, once a rate is known, "bytesPerSecond".
  boost::json::object enrich(const boost::json::object& details, timex::Time now);
};
inline constexpr auto transferRateWindow = std::chrono::seconds(3);

int clampProgress(int progress);

// The attributes logged for a failed action; never the error text.
std::vector<std::pair<std::string, std::string>> modelActionLogAttrs(const ActionRequest& request,
                                                                     const errs::Error& err);

// An absent deadline gets the timeout; an existing one stays.
std::pair<ctx::Context, ctx::CancelFunc> contextWithDefaultTimeout(const ctx::Context& c, timex::Duration timeout);

class ActionRunner : public ModelActionStarter {
 public:
  // An absent executor is a local executor with no options.
  ActionRunner(ctx::Context c, std::shared_ptr<store::Store> store, std::shared_ptr<ActionExecutor> executor,
               std::shared_ptr<jobs::Registry> registry = nullptr);
  // Stops and joins the actions begun by Start.
  ~ActionRunner() override;
  ActionRunner(const ActionRunner&) = delete;
  ActionRunner& operator=(const ActionRunner&) = delete;

  void SetRuntimeActions(std::shared_ptr<runtimes::ActionStarter> runtime);
  void SetRuntimeActionQueue(std::shared_ptr<actionjobs::Queue> queue);
  void SetModelCacheDir(std::string_view dir);
  void SetClock(std::shared_ptr<timex::Clock> clock);
  // How often a wait for a runtime set-up job looks at it (500 ms).
  void SetRuntimeSetupPollInterval(timex::Duration interval);

  // Runs the action on a task of the runner's group and returns at once.
  void Start(const ActionRequest& request) override;
  // Runs the action to its end on the calling task.
  errs::Status Run(const ctx::Context& c, const ActionRequest& request);
  // Cancels and joins the running actions; later starts are dropped.
  void Close();
  // Starts again the pulls a restart interrupted (jobs the start-up
  // reconcile kept as queued); marks the others interrupted.
  void ResumeInterruptedDownloads(const ctx::Context& c, const std::vector<domain::Job>& resumed);

  const std::shared_ptr<ActionExecutor>& executor() const { return executor_; }

  // The presets, Smart Routes and pools that refer to the model id.
  errs::Result<ModelReferences> referencesFor(const ctx::Context& c, std::string_view model_id);

 private:
  // What one run keeps: its job record, guarded with the executed flag and
  // the transfer rate by the progress lock, and the stored managed llama.cpp
  // records by identity, read once for the saving steps.
  struct RunState {
    std::mutex mu;
    bool executed = false;
    domain::Job job;
    JobTransferRate rate;
    // A pull's pending retry notice; absent for other actions.
    std::shared_ptr<DownloadRetryStatus> retry;
    bool llamaCppLoaded = false;
    std::map<std::string, domain::Model> llamaCppByUpstream;
  };

  errs::Result<bool> jobCancelled(const ctx::Context& c, const std::string& id);
  errs::Status failJob(const ctx::Context& c, domain::Job& job, const errs::Error& failure);
  // Writes a job that is still queued or running (when the store can tell);
  // false when it was cancelled or finished meanwhile.
  errs::Result<bool> writeActiveJob(const ctx::Context& c, const domain::Job& job);
  errs::Result<domain::Service> awaitRuntimeSetup(const ctx::Context& exec, const ctx::Context& store_ctx,
                                                  const ActionRequest& request);
  errs::Result<std::optional<domain::Model>> modelRecordForLifecycleAction(const ctx::Context& c,
                                                                          const ActionRequest& request);
  // Holds the request's place in the download line; writes the place into
  // the job while it waits.
  errs::Result<ModelDownloadQueue::Release> waitForDownloadTurn(const ctx::Context& exec,
                                                                const ctx::Context& store_ctx, domain::Job& job);
  void reportRetry(const ctx::Context& store_ctx, RunState& run, const DownloadRetryNotice& notice);
  errs::Status reportProgress(const ctx::Context& c, RunState& run, int progress,
                              const boost::json::object& details);
  // Saves what the action produced; an ActionError on the first failure.
  errs::Status saveOutcome(const ctx::Context& c, ActionRequest& request, ActionResult& result, RunState& run);
  errs::Result<domain::Model> modelWithExistingCatalogState(const ctx::Context& c, const domain::Service& service,
                                                            domain::Model model, RunState& run, bool keep_requested);
  errs::Result<boost::json::object> pruneMissingManagedModels(const ctx::Context& c, const ActionRequest& request,
                                                              const std::vector<domain::Model>& synced);
  errs::Status maybeQueueRuntimeRefresh(const ctx::Context& c, const ActionRequest& request,
                                        const ActionResult& result);
  std::string now() const;

  ctx::Context ctx_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<ActionExecutor> executor_;
  std::shared_ptr<jobs::Registry> registry_;
  std::shared_ptr<runtimes::ActionStarter> runtime_;
  std::shared_ptr<actionjobs::Queue> queue_;
  std::shared_ptr<timex::Clock> clock_;
  // The service's one line of internet downloads.
  std::shared_ptr<ModelDownloadQueue> downloads_ = std::make_shared<ModelDownloadQueue>();
  timex::Duration setupPoll_ = std::chrono::milliseconds(500);
  taskgroup::Group tasks_;
};

std::shared_ptr<ActionRunner> NewActionRunner(ctx::Context c, std::shared_ptr<store::Store> store,
                                              std::shared_ptr<ActionExecutor> executor,
                                              std::shared_ptr<jobs::Registry> registry = nullptr);

// The managed llama.cpp identity of a model record (its "upstreamModelId")
// and whether it is one for the service.
std::pair<std::string, bool> managedLlamaCppModelIdentity(const domain::Model& model,
                                                          const domain::Service& service);

// ---- start-up repair

// Local llama.cpp records (by "modelRuntimeKind", or a blank one on the
// "llamacpp" provider).
bool managedLlamaCppContextCandidate(const domain::Model& model);
// The trained context length from the first 256 KiB of the file; 0 when
// the file is not a regular file or its header does not tell.
int64_t llamaCppModelContextLength(const std::string& path);
// Writes "contextLength" into every llama.cpp record that lacks a positive
// whole one and whose file tells it; the number of records written. A blank
// cache root reads and writes nothing.
errs::Result<int> ReconcileLlamaCppContextMetadata(const ctx::Context& c, store::Store& st,
                                                   std::string_view model_cache_root);

// Writes "credential://service:cliproxy/api-key" back into the managed CLI
// proxy's provider records that have no credential reference: records that
// match the one the executor builds for a managed catalogue CLI proxy and
// whose base URL is plain http on a literal loopback IP. Nothing else of a
// record changes; a second run finds nothing to do.
errs::Status ReconcileManagedProviderCredentials(const ctx::Context& c, store::Store& st);

}  // namespace halyx::modelactions
