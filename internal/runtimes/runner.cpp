#include "internal/runtimes/runner.h"

#include <algorithm>

#include "internal/logging/logging.h"
#include "internal/runtimes/executor.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimes {

namespace {

// Runs a function when the scope ends.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

std::string trimmed_stage(const boost::json::object& metadata) {
  auto it = metadata.find("runtimeStage");
  if (it == metadata.end() || !it->value().is_string()) return "";
  const auto& s = it->value().get_string();
  return std::string(textfmt::trim_space(std::string_view(s.data(), s.size())));
}

}  // namespace

ActionRunner::ActionRunner(ctx::Context c, std::shared_ptr<ActionStore> store,
                           std::shared_ptr<ActionExecutor> executor, std::shared_ptr<jobs::Registry> registry)
    : ctx_(std::move(c)),
      store_(std::move(store)),
      executor_(std::move(executor)),
      registry_(std::move(registry)),
      clock_(timex::system_clock()) {
  if (!executor_) executor_ = NewLocalActionExecutor();
}

ActionRunner::~ActionRunner() { actions_.close(); }

std::shared_ptr<ActionRunner> NewActionRunner(ctx::Context c, std::shared_ptr<ActionStore> store,
                                              std::shared_ptr<ActionExecutor> executor,
                                              std::shared_ptr<jobs::Registry> registry) {
  return std::make_shared<ActionRunner>(std::move(c), std::move(store), std::move(executor), std::move(registry));
}

void ActionRunner::SetServiceReadiness(std::shared_ptr<ServiceReadiness> readiness) {
  readiness_ = std::move(readiness);
}

void ActionRunner::SetClock(std::shared_ptr<timex::Clock> clock) { clock_ = std::move(clock); }

std::string ActionRunner::now() const { return timex::format_rfc3339nano(clock_->now()); }

ServiceReadiness::FinishFunc ActionRunner::beginStarting(const ActionRequest& request) const {
  if (request.Action == "start" || request.Action == "install") return beginStart(readiness_, request.Service.ID);
  return [] {};
}

void ActionRunner::Start(ActionRequest request) {
  auto finish = beginStarting(request);
  bool started = actions_.go([this, request = std::move(request), finish](const ctx::Context&) {
    auto status = Run(ctx_, request);
    if (!status) {
      std::vector<logging::Attr> attrs = {{"jobId", request.Job.ID},
                                          {"action", request.Action},
                                          {"errorCode", actionErrorOf(status.error()).Code}};
      if (!request.Service.ID.empty()) attrs.emplace_back("serviceId", request.Service.ID);
      logging::warn("runtime action failed", std::move(attrs));
    }
    finish();
  });
  if (!started) finish();
}

bool ActionRunner::WaitIdle(const ctx::Context& c) { return actions_.wait(c); }

errs::Result<bool> ActionRunner::jobCancelled(const ctx::Context& c, const std::string& job_id) {
  if (job_id.empty()) return false;
  auto found = store_->FindJob(c, job_id);
  if (!found) return errs::fail(found.error());
  if (!*found) return false;
  return (*found)->State == domain::JobStateCancelled;
}

errs::Status ActionRunner::Run(const ctx::Context& c, const ActionRequest& request) {
  auto finish = beginStarting(request);
  ScopeExit finish_guard([&] { finish(); });

  // The job record of this run; the progress reporter shares it.
  std::mutex job_mu;
  domain::Job job = request.Job;

  auto [exec_ctx, release] = jobs::Track(c, registry_.get(), job.ID);
  ScopeExit release_guard([&] { release(); });

  auto cancelled = jobCancelled(c, job.ID);
  if (!cancelled) return errs::fail(cancelled.error());
  if (*cancelled) return {};

  job.State = std::string(domain::JobStateRunning);
  job.Progress = 10;
  job.Metadata["startedAt"] = now();
  if (auto st = store_->PutJob(c, job); !st) return errs::fail(errs::errorf("mark runtime job running: {}", st.error()));

  ActionOptions options;
  options.Port = request.Port;
  options.RuntimeVersion = request.RuntimeVersion;
  options.ArtifactSource = request.ArtifactSource;
  options.Backend = request.Backend;
  options.RuntimeTuning = request.RuntimeTuning;
  options.Progress = [&](const ctx::Context&, const RuntimeActionProgress& report) {
    std::string stage(textfmt::trim_space(report.Stage));
    if (report.Progress <= 0 && stage.empty()) return;
    std::lock_guard lock(job_mu);
    auto check = jobCancelled(c, job.ID);
    if (!check) {
      logging::warn("runtime job progress cancellation check failed", {{"jobId", job.ID}, {"error", check.error()}});
      return;
    }
    if (*check) return;
    int64_t progress = std::min<int64_t>(std::max(report.Progress, job.Progress), 99);
    if (progress == job.Progress && stage == trimmed_stage(job.Metadata)) return;
    job.Progress = progress;
    job.Metadata["updatedAt"] = now();
    if (!stage.empty()) job.Metadata["runtimeStage"] = stage;
    if (auto st = store_->PutJob(c, job); !st) {
      logging::warn("runtime job progress could not be stored", {{"jobId", job.ID}, {"error", st.error()}});
    }
  };

  ActionResult result = executor_->Execute(exec_ctx, request.Service, request.Action, options);

  std::lock_guard lock(job_mu);
  job.Progress = 100;
  job.Metadata = mergeActionMetadata(job.Metadata, result.Details);
  job.Metadata["finishedAt"] = now();

  if (result.Err) {
    if (errs::is(result.Err, ctx::ErrCanceled)) {
      auto check = jobCancelled(c, job.ID);
      if (!check) return errs::fail(check.error());
      if (*check) return {};
    }
    errs::Error failure = result.Err;
    if (isServiceStateChanged(result.Err)) {
      if (auto st = store_->PutService(c, result.Service); !st) {
        failure = NewActionError(CodeStoreFailed, "Unable to save runtime service state after failed action.",
                                 st.error());
      }
    }
    return failJob(c, job, failure);
  }

  auto check = jobCancelled(c, job.ID);
  if (!check) return errs::fail(check.error());
  if (*check) return {};
  if (auto st = store_->PutService(c, result.Service); !st) {
    job.Metadata = mergeActionMetadata(job.Metadata, rollbackExecutedAction(c, request, result.Service));
    return failJob(c, job, NewActionError(CodeStoreFailed, "Unable to save runtime service state.", st.error()));
  }
  check = jobCancelled(c, job.ID);
  if (!check) return errs::fail(check.error());
  if (*check) return {};
  job.State = std::string(domain::JobStateSucceeded);
  if (auto st = store_->PutJob(c, job); !st) {
    return errs::fail(errs::errorf("mark runtime job succeeded: {}", st.error()));
  }
  return {};
}

errs::Status ActionRunner::failJob(const ctx::Context& c, domain::Job& job, const errs::Error& err) {
  auto check = jobCancelled(c, job.ID);
  if (!check) return errs::fail(check.error());
  if (*check) return {};
  ActionError ae = actionErrorOf(err);
  job.State = std::string(domain::JobStateFailed);
  job.Metadata["errorCode"] = ae.Code;
  job.Metadata["errorMessage"] = ae.Message;
  for (const auto& kv : ae.Metadata) job.Metadata[kv.key()] = kv.value();
  if (auto st = store_->PutJob(c, job); !st) {
    return errs::fail(errs::errorf("mark runtime job failed after {}: {}", ae.Code, st.error()));
  }
  return errs::fail(err);
}

boost::json::object ActionRunner::rollbackExecutedAction(const ctx::Context& c, const ActionRequest& request,
                                                         const domain::Service& service) {
  auto* rollbacker = dynamic_cast<ActionRollbacker*>(executor_.get());
  if (rollbacker == nullptr) return {};
  ActionOptions options;
  options.Port = request.Port;
  options.RuntimeVersion = request.RuntimeVersion;
  options.Backend = request.Backend;
  options.RuntimeTuning = request.RuntimeTuning;
  RollbackResult r = rollbacker->Rollback(c, service, request.Action, options);
  boost::json::object details = r.Details;
  if (r.Err) {
    details["rollbackFailed"] = true;
    details["rollbackErrorCode"] = actionErrorOf(r.Err).Code;
  }
  return details;
}

void ActionRunner::SetModelCacheDir(std::string_view dir) {
  if (auto* s = dynamic_cast<ModelCacheDirSetter*>(executor_.get())) s->SetModelCacheDir(dir);
}

errs::Status ActionRunner::Close(const ctx::Context& c) {
  if (auto* s = dynamic_cast<ExecutorCloser*>(executor_.get())) return s->Close(c);
  return {};
}

CloseResult ActionRunner::CloseWithServices(const ctx::Context& c) {
  if (auto* s = dynamic_cast<ServicesCloser*>(executor_.get())) return s->CloseWithServices(c);
  CloseResult r;
  if (auto st = Close(c); !st) r.Err = st.error();
  return r;
}

bool ActionRunner::CanAdoptManagedRuntime(const domain::Service& service) {
  if (auto* s = dynamic_cast<ManagedRuntimeAdopter*>(executor_.get())) return s->CanAdoptManagedRuntime(service);
  return false;
}

}  // namespace halyx::runtimes
