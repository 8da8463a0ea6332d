// Pulls a restart interrupted start again from the partial files they left;
// the ones that cannot be rebuilt from their job end interrupted.
#include "internal/logging/logging.h"
#include "internal/modelactions/runner.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelactions {

void ActionRunner::ResumeInterruptedDownloads(const ctx::Context& c, const std::vector<domain::Job>& resumed) {
  for (const auto& job : resumed) {
    auto text = [&](std::string_view key) -> std::string {
      const auto* v = job.Metadata.if_contains(key);
      return v && v->is_string() ? std::string(textfmt::trim_space(v->get_string())) : std::string();
    };
    auto interrupt = [&] { (void)store_->PutJob(c, jobs::MarkInterrupted(job, clock_->now())); };
    auto service = store_->FindService(c, text("serviceId"));
    if (!service || !*service) {
      interrupt();
      continue;
    }
    ActionRequest request;
    request.Job = job;
    request.Service = **service;
    request.Action = std::string(ActionPull);
    request.Model = text("model");
    request.ModelID = text("modelId");
    request.Source = text("modelSource");
    request.Repository = text("repository");
    request.File = text("file");
    request.Revision = text("revision");
    if (!queuesForModelDownload(request)) {
      interrupt();
      continue;
    }
    logging::info("resuming interrupted model download", {{"jobId", job.ID}, {"serviceId", request.Service.ID}});
    Start(request);
  }
}

}  // namespace halyx::modelactions
