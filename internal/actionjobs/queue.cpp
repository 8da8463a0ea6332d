#include "internal/actionjobs/queue.h"

#include <map>

#include "internal/jobs/jobs.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::actionjobs {

namespace {

constexpr size_t kMaxNodeControllerTokenIDBytes = 128;

// One lock per store object, shared by every queue over it.
std::shared_ptr<std::mutex> lock_for(const store::Store* st) {
  static std::mutex registry_mu;
  static std::map<const void*, std::weak_ptr<std::mutex>> locks;
  const void* key = dynamic_cast<const void*>(st);
  std::lock_guard lock(registry_mu);
  for (auto it = locks.begin(); it != locks.end();) {
    if (it->second.expired())
      it = locks.erase(it);
    else
      ++it;
  }
  auto& slot = locks[key];
  auto mu = slot.lock();
  if (!mu) {
    mu = std::make_shared<std::mutex>();
    slot = mu;
  }
  return mu;
}

const errs::Error& err_not_configured() {
  static const errs::Error& e = errs::sentinel("action queue is not configured");
  return e;
}

bool independent_model_pull(const Target& target, const domain::Job& job) {
  if (target.ModelPull.empty() || job.Kind != "model.pull") return false;
  std::string key = JobMetadataString(job.Metadata, "modelPullKey");
  if (key.empty() || key == target.ModelPull) return false;
  if (!target.ModelID.empty() && JobMetadataString(job.Metadata, "modelId") == target.ModelID) return false;
  return true;
}

}  // namespace

bool JobCanConflict(std::string_view kind) {
  for (std::string_view prefix : {"runtime.", "model.", "cluster.", "pool.", "route.", "provider.models."})
    if (kind.starts_with(prefix)) return true;
  return false;
}

bool cluster_actions_conflict(std::string_view raw_j, std::string_view raw_t) {
  std::string_view j = textfmt::trim_space(raw_j), t = textfmt::trim_space(raw_t);
  if (j == "benchmark" || t == "benchmark") return true;
  if (j.starts_with("network_") || t.starts_with("network_")) return true;
  if (j == "sync" || t == "sync") return j == t || j.empty();
  if (j == "load" || t == "load") {
    std::string_view other = j == "load" ? t : j;
    return other == "form" || other.empty();
  }
  if (t == "leave") return j == "capacity_test";
  for (std::string_view exclusive : {"traffic_burst", "capacity_test", "form"})
    if (j == exclusive || t == exclusive) return true;
  if (j.empty()) return true;
  return j == t;
}

errs::Result<std::optional<domain::Job>> ActiveJobForTarget(const ctx::Context& c, store::Reader& reader,
                                                            const Target& target, std::string_view ignore_job_id) {
  auto list = reader.ListJobs(c);
  if (!list) return errs::fail(list.error());
  for (auto& job : *list) {
    if (job.ID == ignore_job_id || !jobs::CanCancel(job.State) || !JobCanConflict(job.Kind)) continue;
    std::string job_action = JobMetadataString(job.Metadata, "clusterAction");
    if (!target.TrafficFormation.empty() && job_action == "traffic_burst") {
      std::string formation = JobMetadataString(job.Metadata, "clusterFormationId");
      if (!formation.empty() && formation != target.TrafficFormation) continue;
    }
    if (!target.ServiceID.empty() && target.ServiceID == JobMetadataString(job.Metadata, "serviceId") &&
        (target.ClusterAction.empty() || cluster_actions_conflict(job_action, target.ClusterAction)) &&
        !independent_model_pull(target, job))
      return std::optional<domain::Job>(std::move(job));
    if (!target.ProviderID.empty() && target.ProviderID == JobMetadataString(job.Metadata, "providerId"))
      return std::optional<domain::Job>(std::move(job));
    if (!target.ModelID.empty() && target.ModelID == JobMetadataString(job.Metadata, "modelId"))
      return std::optional<domain::Job>(std::move(job));
  }
  return std::optional<domain::Job>();
}

errs::Result<std::optional<domain::Job>> ActiveRuntimeLifecycleJob(const ctx::Context& c, store::Reader& reader,
                                                                   std::string_view service_id) {
  auto list = reader.ListJobs(c);
  if (!list) return errs::fail(list.error());
  for (auto& job : *list) {
    if (jobs::CanCancel(job.State) && job.Kind.starts_with("runtime.") &&
        JobMetadataString(job.Metadata, "serviceId") == service_id)
      return std::optional<domain::Job>(std::move(job));
  }
  return std::optional<domain::Job>();
}

domain::Job NewRuntimeJob(std::string_view service_id, std::string_view action, int64_t port,
                          std::string_view runtime_version) {
  domain::Job job;
  job.ID = "job-" + new_uuid();
  job.Kind = "runtime." + std::string(action);
  job.State = std::string(domain::JobStateQueued);
  job.Progress = 0;
  job.Metadata["serviceId"] = service_id;
  job.Metadata["action"] = action;
  if (port > 0) job.Metadata["port"] = port;
  if (!runtime_version.empty()) job.Metadata["runtimeVersion"] = runtime_version;
  return job;
}

Queue::Queue(std::shared_ptr<store::Store> st) : state_(std::move(st)), mu_(state_ ? lock_for(state_.get()) : nullptr) {}

std::shared_ptr<Queue> NewQueue(std::shared_ptr<store::Store> st) { return std::make_shared<Queue>(std::move(st)); }

errs::Result<EnqueueResult> Queue::Enqueue(const ctx::Context& c, const Target& target, std::string_view ignore_job_id,
                                           const QueueWriteFunc& write) {
  if (!state_) return errs::fail(err_not_configured());
  std::lock_guard lock(*mu_);
  auto active = ActiveJobForTarget(c, *state_, target, ignore_job_id);
  if (!active) return errs::fail(errs::join(ErrActiveInspect, active.error()));
  if (*active) return EnqueueResult{std::move(**active), true};
  if (write) {
    if (auto s = write(c); !s) return errs::fail(s.error());
  }
  return EnqueueResult{};
}

errs::Result<RuntimeActionResult> Queue::EnqueueRuntimeAction(const ctx::Context& c,
                                                              const RuntimeActionRequest& request) {
  if (!state_) return errs::fail(err_not_configured());
  domain::Job job = NewRuntimeJob(request.Service.ID, request.Action, request.Port, request.RuntimeVersion);
  if (!request.Backend.empty()) job.Metadata["backend"] = request.Backend;
  for (std::string_view key : {"modelId", "presetSlug", "nodeControllerTokenId"}) {
    std::string v = JobMetadataString(request.Metadata, key);
    if (v.empty()) continue;
    if (key == "nodeControllerTokenId" && v.size() > kMaxNodeControllerTokenIDBytes) continue;
    job.Metadata[key] = v;
  }

  // Read before the lock is taken.
  auto settings = state_->GetSettingsOverride(c);
  if (!settings) return errs::fail(errs::join(ErrRuntimeSettings, settings.error()));

  RuntimeActionResult result;
  result.Job = job;
  result.StartRequest = ActionRequest{job,
                                      request.Service,
                                      request.Action,
                                      request.Port,
                                      request.RuntimeVersion,
                                      request.ArtifactSource,
                                      request.Backend,
                                      *settings ? (*settings)->RuntimeTuning : domain::RuntimeTuningSettings{}};

  auto enqueued = Enqueue(c, Target{.ServiceID = request.Service.ID}, request.IgnoreJobID, [&](const ctx::Context& wc) {
    auto event = NewAuditEvent(wc, AuditEventOptions{std::string(domain::AuditActionJobQueued), "job", job.ID,
                                                     request.ActorType, request.ActorID, RuntimeJobAuditMetadata(job)});
    WriteWithAuditEventOptions options;
    if (request.OnFallbackAuditError) {
      options.OnFallbackAuditError = [&](const errs::Error& err) { request.OnFallbackAuditError(event, err); };
    }
    return WriteWithAuditEventWithOptions(
        wc, *state_, event,
        [&](const ctx::Context& tc, store::Writer& w) -> errs::Status {
          if (auto s = w.PutService(tc, request.Service); !s) return s;
          return w.PutJob(tc, job);
        },
        &options);
  });
  if (!enqueued) return errs::fail(enqueued.error());
  if (enqueued->Conflicted) {
    result.ConflictJob = std::move(enqueued->ConflictJob);
    result.Conflicted = true;
  }
  return result;
}

errs::Result<RecoveryResult> Queue::EnqueueRuntimeRecovery(const ctx::Context& c, std::string_view service_id,
                                                           const PrepareFunc& prepare) {
  if (!state_) return errs::fail(err_not_configured());
  std::lock_guard lock(*mu_);
  auto active = ActiveRuntimeLifecycleJob(c, *state_, service_id);
  if (!active) return errs::fail(errs::join(ErrActiveInspect, active.error()));
  if (*active) return RecoveryResult{};
  if (!prepare) return RecoveryResult{};
  auto prepared = prepare(c);
  if (!prepared) return errs::fail(prepared.error());
  if (!*prepared) return RecoveryResult{};
  if (auto s = state_->PutJob(c, (*prepared)->Job); !s) return errs::fail(s.error());
  return RecoveryResult{std::move(**prepared), true};
}

}  // namespace halyx::actionjobs
