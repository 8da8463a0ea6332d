// One model action as one stored job, from "queued" to its end.
#include "internal/modelactions/runner.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/logging/logging.h"
#include "internal/modelactions/hub.h"
#include "internal/modelactions/executor.h"
#include "internal/modelstorage/modelstorage.h"
#include "internal/runtimes/catalog.h"
#include "internal/runtimes/install_state.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelactions {

namespace json = boost::json;


namespace runner_detail {

bool is_pull(std::string_view action) { return action == ActionPull; }

// The live keys of a download in progress; gone once the action returned.
void clear_live(json::object& metadata) { jobs::ClearLiveStatus(metadata); }

bool is_cancellation(const errs::Error& err) {
  return errs::is(err, ctx::ErrCanceled) || errs::is(err, ctx::ErrDeadlineExceeded);
}

std::string trimmed(std::string_view s) { return std::string(textfmt::trim_space(s)); }

std::string metadata_text(const json::object& md, std::string_view key) {
  const auto* v = md.if_contains(key);
  if (!v || !v->is_string()) return "";
  return trimmed(std::string_view(v->get_string()));
}

std::string delete_model_id(const ActionRequest& request) {
  if (request.Action != ActionDelete) return "";
  if (auto id = trimmed(request.ModelID); !id.empty()) return id;
  ActionOptions o;
  o.Model = request.Model;
  return trimmed(modelIDForService(request.Service, o));
}

bool is_local_runtime_kind(std::string_view kind) {
  return kind == domain::ProviderKindLlamaCpp || kind == domain::ProviderKindMLX;
}

}  // namespace runner_detail

namespace rd = runner_detail;

// ---- small pure parts

int clampProgress(int progress) { return std::clamp(progress, 0, 100); }

json::object JobTransferRate::enrich(const json::object& details, timex::Time now) {
  json::object out = details;
  out["updatedAt"] = timex::format_rfc3339nano(now);
  const auto* v = details.if_contains("downloadedBytes");
  // Only a 64-bit integer counts; a float or a narrower type is no byte count.
  if (!v || !v->is_int64() || v->get_int64() < 0) return out;
  const int64_t downloaded = v->get_int64();
  if (!initialized || downloaded < bytes || now < at) {
    bytes = downloaded;
    at = now;
    initialized = true;
    smoothed = 0;
    return out;
  }
  const auto elapsed = now - at;
  if (elapsed >= transferRateWindow) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double window_rate = static_cast<double>(downloaded - bytes) / seconds;
    smoothed = smoothed == 0 ? window_rate : 0.3 * window_rate + 0.7 * smoothed;
    bytes = downloaded;
    at = now;
  }
  if (smoothed > 0) out["bytesPerSecond"] = static_cast<int64_t>(smoothed);
  return out;
}

std::vector<std::pair<std::string, std::string>> modelActionLogAttrs(const ActionRequest& request,
                                                                     const errs::Error& err) {
  std::vector<std::pair<std::string, std::string>> attrs{
      {"jobId", request.Job.ID}, {"action", request.Action}, {"errorCode", actionErrorOf(err).Code}};
  if (!request.Service.ID.empty()) attrs.emplace_back("serviceId", request.Service.ID);
  if (request.Provider && !request.Provider->ID.empty()) attrs.emplace_back("providerId", request.Provider->ID);
  return attrs;
}

std::pair<ctx::Context, ctx::CancelFunc> contextWithDefaultTimeout(const ctx::Context& c, timex::Duration timeout) {
  if (c.deadline()) return {c, [] {}};
  return ctx::with_timeout(c, timeout);
}

std::pair<std::string, bool> managedLlamaCppModelIdentity(const domain::Model& model,
                                                          const domain::Service& service) {
  std::string identity = rd::metadata_text(model.Metadata, "upstreamModelId");
  const bool valid = service.Kind == domain::ProviderKindLlamaCpp && !service.ID.empty() &&
                     rd::metadata_text(model.Metadata, "serviceId") == service.ID && model.IsLocal &&
                     model.ProviderID == service.ID && rd::metadata_text(model.Metadata, "managedBy") == "quav-halyx" &&
                     rd::metadata_text(model.Metadata, "modelRuntimeKind") == domain::ProviderKindLlamaCpp &&
                     modelstorage::ValidLlamaCppRuntimeModelID(identity);
  return {std::move(identity), valid};
}

// ---- the runner

ActionRunner::ActionRunner(ctx::Context c, std::shared_ptr<store::Store> store,
                           std::shared_ptr<ActionExecutor> executor, std::shared_ptr<jobs::Registry> registry)
    : ctx_(std::move(c)),
      store_(std::move(store)),
      executor_(executor ? std::move(executor) : NewLocalActionExecutorWithOptions(nullptr, {})),
      registry_(std::move(registry)),
      queue_(store_ ? std::make_shared<actionjobs::Queue>(store_) : nullptr),
      clock_(timex::system_clock()) {}

ActionRunner::~ActionRunner() { Close(); }

std::shared_ptr<ActionRunner> NewActionRunner(ctx::Context c, std::shared_ptr<store::Store> store,
                                              std::shared_ptr<ActionExecutor> executor,
                                              std::shared_ptr<jobs::Registry> registry) {
  return std::make_shared<ActionRunner>(std::move(c), std::move(store), std::move(executor), std::move(registry));
}

void ActionRunner::SetRuntimeActions(std::shared_ptr<runtimes::ActionStarter> runtime) { runtime_ = std::move(runtime); }
void ActionRunner::SetRuntimeActionQueue(std::shared_ptr<actionjobs::Queue> queue) { queue_ = std::move(queue); }
void ActionRunner::SetClock(std::shared_ptr<timex::Clock> clock) { clock_ = std::move(clock); }
void ActionRunner::SetRuntimeSetupPollInterval(timex::Duration interval) { setupPoll_ = interval; }

void ActionRunner::SetModelCacheDir(std::string_view dir) {
  if (auto* local = dynamic_cast<LocalActionExecutor*>(executor_.get())) local->SetModelCacheDir(dir);
}

std::string ActionRunner::now() const { return timex::format_rfc3339nano(clock_->now()); }

void ActionRunner::Start(const ActionRequest& request) {
  // The group's context is the base of the action: Close cancels it.
  tasks_.go([this, request](const ctx::Context& gc) {
    auto base = ctx_.done() ? ctx_ : gc;
    if (auto st = Run(base, request); !st) {
      std::vector<logging::Attr> attrs;
      for (auto& [k, v] : modelActionLogAttrs(request, st.error())) attrs.emplace_back(k, v);
      logging::warn("model action failed", std::move(attrs));
    }
  });
}

void ActionRunner::Close() { tasks_.close(); }

errs::Result<bool> ActionRunner::jobCancelled(const ctx::Context& c, const std::string& id) {
  if (id.empty()) return false;
  auto found = store_->FindJob(c, id);
  if (!found) return errs::fail(found.error());
  return *found && jobs::IsCancelled(**found);
}

errs::Result<bool> ActionRunner::writeActiveJob(const ctx::Context& c, const domain::Job& job) {
  // A conditional write closes the gap between the cancellation check and
  // the write: a job the user cancelled meanwhile is left as it is.
  if (auto* active = dynamic_cast<store::ActiveJobUpdater*>(store_.get())) return active->PutActiveJob(c, job);
  if (auto st = store_->PutJob(c, job); !st) return errs::fail(st.error());
  return true;
}

errs::Status ActionRunner::failJob(const ctx::Context& c, domain::Job& job, const errs::Error& failure) {
  auto cancelled = jobCancelled(c, job.ID);
  if (!cancelled) return errs::fail(cancelled.error());
  if (*cancelled) return {};
  ActionError ae = actionErrorOf(failure);
  job.State = domain::JobState(domain::JobStateFailed);
  json::object md = applyMetadata(job.Metadata, json::object{{"errorCode", ae.Code}, {"errorMessage", ae.Message}});
  md = applyMetadata(md, ae.Metadata);
  rd::clear_live(md);
  job.Metadata = std::move(md);
  auto written = writeActiveJob(c, job);
  if (!written) return errs::fail(errs::wrap(written.error(), fmt::format("mark model job failed after {}", ae.Code)));
  if (!*written) return {};
  return errs::fail(failure);
}

errs::Result<domain::Service> ActionRunner::awaitRuntimeSetup(const ctx::Context& exec, const ctx::Context& sc,
                                                              const ActionRequest& request) {
  for (;;) {
    auto cancelled = jobCancelled(sc, request.Job.ID);
    if (!cancelled) return errs::fail(cancelled.error());
    if (*cancelled) return errs::fail(ctx::ErrCanceled);
    auto setup = store_->FindJob(sc, request.AwaitJobID);
    if (!setup) return errs::fail(setup.error());
    const std::string state = *setup ? std::string((*setup)->State) : "";
    if (!*setup || state == domain::JobStateFailed || state == domain::JobStateCancelled) {
      return errs::fail(newActionError(CodeRuntimeSetupFailed, "The runtime could not be set up."));
    }
    if (state == domain::JobStateSucceeded) {
      auto found = store_->FindService(sc, request.Service.ID);
      if (!found) return errs::fail(found.error());
      if (!*found) return request.Service;
      domain::Service service = **found;
      if (auto entry = runtimes::Find(service.ID)) service = runtimes::ApplyDescriptorDefaults(service, *entry);
      return service;
    }
    if (exec.wait_for(setupPoll_)) return errs::fail(exec.err());
  }
}

errs::Result<std::optional<domain::Model>> ActionRunner::modelRecordForLifecycleAction(const ctx::Context& c,
                                                                                      const ActionRequest& request) {
  const std::string& kind = request.Service.Kind;
  const bool lifecycle = request.Action == ActionDelete ||
                         ((request.Action == ActionLoad || request.Action == ActionUnload) && rd::is_local_runtime_kind(kind));
  if (!lifecycle) return std::optional<domain::Model>();
  const std::string id = rd::trimmed(request.ModelID);
  if (id.empty()) return std::optional<domain::Model>();
  auto found = store_->FindModel(c, request.ModelID);
  if (!found) return errs::fail(found.error());
  if (*found) return *found;
  if (kind != domain::ProviderKindLlamaCpp) return std::optional<domain::Model>();
  const std::string runtime_id = rd::trimmed(request.Model);
  if (!modelstorage::ValidLlamaCppRuntimeModelID(runtime_id)) return std::optional<domain::Model>();
  auto all = store_->ListModels(c);
  if (!all) return errs::fail(all.error());
  for (const auto& m : *all) {
    auto [identity, valid] = managedLlamaCppModelIdentity(m, request.Service);
    if (valid && identity == runtime_id) return std::optional<domain::Model>(m);
  }
  return std::optional<domain::Model>();
}

errs::Status ActionRunner::reportProgress(const ctx::Context& c, RunState& run, int progress,
                                          const json::object& details) {
  std::lock_guard lock(run.mu);
  if (run.executed) return {};
  auto cancelled = jobCancelled(c, run.job.ID);
  if (!cancelled) return errs::fail(cancelled.error());
  if (*cancelled) return errs::fail(ctx::ErrCanceled);
  run.job.Progress = clampProgress(progress);
  const timex::Time at = clock_->now();
  json::object enriched = run.rate.enrich(details, at);
  if (run.retry) enriched = run.retry->details(enriched, at);
  run.job.Metadata = applyMetadata(run.job.Metadata, enriched);
  auto written = writeActiveJob(c, run.job);
  if (!written) return errs::fail(written.error());
  if (!*written) return errs::fail(ctx::ErrCanceled);
  return {};
}

errs::Result<ModelDownloadQueue::Release> ActionRunner::waitForDownloadTurn(const ctx::Context& exec,
                                                                           const ctx::Context& store_ctx,
                                                                           domain::Job& job) {
  if (!downloads_) return ModelDownloadQueue::Release([] {});
  bool waited = false;
  auto taken = downloads_->acquire(exec, [&](int position) {
    waited = true;
    domain::Job shown = job;
    shown.Metadata = applyMetadata(
        job.Metadata,
        json::object{{"downloadPhase", "waiting"}, {"downloadQueuePosition", position}, {"updatedAt", now()}});
    (void)writeActiveJob(store_ctx, shown);
  });
  if (!taken) return errs::fail(taken.error());
  if (waited) {
    job.Metadata.erase("downloadQueuePosition");
    job.Metadata["downloadPhase"] = "downloading";
  }
  return taken;
}

void ActionRunner::reportRetry(const ctx::Context& store_ctx, RunState& run, const DownloadRetryNotice& notice) {
  run.retry->observe(notice);
  std::lock_guard lock(run.mu);
  if (run.executed) return;
  const timex::Time at = clock_->now();
  json::object details = run.retry->details(json::object{{"updatedAt", timex::format_rfc3339nano(at)}}, at);
  run.job.Metadata = applyMetadata(run.job.Metadata, details);
  (void)writeActiveJob(store_ctx, run.job);
}

errs::Status ActionRunner::Run(const ctx::Context& c, const ActionRequest& in) {
  if (!store_) return errs::fail("model action runner is nil");
  const ctx::Context& sc = c;
  ActionRequest request = in;
  auto run = std::make_shared<RunState>();
  run->job = request.Job;
  domain::Job& job = run->job;

  auto [exec, release] = jobs::Track(sc, registry_.get(), job.ID);
  struct Releaser {
    jobs::ReleaseFunc f;
    ~Releaser() {
      if (f) f();
    }
  } releaser{release};

  auto cancelled = jobCancelled(sc, job.ID);
  if (!cancelled) return errs::fail(cancelled.error());
  if (*cancelled) return {};

  if (!request.AwaitJobID.empty()) {
    auto service = awaitRuntimeSetup(exec, sc, request);
    if (!service) {
      auto now_cancelled = jobCancelled(sc, job.ID);
      if (now_cancelled && *now_cancelled) return {};
      return failJob(sc, job, service.error());
    }
    request.Service = std::move(*service);
  }

  // Held until Run returns: through the executor and the saving steps.
  ModelDownloadQueue::Release turn;
  struct TurnGuard {
    ModelDownloadQueue::Release& f;
    ~TurnGuard() {
      if (f) f();
    }
  } turn_guard{turn};
  if (queuesForModelDownload(request)) {
    auto taken = waitForDownloadTurn(exec, sc, job);
    if (!taken) {
      auto now_cancelled = jobCancelled(sc, job.ID);
      if (now_cancelled && *now_cancelled) return {};
      return failJob(sc, job, taken.error());
    }
    turn = std::move(*taken);
  }

  job.State = domain::JobState(domain::JobStateRunning);
  job.Progress = 5;
  job.Metadata = applyMetadata(job.Metadata, json::object{{"startedAt", now()}});
  if (auto st = store_->PutJob(sc, job); !st) return errs::fail(errs::wrap(st.error(), "mark model job running"));

  auto record = modelRecordForLifecycleAction(sc, request);
  if (!record) return failJob(sc, job, storeError("Unable to load local model metadata.", record.error()));
  if (*record && request.Service.Kind == domain::ProviderKindLlamaCpp && (*record)->ID != request.ModelID) {
    request.ModelID = (*record)->ID;
    job.Metadata["modelId"] = request.ModelID;
  }

  if (std::string del = rd::delete_model_id(request); !del.empty()) {
    auto refs = referencesFor(sc, del);
    if (!refs) return failJob(sc, job, storeError("Unable to check local model references.", refs.error()));
    if (!refs->empty()) return failJob(sc, job, modelInUseError(del, *refs));
  }

  std::vector<std::string> aliases;
  if (request.Action == ActionUnload && request.Service.Kind == domain::ProviderKindLlamaCpp) {
    std::string target = *record ? (*record)->ID : request.ModelID;
    if (!target.empty()) {
      if (auto presets = store_->ListPresets(sc)) {
        for (const auto& p : *presets) {
          std::string slug = rd::trimmed(p.Slug);
          if (p.ModelID == target && !slug.empty()) aliases.push_back("@preset/" + slug);
        }
      }
    }
  }

  ActionOptions options;
  options.Model = request.Model;
  options.ModelID = request.ModelID;
  options.Source = request.Source;
  options.SourcePath = request.SourcePath;
  options.Repository = request.Repository;
  options.File = request.File;
  options.Revision = request.Revision;
  options.Projector = request.Projector;
  options.Files = request.Files;
  options.Peers = request.Peers;
  options.Copy = request.Copy;
  options.ServedModels = request.ServedModels;
  options.Provider = request.Provider;
  options.AdoptExistingTarget = request.AdoptExistingTarget;
  if (*record) options.ModelRecord = **record;
  options.PresetAliases = std::move(aliases);
  options.ReportProgress = [this, run, sc](int progress, const json::object& details) -> errs::Status {
    return reportProgress(sc, *run, progress, details);
  };

  ctx::Context action_ctx = exec;
  if (request.Action == ActionPull) {
    run->retry = std::make_shared<DownloadRetryStatus>();
    action_ctx = withDownloadRetryObserver(exec, [this, run, sc](const DownloadRetryNotice& notice) {
      reportRetry(sc, *run, notice);
    });
  }
  auto result = executor_->Execute(action_ctx, request.Service, request.Action, options);
  {
    std::lock_guard lock(run->mu);
    run->executed = true;
  }
  rd::clear_live(job.Metadata);
  job.Progress = 100;
  if (result) job.Metadata = applyMetadata(job.Metadata, result->Details);
  job.Metadata["finishedAt"] = now();

  if (!result) {
    if (rd::is_cancellation(result.error())) {
      auto now_cancelled = jobCancelled(sc, job.ID);
      if (now_cancelled && *now_cancelled) return {};
    }
    return failJob(sc, job, result.error());
  }

  cancelled = jobCancelled(sc, job.ID);
  if (!cancelled) return errs::fail(cancelled.error());
  if (*cancelled) return {};

  if (auto st = saveOutcome(sc, request, *result, *run); !st) return failJob(sc, job, st.error());

  cancelled = jobCancelled(sc, job.ID);
  if (!cancelled) return errs::fail(cancelled.error());
  if (*cancelled) return {};

  if (auto st = maybeQueueRuntimeRefresh(sc, request, *result); !st) {
    return failJob(sc, job, storeError("Unable to refresh local runtime after model changes.", st.error()));
  }

  job.State = domain::JobState(domain::JobStateSucceeded);
  if (auto st = writeActiveJob(sc, job); !st) return errs::fail(errs::wrap(st.error(), "mark model job succeeded"));
  return {};
}

errs::Status ActionRunner::maybeQueueRuntimeRefresh(const ctx::Context& c, const ActionRequest& request,
                                                    const ActionResult& result) {
  if (!runtime_ || !queue_ || request.Service.ID.empty() || !rd::is_local_runtime_kind(request.Service.Kind)) return {};
  const bool changed = result.Model || !result.Models.empty() || !result.DeleteModelID.empty();
  if (!changed) return {};
  if (request.Action != ActionPull && request.Action != ActionDelete && request.Action != ActionImport) return {};
  auto found = store_->FindService(c, request.Service.ID);
  if (!found) return errs::fail(found.error());
  domain::Service service = *found ? **found : request.Service;
  auto entry = runtimes::Find(service.ID);
  if (!entry) return {};
  std::string action;
  if (service.State == "running") {
    auto* adopter = dynamic_cast<runtimes::ManagedRuntimeAdopter*>(runtime_.get());
    if (!adopter || !adopter->CanAdoptManagedRuntime(service)) return {};
    action = "restart";
  } else {
    const bool can_start = service.Enabled && entry->Managed && !entry->Executable.empty() &&
                           runtimes::RuntimeInstallStateFromMetadata(service.Metadata).has_value();
    if (!request.EnsureRuntimeReady || !can_start) return {};
    action = "start";
  }
  service = runtimes::ApplyDescriptorDefaults(service, *entry);
  if (entry->DefaultPort > 0) service.BaseURL = runtimes::BaseURLForPort(entry->DefaultPort);
  actionjobs::RuntimeActionRequest enqueue;
  enqueue.Service = service;
  enqueue.Action = action;
  enqueue.Port = entry->DefaultPort;
  enqueue.IgnoreJobID = request.Job.ID;
  if (request.EnsureRuntimeReady && !request.ModelID.empty()) enqueue.Metadata["modelId"] = request.ModelID;
  auto queued = queue_->EnqueueRuntimeAction(c, enqueue);
  if (!queued) return errs::fail(queued.error());
  if (queued->Conflicted) return {};
  runtime_->Start(queued->StartRequest);
  return {};
}

}  // namespace halyx::modelactions
