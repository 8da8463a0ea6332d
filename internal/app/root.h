// The pieces of the composition root that are worth testing on their own:
// the runtime platform, the models directory, the cluster wiring, the runtime
// installer wiring, the usage pruner and the restart intent of managed
// runtimes, and the runtime supervision as the service assembles it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/actionjobs/queue.h"
#include "internal/config/config.h"
#include "internal/communitycatalog/community.h"
#include "internal/credentials/credentials.h"
#include "internal/featuredmodels/featured.h"
#include "internal/inferenceext/request_checks.h"
#include "internal/modelpricing/pricing.h"
#include "internal/modelregistry/registry.h"
#include "internal/controlapi/control_api.h"
#include "internal/hostmetrics/hostmetrics.h"
#include "internal/inferenceext/provider_invoke.h"
#include "internal/jobs/jobs.h"
#include "internal/metrichistory/metrichistory.h"
#include "internal/runtimes/crash_restarter.h"
#include "internal/runtimes/executor.h"
#include "internal/runtimeinstall/manifest_source.h"
#include "internal/runtimeinstall/release_feed.h"
#include "internal/runtimeinstall/update_checker.h"
#include "internal/runtimes/probe.h"
#include "internal/runtimes/readiness_gate.h"
#include "internal/runtimes/runner.h"
#include "internal/runtimeadminapi/runtime_admin_api.h"
#include "internal/settingsapi/settings_api.h"
#include "internal/gateway/router.h"
#include "internal/routebudget/conversation.h"
#include "internal/routebudget/counters.h"
#include "internal/smartroute/local_classifier.h"
#include "internal/smartroute/resilient.h"
#include "internal/ctx/ctx.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/store/interfaces.h"
#include "internal/store/store.h"
#include "internal/timex/timex.h"
#include "internal/toolstore/interfaces.h"

namespace halyx::accessapi {
class AccessAPI;
class ToolGateway;
}
namespace halyx::toolgateway {
class Manager;
}
namespace halyx::mcpapi {
class ToolListSubscribers;
}
namespace halyx::managedsettings {
class Installation;
}
namespace halyx::toolsigninapi {
class Broker;
}
namespace halyx::modelsapi {
class ModelsAPI;
class ModelPriceLimits;
}
namespace halyx::modelactions {
class LocalActionExecutor;
class ActionRunner;
class ModelActionStarter;
}

namespace halyx::app {

// ---- model knowledge

// The catalogues of model facts the service keeps: each refreshes itself on
// tasks it owns, which Close ends.
struct ModelKnowledge {
  std::shared_ptr<modelpricing::Catalog> Prices;
  std::shared_ptr<featuredmodels::Catalog> Featured;
  std::shared_ptr<communitycatalog::Catalog> Community;
  std::shared_ptr<modelregistry::Registry> Registry;
  void Close();
};
// The catalogues at their addresses on the vendor's catalogue host (the
// community tables on the control plane); prices keep their copy and the
// user's overrides in the store.
ModelKnowledge buildModelKnowledge(const config::Config& cfg, std::shared_ptr<store::ModelPriceStore> prices);
// The context size and maximum output of cloud models as their price records
// (an override or a published price) give them, for the models API.
std::shared_ptr<modelsapi::ModelPriceLimits> modelPriceLimits(std::shared_ptr<modelpricing::Catalog> prices);

// This service's part in central analytics: "collector" when the settings
// switch is on, "satellite" when it reports to a collector, else
// "unconfigured". A store that cannot be read counts as neither.
std::string centralAnalyticsRole(const ctx::Context& c, store::SQLiteStore& state);

// The check of a direct evaluation body before a provider call: no
// "stream", then the decision rules for its state, questions and images.
std::optional<inferenceext::gatewayValidationError> validateEvaluationBody(const inferenceext::gatewayBodyObject& raw);

// ---- runtime platform

// The release naming of the machine: operating system, architecture and the
// backends wanted in order.
using RuntimePlatform = runtimerelease::RuntimePlatform;

// "cpu" is always among the preferences; the first backend is the platform's,
// the second its fallback; no backends at all give "cpu" alone.
RuntimePlatform runtimePlatformForBackends(std::string_view os, std::string_view arch,
                                           const std::vector<std::string>& backends);

// The host's runtime platform: the backends the machine's GPUs offer, from a
// full hardware collection with positional device ids.
RuntimePlatform runtimePlatformForHost(const ctx::Context& c);

// ---- host metrics history

// One reading of the host series at now: "host" (CPU utilisation percent,
// memory used bytes, network receive and transmit and disk read and write
// bytes per second), "host-insights", "host-gpu" and "host-power" when the
// sample carries them. The sampler's first call only primes: nothing is
// recorded then.
void recordHostMetrics(hostmetrics::Sampler& sampler, metrichistory::Recorder& history, const ctx::Context& c,
                       timex::Time now);

inline constexpr std::chrono::seconds defaultHistorySampleInterval{1};

// Records the host series once per interval (the first one interval after the
// start) until Stop or the end of its context. A slow reading delays the next;
// ticks missed meanwhile are dropped.
class hostHistorySampler {
 public:
  hostHistorySampler(const ctx::Context& c, std::shared_ptr<hostmetrics::Sampler> sampler,
                     std::shared_ptr<metrichistory::Recorder> history, std::chrono::nanoseconds interval);
  ~hostHistorySampler();
  // Ends the loop and waits for it; a reading under way finishes first.
  void Stop();

 private:
  ctx::CancelFunc cancel_;
  std::thread loop_;
};

// ---- models directory

// Trimmed, lexically cleaned and made absolute; "" stays "". A relative path
// that cannot be made absolute is returned cleaned.
std::string absoluteModelCacheDir(std::string_view dir);
// The row's models directory when a row is stored and names one, else the
// configured one, both through absoluteModelCacheDir.
std::string effectiveModelCacheDir(bool found, std::string_view configured, const domain::SettingsOverride& row);

// ---- cluster

// A cluster simulation: so many members of so much memory each.
struct SimSpec {
  int64_t Nodes = 0;
  int64_t MemoryBytes = 0;
  std::string Chip;
  std::chrono::milliseconds StepDelay{0};
  friend bool operator==(const SimSpec&, const SimSpec&) = default;
};
// Blank: no nodes. "<nodes>x<memoryGiB>" (x in either case) with at least two
// nodes and a positive memory size.
errs::Result<SimSpec> ParseSimSpec(std::string_view text);

// The operating system's host name without a trailing ".local"; "" when it
// cannot be read.
std::string clusterControllerName();

// ---- outbound network decisions

struct NetworkEvent {
  std::string Host;
  bool Allowed = false;
  bool AuditOnly = false;
  std::string Code;
};
using NetworkObserver = std::function<void(const NetworkEvent&)>;
// Records each outbound decision as an "admin_guard.outbound_network.decision"
// audit event; a failed write is logged and otherwise ignored.
NetworkObserver adminGuardAuditObserver(std::shared_ptr<store::AuditWriter> writer);

// ---- runtime installer wiring

std::vector<runtimerelease::ReleaseManifestTrustedKey> releaseManifestTrustedKeysFromConfig(
    const std::vector<config::RuntimeManifestTrustedKey>& keys);

// What the installers share: the client of release documents and archives
// (absent: the default download client, which verifies TLS and follows no
// redirect) and the platform of this machine as its backends are now.
struct RuntimeInstallerDeps {
  std::shared_ptr<runtimeinstall::RuntimeArtifactHTTPClient> Client;
  runtimeinstall::RuntimePlatformProvider PlatformProvider;
};

// The installer of the effective install policy: "feed" and "manifest" install
// signed releases (under "feed" the CLI proxy comes from its pinned upstream
// release), "upstream" the publishers' public releases, "disabled" refuses;
// none under "path", where runtime supervision finds runtimes on the search
// path.
errs::Result<std::shared_ptr<runtimes::RuntimeInstaller>> runtimeInstallerFromConfigWithProviderAndClient(
    config::Config cfg, const std::vector<RuntimePlatform>& platforms, const RuntimeInstallerDeps& deps = {});
// The signed feed source of the configuration; its options checked first.
errs::Result<std::shared_ptr<runtimeinstall::SignedRuntimeReleaseFeedHTTPSource>>
runtimeReleaseFeedHTTPSourceFromConfigWithClient(const config::Config& cfg,
                                                 std::shared_ptr<runtimeinstall::RuntimeArtifactHTTPClient> client = {});
// Beside a feed ending in "/runtime-release-feed.signed.json" only; unchecked.
std::shared_ptr<runtimeinstall::SignedRuntimeReleaseFeedHTTPSource> runtimeReleaseHistoryHTTPSourceFromConfigWithClient(
    const config::Config& cfg, std::shared_ptr<runtimeinstall::RuntimeArtifactHTTPClient> client = {});
errs::Result<std::shared_ptr<runtimeinstall::SignedReleaseManifestHTTPSource>> signedReleaseManifestHTTPSourceFromConfigWithClient(
    const config::Config& cfg, std::shared_ptr<runtimeinstall::RuntimeArtifactHTTPClient> client = {});

// The update checker's options under the effective install policy: the feed
// resolver (the CLI proxy from its pinned upstream release), the manifest
// resolver, or the default upstream resolver; none under "path" and
// "disabled".
using RuntimeUpdateCheckerOptions = runtimeinstall::RuntimeUpdateCheckerOptions;

// The first given platform, or the host's OS and architecture alone.
RuntimePlatform runtimeInstallPlatform(const std::vector<RuntimePlatform>& platforms);
RuntimeUpdateCheckerOptions runtimeUpdateCheckerFromConfigWithProviderAndClient(
    const config::Config& cfg, const std::vector<RuntimePlatform>& platforms, const RuntimeInstallerDeps& deps = {});

// ---- runtime supervision

class RuntimeActionRunner {
 public:
  virtual ~RuntimeActionRunner() = default;
  // Stops every managed process and returns the service records to store.
  virtual std::pair<std::vector<domain::Service>, errs::Error> CloseWithServices(const ctx::Context& c) = 0;
};
class CrashRestarter {
 public:
  virtual ~CrashRestarter() = default;
  virtual void Close() = 0;
};

// The runtime components, built once and shared.
struct RuntimeSupervision {
  std::shared_ptr<runtimes::ServiceReadiness> Readiness;
  std::shared_ptr<runtimes::LocalActionExecutor> Executor;
  // The status prober, concurrent probes of one service sharing one probe.
  std::shared_ptr<runtimes::ServiceStatusProber> Status;
  std::shared_ptr<runtimes::ActionRunner> Runner;
  // Restarts runtimes that exit on their own; Restarter is shut-down's view.
  std::shared_ptr<runtimes::CrashRestarter> CrashRestarts;
  std::shared_ptr<CrashRestarter> Restarter;
  // The store as the start-up reconcile and the restarter read it.
  std::shared_ptr<runtimes::RecoveryStore> Recovery;
  // The runner as shut-down and the API's action start see it.
  std::shared_ptr<RuntimeActionRunner> Actions;
  std::shared_ptr<controlapi::ActionStarter> Starter;
  // The gateway's and the router classifier's wait for a starting runtime.
  std::shared_ptr<providers::ServiceStartWaiter> StartWaiter;
};
// Runtime actions run under c; the executor reads the runtime tuning and the
// presets through state and starts the CLI proxy with keys from the vault.
RuntimeSupervision buildRuntimeSupervision(const ctx::Context& c, const config::Config& cfg,
                                           std::shared_ptr<store::Store> state,
                                           std::shared_ptr<credentials::Vault> vault,
                                           std::shared_ptr<jobs::Registry> registry,
                                           std::shared_ptr<actionjobs::Queue> queue,
                                           std::shared_ptr<runtimes::RuntimeInstaller> installer);
// Restores the managed runtimes that should run and do not: a start job for
// each, run by the runner; returns how many were queued.
errs::Result<int> reconcileRunningServices(const ctx::Context& c, const RuntimeSupervision& rs);
// The foundation-models sidecar's start preparation (its key in the vault).
std::shared_ptr<runtimes::FoundationModelsRuntimeSupport> foundationModelsSupport(
    std::shared_ptr<credentials::Vault> vault);

// Whether a stored service is a running managed runtime to bring back at the
// next start.
bool runtimeRestartIntentCandidate(const domain::Service& s);
// The record in its restart-intent form: state "running", no "pid",
// "managedBy" "quav-halyx".
domain::Service restartIntentRecord(const domain::Service& s);
errs::Status persistRuntimeRestartIntent(const ctx::Context& c, store::Store* st);

// ---- Smart Routes

// The Smart Route engine as the service assembles it.
struct SmartRouteEngine {
  // Asks the router model; kept warm by the service.
  std::shared_ptr<smartroute::LocalClassifier> Local;
  // The gateway's route classifier: the local one behind a cache and a breaker.
  std::shared_ptr<smartroute::ResilientClassifier> Classifier;
  // Route, target and caller tallies over the usage history.
  std::shared_ptr<routebudget::Counters> Counters;
  std::shared_ptr<routebudget::ConversationTokens> Conversations;
};
// The classifiers read the router's records through state and call the
// runtime with the adapters; the counters read the usage history of db.
SmartRouteEngine buildSmartRouteEngine(std::shared_ptr<store::Store> state, std::shared_ptr<store::SQLiteStore> db,
                                       const providers::AdapterMap& adapters,
                                       std::shared_ptr<providers::ServiceStartWaiter> starts);
// The facts of each Smart Route request: the caller from the request's
// context, the engine's tallies, pools through the router and the admission
// coordinator's pool lines (poolBusy may be empty).
gateway::RouteFactSourceFactory smartRouteFacts(const SmartRouteEngine& engine, std::weak_ptr<gateway::Router> router,
                                                std::function<std::pair<bool, bool>(std::string_view)> poolBusy);
// Counts each usage event into the budget tallies, in the budget zone of the
// event's Smart Route.
std::function<void(const domain::UsageEvent&)> smartRouteUsageObserver(std::shared_ptr<routebudget::Counters> counters,
                                                                        std::weak_ptr<gateway::Router> router);

// ---- control routes

struct ControlWiring {
  std::shared_ptr<store::Store> State;
  std::shared_ptr<credentials::Vault> Vault;
  std::shared_ptr<jobs::Registry> Jobs;
  std::shared_ptr<actionjobs::Queue> ActionQueue;
  RuntimeSupervision Runtimes;
  std::string RuntimeDir;
  // Provider discovery as the models API keeps it; absent until that API is
  // part of the assembled service.
  std::shared_ptr<controlapi::ProviderRuntimeState> ProviderState;
  std::shared_ptr<runtimeinstall::DefaultRuntimeUpdateChecker> RuntimeUpdates;
};
// What the control API receives: the runtime catalogue, the status prober and
// the action runner of runtime supervision, the installed-version inventory,
// the service views, the provider checker, the provider discovery state when
// wired, the member client, and the store, vault, job registry and action
// queue, and the runtime update checker. Model workers and the cluster are
// absent.
controlapi::ControlDeps controlDeps(const ControlWiring& w);

// The installed versions of managed runtimes under the runtime directory.
std::shared_ptr<controlapi::RuntimeInventory> managedRuntimeInventory();
// The diagnostics document and public metadata of a service record.
std::shared_ptr<controlapi::ServiceViews> serviceDiagnosticsViews();

// ---- access routes

// The access API: the runtime catalogue's account-managing entries, services
// as the control API shows them with its status prober, the action queue,
// and the model sync of the models API when it has a runner; connected apps
// with this machine's fleet identity from the connector state file; the tool
// gateway's sign-ins, profiles and local sessions (may be null: none).
std::shared_ptr<accessapi::AccessAPI> buildAccessAPI(httpapi::Server& server,
                                                     const std::shared_ptr<controlapi::ControlAPI>& control,
                                                     const std::shared_ptr<modelsapi::ModelsAPI>& models,
                                                     std::shared_ptr<actionjobs::Queue> queue,
                                                     const config::Config& cfg,
                                                     std::shared_ptr<accessapi::ToolGateway> tools);
// The tool gateway as the token routes use it; changed, rotated and deleted
// keys reach the clients' tool-list streams, and a key's sign-in flows end
// with it.
std::shared_ptr<accessapi::ToolGateway> accessToolGateway(
    std::shared_ptr<toolstore::ToolGatewayStore> store, std::shared_ptr<credentials::Vault> vault,
    std::shared_ptr<toolgateway::Manager> manager, std::shared_ptr<mcpapi::ToolListSubscribers> subscribers,
    std::function<std::vector<domain::ToolProfile>()> managed_profiles,
    std::shared_ptr<toolsigninapi::Broker> sign_ins);
// The tool profiles of the managed-settings policy in force now, read anew
// at every call.
std::function<std::vector<domain::ToolProfile>()> managedToolProfiles(
    std::shared_ptr<managedsettings::Installation> installation);

// ---- feature records

// The views of the feature records for the components that keep those
// records: the tool records over the store's handle, the rest answered by the
// one store object.
struct FeatureStores {
  std::shared_ptr<toolstore::ToolGatewayStore> ToolGateway;
  std::shared_ptr<toolstore::ToolGatewayAuditTransactionWriter> ToolGatewayAudit;
  std::shared_ptr<toolstore::ToolActivityStore> ToolActivity;
  std::shared_ptr<store::ConnectedAppStore> ConnectedApps;
  std::shared_ptr<store::SearchProviderStore> SearchProviders;
  std::shared_ptr<store::ModelPriceStore> ModelPrices;
  std::shared_ptr<store::ModelRecommendationStore> ModelRecommendations;
  std::shared_ptr<store::RouteImportPlanStore> RouteImportPlans;
  std::shared_ptr<store::BenchmarkSubmitterStore> BenchmarkSubmitter;
  std::shared_ptr<store::ClusterProfileStore> ClusterProfiles;
  std::shared_ptr<store::ClusterBenchmarkStore> ClusterBenchmarks;
  std::shared_ptr<store::SmartRoutePrivacyLockStore> PrivacyLocks;
  std::shared_ptr<store::ModelCapabilityCheckStore> CapabilityChecks;
  std::shared_ptr<store::ImageGalleryStore> ImageGallery;
  std::shared_ptr<store::InferenceNodeStore> InferenceNodes;
  std::shared_ptr<store::ImportDependencyCreator> ImportDependencies;
  std::shared_ptr<store::RoutePackCreator> RoutePacks;
};
FeatureStores featureStores(const std::shared_ptr<store::SQLiteStore>& st);

// ---- settings routes

// The model actions: the executor (also the providers' model lister), the
// runner that runs them as jobs, and the runner as the routes start it.
struct ModelActions {
  std::shared_ptr<modelactions::LocalActionExecutor> Executor;
  std::shared_ptr<modelactions::ActionRunner> Runner;
  std::shared_ptr<modelactions::ModelActionStarter> Starter;
};
ModelActions buildModelActions(const ctx::Context& c, const config::Config& cfg, std::shared_ptr<store::Store> state,
                               std::shared_ptr<credentials::Vault> vault, std::shared_ptr<jobs::Registry> registry,
                               std::shared_ptr<actionjobs::Queue> queue, const RuntimeSupervision& runtimes);
// Installs the shipped foundation-models sidecar and, the first time, starts
// and syncs it (a failure only warns); syncs its models after each install.
void bootstrapFoundationModels(const ctx::Context& c, const config::Config& cfg, std::shared_ptr<store::Store> state,
                               const RuntimeSupervision& runtimes, const ModelActions& models);

struct SettingsWiring {
  std::shared_ptr<store::Store> State;
  std::shared_ptr<managedsettings::Installation> ManagedSettings;
  RuntimeSupervision Runtimes;
  // Also keeps the models directory; may be absent.
  std::shared_ptr<modelactions::ActionRunner> ModelActions;
};
// What the settings routes receive: the store with the policy's layer, the
// policy installation, the automatic tuning figures of this machine, the
// runtime status prober and the runtime runner that keeps a models directory.
settingsapi::SettingsDeps settingsDeps(const SettingsWiring& w);

struct RuntimeAdminWiring {
  std::shared_ptr<store::SQLiteStore> State;
  std::shared_ptr<credentials::Vault> Vault;
  std::shared_ptr<controlapi::ControlAPI> Control;
  std::shared_ptr<toolstore::ToolGatewayStore> Tools;
};
// The service's own update, restart and removal: the self-updater of the
// signed release feed, the setup program beside the executable, the safe stop
// of model workers of the control API, and the stores that hold credential
// references.
runtimeadminapi::RuntimeAdminDeps runtimeAdminDeps(const RuntimeAdminWiring& w);

// ---- usage pruner

// What the pruner needs of the store.
class usagePrunerStore {
 public:
  virtual ~usagePrunerStore() = default;
  virtual errs::Result<std::optional<domain::SettingsOverride>> GetSettingsOverride(const ctx::Context& c) = 0;
  virtual errs::Result<int64_t> ExpireToolApprovals(const ctx::Context& c, timex::Time createdBefore,
                                                    timex::Time completedAt) = 0;
  virtual errs::Result<int64_t> PruneUsageEvents(const ctx::Context& c, timex::Time before) = 0;
  virtual errs::Result<int64_t> PruneToolExecutions(const ctx::Context& c, timex::Time before) = 0;
  virtual errs::Result<int64_t> PruneResponseRoutes(const ctx::Context& c, timex::Time before) = 0;
  virtual errs::Result<int64_t> PruneAuditEvents(const ctx::Context& c, timex::Time before) = 0;
  virtual errs::Result<int64_t> PruneTerminalJobs(const ctx::Context& c, int64_t keepLatest,
                                                  timex::Time finishedAfter) = 0;
  virtual errs::Status Maintain(const ctx::Context& c) = 0;
};
// The pruner's view of a SQLite store (or the managed-settings store over it).
std::shared_ptr<usagePrunerStore> sqliteUsagePrunerStore(std::shared_ptr<store::SQLiteStore> st);

inline constexpr std::chrono::hours defaultUsagePruneInterval{24};

// The same local clock time that many calendar days earlier (the machine's
// time zone, so a day across a clock change keeps its wall-clock time).
timex::Time addLocalDays(timex::Time t, int64_t days);

// One pass: settings, approvals, usage events, tool executions, response
// routes, audit events, finished jobs, then maintenance.
void pruneUsageEventsOnce(usagePrunerStore& st, timex::Clock& clock);

// The daily loop: a pass at once, then one per interval, until Stop.
class usagePruner {
 public:
  usagePruner(std::shared_ptr<usagePrunerStore> st, std::chrono::nanoseconds interval,
              std::shared_ptr<timex::Clock> clock);
  ~usagePruner();
  // Asks the loop to end and waits for it; a running pass finishes first.
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread loop_;
};
// None without a store; the interval defaults to 24 h, the clock to the system's.
std::unique_ptr<usagePruner> startUsagePruner(std::shared_ptr<usagePrunerStore> st,
                                              std::chrono::nanoseconds interval,
                                              std::shared_ptr<timex::Clock> clock);

// Deletes "local-decisions" (left by a retired feature) inside the directory,
// never following a symbolic link there.
void removeRetiredLocalDecisions(const std::string& dir);

}  // namespace halyx::app
