// The control routes over runtime services, service actions, jobs, providers
// and diagnostic logs. ControlAPI holds what these handlers need beyond the
// frame: the seams to runtime supervision, runtime installation, provider
// checks and the cluster, each a narrow interface that may be absent.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/actionjobs/queue.h"
#include "internal/credentials/credentials.h"
#include "internal/credentials/pending.h"
#include "internal/controlapi/provider_urls.h"
#include "internal/ctx/ctx.h"
#include "internal/domain/domain.h"
#include "internal/domain/provider_check.h"
#include "internal/errs/errs.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/jobs/jobs.h"
#include "internal/httpapi/route_registration.h"
#include "internal/httpapi/server.h"
#include "internal/store/interfaces.h"

namespace halyx::controlapi {

namespace json = boost::json;

// ---- runtime supervision seams

// One runtime of the runtime catalogue.
struct RuntimeDescriptor {
  std::string ID;
  std::string Name;
  domain::ProviderKind Kind;
  bool Managed = false;
  // Empty for the cluster runtime.
  std::string Executable;
  int64_t DefaultPort = 0;
  boost::json::object Metadata;
  // Set only for the cluster runtime.
  bool Cluster = false;
};

class RuntimeCatalogue {
 public:
  virtual ~RuntimeCatalogue() = default;
  // Every runtime, in catalogue order.
  virtual std::vector<RuntimeDescriptor> Descriptors() const = 0;
  // A copy of the entry, or nullopt.
  virtual std::optional<RuntimeDescriptor> Find(std::string_view id) const = 0;
};

class ServiceStatusProber {
 public:
  virtual ~ServiceStatusProber() = default;
  // Never fail: a record comes back in every case.
  virtual domain::Service ProbeService(const ctx::Context& c, const domain::Service& service) = 0;
  virtual std::vector<domain::Service> ProbeServices(const ctx::Context& c,
                                                     const std::vector<domain::Service>& services) = 0;
};

// Runs an accepted runtime action on a background task of its own.
class ActionStarter {
 public:
  virtual ~ActionStarter() = default;
  virtual void Start(const actionjobs::ActionRequest& request) = 0;
};

// The update state of one runtime ({"object":"quav.halyx.runtime_update", ...}).
class RuntimeUpdateChecker {
 public:
  virtual ~RuntimeUpdateChecker() = default;
  virtual errs::Result<boost::json::object> Check(const ctx::Context& c, const domain::Service& service) = 0;
  // Whether ClearCache does anything.
  virtual bool OffersClearCache() const { return false; }
  virtual void ClearCache() {}
};

using ManagedRuntimeVersion = domain::ManagedRuntimeVersion;

// The runtime versions installed under the runtime directory.
class RuntimeInventory {
 public:
  virtual ~RuntimeInventory() = default;
  // Sorted; an error for a blank or unusable directory.
  virtual errs::Result<std::vector<ManagedRuntimeVersion>> ListManagedRuntimeVersionsForRuntime(
      const std::string& runtime_dir, std::string_view id) = 0;
};

// The diagnostics view and the public metadata of a service.
class ServiceViews {
 public:
  virtual ~ServiceViews() = default;
  // The diagnostics document of a service with its installed versions.
  virtual boost::json::object Build(const std::vector<ManagedRuntimeVersion>& versions,
                                    const domain::Service& service) = 0;
  // The public subset of a service's metadata; nullopt when nothing survives.
  virtual std::optional<boost::json::object> PublicServiceMetadata(const domain::Service& service) = 0;
};

// The machine's model workers and cluster models, stopped before engine files
// change. Every member may be absent where the platform has none.
class ModelWorkerControl {
 public:
  virtual ~ModelWorkerControl() = default;
  // An RDMA hold with a reason; the release function ends it.
  virtual errs::Result<std::function<void()>> Hold(const ctx::Context& c, std::string_view reason) = 0;
  // The cluster is formed, has a formation, or has members still stopping.
  virtual bool ClusterNeedsUnload() = 0;
  // Unloads every cluster model; ErrClusterNotFormed counts as done.
  virtual errs::Status UnloadAllClusterModels(const ctx::Context& c) = 0;
  virtual errs::Result<std::vector<std::string>> RunningWorkers(const ctx::Context& c) = 0;
  // An empty formation id stops all workers.
  virtual errs::Status StopWorker(const ctx::Context& c, std::string_view formation_id) = 0;
};
inline const errs::Error& ErrClusterNotFormed = errs::sentinel("cluster is not formed");
inline const errs::Error& errModelWorkersRunning = errs::sentinel("model workers are still running");

// ---- provider seams

// The outcome of checking a provider with its stored credential.
using ProviderCheckReply = domain::ProviderCheck;

// Checks a provider with its resolved credential (empty when it has none).
class ProviderChecker {
 public:
  virtual ~ProviderChecker() = default;
  virtual ProviderCheckReply Check(const ctx::Context& c, const domain::Provider& provider,
                                   bool credential_present, const credentials::Secret& secret) = 0;
};

// Provider model discovery and the caches that follow a provider's record.
class ProviderRuntimeState {
 public:
  virtual ~ProviderRuntimeState() = default;
  // The provider's own model list, with discovery forced on.
  virtual std::vector<domain::Model> AutoProxyModelsForProvider(const ctx::Context& c,
                                                                const domain::Provider& provider) = 0;
  // After a write: forget the discovered list and start health afresh.
  virtual void ProviderChanged(std::string_view provider_id) = 0;
  // After a delete: forget the discovered list, destination, targets and
  // concurrency state.
  virtual void ProviderRemoved(std::string_view provider_id) = 0;
};

// ---- cluster seams of the diagnostic logs

struct MemberEndpoint {
  std::string BaseURL;
  std::string Token;
  std::string ControllerID;
  std::string ControllerName;
};

class ClusterMembers {
 public:
  virtual ~ClusterMembers() = default;
  // The member's endpoint and whether it is this machine; an error for an
  // unknown member.
  virtual errs::Result<std::pair<MemberEndpoint, bool>> NetworkEndpoint(std::string_view member_id) = 0;
};

class ClusterMembership {
 public:
  virtual ~ClusterMembership() = default;
  // The controller id of this machine's membership; nullopt when it has none.
  // Reads under the membership lock.
  virtual errs::Result<std::optional<std::string>> ControllerID() = 0;
};

// What a member relay sends: GET with headers, bounded by the deadline.
struct MemberReply {
  int Status = 0;
  // At most the bytes asked for.
  std::string Body;
};
class MemberClient {
 public:
  virtual ~MemberClient() = default;
  // Follows no redirect; reads at most max_body bytes of the body.
  virtual errs::Result<MemberReply> Get(const ctx::Context& c, const std::string& url,
                                        const std::vector<std::pair<std::string, std::string>>& headers,
                                        size_t max_body) = 0;
};

// The default member client: 3 s time limit, no redirects.
std::shared_ptr<MemberClient> NewHTTPMemberClient();

// ---- helpers of the provider routes, offered to other route families

domain::Provider providerForResponse(const domain::Provider& provider);
std::vector<domain::Provider> providersForResponse(const std::vector<domain::Provider>& list);
// Equal after trimming, under Unicode simple case folding.
bool sameProviderName(std::string_view a, std::string_view b);
std::vector<domain::Model> withoutSmartRouteClassifierModels(const std::vector<domain::Model>& models);
// Kind and canonical base URL (canonicalCredentialTarget) decide whether a
// stored secret is still trusted.
bool providerCredentialTrustTargetChanged(const domain::Provider& stored, const domain::Provider& next);
errs::Result<std::vector<std::string>> modelIDsForProvider(store::Reader& st, const ctx::Context& c,
                                                           std::string_view provider_id);
errs::Result<std::vector<std::string>> presetSlugsForModels(store::Reader& st, const ctx::Context& c,
                                                            const std::vector<std::string>& model_ids);
std::vector<std::string> routePackSlugsForModels(const std::vector<domain::RoutePack>& packs,
                                                 const std::vector<std::string>& model_ids);

// The records that use some of a set of models; each list sorted.
struct providerModelDependencies {
  std::vector<std::string> modelIDs;
  std::vector<std::string> presetSlugs;
  std::vector<std::string> routePackSlugs;
  std::vector<std::string> inferencePoolSlugs;
};
// Empty ids read nothing. The first store failure is returned (a store
// without pool storage fails with "inference pool storage is unavailable").
errs::Result<providerModelDependencies> modelDependenciesForModelIDs(store::Reader& st, const ctx::Context& c,
                                                                     const std::vector<std::string>& model_ids);
errs::Result<providerModelDependencies> modelDependenciesForProvider(store::Reader& st, const ctx::Context& c,
                                                                     std::string_view provider_id);

// ---- the control API

struct ControlDeps {
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<credentials::Vault> Vault;
  // Keeps the vault's earlier value while a record that names a changed
  // secret is written (one over Vault when absent); the composition root
  // undoes what a crash left pending before serving.
  std::shared_ptr<credentials::PendingChanges> PendingCredentials;
  std::shared_ptr<jobs::Canceller> Jobs;
  std::shared_ptr<actionjobs::Queue> ActionQueue;
  std::shared_ptr<RuntimeCatalogue> Catalogue;
  std::shared_ptr<ServiceStatusProber> Status;
  std::shared_ptr<ActionStarter> Runtime;
  std::shared_ptr<RuntimeUpdateChecker> RuntimeUpdates;
  std::shared_ptr<RuntimeInventory> Inventory;
  std::shared_ptr<ServiceViews> Views;
  std::shared_ptr<ModelWorkerControl> Workers;
  std::shared_ptr<ProviderChecker> Checker;
  std::shared_ptr<ProviderRuntimeState> ProviderState;
  std::shared_ptr<ClusterMembers> Cluster;
  std::shared_ptr<ClusterMembership> Membership;
  std::shared_ptr<MemberClient> MemberHTTP;
  std::string RuntimeDir;
  // The service's own version text, stamped on log sources.
  std::string Version;
  // Default 500 ms.
  std::chrono::nanoseconds JobEventInterval{0};
  // Default the system clock.
  std::shared_ptr<timex::Clock> Clock;
};

class ControlAPI {
 public:
  // server provides the audit helpers; it must outlive this object.
  ControlAPI(httpapi::Server& server, ControlDeps deps);

  // Jobs
  void getJob(http::ResponseWriter& w, http::Request& r);
  void cancelJob(http::ResponseWriter& w, http::Request& r);
  void streamJobEvents(http::ResponseWriter& w, http::Request& r);
  void clearJob(http::ResponseWriter& w, http::Request& r);
  void clearJobs(http::ResponseWriter& w, http::Request& r);
  void listJobs(http::ResponseWriter& w, http::Request& r);
  // Providers
  void listProviders(http::ResponseWriter& w, http::Request& r);
  void listControlModels(http::ResponseWriter& w, http::Request& r);
  void getProvider(http::ResponseWriter& w, http::Request& r);
  void putProvider(http::ResponseWriter& w, http::Request& r);
  void deleteProvider(http::ResponseWriter& w, http::Request& r);
  void requestProviderAction(http::ResponseWriter& w, http::Request& r);
  // Diagnostic logs
  void getDiagnosticLogSources(http::ResponseWriter& w, http::Request& r);
  void getDiagnosticLogEntries(http::ResponseWriter& w, http::Request& r);
  void getClusterWorkerDiagnostics(http::ResponseWriter& w, http::Request& r);
  // Services
  void listServices(http::ResponseWriter& w, http::Request& r);
  void getService(http::ResponseWriter& w, http::Request& r);
  void getServiceDiagnostics(http::ResponseWriter& w, http::Request& r);
  void getServiceUpdate(http::ResponseWriter& w, http::Request& r);
  void listServiceVersions(http::ResponseWriter& w, http::Request& r);
  void requestServiceAction(http::ResponseWriter& w, http::Request& r);

  // The record the API shows for a service id: stored record and catalogue
  // entry merged; nullopt when neither knows the id. Errors are store errors.
  errs::Result<std::optional<domain::Service>> serviceByID(const ctx::Context& c, std::string_view id);
  domain::Service publicService(const domain::Service& service);
  std::vector<domain::Service> publicServices(const std::vector<domain::Service>& services);

  // The safe stop before engine files of this machine change.
  errs::Status stopModelsForUpdate(const http::Request& r);

  const ControlDeps& deps() const { return deps_; }

 private:
  void serveDiagnosticLogs(http::ResponseWriter& w, http::Request& r, bool sources, const http::Values& query);
  void proxyDiagnosticLogs(http::ResponseWriter& w, http::Request& r, bool sources, http::Values query);
  std::mutex& credentialLock(const std::string& ref);

  // The steps of putProvider (providers.cpp); each answers the request
  // itself when it refuses.
  struct providerPut;
  struct providerCredentialOutcome;
  std::optional<providerPut> readProviderPut(http::ResponseWriter& w, http::Request& r, const std::string& id);
  bool checkProviderConflicts(http::ResponseWriter& w, http::Request& r, providerPut& put);
  bool buildNextProvider(http::ResponseWriter& w, http::Request& r, providerPut& put);
  bool applyProviderModelSelection(http::ResponseWriter& w, http::Request& r, providerPut& put);
  std::optional<providerCredentialOutcome> applyProviderCredential(http::ResponseWriter& w, http::Request& r,
                                                                   providerPut& put);
  void saveProvider(http::ResponseWriter& w, http::Request& r, providerPut& put, providerCredentialOutcome credential);

  // The steps of requestServiceAction (services.cpp); each answers the
  // request itself when it refuses.
  struct serviceAction;
  std::optional<serviceAction> readServiceAction(http::ResponseWriter& w, http::Request& r);
  bool checkServiceActionOptions(http::ResponseWriter& w, http::Request& r, serviceAction& a);
  bool prepareServiceRecord(http::ResponseWriter& w, http::Request& r, serviceAction& a);
  bool stopWorkersBeforeEngineChange(http::ResponseWriter& w, http::Request& r, serviceAction& a);
  void enqueueServiceAction(http::ResponseWriter& w, http::Request& r, serviceAction& a);

  httpapi::Server& server_;
  ControlDeps deps_;
  std::mutex credentialLocksMu_;
  std::map<std::string, std::shared_ptr<std::mutex>> credentialLocks_;
};

// The control routes with their handlers, for the server to register; the
// handlers keep api alive.
std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<ControlAPI> api);

// The one 409 for an active job that already targets a service or provider.
void writeActiveActionJobConflict(http::ResponseWriter& w, const http::Request& r, const domain::Job& job,
                                  const actionjobs::Target& target);
// The reply for a failed safe stop.
void writeModelWorkersRunning(http::ResponseWriter& w, const http::Request& r, const errs::Error& err);

}  // namespace halyx::controlapi
