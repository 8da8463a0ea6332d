#include "internal/runtimes/install_resume.h"

#include "internal/jobs/jobs.h"
#include "internal/logging/logging.h"
#include "internal/runtimes/reconcile.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimes {

namespace {

std::string metadataText(const domain::Job& job, std::string_view key) {
  auto it = job.Metadata.find(key);
  if (it == job.Metadata.end() || !it->value().is_string()) return {};
  return std::string(textfmt::trim_space(std::string_view(it->value().as_string())));
}

// Numbers read back from stored JSON may come as floating point.
int64_t metadataPort(const domain::Job& job) {
  auto it = job.Metadata.find("port");
  if (it == job.Metadata.end()) return 0;
  const auto& v = it->value();
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64()) return v.as_uint64() > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(v.as_uint64());
  if (v.is_double()) {
    double d = v.as_double();
    // Out of range or not a number: no port rather than an undefined cast.
    if (!(d > -9.2e18 && d < 9.2e18)) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

}  // namespace

bool ResumableAfterRestart(const domain::Job& job) {
  return job.Kind == "runtime.install" && !metadataText(job, "serviceId").empty() &&
         !job.Metadata.contains("clusterAction") && !job.Metadata.contains("nodeControllerTokenId");
}

void ResumeInterruptedInstalls(const ctx::Context& c, ActionStarter* runner, RecoveryStore& store,
                               const std::vector<domain::Job>& jobs, timex::Time now) {
  if (runner == nullptr || jobs.empty()) return;
  auto interrupted = [&](const domain::Job& job) { (void)store.PutJob(c, jobs::MarkInterrupted(job, now)); };
  auto tuning = storedRuntimeTuning(c, store);
  if (!tuning) {
    logging::warn("interrupted runtime installs cannot resume: runtime tuning could not be read",
                  {{"error", tuning.error().message()}});
    for (const auto& job : jobs) interrupted(job);
    return;
  }
  for (const auto& job : jobs) {
    std::string service_id = metadataText(job, "serviceId");
    auto found = store.FindService(c, service_id);
    if (!found || !*found) {
      interrupted(job);
      continue;
    }
    logging::info("resuming interrupted runtime install", {{"jobId", job.ID}, {"serviceId", service_id}});
    ActionRequest request;
    request.Job = job;
    request.Service = **found;
    request.Action = "install";
    request.Port = metadataPort(job);
    request.RuntimeVersion = metadataText(job, "runtimeVersion");
    request.Backend = metadataText(job, "backend");
    request.RuntimeTuning = *tuning;
    runner->Start(std::move(request));
  }
}

}  // namespace halyx::runtimes
