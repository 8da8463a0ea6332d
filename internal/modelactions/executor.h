// The local action executor: carries out one model action against the
// runtime that owns the model (over its HTTP API on the loopback interface),
// a cloud provider whose model list is synced, or another machine running
// this service. It knows no job, no store and no queue: the runner hands it a
// service, an action and the options, and saves what it returns.
//
// The same executor lists providers' models without a job (ListProviderModels),
// which is how the models API discovers the models of auto-proxy providers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/credentials/credentials.h"
#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/imagepipeline/imagepipeline.h"
#include "internal/modelactions/action.h"
#include "internal/modelactions/copies.h"
#include "internal/modelactions/hub.h"
#include "internal/modelactions/ollama_api.h"
#include "internal/modelcopy/modelcopy.h"
#include "internal/modellinks/modellinks.h"
#include "internal/modelstorage/modelstorage.h"
#include "internal/providers/transport.h"
#include "internal/timex/timex.h"

namespace halyx::modelactions {

namespace mlx_detail {
struct mlxModel;
}

// ---- provider model lists

struct ProviderModelListResult {
  // The models offered, in the order each kind describes.
  std::vector<domain::Model> Models;
  // Entries of the provider's list that did not become models.
  int64_t Skipped = 0;
  // The provider's image catalogue could not be fetched this time.
  bool ImageModelsUnavailable = false;
};

class ProviderModelLister {
 public:
  virtual ~ProviderModelLister() = default;
  // The provider's models as catalogue records; stores nothing and does not
  // look at the provider's enabled flag. The secret is the resolved
  // credential, or empty.
  virtual errs::Result<ProviderModelListResult> ListProviderModels(const ctx::Context& c,
                                                                   const domain::Provider& provider,
                                                                   const credentials::Secret& secret) = 0;
};

// The kinds whose models can be listed and synced: openai, anthropic,
// openrouter, bedrock, azure, typesafe, ollama, llamacpp, mlx and
// openai-compatible-local.
bool SupportsProviderSync(std::string_view kind);

// current plus every previous model serving "openai.images": appended when
// missing, put in place of a current model of that id that does not serve it.
std::vector<domain::Model> RetainUnavailableImageModels(std::vector<domain::Model> current,
                                                        const std::vector<domain::Model>& previous);

// ---- the executor

struct LocalActionExecutorOptions {
  std::string ModelCacheDir;
  std::string RuntimeDir;
};

// Builds an outbound request; replaceable as a whole.
using ModelHTTPRequestBuilder =
    std::function<errs::Result<httpclient::Request>(std::string method, std::string url, std::string body)>;
ModelHTTPRequestBuilder& newModelHTTPRequest();

// The host facts the dispatch reads; replaceable as a whole.
struct HostFacts {
  // "linux", "darwin", "windows".
  std::string OS;
  // "amd64", "arm64".
  std::string Arch;
  std::function<std::string()> OSVersion;
};
HostFacts& hostFacts();

// The link manager over a model cache root; replaceable as a whole.
using OllamaLinkManagerFactory = std::function<std::shared_ptr<modellinks::Manager>(std::string_view root)>;
OllamaLinkManagerFactory& ollamaLinkManager();

// The waits of the Ollama actions; replaceable for tests.
struct OllamaTimings {
  // A sync waits this long for the runtime to list its models.
  timex::Duration SyncReadyTimeout = std::chrono::seconds(10);
  timex::Duration SyncRetryDelay = std::chrono::milliseconds(250);
  // An unload waits this long for the model to leave memory.
  timex::Duration UnloadTimeout = std::chrono::seconds(30);
  timex::Duration UnloadPollInterval = std::chrono::milliseconds(250);
};
OllamaTimings& ollamaTimings();

// The waits of the llama.cpp router actions; replaceable for tests.
struct LlamaCppTimings {
  timex::Duration LoadTimeout = std::chrono::seconds(600);
  timex::Duration UnloadTimeout = std::chrono::seconds(30);
  timex::Duration PollInterval = std::chrono::milliseconds(100);
};
LlamaCppTimings& llamaCppTimings();

// The waits of the MLX load and unload; replaceable for tests.
struct MLXTimings {
  timex::Duration LoadTimeout = std::chrono::seconds(600);
  timex::Duration UnloadTimeout = std::chrono::seconds(30);
  timex::Duration PollInterval = std::chrono::milliseconds(100);
};
MLXTimings& mlxTimings();

// The cluster sync asks again after a transport failure or a refused status;
// replaceable for tests. Fewer than 1 attempt counts as 1.
struct ClusterSyncTimings {
  int MaxAttempts = 12;
  timex::Duration RetryDelay = std::chrono::milliseconds(500);
};
ClusterSyncTimings& clusterSyncTimings();

// The models found in the MLX model cache by one scan.
struct MLXCacheScan {
  std::vector<domain::Model> Models;
  int64_t Skipped = 0;
};
// The scans of the MLX model cache that a sync joins with the server's list:
// the records of the service's own downloads (Managed) and the complete
// snapshots of the hub cache (Existing). An empty function is the real scan
// of the executor's model cache; tests may put their own in place.
struct MLXCacheScans {
  std::function<errs::Result<MLXCacheScan>(const ctx::Context&, const domain::Service&)> Managed;
  std::function<errs::Result<MLXCacheScan>(const ctx::Context&, const domain::Service&)> Existing;
};
MLXCacheScans& mlxCacheScans();

// The MLX snapshot download; replaceable as a whole. Empty: the executor's
// own pull from the Hub.
struct MLXDownloads {
  std::function<errs::Result<ActionResult>(const ctx::Context&, const domain::Service&, const ActionOptions&)> Pull;
};
MLXDownloads& mlxDownloads();

// The file operations of a llama.cpp model delete; replaceable as a whole.
struct LlamaCppFileOps {
  // Removes one file (never a folder).
  std::function<errs::Status(const std::string& path)> Remove;
};
LlamaCppFileOps& llamaCppFileOps();

// The file-system checks of an image bundle pull; replaceable as a whole.
struct ImagePipelineOps {
  // Room for bytes (plus the reserve) at path.
  std::function<errs::Status(std::string_view path, int64_t bytes)> CheckSpace;
};
ImagePipelineOps& imagePipelineOps();

// The model record of an installed image bundle.
domain::Model imageBundleModel(const domain::Service& service, const imagepipeline::Bundle& bundle);

class LocalActionExecutor : public ActionExecutor, public ProviderModelLister, public ModelCopier {
 public:
  // An absent client is the provider layer's shared client, which never
  // follows a redirect (a credential is never sent on to another address).
  LocalActionExecutor(std::shared_ptr<httpclient::Doer> client, LocalActionExecutorOptions options,
                      std::shared_ptr<credentials::Vault> vault);

  // The dispatch: provider sync, then the host checks, then a model copy,
  // then the runtime kind's own actions.
  errs::Result<ActionResult> Execute(const ctx::Context& c, const domain::Service& service, std::string_view action,
                                     const ActionOptions& options) override;

  errs::Result<ProviderModelListResult> ListProviderModels(const ctx::Context& c, const domain::Provider& provider,
                                                           const credentials::Secret& secret) override;

  // The roots change when the settings change; actions started afterwards
  // read the new ones.
  void SetModelCacheDir(std::string_view dir);
  void SetRuntimeDir(std::string_view dir);
  std::string modelCacheRoot() const;
  std::string runtimeRoot() const;

  // A provider model sync: resolves the credential, reports progress and
  // lists the models; the runner then saves them and prunes the ones gone.
  errs::Result<ActionResult> syncCloudProvider(const ctx::Context& c, const domain::Provider& provider,
                                               std::string_view action, const ActionOptions& options);

  // Fetches one Hugging Face Hub file into a new file at target (its parent
  // folders made as needed) and returns its size and SHA-256; max_bytes < 0
  // means no limit. Requests carry no credential and follow redirects; the
  // download policy retries, resumes large files and reports progress.
  errs::Result<WrittenModelFile> downloadHuggingFaceLlamaCppFileWithDigest(const ctx::Context& c,
                                                                           const std::string& target,
                                                                           int64_t max_bytes,
                                                                           const DownloadProgressFunc& progress,
                                                                           const HubFileSource& source);
  // The client of model downloads from public hosts; it follows redirects
  // (dropping credentials across origins). Replaceable before use.
  void SetDownloadClient(std::shared_ptr<httpclient::Doer> client);
  httpclient::Doer& downloadClient() const;

  // The copy plan of a model this service manages, with the local file
  // behind each plan path (copy_source.cpp). Refusals are modelcopy::Problem
  // errors; an unconfigured cache and a cancelled context pass through.
  using CopyPlan = CopyPlanFiles;
  errs::Result<CopyPlan> ModelCopyPlan(const ctx::Context& c, const domain::Service& service,
                                       const domain::Model& model) override;

  // The target side of a copy (copy_check.cpp): the plan fetched from the
  // best source address, and the plan held against this machine's disk.
  errs::Result<FetchedCopyPlan> FetchModelCopyPlan(const ctx::Context& c, const CopySource& source) override;
  errs::Result<CopyCheck> CheckModelCopy(const ctx::Context& c, const domain::Service& service,
                                         const modelcopy::Plan& plan, std::string_view base_url) override;

  // The image models of the provider's catalogue at path (under its base
  // URL), within 2 s and 4 MiB, never following a redirect.
  errs::Result<ProviderModelListResult> listImageModels(const ctx::Context& c, const domain::Provider& provider,
                                                        const credentials::Secret& secret, std::string_view path);

  httpclient::Doer& client() const { return *client_; }
  const std::shared_ptr<httpclient::Doer>& client_ptr() const { return client_; }

 private:
  // The model actions of one runtime kind, after the dispatch accepted the
  // action and its source.
  errs::Result<ActionResult> runtimeKindAction(const ctx::Context& c, const domain::Service& service,
                                               std::string_view action, const ActionOptions& options);
  // The Ollama actions (ollama_actions.cpp).
  errs::Result<ActionResult> executeOllama(const ctx::Context& c, const domain::Service& service,
                                           std::string_view action, const ActionOptions& options);
  errs::Result<ActionResult> pullOllama(const ctx::Context& c, const domain::Service& service,
                                        const ActionOptions& options);
  errs::Result<ActionResult> syncOllama(const ctx::Context& c, const domain::Service& service,
                                        const ActionOptions& options);
  errs::Result<ActionResult> loadOllama(const ctx::Context& c, const domain::Service& service,
                                        const ActionOptions& options);
  errs::Result<ActionResult> unloadOllama(const ctx::Context& c, const domain::Service& service,
                                          const ActionOptions& options);
  errs::Result<ActionResult> deleteOllama(const ctx::Context& c, const domain::Service& service,
                                          const ActionOptions& options);
  errs::Result<std::vector<ollamaTagModel>> listOllamaTags(const ctx::Context& c, const domain::Service& service);
  errs::Result<std::vector<ollamaTagModel>> listOllamaTagsWhenReady(const ctx::Context& c,
                                                                    const domain::Service& service);
  errs::Result<domain::Model> pulledOllamaModel(const ctx::Context& c, const domain::Service& service,
                                                std::string_view requested_id, std::string_view requested_ref);
  errs::Result<bool> ollamaModelResident(const ctx::Context& c, const domain::Service& service,
                                         std::string_view runtime_model);
  errs::Status waitForOllamaModelUnloaded(const ctx::Context& c, const domain::Service& service,
                                          std::string_view runtime_model, timex::Duration timeout);

  // The llama.cpp router actions (llamacpp_lifecycle.cpp).
  errs::Result<ActionResult> executeLlamaCpp(const ctx::Context& c, const domain::Service& service,
                                             std::string_view action, const ActionOptions& options);
  errs::Result<ActionResult> syncLlamaCpp(const ctx::Context& c, const domain::Service& service,
                                          const ActionOptions& options);
  // A pull from the Hub or an import of a local file (llamacpp_pull.cpp).
  errs::Result<ActionResult> pullLlamaCpp(const ctx::Context& c, const domain::Service& service,
                                          const ActionOptions& options);
  // The models folder: the cache root's llama.cpp folder, else the
  // service's "modelsDir".
  errs::Result<std::string> llamaCppModelsDir(const domain::Service& service) const;
  errs::Result<CopyPlan> llamaCppCopyPlan(const ctx::Context& c, const domain::Service& service,
                                          std::string_view upstream);
  errs::Result<ActionResult> loadLlamaCpp(const ctx::Context& c, const domain::Service& service,
                                          const ActionOptions& options);
  errs::Result<ActionResult> unloadLlamaCpp(const ctx::Context& c, const domain::Service& service,
                                            const ActionOptions& options);
  errs::Result<ActionResult> deleteLlamaCpp(const ctx::Context& c, const domain::Service& service,
                                            const ActionOptions& options);
  // Makes sure the server no longer holds the model before its files go.
  errs::Status releaseLlamaCppModelForDelete(const ctx::Context& c, const domain::Service& service,
                                             std::string_view runtime_id);
  errs::Result<bool> llamaCppModelReleased(const ctx::Context& c, const domain::Service& service,
                                           std::string_view runtime_id);
  errs::Result<httpclient::Response> doLlamaCpp(const ctx::Context& c, std::string_view method, std::string_view path,
                                                const std::optional<boost::json::value>& body,
                                                const domain::Service& service);
  // The server's list as (id, state) pairs: checked gives every entry with a
  // failed or exited model as "failed"; otherwise entries without an id are dropped.
  errs::Result<std::vector<std::pair<std::string, std::string>>> llamaCppModelList(const ctx::Context& c,
                                                                                   const domain::Service& service,
                                                                                   bool checked);
  // The state of one model; nullopt when it is not listed.
  errs::Result<std::optional<std::string>> llamaCppModelState(const ctx::Context& c, const domain::Service& service,
                                                             std::string_view runtime_id);
  errs::Result<std::map<std::string, std::string>> llamaCppRouterStates(const ctx::Context& c,
                                                                       const domain::Service& service);
  errs::Status requestLlamaCppModelState(const ctx::Context& c, const domain::Service& service,
                                         std::string_view path, std::string_view runtime_id);
  errs::Status waitForLlamaCppModelLoaded(const ctx::Context& c, const domain::Service& service,
                                          std::string_view runtime_id, timex::Duration timeout);
  errs::Status waitForLlamaCppRouterUnloaded(const ctx::Context& c, const domain::Service& service,
                                             std::string_view runtime_id, timex::Duration timeout);

  // The syncs of the CLI proxy, the foundation-models sidecar (both called
  // with their API key from the vault) and the cluster (runtime_syncs.cpp).
  errs::Result<httpclient::Response> doKeyedRuntime(const ctx::Context& c, const domain::Service& service,
                                                    std::string_view path, bool foundation);
  errs::Result<ActionResult> syncKeyedRuntime(const ctx::Context& c, const domain::Service& service,
                                              const ActionOptions& options, bool foundation);
  errs::Result<ActionResult> syncCluster(const ctx::Context& c, const domain::Service& service,
                                         const ActionOptions& options);

  // The MLX actions (mlx_actions.cpp).
  struct MLXModelState {
    bool loaded = false;
    bool loading = false;
    bool found = false;
  };
  errs::Result<ActionResult> executeMLX(const ctx::Context& c, const domain::Service& service,
                                        std::string_view action, const ActionOptions& options);
  errs::Result<ActionResult> syncMLX(const ctx::Context& c, const domain::Service& service,
                                     const ActionOptions& options);
  errs::Result<ActionResult> changeMLXModelState(const ctx::Context& c, const domain::Service& service,
                                                 const ActionOptions& options, std::string_view action, bool loaded,
                                                 timex::Duration timeout);
  errs::Status waitForMLXModelState(const ctx::Context& c, const domain::Service& service,
                                    std::string_view runtime_model, bool loaded, timex::Duration timeout);
  errs::Result<MLXModelState> mlxModelState(const ctx::Context& c, const domain::Service& service,
                                            std::string_view runtime_model);
  errs::Result<std::map<std::string, std::string>> mlxModelTypes(const ctx::Context& c,
                                                                 const domain::Service& service);

 public:
  // Requests to the MLX server; the downloads use them for the reload and
  // the lookup of a runtime model. A status outside 2xx is
  // MODEL_ACTION_REQUEST_FAILED naming the operation, with "statusCode".
  errs::Result<httpclient::Response> doMLXRequest(const ctx::Context& c, std::string_view method,
                                                     const std::string& url, std::string_view operation);
  errs::Result<httpclient::Response> doMLX(const ctx::Context& c, const domain::Service& service,
                                              std::string_view path);
  errs::Status doMLXAdmin(const ctx::Context& c, const domain::Service& service, std::string_view method,
                          std::string_view path);
  // Asks a running MLX server to read its models again; false for a service
  // that is not running.
  errs::Result<bool> reloadRunningMLX(const ctx::Context& c, const domain::Service& service);
  // The models a running MLX server lists under "/models".
  errs::Result<std::vector<mlx_detail::mlxModel>> mlxRuntimeModels(const ctx::Context& c,
                                                                   const domain::Service& service);
  // The name a running MLX server serves the repository under, or "".
  errs::Result<std::string> findMLXRuntimeModel(const ctx::Context& c, const domain::Service& service,
                                                std::string_view repository);
  // Reloads a running MLX server and looks the repository up, within 30 s;
  // "" when it is not running or that bound ran out.
  errs::Result<std::string> refreshRunningMLXCache(const ctx::Context& c, const domain::Service& service,
                                                   std::string_view repository);
  // An MLX snapshot from the Hugging Face Hub into the model cache (mlx_pull.cpp).
  errs::Result<ActionResult> pullMLX(const ctx::Context& c, const domain::Service& service,
                                     const ActionOptions& options);
  // Removes a model this service placed in the MLX cache (mlx_delete.cpp).
  errs::Result<ActionResult> deleteMLX(const ctx::Context& c, const domain::Service& service,
                                       const ActionOptions& options);
  errs::Result<ActionResult> deleteMLXLink(const domain::Service& service, const domain::Model& model,
                                           std::string_view repository, std::string_view commit);

 private:
  // The image runtime's bundles (image_pipeline.cpp).
  errs::Result<ActionResult> executeImagePipeline(const ctx::Context& c, const domain::Service& service,
                                                  std::string_view action, const ActionOptions& options);
  errs::Status pullImagePipelineArtifacts(const ctx::Context& c, const std::string& cache,
                                          const std::string& service_id, const ActionOptions& options,
                                          const std::string& directory,
                                          const std::vector<imagepipeline::Artifact>& artifacts);
  // Makes the running engine unload the bundle when it holds it.
  errs::Status releaseImageBundle(const ctx::Context& c, const domain::Service& service,
                                  const imagepipeline::Bundle& bundle);
  // One call to the engine on the loopback interface; the answer's first MiB.
  errs::Result<std::string> imageEngineCall(const ctx::Context& c, const domain::Service& service,
                                            std::string_view method, std::string_view path,
                                            const std::optional<std::string>& body);
  // The copy job (copy_job.cpp).
  errs::Result<ActionResult> copyModelFromPeer(const ctx::Context& c, const domain::Service& service,
                                               const ActionOptions& options);
  errs::Result<std::string> copyRootDir(const domain::Service& service, std::string_view kind) const;
  errs::Result<std::vector<copyTarget>> copyTargets(const domain::Service& service, const modelcopy::Plan& plan) const;
  errs::Result<domain::Model> registerCopiedModel(const ctx::Context& c, const domain::Service& service,
                                                  const modelcopy::Plan& plan, size_t file_count);

  // Each kind's listing (provider_lists.cpp and the files named for the kind).
  errs::Result<ProviderModelListResult> listOpenAICompatibleModels(const ctx::Context& c,
                                                                   const domain::Provider& provider,
                                                                   const credentials::Secret& secret,
                                                                   std::string_view name,
                                                                   std::string_view default_base);
  errs::Result<ProviderModelListResult> listAnthropicModels(const ctx::Context& c, const domain::Provider& provider,
                                                            const credentials::Secret& secret);
  errs::Result<ProviderModelListResult> listOpenRouterModels(const ctx::Context& c, const domain::Provider& provider,
                                                             const credentials::Secret& secret);
  errs::Result<ProviderModelListResult> listTypeSafeModels(const ctx::Context& c, const domain::Provider& provider,
                                                           const credentials::Secret& secret);
  errs::Result<ProviderModelListResult> listAzureModels(const domain::Provider& provider);
  errs::Result<ProviderModelListResult> listOllamaProviderModels(const ctx::Context& c,
                                                                 const domain::Provider& provider,
                                                                 const credentials::Secret& secret);
  // The provider's image catalogue merged into a finished listing; a
  // catalogue that cannot be read leaves the listing as it is, marked as
  // lacking its image models (image_catalog.cpp).
  ProviderModelListResult addImageModels(const ctx::Context& c, const domain::Provider& provider,
                                         const credentials::Secret& secret, ProviderModelListResult result);

  std::shared_ptr<httpclient::Doer> client_;
  std::shared_ptr<httpclient::Doer> downloadClient_;
  std::shared_ptr<credentials::Vault> vault_;
  // Guards the two roots and nothing else; never held across a request.
  mutable std::shared_mutex mu_;
  std::string modelCacheDir_;
  std::string runtimeDir_;
};

// The plain client of model downloads: follows redirects, no credentials.
std::shared_ptr<httpclient::Doer> newModelDownloadClient();

std::shared_ptr<LocalActionExecutor> NewLocalActionExecutorWithOptions(
    std::shared_ptr<httpclient::Doer> client, LocalActionExecutorOptions options,
    std::shared_ptr<credentials::Vault> vault = nullptr);

// ---- records of local runtimes

// The OpenAI-compatible base of a local runtime: its base URL (or the
// catalogue's loopback address) with the path "/v1". Not this service's own
// gateway.
std::string gatewayBaseURL(const domain::Service& service);
// The path without a trailing "/v1" and trailing "/".
std::string stripGatewayPath(std::string_view path);
// The provider record under which a local runtime's models are listed.
domain::Provider localProviderForService(const domain::Service& service);
// options.ModelID when not blank, else service id, "/" and options.Model.
std::string modelIDForService(const domain::Service& service, const ActionOptions& options);
// An absolute path, a "~" path or a text holding a backslash.
bool looksLikeLocalPath(std::string_view value);
// The part after the last "/" (unless it ends the text), trimmed.
std::string modelDisplayName(std::string_view upstream_model);

bool IsManagedRuntimeProvider(const domain::Provider& provider, const domain::Service& service);
bool IsManagedRuntimeDestination(const domain::Provider& provider, const domain::Model& model,
                                 const domain::Service& service);
bool IsProviderSyncedRuntimeDestination(const domain::Provider& provider, const domain::Model& model,
                                        const domain::Service& service);
bool isManagedModelForService(const domain::Model& model, const domain::Service& service);
bool isManagedModelForProvider(const domain::Model& model, const domain::Provider& provider);

// Both non-empty: the first entry of each id, sorted by id. One empty: an
// unchanged copy of the other.
std::vector<domain::Model> mergeModelListsByID(const std::vector<domain::Model>& first,
                                               const std::vector<domain::Model>& second);

// ---- Ollama model records and replies

// 95 on "success" in any letter case; else 10 without positive totals; else
// 10 plus the whole part of completed/total x 80, at most 95.
int ollamaPullProgress(std::string_view status, int64_t total, int64_t completed);
// Both trimmed, non-empty and equal, as they are or without one ":latest".
bool ollamaModelNameMatches(std::string_view a, std::string_view b);
// An unreadable reply, or a status from 400 to 500.
bool ollamaModelIsBroken(const errs::Error& err);
// The runtime could not be reached or answered 5xx.
bool retryableOllamaSyncError(const errs::Error& err);
// The runtime answered 404.
bool ollamaDeleteAlreadyMissing(const errs::Error& err);
// The id a pulled model is saved under: the canonical "<service>/<ref:tag>"
// unless the caller chose an id of their own.
std::string canonicalOllamaPullModelID(const domain::Service& service, std::string_view requested_id,
                                       std::string_view requested_ref, std::string_view runtime_model);
domain::Model localModelForOllama(const domain::Service& service, std::string_view model_id,
                                  std::string_view upstream);
void applyOllamaCapabilities(domain::Model& model, std::string_view runtime_model,
                             const std::vector<std::string>& capabilities);

// ---- llama.cpp model ids

// The trimmed text when it is a valid runtime model id (a GGUF path inside
// the models folder); else MODEL_ACTION_UNSUPPORTED.
errs::Result<std::string> llamaCppRuntimeModelID(std::string_view text);
// The runtime model id of a load or unload: the stored local record of this
// service must name exactly the model asked for.
errs::Result<std::string> llamaCppLifecycleActionModel(const domain::Service& service, const ActionOptions& options);

// The runtime model id of a delete: the record must be a model this service
// manages, then the lifecycle checks apply.
errs::Result<std::string> managedLlamaCppActionModel(const domain::Service& service, const ActionOptions& options);
// The absolute path of a runtime model id inside the models folder.
errs::Result<std::string> llamaCppManagedModelPath(std::string_view folder, std::string_view runtime_id);
// Every file of the model: the other shards and the projector first, the
// main file last; only the managed path when the scan does not know it.
errs::Result<std::vector<std::string>> llamaCppManagedModelPaths(std::string_view folder, std::string_view runtime_id);
// Inspects every path, then removes the existing ones in order; the number
// removed. Nothing is removed when one inspection fails.
errs::Result<int64_t> removeLlamaCppManagedModelFiles(const ctx::Context& c, std::string_view folder,
                                                      const std::vector<std::string>& paths);
// ---- MLX

// The server's API: the gateway base path, "/" and path.
errs::Result<std::string> mlxAPIURL(const domain::Service& service, std::string_view path);
// ".../models/<id as one path segment>/<action>".
errs::Result<std::string> mlxModelActionAPIURL(const domain::Service& service, std::string_view model_id,
                                               std::string_view action);
// The admin API: the base path without its final "/v1", "/" and path.
errs::Result<std::string> mlxAdminAPIURL(const domain::Service& service, std::string_view path);
// The record of one entry of the server's list; none for a local path or an
// id the catalogue cannot hold.
std::optional<domain::Model> mlxLocalModel(const domain::Service& service, std::string_view entry_id,
                                           std::string_view object, int64_t created, std::string_view type);
// The server's records joined with the cache's by upstream name (cached
// metadata wins); sorted by id once the cache holds anything.
std::vector<domain::Model> mergeMLXDiscoveredAndCachedModels(const std::vector<domain::Model>& discovered,
                                                             const std::vector<domain::Model>& cached);
// The cached upstream names the server does not serve, in cache order.
std::vector<std::string> mlxModelsMissingFromRuntime(const std::vector<std::string>& served,
                                                     const std::vector<domain::Model>& cached);
errs::Result<std::string> mlxLifecycleActionModel(const domain::Service& service, const ActionOptions& options);

// ---- cluster sync

// The service id, "/" and the trimmed model without one leading service id
// and "/"; empty for a blank model.
std::string clusterSyncRequestedModelID(const domain::Service& service, std::string_view model);
ActionResult clusterSyncResult(const domain::Service& service, std::vector<domain::Model> models, int64_t skipped,
                               bool fallback);
// The requested model alone, marked "clusterModelDiscoveryFallback"; none for
// a blank model or one the catalogue cannot hold.
std::optional<ActionResult> clusterSyncFallbackResult(const domain::Service& service, std::string_view model,
                                                      int64_t skipped);
// Waits the delay unless the context ends first (its error); a delay of 0
// or less only checks the context.
errs::Status waitClusterSyncRetry(const ctx::Context& c, timex::Duration delay);

// The error chain holds a failed connection attempt.
bool llamaCppRouterUnreachable(const errs::Error& err);

// The catalogue record of one llama.cpp model; none for an id the catalogue
// cannot hold.
std::optional<domain::Model> llamaCppModelForLayout(const domain::Service& service,
                                                    const modelstorage::LlamaCppModelFile& file);

// ---- model copy sources

// "sha256:" and exactly 64 lower-case hex digits.
bool validOllamaBlobDigest(std::string_view digest);
// "manifests/<registry>/<namespace>/<name>/<tag>" of a reference with a tag;
// none for one that cannot be mapped to a clean path.
std::optional<std::string> ollamaManifestRelativePath(std::string_view reference);
// config.json, a weight file, and every shard each weight index names.
bool mlxCopySnapshotComplete(const std::string& snapshot_dir, const std::set<std::string>& present);

// MODEL_ACTION_UNSUPPORTED naming the platforms the service runs on.
errs::Error unsupportedPlatformAction(const domain::Service& service, std::string_view os);

}  // namespace halyx::modelactions
