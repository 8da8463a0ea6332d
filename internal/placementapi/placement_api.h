// Placement of local models on this machine's CPU and GPUs over HTTP: the
// saved profile under an optimistic revision check, plans previewed from a
// profile, the placement state and the placement the runtime really applied;
// and the long operations (applying, rolling back, benchmarking) queued as
// jobs of the action queue, one active job per model and runtime, each run on
// a task of its own that outlives the request.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/actionjobs/queue.h"
#include "internal/ctx/ctx.h"
#include "internal/domain/placement.h"
#include "internal/errs/errs.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/httpapi/route_registration.h"
#include "internal/httpapi/server.h"
#include "internal/jobs/jobs.h"
#include "internal/placement/placement.h"
#include "internal/store/interfaces.h"
#include "internal/taskgroup/taskgroup.h"
#include "internal/timex/timex.h"

namespace halyx::placementapi {

struct Deps {
  std::shared_ptr<store::Store> Store;
  // Each may be absent: the routes that need it answer unavailable.
  std::shared_ptr<placement::Planner> Planner;
  std::shared_ptr<placement::Applier> Applier;
  std::shared_ptr<placement::BenchmarkRunner> Benchmarks;
  std::shared_ptr<actionjobs::Queue> ActionQueue;
  // Lets the job cancel route end a running GPU job; absent: jobs still run.
  std::shared_ptr<jobs::Registry> Jobs;
  // Default: the system clock.
  std::shared_ptr<timex::Clock> Clock;
};

// What a GPU job does: keys to merge into the job's metadata, and the
// failure (empty on success).
using GPUOperation = std::function<std::pair<boost::json::object, errs::Error>(const ctx::Context&)>;

class PlacementAPI {
 public:
  PlacementAPI(httpapi::Server& server, Deps deps);
  // Ends the running GPU jobs' contexts and waits for their tasks.
  ~PlacementAPI();

  void getModelPlacementProfile(http::ResponseWriter& w, http::Request& r);
  void putModelPlacementProfile(http::ResponseWriter& w, http::Request& r);
  void postModelPlacementPlan(http::ResponseWriter& w, http::Request& r);
  void getModelPlacementState(http::ResponseWriter& w, http::Request& r);
  void getModelEffectivePlacement(http::ResponseWriter& w, http::Request& r);

  void postModelPlacementApplication(http::ResponseWriter& w, http::Request& r);
  void postModelPlacementRollback(http::ResponseWriter& w, http::Request& r);
  void listModelBenchmarks(http::ResponseWriter& w, http::Request& r);
  void postModelBenchmark(http::ResponseWriter& w, http::Request& r);
  void getModelBenchmarkResult(http::ResponseWriter& w, http::Request& r);
  void getModelBenchmarkRecommendation(http::ResponseWriter& w, http::Request& r);

  // Waits until no GPU job task runs (tests follow jobs to their end).
  bool waitJobs(const ctx::Context& c) { return tasks_.wait(c); }

 private:
  // The model id of the path, of a local model; on failure the reply is written.
  std::optional<std::string> requireLocalPlacementModel(http::ResponseWriter& w, const http::Request& r);
  std::optional<domain::ModelPlacementProfile> savedPlacementProfile(http::ResponseWriter& w, const http::Request& r,
                                                                     const std::string& model_id);
  errs::Result<domain::ModelPlacementProfile> loadPlacementProfile(const ctx::Context& c, const std::string& model_id);
  std::optional<domain::ModelPlacementPlan> buildPlacementPlan(http::ResponseWriter& w, const http::Request& r,
                                                               const domain::ModelPlacementProfile& profile);
  errs::Result<domain::ModelPlacementPlan> resolvePlacementPlan(const ctx::Context& c,
                                                                const domain::ModelPlacementProfile& profile);
  // Reads the state for the state and effective routes; on failure the reply is written.
  std::optional<std::optional<domain::ModelPlacementState>> placementStateFor(http::ResponseWriter& w,
                                                                              const http::Request& r,
                                                                              const std::string& model_id,
                                                                              std::string_view read_failed);

  struct enqueued {
    domain::Job Job;
    bool Conflict = false;
  };
  errs::Result<enqueued> enqueueModelGPUJob(const http::Request& r, GPUOperation operation, domain::Job job);
  void runModelGPUJob(const ctx::Context& c, const GPUOperation& operation, domain::Job job);
  // Writes the queued job (202), the conflict (409) or the queueing failure.
  void answerQueued(http::ResponseWriter& w, const http::Request& r, const errs::Result<enqueued>& queued,
                    std::string_view queue_failed);

  std::pair<boost::json::object, errs::Error> applyOperation(const ctx::Context& c, const std::string& model_id,
                                                             int64_t revision, bool confirm_reload);

  httpapi::Server& server_;
  Deps deps_;
  // One save of a profile at a time, so the revision check and the save are
  // one step: two saves naming the same revision cannot both succeed.
  std::mutex profileSaveMu_;
  taskgroup::Group tasks_;
};

// The job's (errorCode, errorMessage) for an operation's failure.
std::pair<std::string, std::string> modelGPUJobFailure(const errs::Error& err);

// "GPU_FALLBACK_TO_CPU" or "GPU_PLACEMENT_VERIFICATION_LIMITED" for a degraded
// state, else empty.
std::string placementJobWarningCode(const domain::ModelPlacementState& state);

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<PlacementAPI> api);

}  // namespace halyx::placementapi
