#include "internal/runtimemodelsapi/runtimemodelsapi.h"

#include <algorithm>

#include "internal/httpapi/envelope.h"
#include "internal/runtimes/catalog.h"
#include "internal/smartroute/identity.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimemodelsapi {

namespace runtimemodelsapi_detail {

struct CleanupRequest {
  std::string ServiceID;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("serviceId", &CleanupRequest::ServiceID)); }
};

// A model job still queued or running would race the removal of files.
bool activeModelJob(const domain::Job& j) {
  const bool model = j.Kind.starts_with("model.") || j.Kind == "inference.model.deployment";
  return model && (j.State == domain::JobStateQueued || j.State == domain::JobStateRunning);
}

}  // namespace runtimemodelsapi_detail

namespace rmd = runtimemodelsapi_detail;

RuntimeModelsAPI::RuntimeModelsAPI(httpapi::Server& server, RuntimeModelsDeps deps)
    : server_(server), deps_(std::move(deps)) {}

void RuntimeModelsAPI::getLoadedModels(http::ResponseWriter& w, http::Request& r) {
  auto services = deps_.Store->ListServices(r.context);
  auto models = services ? deps_.Store->ListModels(r.context) : errs::Result<std::vector<domain::Model>>{};
  if (!services || !models) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load services and models.");
    return;
  }
  const auto merged = runtimes::MergeServices(*services);
  auto report = deps_.Prober->Snapshot(r.context, merged, *models);
  // Presets only name loaded entries; without them the report still stands.
  if (auto presets = deps_.Store->ListPresets(r.context)) {
    report = loadedmodels::EnrichReportWithPresets(report, *models, *presets);
  }
  if (deps_.Advisor) report = deps_.Advisor->enrichLoadedMLXRecommendations(r.context, std::move(report), merged, *models);
  // The Smart Route router model serves the service itself, not the user.
  std::erase_if(report.LoadedModels, [](const loadedmodels::LoadedModel& m) {
    return smartroute::IsRouterModelID(m.ModelID) || smartroute::IsRouterRuntimeModel(m.ServiceID, m.RuntimeModel);
  });
  httpapi::writeJSON(w, 200, report);
}

void RuntimeModelsAPI::getModelLibraryHealth(http::ResponseWriter& w, http::Request& r) {
  auto services = deps_.Store->ListServices(r.context);
  auto models = services ? deps_.Store->ListModels(r.context) : errs::Result<std::vector<domain::Model>>{};
  auto presets = models ? deps_.Store->ListPresets(r.context) : errs::Result<std::vector<domain::Preset>>{};
  if (!services || !models || !presets) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load the model library.");
    return;
  }
  std::vector<domain::Service> supported;
  for (auto& s : runtimes::MergeServices(*services)) {
    if (runtimes::ServiceSupportsHost(s)) supported.push_back(std::move(s));
  }
  httpapi::writeJSON(w, 200, deps_.Scanner->Scan(r.context, supported, *models, *presets));
}

void RuntimeModelsAPI::postModelLibraryCleanup(http::ResponseWriter& w, http::Request& r) {
  rmd::CleanupRequest req;
  if (!httpapi::decodeJSONRequestBody(r, req, true) || textfmt::trim_space(req.ServiceID).empty()) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Name the service whose unused files should be removed.");
    return;
  }
  auto services = deps_.Store->ListServices(r.context);
  auto jobs = services ? deps_.Store->ListJobs(r.context) : errs::Result<std::vector<domain::Job>>{};
  if (!services || !jobs) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load service.");
    return;
  }
  std::optional<domain::Service> service;
  for (auto& s : runtimes::MergeServices(*services)) {
    if (s.ID == req.ServiceID) service = std::move(s);
  }
  if (!service) {
    httpapi::writeAPIError(w, &r, 404, "SERVICE_NOT_FOUND", "Service was not found.",
                           boost::json::object{{"serviceId", req.ServiceID}});
    return;
  }
  if (std::any_of(jobs->begin(), jobs->end(), rmd::activeModelJob)) {
    httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE", "Wait for the running model actions to finish first.");
    return;
  }
  auto result = deps_.Cleaner->RemoveUnusedFiles(r.context, *service);
  if (!result) {
    const auto* partial = errs::as<libraryhealth::CleanupResult>(result.error());
    if (partial && partial->RemovedFiles > 0) {
      server_.recordAuditEvent(
          r, "service.unused_files_removed", "service", service->ID,
          boost::json::object{{"removedFiles", partial->RemovedFiles}, {"removedBytes", partial->RemovedBytes}});
    }
    if (errs::is(result.error(), libraryhealth::ErrCleanupUnsupported)) {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Only a Halyx-managed Ollama can remove unused files.");
    } else if (errs::is(result.error(), libraryhealth::ErrCleanupUnreachable)) {
      httpapi::writeAPIError(w, &r, 409, "SERVICE_UNAVAILABLE",
                             "Start Ollama first, so unused files can be told apart from used ones.");
    } else {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unused model files could not be removed.");
    }
    return;
  }
  if (result->RemovedFiles > 0) {
    server_.recordAuditEvent(
        r, "service.unused_files_removed", "service", service->ID,
        boost::json::object{{"removedFiles", result->RemovedFiles}, {"removedBytes", result->RemovedBytes}});
  }
  httpapi::writeJSON(w, 200, *result);
}

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<RuntimeModelsAPI> api) {
  auto h = [&api](void (RuntimeModelsAPI::*method)(http::ResponseWriter&, http::Request&)) {
    return httpapi::bindHandler(api, method);
  };
  return {
      {"GET", "/v1/loaded-models", "", h(&RuntimeModelsAPI::getLoadedModels)},
      {"GET", "/v1/model-library/health", "", h(&RuntimeModelsAPI::getModelLibraryHealth)},
      {"POST", "/v1/model-library/cleanup", "", h(&RuntimeModelsAPI::postModelLibraryCleanup)},
  };
}

}  // namespace halyx::runtimemodelsapi
