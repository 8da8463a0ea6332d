// The action queue: admission of long actions as jobs, one active action per
// target. The conflict check and the write happen under one lock that every
// queue over the same store shares, so two requests for one target cannot both
// pass.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "internal/actionjobs/audit.h"
#include "internal/ctx/ctx.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/runtimecopy/runtimecopy.h"
#include "internal/store/interfaces.h"

namespace halyx::actionjobs {

inline const errs::Error& ErrRuntimeSettings = errs::sentinel("runtime settings unavailable");
inline const errs::Error& ErrActiveInspect = errs::sentinel("active jobs unavailable");

// What a new job works on; empty fields take no part in the conflict check.
struct Target {
  std::string ServiceID;         // active job's "serviceId"; "cluster" for cluster-wide actions
  std::string ProviderID;        // "providerId"
  std::string ModelID;           // "modelId"
  std::string ClusterAction;     // "clusterAction"; only together with ServiceID
  std::string ModelPull;         // "modelPullKey"
  std::string TrafficFormation;  // "clusterFormationId" of a traffic burst
};

// One runtime action as the runtime action runner starts it.
struct ActionRequest {
  domain::Job Job;
  domain::Service Service;
  std::string Action;
  int64_t Port = 0;
  std::string RuntimeVersion;
  std::optional<runtimecopy::Source> ArtifactSource;
  std::string Backend;
  domain::RuntimeTuningSettings RuntimeTuning;
};

struct RuntimeActionRequest {
  domain::Service Service;
  // install, uninstall, start, stop, restart, enable, disable, update, rollback
  std::string Action;
  // 0 or less: none.
  int64_t Port = 0;
  std::string RuntimeVersion;
  std::optional<runtimecopy::Source> ArtifactSource;
  std::string Backend;
  // A job the conflict check passes over (the model job on whose behalf this runs).
  std::string IgnoreJobID;
  // "modelId", "presetSlug" and "nodeControllerTokenId" are copied from here.
  boost::json::object Metadata;
  // Empty means "system".
  domain::AuditActorType ActorType;
  std::string ActorID;
  // Called when the job was written but its audit event then failed.
  std::function<void(const domain::AuditEvent&, const errs::Error&)> OnFallbackAuditError;
};

struct RuntimeActionResult {
  domain::Job Job;
  ActionRequest StartRequest;
  domain::Job ConflictJob;
  bool Conflicted = false;
};

struct EnqueueResult {
  domain::Job ConflictJob;
  bool Conflicted = false;
};

struct RecoveryResult {
  ActionRequest Request;
  bool Enqueued = false;
};

using QueueWriteFunc = std::function<errs::Status(const ctx::Context&)>;
// Prepares a recovery request; nullopt declines.
using PrepareFunc = std::function<errs::Result<std::optional<ActionRequest>>(const ctx::Context&)>;

class Queue {
 public:
  explicit Queue(std::shared_ptr<store::Store> st);

  // Admits a job for the target unless an active job conflicts; the write
  // function (when given) writes the job while the lock is held.
  errs::Result<EnqueueResult> Enqueue(const ctx::Context& c, const Target& target, std::string_view ignore_job_id,
                                      const QueueWriteFunc& write);
  // Builds the runtime job and writes it with its service record and its
  // "job.queued" audit event.
  errs::Result<RuntimeActionResult> EnqueueRuntimeAction(const ctx::Context& c, const RuntimeActionRequest& request);
  // The crash restarter's way to queue a restart: no audit, no service record.
  errs::Result<RecoveryResult> EnqueueRuntimeRecovery(const ctx::Context& c, std::string_view service_id,
                                                      const PrepareFunc& prepare);

  const std::shared_ptr<store::Store>& state() const { return state_; }

 private:
  std::shared_ptr<store::Store> state_;
  std::shared_ptr<std::mutex> mu_;
};

std::shared_ptr<Queue> NewQueue(std::shared_ptr<store::Store> st);

// True for kinds that take part in conflicts.
bool JobCanConflict(std::string_view kind);

// The first active job that conflicts with the target, or nullopt.
errs::Result<std::optional<domain::Job>> ActiveJobForTarget(const ctx::Context& c, store::Reader& reader,
                                                            const Target& target, std::string_view ignore_job_id);

// The first queued or running "runtime.*" job of the service, or nullopt.
errs::Result<std::optional<domain::Job>> ActiveRuntimeLifecycleJob(const ctx::Context& c, store::Reader& reader,
                                                                   std::string_view service_id);

// A queued "runtime.<action>" job with a new id.
domain::Job NewRuntimeJob(std::string_view service_id, std::string_view action, int64_t port,
                          std::string_view runtime_version);

// Whether two cluster actions may not run side by side.
bool cluster_actions_conflict(std::string_view active, std::string_view target);

}  // namespace halyx::actionjobs
