// Which pulls wait for a download turn and which can start again after a
// restart, and the restart of the ones that can: they go on from the partial
// files they left; the others end interrupted.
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

bool queuesForModelDownload(const ActionRequest& request) {
  if (request.Action != ActionPull || request.Copy || !request.Peers.empty() || !request.Files.empty()) return false;
  const std::string& kind = request.Service.Kind;
  const std::string& source = request.Source;
  if (kind == domain::ProviderKindMLX) return source.empty() || source == SourceHuggingFace;
  if (kind == domain::ProviderKindOllama) return source.empty();
  if (kind == domain::ProviderKindLlamaCpp) return source == SourceHuggingFace;
  return false;
}


bool ResumableAfterRestart(const domain::Job& job) {
  auto text = [&](std::string_view key) -> std::string {
    const auto* v = job.Metadata.if_contains(key);
    return v && v->is_string() ? std::string(textfmt::trim_space(v->get_string())) : std::string();
  };
  if (job.Kind != "model.pull") return false;
  if (text("action") != ActionPull || text("serviceId").empty() || text("model").empty()) return false;
  for (std::string_view key : {"awaitJobId", "weightFileCount", "weightPeerCount", "hasProjector",
                               "nodeControllerTokenId"}) {
    if (job.Metadata.contains(key)) return false;
  }
  const std::string source = text("modelSource");
  return source.empty() || source == SourceHuggingFace;
}

}  // namespace halyx::modelactions
