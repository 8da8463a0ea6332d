#include "internal/app/app.h"
#include "internal/app/private_target.h"
#include "internal/app/web_search.h"

#include "internal/accelerationapi/acceleration_api.h"
#include "internal/accessapi/access_api.h"
#include "internal/actionjobs/queue.h"
#include "internal/auditapi/audit_api.h"
#include "internal/credentials/filevault.h"
#include "internal/credentials/pending.h"
#include "internal/dataprotection/tool_recording.h"
#include "internal/dataprotectionapi/data_protection_api.h"
#include "internal/gatewayprotection/gatewayprotection.h"
#include "internal/inferenceext/request_settings.h"
#include "internal/telemetrystore/data_protection_stats.h"
#include "internal/gateway/router.h"
#include "internal/hardwareapi/hardware_api.h"
#include "internal/placementapi/placement_api.h"
#include "internal/gateway/sqlite_router_store.h"
#include "internal/controlapi/control_api.h"
#include "internal/inferenceapi/inference_api.h"
#include "internal/codingagentapi/coding_agent_api.h"
#include "internal/decisionapi/decision_api.h"
#include "internal/decisiontagger/decisiontagger.h"
#include "internal/imagegalleryapi/image_gallery_api.h"
#include "internal/modellibraryapi/model_library_api.h"
#include "internal/mcpapi/mcp_api.h"
#include "internal/toolprofileapi/toolprofile_api.h"
#include "internal/modellinks/modellinks.h"
#include "internal/modelmetadata/modelmetadata.h"
#include "internal/searchapi/search_api.h"
#include "internal/lanaddr/lanaddr.h"
#include "internal/modelactions/executor.h"
#include "internal/modelactions/file_sampling.h"
#include "internal/modelactions/runner.h"
#include "internal/modelsapi/job_queue.h"
#include "internal/modelsapi/models_api.h"
#include "internal/presetapi/preset_api.h"
#include "internal/presetsuggestapi/suggestion_api.h"
#include "internal/routepackapi/route_pack_api.h"
#include "internal/smartroutestarters/catalog.h"
#include "internal/inferenceadmission/coordinator.h"
#include "internal/jobs/jobs.h"
#include "internal/runtimes/catalog.h"
#include "internal/runtimes/install_resume.h"
#include "internal/logging/logging.h"
#include "internal/providers/adapter.h"
#include "internal/providers/transport.h"
#include "internal/runtimemodelsapi/runtimemodelsapi.h"
#include "internal/smartroute/local_classifier.h"
#include "internal/textfmt/textfmt.h"
#include "internal/toolactivity/toolactivity.h"
#include "internal/toolsigninapi/signin_api.h"
#include "internal/toolintegrationapi/toolintegration_api.h"
#include "internal/toolstore/toolstore.h"
#include "internal/version/version.h"

namespace halyx::app {

namespace {

using namespace std::chrono_literals;

// Whether an interrupted job can be resumed after a restart: runtime installs
// run again from their first step, and internet model pulls continue from
// their partial files.
bool resumableAfterRestart(const domain::Job& job) {
  return runtimes::ResumableAfterRestart(job) || modelactions::ResumableAfterRestart(job);
}

// The store's daily data-protection counters as the statistics recorder's sink.
class storeStatsSink final : public dataprotection::StatsSink, public dataprotection::StatsBatchSink {
 public:
  explicit storeStatsSink(std::shared_ptr<store::SQLiteStore> st) : st_(std::move(st)) {}
  errs::Status RecordDataProtectionStat(const ctx::Context& c, const domain::DataProtectionStatEvent& e) override {
    return telemetrystore::RecordDataProtectionStat(*st_, c, e);
  }
  errs::Status RecordDataProtectionStats(const ctx::Context& c,
                                         std::span<const domain::DataProtectionStatEvent> events) override {
    return telemetrystore::RecordDataProtectionStats(*st_, c, events);
  }

 private:
  std::shared_ptr<store::SQLiteStore> st_;
};

// The one model metadata extractor of the service. This build has no guarded
// outbound client, so it sends through a plain client that gives each Hub
// request 15 s in all.
std::shared_ptr<modelmetadata::Extractor> newModelMetadataExtractor() {
  httpclient::Options options;
  options.timeout = 15s;
  return std::make_shared<modelmetadata::Extractor>(std::make_shared<httpclient::Client>(std::move(options)));
}

}  // namespace

errs::Result<std::unique_ptr<App>> App::New(const ctx::Context& c, const config::Config& in) {
  std::unique_ptr<App> a(new App());
  config::Config cfg = in;

  // Platform and store.
  RuntimePlatform platform = runtimePlatformForHost(c);
  auto opened = store::SQLiteStore::OpenSQLite(c, cfg.DatabasePath);
  if (!opened) return errs::fail(errs::wrap(opened.error(), "open store"));
  auto raw = std::make_shared<store::SQLiteStore>(std::move(*opened));
  auto fatal = [&](const errs::Error& err, std::string_view what) {
    (void)raw->Close();
    return errs::fail(errs::wrap(err, what));
  };
  if (auto r = toolstore::SQLiteToolStore(*raw).ReconcileIncompleteToolExecutions(c, timex::now()); !r) {
    return fatal(r.error(), "reconcile incomplete tool executions");
  }
  // The organisation's policy (when one is installed) is laid over the
  // settings row; every component reaches the database through this store.
  std::shared_ptr<managedsettings::Manager> policy = cfg.ManagedSettings ? cfg.ManagedSettings->GetManager() : nullptr;
  std::shared_ptr<managedsettingsstore::Store> state = managedsettingsstore::New(*raw, std::move(policy));

  // Runtime installation, jobs, settings.
  RuntimeInstallerDeps installDeps;
  installDeps.PlatformProvider = runtimePlatformForHost;
  auto installer = runtimeInstallerFromConfigWithProviderAndClient(cfg, {platform}, installDeps);
  if (!installer) return fatal(installer.error(), "configure runtime installer");
  // Cluster: a simulation spec must be well formed even before the cluster
  // controller is part of the build. Checked with the rest of the
  // configuration, before any job is reconciled or runtime started.
  if (auto sim = ParseSimSpec(cfg.ClusterSim); !sim) return fatal(sim.error(), "configure cluster simulation");

  jobs::ReconcilerOf<managedsettingsstore::Store> reconciler(*state);
  auto requeued = jobs::ReconcileInterruptedJobsResuming(c, &reconciler, timex::now(), resumableAfterRestart);
  if (!requeued) return fatal(requeued.error(), "reconcile interrupted jobs");
  // Managed CLI proxy records that lost their key's reference get it back
  // before anything calls the proxy.
  if (auto st = modelactions::ReconcileManagedProviderCredentials(c, *state); !st) {
    return fatal(st.error(), "reconcile managed provider credentials");
  }

  auto row = state->GetSettingsOverride(c);
  if (!row) return fatal(row.error(), "load settings override");
  bool found = row->has_value();
  domain::SettingsOverride settings = found ? **row : domain::SettingsOverride{};
  if (found && !settings.BindHost.empty()) cfg.Host = settings.BindHost;
  cfg.ModelCacheDir = effectiveModelCacheDir(found, cfg.ModelCacheDir, settings);
  // A record without its context length gets it from its file; a model sync
  // can fill it later, so a failure only warns.
  if (auto n = modelactions::ReconcileLlamaCppContextMetadata(c, *state, cfg.ModelCacheDir); !n) {
    logging::warn("llama.cpp context metadata reconciliation failed; model sync can retry it",
                  {{"error", n.error().message()}});
  } else if (*n > 0) {
    logging::info("Reconciled llama.cpp context metadata", {{"updatedModels", int64_t{*n}}});
  }
  // Publishers' sampling defaults of local models stored before they were read.
  if (auto n = modelactions::ReconcileFileSamplingMetadata(c, *state, cfg.ModelCacheDir); !n) {
    logging::warn("File sampling metadata reconciliation failed; model sync can retry it",
                  {{"error", n.error().message()}});
  } else if (*n > 0) {
    logging::info("Reconciled file sampling metadata", {{"updatedModels", int64_t{*n}}});
  }

  // What a retired feature left beside the models.
  std::string dataProtectionDir = cfg.ModelCacheDir;
  if (textfmt::trim_space(dataProtectionDir).empty()) {
    dataProtectionDir = config::join_path({config::dir_path(cfg.DatabasePath), "models"});
  }
  a->chores_.go([dir = dataProtectionDir](const ctx::Context&) { removeRetiredLocalDecisions(dir); });

  // Data protection: the detection model's bundle lives beside the models,
  // its prepare jobs in the store. The API's data protection routes and the
  // gateway's enforcement reach it as the processor and the controller.
  protectionmanager::ManagerOptions dpo;
  dpo.Jobs = std::make_shared<protectionmanager::JobStoreOf<managedsettingsstore::Store>>(state);
  auto dataProtection = protectionmanager::Manager::NewManager(c, dataProtectionDir, std::move(dpo));
  if (!dataProtection) return fatal(dataProtection.error(), "configure data protection");
  a->dataProtection_ = std::move(*dataProtection);

  std::vector<std::string> corsOrigins =
      found && settings.CORSAllowedOriginsSet ? settings.CORSAllowedOrigins : cfg.CORSOrigins;

  // The provider adapters. The guarded outbound client is not part of this
  // build, so the adapters send through the provider layer's own client.
  providers::AdapterMap adapters = providers::DefaultAdapters(nullptr);

  auto jobRegistry = jobs::NewRegistry();
  auto actionQueue = actionjobs::NewQueue(state);

  // Credentials: the sealed file when a key file is configured. This build
  // has no operating-system keyring, so without a key file secrets are kept
  // in memory for the life of the process; either behind a 30 s cache.
  std::shared_ptr<credentials::Vault> baseVault;
  if (!cfg.CredentialKeyFile.empty()) {
    auto fv = credentials::NewFileVault(cfg.CredentialFile, cfg.CredentialKeyFile);
    if (!fv) return fatal(fv.error(), "open credential file");
    baseVault = *fv;
  } else {
    logging::warn("OS keyring is not available; credentials are kept in memory until the service stops",
                  {{"keyringService", cfg.KeyringService.empty() ? std::string(credentials::kDefaultKeyringService)
                                                                 : cfg.KeyringService},
                   {"hint", "set QUAV_HALYX_CREDENTIAL_KEY_FILE to keep them in the sealed credential file"}});
    baseVault = credentials::NewMemoryVault();
  }
  a->vault_ = std::make_shared<credentials::CachingVault>(baseVault, credentials::DefaultSecretCacheTTL,
                                                          timex::system_clock());
  // A secret written ahead of a record that a crash kept from being saved
  // was never acknowledged: the vault goes back to the last acknowledged one
  // before anything reads it.
  auto pendingCredentials = std::make_shared<credentials::PendingChanges>(a->vault_);
  if (auto restored = pendingCredentials->Repair(c); !restored) {
    return fatal(restored.error(), "repair credential vault");
  } else if (!restored->empty()) {
    logging::warn("credential changes left unfinished by the last run were undone",
                  {{"references", static_cast<int64_t>(restored->size())}});
  }

  // Hardware and live host metrics. The labelling of generic GPU names from
  // the inventory runs on its own task, ended by Close.
  auto [hostCtx, cancelHost] = ctx::with_cancel(c);
  a->cancelHostTasks_ = cancelHost;
  a->hardware_ = hostinfo::NewCollectorWithDeviceIdentity(a->vault_);
  a->hostMetrics_ = hostmetrics::NewDefault(c);
  a->hostLabels_ = a->hostMetrics_->LabelFromInventory(hostCtx, a->hardware_);

  // Runtime supervision: the executor owns the runtime processes; actions
  // run as stored jobs on the runner's own tasks, never on the API's threads.
  a->runtimes_ = buildRuntimeSupervision(c, cfg, state, a->vault_, jobRegistry, actionQueue, *installer);
  a->runtimeActions_ = a->runtimes_.Actions;
  a->crashRestarter_ = a->runtimes_.Restarter;
  // The CPU share and memory of the runtime processes the executor holds.
  a->runtimeInsights_ = runtimeinsights::New(runtimeinsights::Options{.Processes = a->runtimes_.Executor});

  // The runtimes that ran when the service last stopped are started again.
  if (auto restored = reconcileRunningServices(c, a->runtimes_); !restored) {
    return fatal(restored.error(), "reconcile running services");
  }
  // Interrupted installs run again once the running runtimes are back.
  std::vector<domain::Job> resumedInstalls;
  for (const auto& job : requeued->Resumed) {
    if (runtimes::ResumableAfterRestart(job)) resumedInstalls.push_back(job);
  }
  runtimes::ResumeInterruptedInstalls(c, a->runtimes_.Runner.get(), *a->runtimes_.Recovery, resumedInstalls,
                                      timex::now());

  // Smart Routes: the router model asked through a cache and a circuit
  // breaker, kept warm from now until shut-down.
  a->smartRoute_ = buildSmartRouteEngine(state, raw, adapters, a->runtimes_.StartWaiter);
  a->classifierWarmup_.go([local = a->smartRoute_.Local](const ctx::Context& wc) {
    local->KeepWarm(wc, smartroute::DefaultRouterWarmCheckInterval);
  });

  // One gateway router for the whole service: the inference road resolves
  // through it and the models API lists and checks against it, so both see
  // the same catalogue cache. Smart Routes ask the router model through it.
  gateway::RouterOptions routerOptions;
  routerOptions.Classifier = a->smartRoute_.Classifier;
  // The live view's recorder: the gateway reports each Smart Route decision
  // when the request's answer arrives (below).
  auto routeDecisions = routetrace::Recorder::New();
  auto router = gateway::NewRouterWithOptions(gateway::NewSQLiteRouterStore(state), routerOptions);

  // The runtimes' loaded models, asked through the provider layer's client.
  auto prober = loadedmodels::NewProber(providers::default_provider_client());
  // Usage task tagging asks the local decision model that is loaded right
  // now, straight through its provider adapter.
  a->decisionTagger_ = std::make_shared<decisiontagger::Tagger>(decisiontagger::Deps{
      .Store = state,
      .Adapters = adapters,
      .Prober = prober,
      .MergeServices = [](const std::vector<domain::Service>& stored) { return runtimes::MergeServices(stored); },
      .Clock = nullptr});

  // The API frame: the route table, authentication and the telemetry writers.
  httpapi::ServerConfig sc;
  sc.AuthToken = cfg.AuthToken;
  sc.BindHost = cfg.Host;
  sc.BindPort = cfg.Port;
  sc.CORSAllowedOrigins = corsOrigins;
  sc.JobCanceller = jobRegistry;
  sc.ActionQueue = actionQueue;
  sc.RuntimeDir = cfg.RuntimeDir;
  sc.ModelCacheDir = cfg.ModelCacheDir;
  sc.RuntimeInstallPolicy = cfg.EffectiveRuntimeInstallPolicy();
  sc.ClusterAssetBaseURL = cfg.ClusterAssetBaseURL;
  sc.ImageGalleryDir = cfg.ImageGalleryDir;
  sc.ControlPlaneURL = cfg.ControlPlaneURL;
  sc.AsyncInferenceTrace = true;
  // Every usage event also counts into the Smart Route budget tallies.
  sc.UsageObserver = smartRouteUsageObserver(a->smartRoute_.Counters, router);
  sc.TaskModel = a->decisionTagger_;
  sc.TaskModelReadiness = [tagger = std::weak_ptr(a->decisionTagger_)]() -> std::pair<bool, std::string> {
    auto t = tagger.lock();
    return t ? t->Readiness() : std::pair<bool, std::string>{false, {}};
  };
  a->api_ = httpapi::Server::NewServer(sc, state, a->vault_);
  // Every API family is built here and registers its routes with the frame;
  // the routes of families this build lacks answer 501.
  auto registerFamily = [&](std::string_view family, std::vector<httpapi::RouteRegistration> routes) {
    return a->api_->registerRoutes(family, std::move(routes));
  };

  // Data protection of gateway requests: the scan under the request's policy,
  // the outcome counted for the statistics, the route samples of packs that
  // opt in to tuning (shared with the route pack routes).
  auto routeSamples = routesample::Reservoir::New();
  a->dataProtectionStats_ = dataprotection::NewAsyncStatsRecorder(
      std::make_shared<storeStatsSink>(state), dataprotection::defaultStatsRecorderBuffer);
  // The inference routes.
  inferenceapi::InferenceConfig ic;
  gatewayprotection::Deps gpd;
  gpd.Processor = a->dataProtection_;
  gpd.Policy = [frame = a->api_.get()](const ctx::Context& rc, const domain::RoutePack* pack) {
    auto snapshot = inferenceext::gatewaySettingsSnapshotFromContext(rc);
    if (!snapshot) snapshot = frame->loadGatewaySettingsSnapshot(rc);
    return dataprotectionapi::snapshotDataProtectionPolicy(snapshot.get(), pack);
  };
  gpd.Samples = routeSamples;
  gpd.LockConversation = [router](const gateway::RouteDecision& decision) {
    router->LockSensitiveConversation(&decision);
  };
  gpd.Stats = a->dataProtectionStats_;
  // Requests with findings may move to the pack's private-data target or
  // fallback, within the caller's models and the conversation's lock.
  gpd.Retarget = privateTargetRetarget(router, adapters);
  gpd.RefusePrivacyLocked = privacyLockedRetargetRefusal(router);
  // A lane's fallback is refused the same way.
  ic.RefusePrivacyLocked = gpd.RefusePrivacyLocked;
  ic.DataProtection = gatewayprotection::roadStep(std::make_shared<gatewayprotection::Enforcer>(std::move(gpd)));
  // The live view counts the Smart Route requests in flight.
  ic.RequestStarted = [routeDecisions](const gateway::Resolution& res) -> std::function<void()> {
    std::shared_ptr<routetrace::Activity> activity = routeDecisions->Start(inferenceapi::resolution_route_pack_slug(res));
    if (!activity) return {};
    return [activity] { activity->End(); };
  };
  // The live view shows each Smart Route request's final target and its
  // data-protection evidence, also after a fallback or a private target.
  ic.FinalRouteDecision = [routeDecisions](std::string_view endpoint, const gateway::Resolution& res,
                                           const inferenceext::gatewayProtectionReading* reading) {
    routepackapi::observeFinalRouteDecision(*routeDecisions, endpoint, res,
                                            reading ? std::string_view(reading->selectedTargetID) : std::string_view(),
                                            reading ? &reading->evidence : nullptr);
  };
  ic.FailedRouteDecision = [routeDecisions](std::string_view endpoint, const gateway::EndpointNotSupportedError& err) {
    routepackapi::observeFailedRouteDecision(*routeDecisions, endpoint, err);
  };
  ic.Store = state;
  ic.Vault = a->vault_;
  ic.Adapters = std::move(adapters);
  ic.Resolver = inferenceapi::newRouterGatewayResolver(router);
  // The caller's limits and each model's line, with the coordinator's defaults.
  std::shared_ptr<inferenceadmission::Coordinator> coordinator(inferenceadmission::New());
  ic.Admission = inferenceapi::newCoordinatorGatewayAdmission(coordinator);
  // Smart Route rules and guards read the caller, the budget tallies and the pools' lines.
  router->SetRouteFactSourceFactory(smartRouteFacts(
      a->smartRoute_, router, [coordinator](std::string_view pool) { return coordinator->PoolBusy(pool); }));
  // A gateway call to a local runtime whose start is under way waits for it.
  ic.ServiceStarts = a->runtimes_.StartWaiter;
  // Requests to decision presets with fallback models are served by the
  // decision routes (built later), attempt by attempt through this road.
  auto decisionSlot = std::make_shared<std::weak_ptr<decisionapi::DecisionAPI>>();
  ic.DecisionFallback = [decisionSlot](http::ResponseWriter& w, http::Request& r, std::string_view endpoint,
                                       std::string_view upstreamPath, std::string_view model,
                                       const providers::Bytes& raw) {
    auto decisions = decisionSlot->lock();
    return decisions && decisions->serveDecisionFallback(w, r, endpoint, upstreamPath, model, raw);
  };
  // Presets with web search on answer through the web tool loop over the web
  // search gateway (built later); its searches and page reads are logged as
  // the web search routes log theirs.
  auto webSearchSlot = std::make_shared<presetWebSearchSlot>();
  ic.PresetWebSearch = presetWebSearchHook(webSearchSlot);
  // Image answers whose caller asked to keep them go to the gallery folder
  // beside the database.
  std::shared_ptr<imagegallery::Gallery> gallery;
  if (!textfmt::is_blank(cfg.ImageGalleryDir)) {
    gallery = std::make_shared<imagegallery::Gallery>(featureStores(state).ImageGallery, cfg.ImageGalleryDir);
    ic.ImageGallerySave = [gallery](http::ResponseWriter& w, const http::Request& r) {
      return imagegalleryapi::beginImageGallerySave(gallery, w, r);
    };
  }
  a->inference_ = std::make_shared<inferenceapi::InferenceAPI>(*a->api_, std::move(ic));
  if (auto st = registerFamily("inference", inferenceapi::routes(a->inference_)); !st) {
    return fatal(st.error(), "register inference routes");
  }

  // The models API. Its model actions ask for services as the services routes
  // show them, which the control API (built next) answers.
  auto controlSlot = std::make_shared<std::weak_ptr<controlapi::ControlAPI>>();
  // The model knowledge is built first: model summaries take cloud limits
  // from the price catalogue.
  a->knowledge_ = buildModelKnowledge(cfg, state);
  modelsapi::ModelsDeps md;
  md.Store = state;
  md.Vault = a->vault_;
  md.Router = router;
  md.Prices = modelPriceLimits(a->knowledge_.Prices);
  // The model action executor lists providers' own models for discovery; it
  // sends through the provider layer's client, which follows no redirect.
  a->modelActions_ = buildModelActions(c, cfg, state, a->vault_, jobRegistry, actionQueue, a->runtimes_);
  md.Lister = a->modelActions_.Executor;
  bootstrapFoundationModels(c, cfg, state, a->runtimes_, a->modelActions_);
  // The pulls the last run left unfinished start again now that the running
  // runtimes are back (the resumed runtime installs are the runtimes' own).
  std::vector<domain::Job> resumedDownloads;
  for (const auto& job : requeued->Resumed) {
    if (modelactions::ResumableAfterRestart(job)) resumedDownloads.push_back(job);
  }
  a->modelActions_.Runner->ResumeInterruptedDownloads(c, resumedDownloads);
  md.Runner = a->modelActions_.Starter;
  md.ActionQueue = actionQueue;
  md.ServiceByID = [controlSlot, state](const ctx::Context& c, std::string_view id)
      -> errs::Result<std::optional<domain::Service>> {
    if (auto control = controlSlot->lock()) return control->serviceByID(c, id);
    return state->FindService(c, id);
  };
  // Presets are listed among the models with their computed warnings; the
  // preset routes (built right after the models) compute them.
  auto presetSlot = std::make_shared<std::weak_ptr<presetapi::PresetAPI>>();
  md.PresetsForResponse = [presetSlot](const ctx::Context& rc, std::vector<domain::Preset> presets)
      -> errs::Result<std::vector<domain::Preset>> {
    if (auto presets_api = presetSlot->lock()) return presets_api->presetsForResponse(rc, std::move(presets));
    return presets;
  };
  auto models = std::make_shared<modelsapi::ModelsAPI>(*a->api_, std::move(md));
  router->SetDecisionModelSource(models->decisionModelSource());
  if (auto st = registerFamily("models", modelsapi::routes(models)); !st) return fatal(st.error(), "register models routes");
  presetapi::PresetDeps pd;
  pd.Store = state;
  pd.Router = router;
  pd.RouteModel = [models](const ctx::Context& rc, std::string_view id) { return models->routePackModelEntry(rc, id); };
  // Speculative decoding of presets, checked against the runtime and the
  // model files in the cache; every preset view shows its effective state.
  auto accelerationChecks = std::make_shared<accelerationapi::Checker>(
      accelerationapi::CheckerDeps{.Store = state,
                                   .ModelCacheDir = cfg.ModelCacheDir,
                                   .ActionQueue = actionQueue,
                                   .RuntimeStarter = a->runtimes_.Starter});
  pd.Acceleration = accelerationChecks;
  auto presets = std::make_shared<presetapi::PresetAPI>(*a->api_, std::move(pd));
  *presetSlot = presets;
  if (auto st = registerFamily("presets", presetapi::routes(presets)); !st) {
    return fatal(st.error(), "register preset routes");
  }
  // Preset suggestions read wishes with the loaded local decision model, else
  // the router model; the bare local classifier is asked, not the gateway's
  // cached one, while the gateway's breaker lets the router be asked.
  presetsuggestapi::SuggestionDeps sd;
  sd.Store = state;
  sd.Router = router;
  sd.PresetWarnings = [presets](const ctx::Context& rc, const domain::Preset& p) {
    return presets->presetWarnings(rc, p);
  };
  sd.Acceleration = accelerationChecks;
  sd.TaskModel = a->decisionTagger_;
  sd.TaskModelReady = [tagger = std::weak_ptr(a->decisionTagger_)](const ctx::Context& rc) {
    auto t = tagger.lock();
    return t && t->FreshReadiness(rc).first;
  };
  sd.RouteClassifier = a->smartRoute_.Classifier;
  sd.RouteBreakerState = [classifier = std::weak_ptr(a->smartRoute_.Classifier)]() -> std::string {
    auto cl = classifier.lock();
    return cl ? cl->BreakerState().State : std::string();
  };
  sd.PresetRequestClassifier = a->smartRoute_.Local;
  sd.ModelCacheDir = cfg.ModelCacheDir;
  auto suggestions = std::make_shared<presetsuggestapi::SuggestionAPI>(std::move(sd));
  if (auto st = registerFamily("preset-suggestions", presetsuggestapi::routes(suggestions)); !st) {
    return fatal(st.error(), "register preset suggestion routes");
  }
  auto acceleration = std::make_shared<accelerationapi::AccelerationAPI>(
      *a->api_, accelerationapi::ActionDeps{.Checks = accelerationChecks, .Store = state, .Router = router});
  if (auto st = registerFamily("acceleration", accelerationapi::routes(acceleration)); !st) {
    return fatal(st.error(), "register preset acceleration routes");
  }

  // The control routes (jobs, services and their actions, providers, logs).
  auto controlWiring = controlDeps({state, a->vault_, jobRegistry, actionQueue, a->runtimes_, cfg.RuntimeDir,
                                    modelsapi::NewModelsProviderRuntimeState(models),
                                    runtimeinstall::NewDefaultRuntimeUpdateChecker(
                                        runtimeUpdateCheckerFromConfigWithProviderAndClient(cfg, {platform}, installDeps))});
  controlWiring.PendingCredentials = pendingCredentials;
  auto runtimeProber = controlWiring.Status;
  auto runtimeUpdates = controlWiring.RuntimeUpdates;
  auto control = std::make_shared<controlapi::ControlAPI>(*a->api_, std::move(controlWiring));
  *controlSlot = control;
  if (auto st = registerFamily("control", controlapi::routes(control)); !st) {
    return fatal(st.error(), "register control routes");
  }
  // The access routes (client tokens, previews, node access, pairing,
  // connected apps, CLI-proxy accounts); the frame resolves preview secrets
  // and explains ended app credentials through them.
  // The tool gateway's client side (discovery and local tool servers); the
  // token routes retire a token's local sessions and sign-ins through it.
  // Every change of a client's tool list wakes the clients' tool-list
  // streams; a stream stands only while its key's credential does.
  a->toolListSubscribers_ = std::make_shared<mcpapi::ToolListSubscribers>(
      [state](const ctx::Context& rc, std::string_view hash) -> errs::Result<std::optional<std::string>> {
        auto token = state->FindTokenByHash(rc, hash);
        if (!token) return errs::fail(token.error());
        if (!*token) return std::optional<std::string>();
        return std::optional<std::string>((*token)->ID);
      });
  auto managedProfiles = managedToolProfiles(cfg.ManagedSettings);
  toolgateway::ManagerOptions gatewayOptions;
  gatewayOptions.OnCatalogChanged = [subs = a->toolListSubscribers_] { subs->notifyToolListChanged(); };
  a->toolGateway_ =
      std::make_shared<toolgateway::Manager>(featureStores(state).ToolGateway, a->vault_, std::move(gatewayOptions));
  // A key's finished sign-in drops the cached discovery of its integration
  // and changes what the key's tool list holds.
  a->toolSignIns_ = std::make_shared<toolsigninapi::Broker>(
      toolsigninapi::managerAccounts(a->toolGateway_),
      toolsigninapi::Broker::Options{
          .OnConnected = [gateway = a->toolGateway_.get(), subs = a->toolListSubscribers_](const std::string& id) {
            gateway->ForgetIntegration(id);
            subs->notifyToolListChanged();
          }});
  auto access = buildAccessAPI(*a->api_, control, models, actionQueue, cfg,
                               accessToolGateway(featureStores(state).ToolGateway, a->vault_, a->toolGateway_,
                                                 a->toolListSubscribers_, managedProfiles, a->toolSignIns_));
  accessapi::installChatSessions(*a->api_, access);
  if (auto st = registerFamily("access", accessapi::routes(access)); !st) {
    return fatal(st.error(), "register access routes");
  }
  // The settings routes and the organisation's managed-settings policy. Every
  // family that stores the whole settings row holds one lock while it does.
  auto settingsRowLock = std::make_shared<std::mutex>();
  auto settingsWiring = settingsDeps({state, cfg.ManagedSettings, a->runtimes_, a->modelActions_.Runner});
  settingsWiring.RowLock = settingsRowLock;
  // A new policy may bring other managed tool profiles.
  settingsWiring.RefreshManagedTools = [subs = a->toolListSubscribers_] { subs->notifyToolListChanged(); };
  auto settingsAPI = std::make_shared<settingsapi::SettingsAPI>(*a->api_, std::move(settingsWiring));
  if (auto st = registerFamily("settings", settingsapi::routes(settingsAPI)); !st) {
    return fatal(st.error(), "register settings routes");
  }
  // The audit log, and the service's own update, restart and removal.
  if (auto st = registerFamily("audit", auditapi::routes(std::make_shared<auditapi::AuditAPI>(state))); !st) {
    return fatal(st.error(), "register audit routes");
  }
  auto runtimeAdmin = std::make_shared<runtimeadminapi::RuntimeAdminAPI>(
      *a->api_, runtimeAdminDeps({state, a->vault_, control, featureStores(state).ToolGateway}));
  if (auto st = registerFamily("runtime-admin", runtimeadminapi::routes(runtimeAdmin)); !st) {
    return fatal(st.error(), "register runtime admin routes");
  }
  // The runtimes' loaded models and the model library's health and clean-up,
  // asked of the runtimes through the provider layer's client.
  auto scanner = libraryhealth::NewScanner(providers::default_provider_client(), cfg.ModelCacheDir);
  auto runtimeModels = std::make_shared<runtimemodelsapi::RuntimeModelsAPI>(
      *a->api_, runtimemodelsapi::RuntimeModelsDeps{
                    state, prober, scanner, scanner,
                    std::make_shared<runtimemodelsapi::ConcurrencyAdvisor>(runtimemodelsapi::ConcurrencyAdviceDeps{
                        .Store = state,
                        .Extractor = newModelMetadataExtractor(),
                        .HostTotalMemory = [hardware = a->hardware_](const ctx::Context& rc) {
                          return hardware ? hardware->CollectHost(rc).Host.TotalMemoryBytes : int64_t{0};
                        }})});
  if (auto st = registerFamily("runtime-models", runtimemodelsapi::routes(runtimeModels)); !st) {
    return fatal(st.error(), "register runtime model routes");
  }
  // Model knowledge: prices, the featured and community catalogues and the
  // registry search; the price and search routes answer from it.
  // The models of other local applications, linked into the model cache.
  // The capability document names this service's central-analytics role.
  auto library = std::make_shared<modellibraryapi::ModelLibraryAPI>(modellibraryapi::Deps{
      .Prices = a->knowledge_.Prices,
      .ModelLinks = modellinks::default_linker(cfg.ModelCacheDir),
      .Registry = a->knowledge_.Registry,
      .CentralAnalyticsRole = [state](const ctx::Context& c) { return centralAnalyticsRole(c, *state); },
      .Store = state,
      .Recommendations = featureStores(state).ModelRecommendations,
      .Prober = a->runtimes_.Status,
      .Featured = a->knowledge_.Featured,
      // Model copies: the executor builds plans and checks and runs the
      // copy jobs; offers name this machine's addresses and listening port.
      .Copier = a->modelActions_.Executor,
      .ServiceByID = [controlSlot, state](const ctx::Context& rc, std::string_view id)
          -> errs::Result<std::optional<domain::Service>> {
        if (auto control = controlSlot->lock()) return control->serviceByID(rc, id);
        return state->FindService(rc, id);
      },
      // The server holds these routes: it is reached weakly, so the two do
      // not keep each other alive.
      .EnqueueJob = [server = std::weak_ptr(a->api_), actionQueue](
                        const http::Request& r, const actionjobs::Target& target, std::string_view ignore,
                        const domain::Job& job) -> errs::Result<actionjobs::EnqueueResult> {
        auto live = server.lock();
        if (!live) return errs::fail(errs::New("the HTTP server is closed"));
        return modelsapi::enqueueJobWithAudit(*live, *actionQueue, r, target, ignore, job);
      },
      .Runner = a->modelActions_.Starter,
      .HostAddresses = [] { return lanaddr::NodeHostCandidates(); },
      .BindHost = [server = std::weak_ptr(a->api_)] {
        auto live = server.lock();
        return live ? live->bindHost() : std::string();
      },
      .BindPort = [server = std::weak_ptr(a->api_)] {
        auto live = server.lock();
        return live ? live->bindPort() : 0;
      }});
  if (auto st = registerFamily("model library", modellibraryapi::routes(library)); !st) {
    return fatal(st.error(), "register model library routes");
  }
  std::shared_ptr<searchgateway::Manager> webGateway;
  // Web search: one gateway over the search providers, with a page client that
  // reads only public addresses, and the local search engine, started when a
  // search needs it (no release is published for this platform: it runs only
  // from an installed version or a development bundle).
  {
    auto features = featureStores(state);
    searchapi::Deps sd;
    sd.Store = features.SearchProviders;
    sd.Vault = a->vault_;
    a->searchEngine_ = std::make_shared<searchengine::Manager>(searchengine::Options{
        .Dir = cfg.SearchEngineDir, .Bundle = cfg.SearchEngineBundle, .Port = runtimes::HalyxSearchEnginePort});
    sd.Engine = a->searchEngine_;
    sd.Gateway = searchapi::newSearchGateway(sd.Store, sd.Vault, nullptr, nullptr, sd.Engine);
    sd.ToolExecutions = features.ToolGateway;
    webGateway = sd.Gateway;
    a->presetWebSearch_ = std::make_shared<webtools::PresetWebSearch>(sd.Gateway);
    auto search = std::make_shared<searchapi::SearchAPI>(*a->api_, std::move(sd));
    webSearchSlot->loop = a->presetWebSearch_;
    webSearchSlot->search = search;
    if (auto st = registerFamily("search", searchapi::routes(search)); !st) {
      return fatal(st.error(), "register web search routes");
    }
  }
  // The MCP endpoint: the tools of the configured integrations, listed and
  // called under each token's access rules. No organisation policy on local
  // commands can be installed here, so none is checked.
  {
    auto features = featureStores(state);
    mcpapi::Deps md;
    md.Store = features.ToolGateway;
    md.Manager = a->toolGateway_;
    // The web tools are offered as the built-in integration "web".
    if (webGateway) md.Builtin = webToolsIntegration(webGateway);
    // Calls of protected integrations are scanned under the machine's policy
    // and counted with the other data-protection outcomes.
    md.Processor = a->dataProtection_;
    auto machinePolicy = [frame = a->api_.get()](const ctx::Context& rc) -> errs::Result<dataprotection::Policy> {
      auto snapshot = frame->loadGatewaySettingsSnapshot(rc);
      if (!snapshot || snapshot->err) return errs::fail(dataprotection::ErrUnavailable);
      return dataprotectionapi::snapshotDataProtectionPolicy(snapshot.get(), nullptr);
    };
    md.Policy = machinePolicy;
    md.Stats = a->dataProtectionStats_;
    // Completed calls go to the organisation's log receiver when one is
    // configured; recorded inputs are kept only as the sanitiser cleans them
    // under the machine's policy.
    toolactivity::Config tac{.Store = features.ToolActivity, .Vault = a->vault_};
    tac.Sanitize = [machinePolicy, dp = a->dataProtection_](const ctx::Context& rc,
                                                            std::string_view raw) -> errs::Result<std::string> {
      auto policy = machinePolicy(rc);
      if (!policy) return errs::fail(policy.error());
      return dataprotection::SanitizeToolRecording(rc, dp.get(), *policy, raw);
    };
    a->toolActivity_ = std::make_shared<toolactivity::Service>(std::move(tac));
    if (auto work = features.ToolActivity->ToolActivityNeedsWork(c); !work || *work) a->toolActivity_->Start();
    md.RecordInputs = [activity = a->toolActivity_](std::string_view id, std::string_view raw) {
      activity->Record(id, raw);
    };
    md.Subscribers = a->toolListSubscribers_;
    md.ManagedProfiles = managedProfiles;
    md.Reauthorize = [frame = a->api_.get()](http::Request& rr) { return frame->authorize(rr); };
    md.RecordAudit = [frame = a->api_.get()](const http::Request& rr, std::string_view action, std::string_view type,
                                             std::string_view id, boost::json::object metadata) {
      frame->recordAuditEvent(rr, action, type, id, std::move(metadata));
    };
    auto mcp = mcpapi::MCPAPI::New(std::move(md));
    if (!mcp) return fatal(mcp.error(), "configure MCP endpoint");
    if (auto st = registerFamily("mcp", mcpapi::routes(*mcp)); !st) return fatal(st.error(), "register MCP routes");
    // Tool profiles: local ones in the tool records, managed ones from the
    // organisation's policy.
    auto profiles = std::make_shared<toolprofileapi::ToolProfileAPI>(toolprofileapi::Deps{
        .Store = features.ToolGateway,
        .Audit = features.ToolGatewayAudit,
        .ListTokens = [state](const ctx::Context& rc) { return state->ListTokens(rc); },
        .ManagedProfiles = managedProfiles,
        .NotifyToolListChanged = [subs = a->toolListSubscribers_] { subs->notifyToolListChanged(); },
    });
    if (auto st = registerFamily("tool profiles", toolprofileapi::routes(profiles)); !st) {
      return fatal(st.error(), "register tool profile routes");
    }
    // The administration of integrations, reviews, executions and the
    // activity log; sign-ins and list notifications go through the same
    // tool gateway the token routes use.
    auto gatewayHooks = accessToolGateway(features.ToolGateway, a->vault_, a->toolGateway_,
                                          a->toolListSubscribers_, managedProfiles, a->toolSignIns_);
    toolintegrationapi::Deps td;
    td.Store = features.ToolGateway;
    td.AuditWriter = features.ToolGatewayAudit;
    td.Activity = features.ToolActivity;
    td.ActivityService = a->toolActivity_;
    td.Manager = a->toolGateway_;
    td.Vault = a->vault_;
    td.DeleteTokenSignIn = [gatewayHooks](const ctx::Context& rc, std::string_view integration,
                                          std::string_view token) {
      return gatewayHooks->DeleteTokenSignIn(rc, integration, token);
    };
    td.NotifyToolListChanged = [gatewayHooks] { gatewayHooks->NotifyToolListChanged(); };
    // A changed destination or sign-in mode ends the sign-ins under way.
    td.CancelSignIns = [broker = a->toolSignIns_](std::string_view integration) {
      if (broker) broker->cancel("", integration);
    };
    if (webGateway) td.BuiltinWebTools = [] { return webtools::webGatewayTools(); };
    auto toolAdmin = std::make_shared<toolintegrationapi::ToolIntegrationAPI>(*a->api_, std::move(td));
    if (auto st = registerFamily("tool integrations", toolintegrationapi::routes(toolAdmin)); !st) {
      return fatal(st.error(), "register tool integration routes");
    }
    // The sign-ins of client keys to per-token integrations; the browser
    // comes back to this service's own port on the loopback name.
    toolsigninapi::Deps sd{.Store = features.ToolGateway,
                           .Manager = a->toolGateway_,
                           .Broker = a->toolSignIns_,
                           .FindToken = [state](const ctx::Context& rc,
                                                std::string_view id) { return state->FindTokenByID(rc, id); },
                           .Port = cfg.Port > 0 ? cfg.Port : config::DefaultPort,
                           .NotifyToolListChanged = [subs = a->toolListSubscribers_] { subs->notifyToolListChanged(); },
                           // A key's view of an integration's tools is the
                           // integrations' own listing under that key.
                           .ListToolsForToken =
                               [toolAdmin](http::ResponseWriter& w, http::Request& r, domain::ToolIntegration i) {
                                 toolAdmin->listIntegrationToolsForCaller(w, r, std::move(i));
                               },
                           .AcceptToolsForToken =
                               [toolAdmin](http::ResponseWriter& w, http::Request& r,
                                           const domain::ToolIntegration& i) {
                                 toolAdmin->acceptIntegrationToolsForCaller(w, r, i);
                               }};
    auto signIns = std::make_shared<toolsigninapi::ToolSignInAPI>(std::move(sd));
    if (auto st = registerFamily("tool sign-ins", toolsigninapi::routes(signIns)); !st) {
      return fatal(st.error(), "register tool sign-in routes");
    }
  }
  // Direct evaluations are checked by the decision rules before a call.
  inferenceext::setEvaluationBodyValidator(validateEvaluationBody);

  // The data protection routes: the detection model's status and actions, the
  // statistics and the machine's policy, which the gateway reads per request.
  dataprotectionapi::Deps dpd;
  dpd.Store = state;
  dpd.Controller = a->dataProtection_;
  dpd.Stats = [state](const ctx::Context& rc, std::string_view from, std::string_view to) {
    return telemetrystore::DataProtectionStats(*state, rc, from, to);
  };
  dpd.RowLock = settingsRowLock;
  auto dataProtectionAPI = std::make_shared<dataprotectionapi::DataProtectionAPI>(*a->api_, std::move(dpd));
  if (auto st = registerFamily("data protection", dataprotectionapi::routes(dataProtectionAPI)); !st) {
    return fatal(st.error(), "register data protection routes");
  }

  // The route pack records, checked against the models the gateway serves.
  routepackapi::RoutePackDeps rd;
  rd.Store = state;
  rd.Router = router;
  rd.LiveModels = [models](const ctx::Context& rc) { return models->publicGatewayModels(rc); };
  rd.Counters = a->smartRoute_.Counters;
  rd.RouterStatus = [classifier = a->smartRoute_.Classifier](const ctx::Context& rc) {
    return classifier->Status(rc);
  };
  rd.Classifier = a->smartRoute_.Classifier;
  // Starters show the built-in document at once; the first read starts the
  // fetch of the current document in the background.
  rd.Starters = std::make_shared<smartroutestarters::Catalog>(smartroutestarters::Options{});
  // The support export shows the host's facts from the hardware snapshot.
  rd.HostFacts = [hardware = a->hardware_](const ctx::Context& rc) {
    routepackapi::SupportExportHostFacts facts;
    facts.OSVersion = hostinfo::OSVersion();
    if (hardware) {
      auto host = hardware->CollectHost(rc).Host;
      facts.LogicalCPUCount = host.LogicalCPUCount;
      facts.TotalMemoryBytes = host.TotalMemoryBytes;
    }
    return facts;
  };
  rd.ActionQueue = actionQueue;
  rd.Recorder = routeDecisions;
  rd.Samples = routeSamples;
  rd.Prober = runtimeProber;
  rd.RuntimeStarter = a->runtimes_.Starter;
  // The router model's pull runs as a model action.
  rd.ModelStarter = a->modelActions_.Starter;
  rd.DataProtectionState = [dp = a->dataProtection_]() -> std::optional<std::string> {
    if (!dp) return std::nullopt;
    return std::string(dp->Status().State);
  };
  // The support export's system section shows the detection model's status.
  rd.DataProtectionStatus = [dp = a->dataProtection_](const ctx::Context&) -> std::optional<domain::DataProtectionStatus> {
    if (!dp) return std::nullopt;
    return dp->Status();
  };
  rd.PseudonymSecret = [dataProtectionAPI](const ctx::Context& rc, const domain::RoutePack& pack) {
    return dataProtectionAPI->ensurePseudonymSecretForRoutePack(rc, pack);
  };
  // The composer asks its generator through the service's own gateway; the
  // transport is made once the handler chain exists, below.
  rd.SelfRequests = [app = a.get()]() -> httpclient::Doer* { return app->selfTransport_.get(); };
  auto routePacks = std::make_shared<routepackapi::RoutePackAPI>(*a->api_, std::move(rd));
  if (auto st = registerFamily("routepacks", routepackapi::routes(routePacks)); !st) {
    return fatal(st.error(), "register route pack routes");
  }
  // Decision models: their status, setup jobs and the default decision model.
  {
    decisionapi::Deps dd;
    dd.Store = state;
    dd.TotalMemory = [hardware = a->hardware_](const ctx::Context& rc) {
      return hardware ? hardware->CollectHost(rc).Host.TotalMemoryBytes : int64_t{0};
    };
    dd.Prober = runtimeProber;
    dd.UpdateChecker = runtimeUpdates;
    dd.ActionQueue = actionQueue;
    dd.ModelStarter = a->modelActions_.Starter;
    dd.RowLock = settingsRowLock;
    dd.Gateway = [inference = std::weak_ptr(a->inference_)](http::ResponseWriter& w, http::Request& r,
                                                             std::string_view endpoint, std::string_view upstreamPath) {
      if (auto road = inference.lock()) road->handleGatewayRequestWithUpstreamPath(w, r, endpoint, upstreamPath);
    };
    dd.DecisionCandidates = [router](const ctx::Context& rc, std::string_view model) {
      return router->DecisionCandidatesFor(rc, model);
    };
    auto decisions = std::make_shared<decisionapi::DecisionAPI>(*a->api_, std::move(dd));
    *decisionSlot = decisions;
    if (auto st = registerFamily("decisions", decisionapi::routes(decisions)); !st) {
      return fatal(st.error(), "register decision routes");
    }
  }
  // Coding agents on other machines, connected by single-use enrolment codes.
  {
    codingagentapi::Deps cd;
    cd.Broker = std::make_shared<codingagents::Broker>();
    cd.ResolveModel = [router](const ctx::Context& rc, std::string_view id) { return router->ResolveModel(rc, id); };
    cd.CatalogModels = [models](const ctx::Context& rc) { return models->gatewayCatalogModels(rc); };
    auto agents = std::make_shared<codingagentapi::CodingAgentAPI>(*a->api_, std::move(cd));
    if (auto st = registerFamily("coding agents", codingagentapi::routes(agents)); !st) {
      return fatal(st.error(), "register coding agent routes");
    }
  }
  if (auto st = registerFamily("image gallery", imagegalleryapi::routes(
                                                    std::make_shared<imagegalleryapi::ImageGalleryAPI>(*a->api_, gallery)));
      !st) {
    return fatal(st.error(), "register image gallery routes");
  }
  // The hardware snapshot behind its 30 s cache, and the live metrics that
  // the history sampler below takes.
  auto hardwareAPI = std::make_shared<hardwareapi::HardwareAPI>(
      hardwareapi::Deps{
          .Hardware = a->hardware_, .HostMetrics = a->hostMetrics_, .CommunityCatalog = a->knowledge_.Community});
  if (auto st = registerFamily("hardware", hardwareapi::routes(hardwareAPI)); !st) {
    return fatal(st.error(), "register hardware routes");
  }
  // Placement of local models: profiles, states and the GPU jobs. No planner,
  // applier or benchmark runner exists for this platform's runtimes, so
  // planning, applying and benchmarking answer that they are unavailable.
  auto placementAPI = std::make_shared<placementapi::PlacementAPI>(
      *a->api_, placementapi::Deps{.Store = state, .ActionQueue = actionQueue, .Jobs = jobRegistry});
  if (auto st = registerFamily("placement", placementapi::routes(placementAPI)); !st) {
    return fatal(st.error(), "register placement routes");
  }
  // The host series of the metric history, sampled once a second.
  a->metricHistory_ = std::make_shared<metrichistory::Recorder>();
  a->hostHistory_ = std::make_unique<hostHistorySampler>(hostCtx, a->hostMetrics_, a->metricHistory_,
                                                          defaultHistorySampleInterval);
  // Packs that opt in to tuning sample from now on; samples start empty.
  routePacks->SyncRouteSampling(c);
  a->handler_ = a->api_->Handler();

  // While the machine is idle, loaded local models are asked what they can
  // really do; the probes pass the gateway like any client's request, so they
  // count as requests in flight and give way to the first user request.
  a->selfTransport_ = std::make_unique<inprocess::Transport>(a->handler_, cfg.AuthToken);
  a->capabilityChecks_ = std::make_unique<capabilitychecks::Checker>(capabilitychecks::Deps{
      .Checks = state.get(),
      .ListServices = [state](const ctx::Context& rc) { return state->ListServices(rc); },
      .ListModels = [state](const ctx::Context& rc) { return state->ListModels(rc); },
      .MergeServices = [](std::vector<domain::Service> stored) { return runtimes::MergeServices(stored); },
      .LoadedModels =
          [prober](const ctx::Context& rc, const std::vector<domain::Service>& services,
                   const std::vector<domain::Model>& models) {
            std::vector<capabilitychecks::LoadedModel> loaded;
            for (auto& m : prober->Snapshot(rc, services, models).LoadedModels)
              loaded.push_back({std::move(m.ModelID), m.ContextLength});
            return loaded;
          },
      .ShareableTarget = [router](const ctx::Context& rc, std::string_view id) {
        return capabilitychecks::shareableBenchmarkTarget(*router, rc, id);
      },
      .RequestsInFlight = [coordinator] {
        auto stats = coordinator->Stats();
        return stats.ActiveRequests + stats.PendingRequests;
      },
      .Transport = a->selfTransport_.get(),
  });
  a->capabilityChecks_->StartCapabilityChecks(c, capabilitychecks::defaultCapabilityCheckInterval);

  a->usagePruner_ = startUsagePruner(sqliteUsagePrunerStore(state), defaultUsagePruneInterval, timex::system_clock());

  a->features_ = featureStores(state);
  a->state_ = std::move(state);
  a->cfg_ = std::move(cfg);
  return a;
}

void App::BeginShutdown() {
  if (api_) api_->BeginShutdown();
  if (toolListSubscribers_) toolListSubscribers_->close();
}

void App::stopClassifierWarmup() {
  classifierWarmup_.close();
  if (smartRoute_.Local) smartRoute_.Local->Close();
}

errs::Status App::persistRuntimeRestartIntent(const ctx::Context& c) {
  return app::persistRuntimeRestartIntent(c, state_.get());
}

App::~App() {
  stopHostTasks();
  knowledge_.Close();
}

void App::stopHostTasks() {
  if (cancelHostTasks_) cancelHostTasks_();
  if (hostHistory_) hostHistory_->Stop();
  hostLabels_.Wait();
}

errs::Status App::Close() {
  std::vector<errs::Error> failures;
  chores_.close();
  if (api_) api_->BeginShutdown();
  if (toolListSubscribers_) toolListSubscribers_->close();
  // The capability probes run through the API: they end before it closes.
  if (capabilityChecks_) capabilityChecks_->Close();
  // The tagger's background look for a loaded decision model ends before the store closes.
  if (decisionTagger_) decisionTagger_->Close();
  // Tool activity export stops first; tool discovery and local tool servers
  // begin to end with the API.
  if (toolActivity_) toolActivity_->Stop();
  if (toolGateway_) toolGateway_->BeginShutdown();
  stopHostTasks();
  // Model copies over Thunderbolt are not part of this build: nothing to hold.
  stopClassifierWarmup();

  // Model actions end first: they may still queue runtime restarts.
  if (modelActions_.Runner) modelActions_.Runner->Close();

  if (runtimeActions_) {
    if (crashRestarter_) crashRestarter_->Close();
    if (auto st = persistRuntimeRestartIntent(ctx::background()); !st) failures.push_back(st.error());
    auto [rc, cancel] = ctx::with_timeout(ctx::background(), 5s);
    ctx::CancelGuard guard(cancel);
    auto [services, closeErr] = runtimeActions_->CloseWithServices(rc);
    if (state_) {
      for (const auto& s : services) {
        if (auto st = state_->PutService(ctx::background(), s); !st) failures.push_back(st.error());
      }
    }
    if (closeErr) failures.push_back(closeErr);
  }

  if (usagePruner_) usagePruner_->Stop();
  if (presetWebSearch_) presetWebSearch_->Close();
  if (searchEngine_) {
    auto [sc, cancel] = ctx::with_timeout(ctx::background(), 5s);
    ctx::CancelGuard guard(cancel);
    searchEngine_->Close(sc);
  }

  bool telemetryIncomplete = false;
  if (api_) {
    auto [ac, cancel] = ctx::with_timeout(ctx::background(), 5s);
    ctx::CancelGuard guard(cancel);
    if (auto st = api_->Close(ac); !st) {
      failures.push_back(st.error());
      telemetryIncomplete = errs::is(st.error(), httpapi::ErrTelemetryShutdownIncomplete);
    }
  }
  // Sign-ins end before the tool gateway that stores them.
  if (toolSignIns_) toolSignIns_->close();
  // No tool call runs any more: wait for the local tool servers to end.
  if (toolGateway_) {
    auto [tc, cancel] = ctx::with_timeout(ctx::background(), 15s);
    ctx::CancelGuard guard(cancel);
    if (auto st = toolGateway_->Close(tc); !st) failures.push_back(errs::wrap(st.error(), "close tool gateway"));
  }
  if (toolActivity_) {
    auto [tc, cancel] = ctx::with_timeout(ctx::background(), 5s);
    ctx::CancelGuard guard(cancel);
    if (auto st = toolActivity_->Close(tc); !st) failures.push_back(errs::wrap(st.error(), "close tool activity"));
  }
  // No request classifies any more: end the classifications still running.
  if (smartRoute_.Classifier) smartRoute_.Classifier->Close();

  // The catalogues' background refreshes end after the API's last lookup.
  knowledge_.Close();

  // Every request has ended: the statistics they counted are written now.
  if (dataProtectionStats_) {
    auto [dc, cancel] = ctx::with_timeout(ctx::background(), 5s);
    ctx::CancelGuard guard(cancel);
    if (auto st = dataProtectionStats_->Close(dc); !st) {
      failures.push_back(errs::wrap(st.error(), "close data protection statistics"));
      telemetryIncomplete = telemetryIncomplete || !dataProtectionStats_->Stopped();
    }
  }
  // Closed after the API, which may still hold a protection pass.
  if (dataProtection_) {
    if (auto st = dataProtection_->Close(); !st) failures.push_back(st.error());
  }

  if (state_ && !telemetryIncomplete) {
    if (auto st = state_->Close(); !st) failures.push_back(st.error());
  }
  if (errs::Error joined = errs::join(std::move(failures))) return errs::fail(joined);
  return {};
}

}  // namespace halyx::app
