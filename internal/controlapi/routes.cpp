// The control routes: each table entry this family serves, with the access
// class it was written for and its handler.
#include "internal/controlapi/control_api.h"

namespace halyx::controlapi {

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<ControlAPI> api) {
  auto h = [&api](void (ControlAPI::*method)(http::ResponseWriter&, http::Request&)) {
    return httpapi::bindHandler(api, method);
  };
  return {
      // Providers
      {"GET", "/v1/control/models", "", h(&ControlAPI::listControlModels)},
      {"GET", "/v1/providers", "", h(&ControlAPI::listProviders)},
      {"GET", "/v1/providers/{id}", "", h(&ControlAPI::getProvider)},
      {"PUT", "/v1/providers/{id}", "", h(&ControlAPI::putProvider)},
      {"DELETE", "/v1/providers/{id}", "", h(&ControlAPI::deleteProvider)},
      {"POST", "/v1/providers/{id}/actions", "", h(&ControlAPI::requestProviderAction)},
      // Services and their actions
      {"POST", "/v1/inference-node/services/{id}/actions", "node", h(&ControlAPI::requestServiceAction)},
      {"GET", "/v1/services", "", h(&ControlAPI::listServices)},
      {"GET", "/v1/services/{id}", "", h(&ControlAPI::getService)},
      {"GET", "/v1/services/{id}/diagnostics", "", h(&ControlAPI::getServiceDiagnostics)},
      {"GET", "/v1/services/{id}/update", "", h(&ControlAPI::getServiceUpdate)},
      {"GET", "/v1/services/{id}/versions", "", h(&ControlAPI::listServiceVersions)},
      {"POST", "/v1/services/{id}/actions", "", h(&ControlAPI::requestServiceAction)},
      // Diagnostic logs
      {"GET", "/v1/runtime/diagnostics/log-sources", "", h(&ControlAPI::getDiagnosticLogSources)},
      {"GET", "/v1/runtime/diagnostics/log-entries", "", h(&ControlAPI::getDiagnosticLogEntries)},
      {"GET", "/v1/services/{id}/cluster/worker/diagnostics", "", h(&ControlAPI::getClusterWorkerDiagnostics)},
      // Jobs
      {"GET", "/v1/jobs", "", h(&ControlAPI::listJobs)},
      {"DELETE", "/v1/jobs", "", h(&ControlAPI::clearJobs)},
      {"GET", "/v1/jobs/{id}", "", h(&ControlAPI::getJob)},
      {"DELETE", "/v1/jobs/{id}", "", h(&ControlAPI::clearJob)},
      {"GET", "/v1/jobs/{id}/events", "", h(&ControlAPI::streamJobEvents)},
      {"POST", "/v1/jobs/{id}/cancel", "", h(&ControlAPI::cancelJob)},
  };
}

}  // namespace halyx::controlapi
