#include "internal/jobs/jobs.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "internal/textfmt/textfmt.h"

namespace halyx::jobs {

namespace {

constexpr std::string_view kLiveStatusKeys[] = {"downloadPhase", "downloadQueuePosition", "downloadRetryAttempt",
                                                "downloadRetryReason", "downloadRetryAt"};

}  // namespace

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

std::pair<ctx::Context, ReleaseFunc> Registry::TrackJob(const ctx::Context& c, const std::string& id) {
  if (id.empty()) return {c, [] {}};
  auto [child, cancel] = ctx::with_cancel(c);
  auto entry = std::make_shared<TrackedCancel>(TrackedCancel{cancel});
  {
    std::lock_guard lock(state_->mu);
    state_->cancels[id] = entry;
  }
  auto release = [state = state_, id, entry, cancel] {
    {
      std::lock_guard lock(state->mu);
      auto it = state->cancels.find(id);
      // A later TrackJob for the same id keeps its own entry.
      if (it != state->cancels.end() && it->second == entry) state->cancels.erase(it);
    }
    cancel();
  };
  return {child, release};
}

bool Registry::CancelJob(const std::string& id) {
  if (id.empty()) return false;
  std::shared_ptr<TrackedCancel> entry;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->cancels.find(id);
    if (it == state_->cancels.end()) return false;
    entry = it->second;
  }
  entry->cancel();
  return true;
}

size_t Registry::size() {
  std::lock_guard lock(state_->mu);
  return state_->cancels.size();
}

std::pair<ctx::Context, ReleaseFunc> Track(const ctx::Context& c, Registry* registry, const std::string& id) {
  if (registry == nullptr) return {c, [] {}};
  return registry->TrackJob(c, id);
}

bool CanCancel(std::string_view state) { return state == domain::JobStateQueued || state == domain::JobStateRunning; }

bool IsTerminal(std::string_view state) {
  return state == domain::JobStateSucceeded || state == domain::JobStateFailed || state == domain::JobStateCancelled;
}

bool IsCancelled(const domain::Job& job) { return job.State == domain::JobStateCancelled; }

void ClearLiveStatus(boost::json::object& metadata) {
  for (auto key : kLiveStatusKeys) metadata.erase(key);
}

void ClearLiveStatus(boost::json::object* metadata) {
  if (metadata != nullptr) ClearLiveStatus(*metadata);
}

domain::Job MarkCancelled(const domain::Job& job, timex::Time at) {
  domain::Job out = job;
  ClearLiveStatus(out.Metadata);
  out.Metadata["cancelledAt"] = timex::format_rfc3339nano(at);
  out.State = std::string(domain::JobStateCancelled);
  return out;
}

domain::Job MarkInterrupted(const domain::Job& job, timex::Time at) {
  domain::Job out = job;
  ClearLiveStatus(out.Metadata);
  out.Metadata["finishedAt"] = timex::format_rfc3339nano(at);
  out.Metadata["errorCode"] = InterruptedErrorCode;
  out.Metadata["errorMessage"] = InterruptedErrorMessage;
  out.State = std::string(domain::JobStateFailed);
  return out;
}

int64_t restart_resumes(const boost::json::object& metadata) {
  auto it = metadata.find("restartResumes");
  if (it == metadata.end()) return 0;
  const auto& v = it->value();
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    uint64_t u = v.get_uint64();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (v.is_double()) {
    double d = std::trunc(v.get_double());
    if (std::isnan(d)) return 0;
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

errs::Result<ReconcileResult> ReconcileInterruptedJobsResuming(const ctx::Context& c, ReconcilerStore* store,
                                                               timex::Time at, const ResumablePredicate& resumable) {
  if (store == nullptr) return errs::fail("job store is nil");
  auto list = store->ListJobs(c);
  if (!list) return errs::fail(list.error());

  ReconcileResult result;
  for (const auto& job : *list) {
    if (!CanCancel(job.State)) continue;
    int64_t count = restart_resumes(job.Metadata);
    // The predicate is not asked once the job has been resumed often enough.
    bool resume = resumable && count < MaxRestartResumes && resumable(job);
    if (resume) {
      domain::Job copy = job;
      copy.State = std::string(domain::JobStateQueued);
      copy.Metadata["restartResumes"] = count + 1;
      copy.Metadata["updatedAt"] = timex::format_rfc3339nano(at);
      if (auto st = store->PutJob(c, copy); !st)
        return errs::fail(errs::errorf("requeue interrupted job {} failed: {}", textfmt::quote(job.ID), st.error()));
      result.Resumed.push_back(std::move(copy));
    } else {
      if (auto st = store->PutJob(c, MarkInterrupted(job, at)); !st)
        return errs::fail(errs::errorf("mark interrupted job {} failed: {}", textfmt::quote(job.ID), st.error()));
    }
    ++result.Reconciled;
  }
  return result;
}

}  // namespace halyx::jobs
