#include "internal/modelsapi/job_queue.h"

#include "internal/actionjobs/audit.h"

namespace halyx::modelsapi {

domain::Job newModelPullJob(std::string_view serviceID, std::string_view model, std::string_view modelID,
                            std::string_view pullKey, std::string_view source) {
  domain::Job job;
  job.ID = "job-" + actionjobs::new_uuid();
  job.Kind = "model.pull";
  job.State = std::string(domain::JobStateQueued);
  job.Progress = 0;
  job.Metadata = boost::json::object{{"action", "pull"},
                                     {"serviceId", serviceID},
                                     {"model", model},
                                     {"modelId", modelID},
                                     {"modelPullKey", pullKey}};
  if (!source.empty()) job.Metadata["modelSource"] = source;
  return job;
}

errs::Result<actionjobs::EnqueueResult> enqueueJobWithAudit(httpapi::Server& server, actionjobs::Queue& queue,
                                                            const http::Request& r, const actionjobs::Target& target,
                                                            std::string_view ignoreJobID, const domain::Job& job) {
  return queue.Enqueue(r.context, target, ignoreJobID, [&](const ctx::Context&) {
    return server.writeWithAuditEvent(r, domain::AuditActionJobQueued, domain::AuditResourceJob, job.ID,
                                      actionjobs::JobAuditMetadata(job),
                                      [&](const ctx::Context& tc, store::Writer& tx) { return tx.PutJob(tc, job); });
  });
}

}  // namespace halyx::modelsapi
