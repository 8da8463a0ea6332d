#include "internal/runtimes/crash_restarter.h"

#include "internal/actionjobs/audit.h"
#include "internal/logging/logging.h"
#include "internal/runtimes/reconcile.h"

namespace halyx::runtimes {

domain::Job serviceRestartAfterExitJob(const domain::Service& service, int64_t port) {
  domain::Job job;
  job.ID = "job-" + actionjobs::new_uuid();
  job.Kind = "runtime.start";
  job.State = std::string(domain::JobStateQueued);
  job.Progress = 0;
  job.Metadata = {{"serviceId", service.ID}, {"action", "start"}, {"reason", "process_exited"}};
  if (port > 0) job.Metadata["port"] = port;
  return job;
}

CrashRestarter::CrashRestarter(const ctx::Context& c, CrashRestarterOptions options) : options_(std::move(options)) {
  auto [child, cancel] = ctx::with_cancel(c);
  ctx_ = child;
  cancel_ = cancel;
  if (!options_.Now) options_.Now = [] { return timex::now(); };
}

CrashRestarter::~CrashRestarter() { Close(); }

std::shared_ptr<CrashRestarter> NewCrashRestarter(const ctx::Context& c, CrashRestarterOptions options) {
  return std::make_shared<CrashRestarter>(c, std::move(options));
}

void CrashRestarter::ProcessExited(const domain::Service& service) {
  if (service.ID.empty() || ctx_.done()) return;
  schedule(service.ID, "exited");
}

void CrashRestarter::Close() {
  if (cancel_) cancel_();
  tasks_.close();
}

void CrashRestarter::schedule(const std::string& service_id, std::string_view cause) {
  timex::Time now = options_.Now();
  size_t n = 0;
  {
    std::lock_guard lock(mu_);
    auto& times = exits_[service_id];
    std::vector<timex::Time> kept;
    for (const auto& t : times) {
      if (now - t < crashRestartWindow) kept.push_back(t);
    }
    kept.push_back(now);
    times = std::move(kept);
    n = times.size();
  }
  if (n > static_cast<size_t>(crashRestartLimit)) {
    logging::error("managed runtime keeps failing; leaving it stopped",
                   {{"serviceId", service_id},
                    {"cause", cause},
                    {"failures", static_cast<int64_t>(n)},
                    {"window", std::chrono::nanoseconds(crashRestartWindow)}});
    return;
  }
  std::chrono::nanoseconds delay = crashRestartBaseDelay * (int64_t{1} << (n - 1));
  logging::warn("managed runtime stopped unexpectedly; restarting it",
                {{"serviceId", service_id}, {"cause", cause}, {"failure", static_cast<int64_t>(n)}, {"delay", delay}});
  auto finish = beginStart(options_.Readiness, service_id);
  std::optional<OneShot> timer;
  if (options_.After) timer = options_.After(delay);
  // The task holds the restarter through a plain pointer: Close (and so the
  // destructor) waits for it.
  bool started = tasks_.go([this, service_id, timer, delay, finish](const ctx::Context&) {
    bool due = timer ? timer->wait(ctx_) : !ctx_.wait_for(delay);
    if (due) {
      auto st = restart(service_id);
      if (!st && !ctx_.done()) {
        logging::warn("managed runtime restart failed", {{"serviceId", service_id}, {"error", st.error()}});
        schedule(service_id, "restart_failed");
      }
    }
    if (finish) finish();
  });
  if (!started && finish) finish();
}

errs::Status CrashRestarter::restart(const std::string& service_id) {
  auto queued = enqueue(ctx_, service_id);
  if (!queued) {
    logging::warn("managed runtime restart was not queued", {{"serviceId", service_id}, {"error", queued.error()}});
    return {};
  }
  if (!queued->Enqueued) return {};
  if (!options_.Run) return {};
  return options_.Run(ctx_, queued->Request);
}

errs::Result<actionjobs::RecoveryResult> CrashRestarter::enqueue(const ctx::Context& c,
                                                                 const std::string& service_id) {
  RecoveryPrepareFunc prep = [this, service_id](const ctx::Context& pc) { return prepare(pc, service_id); };
  if (options_.Enqueue) return options_.Enqueue(c, service_id, prep);
  auto prepared = prep(c);
  if (!prepared) return errs::fail(prepared.error());
  if (!*prepared) return actionjobs::RecoveryResult{};
  if (!options_.Store) return errs::fail("service store is nil");
  if (auto st = options_.Store->PutJob(c, (*prepared)->Job); !st) return errs::fail(st.error());
  return actionjobs::RecoveryResult{std::move(**prepared), true};
}

errs::Result<std::optional<ActionRequest>> CrashRestarter::prepare(const ctx::Context& c,
                                                                   const std::string& service_id) {
  if (!options_.Store) return errs::fail("service store is nil");
  auto found = options_.Store->FindService(c, service_id);
  if (!found) return errs::fail(errs::errorf("load service: {}", found.error()));
  if (!*found) return std::optional<ActionRequest>{};
  auto candidate = serviceStartReconcileCandidate(**found);
  if (!candidate) {
    logging::info("managed runtime stopped and is no longer meant to run", {{"serviceId", service_id}});
    return std::optional<ActionRequest>{};
  }
  auto tuning = storedRuntimeTuning(c, *options_.Store);
  if (!tuning) return errs::fail(tuning.error());
  ActionRequest request;
  request.Job = serviceRestartAfterExitJob(candidate->Service, candidate->Port);
  request.Service = candidate->Service;
  request.Action = "start";
  request.Port = candidate->Port;
  request.RuntimeTuning = *tuning;
  return std::optional<ActionRequest>(std::move(request));
}

}  // namespace halyx::runtimes
