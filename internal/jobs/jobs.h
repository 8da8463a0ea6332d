// Jobs that run in this process, and jobs that a previous run left unfinished.
//
// The Registry holds the cancel function of every job running here, so that a
// cancel request can stop its task. MarkCancelled and MarkInterrupted are pure
// transformations of a job. At start-up ReconcileInterruptedJobsResuming puts
// queued or running jobs of the previous run back in the queue (when their
// owner can resume them, at most MaxRestartResumes times) or marks them failed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/ctx/ctx.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/timex/timex.h"

namespace halyx::jobs {

inline constexpr int64_t MaxRestartResumes = 3;
inline constexpr std::string_view InterruptedErrorCode = "JOB_INTERRUPTED";
inline constexpr std::string_view InterruptedErrorMessage =
    "Job was interrupted before Halyx finished the requested action.";

// What the HTTP server needs of the registry.
class Canceller {
 public:
  virtual ~Canceller() = default;
  virtual bool CancelJob(const std::string& id) = 0;
};

using ReleaseFunc = std::function<void()>;

class Registry : public Canceller {
 public:
  // The job's context (a cancellable child of c) and the release function to
  // call on every way out of the job. An empty id registers nothing.
  std::pair<ctx::Context, ReleaseFunc> TrackJob(const ctx::Context& c, const std::string& id);
  // True when a job with that id runs here; its context is cancelled.
  bool CancelJob(const std::string& id) override;

  size_t size();

 private:
  // Entries are compared by identity: a release removes only its own entry.
  struct TrackedCancel {
    ctx::CancelFunc cancel;
  };
  struct State {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<TrackedCancel>> cancels;
  };
  // Shared with the release functions, which may outlive the registry.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::shared_ptr<Registry> NewRegistry();

// TrackJob on a registry that may be missing (then the context is returned
// unchanged with a release that does nothing).
std::pair<ctx::Context, ReleaseFunc> Track(const ctx::Context& c, Registry* registry, const std::string& id);

bool CanCancel(std::string_view state);
bool IsTerminal(std::string_view state);
bool IsCancelled(const domain::Job& job);

// Removes the live download status keys of model jobs.
void ClearLiveStatus(boost::json::object& metadata);
void ClearLiveStatus(boost::json::object* metadata);

domain::Job MarkCancelled(const domain::Job& job, timex::Time at);
domain::Job MarkInterrupted(const domain::Job& job, timex::Time at);

// The two store operations that reconciliation needs.
class ReconcilerStore {
 public:
  virtual ~ReconcilerStore() = default;
  virtual errs::Result<std::vector<domain::Job>> ListJobs(const ctx::Context& c) = 0;
  virtual errs::Status PutJob(const ctx::Context& c, const domain::Job& job) = 0;
};

// Adapts any store with the two operations (the state store among them).
template <class S>
class ReconcilerOf : public ReconcilerStore {
 public:
  explicit ReconcilerOf(S& store) : store_(store) {}
  errs::Result<std::vector<domain::Job>> ListJobs(const ctx::Context& c) override { return store_.ListJobs(c); }
  errs::Status PutJob(const ctx::Context& c, const domain::Job& job) override { return store_.PutJob(c, job); }

 private:
  S& store_;
};

struct ReconcileResult {
  std::vector<domain::Job> Resumed;
  int Reconciled = 0;
};

using ResumablePredicate = std::function<bool(const domain::Job&)>;

// Re-queues or marks interrupted every queued or running job. On a failed
// write the jobs handled before it stay as written; the result so far is
// dropped and the error returned.
errs::Result<ReconcileResult> ReconcileInterruptedJobsResuming(const ctx::Context& c, ReconcilerStore* store,
                                                               timex::Time at, const ResumablePredicate& resumable);

// How many times reconciliation re-queued the job: "restartResumes" as an
// integer, or a floating-point number truncated; anything else is 0.
int64_t restart_resumes(const boost::json::object& metadata);

}  // namespace halyx::jobs
