// The binding of the control handlers to their entries in the server's
// route table.
#include <utility>

#include "internal/httpapi/control.h"
#include "internal/httpapi/server.h"

namespace halyx::httpapi {

errs::Status BindControlRoutes(Server& server, std::shared_ptr<ControlAPI> api) {
  using M = void (ControlAPI::*)(http::ResponseWriter&, http::Request&);
  static constexpr std::pair<const char*, M> kControlHandlers[] = {
      {"getJob", &ControlAPI::getJob},
      {"cancelJob", &ControlAPI::cancelJob},
      {"streamJobEvents", &ControlAPI::streamJobEvents},
      {"clearJob", &ControlAPI::clearJob},
      {"clearJobs", &ControlAPI::clearJobs},
      {"listJobs", &ControlAPI::listJobs},
      {"listProviders", &ControlAPI::listProviders},
      {"listControlModels", &ControlAPI::listControlModels},
      {"getProvider", &ControlAPI::getProvider},
      {"putProvider", &ControlAPI::putProvider},
      {"deleteProvider", &ControlAPI::deleteProvider},
      {"requestProviderAction", &ControlAPI::requestProviderAction},
      {"getDiagnosticLogSources", &ControlAPI::getDiagnosticLogSources},
      {"getDiagnosticLogEntries", &ControlAPI::getDiagnosticLogEntries},
      {"getClusterWorkerDiagnostics", &ControlAPI::getClusterWorkerDiagnostics},
      {"listServices", &ControlAPI::listServices},
      {"getService", &ControlAPI::getService},
      {"getServiceDiagnostics", &ControlAPI::getServiceDiagnostics},
      {"getServiceUpdate", &ControlAPI::getServiceUpdate},
      {"listServiceVersions", &ControlAPI::listServiceVersions},
      {"requestServiceAction", &ControlAPI::requestServiceAction},
  };
  if (!api) return errs::fail("control routes: no control API");
  for (const auto& [name, method] : kControlHandlers) {
    http::Handler h = [api, m = method](http::ResponseWriter& w, http::Request& r) { ((*api).*m)(w, r); };
    if (!server.bindFamilyHandler(name, std::move(h))) {
      return errs::fail(std::string("control routes: no free route for ") + name);
    }
  }
  return {};
}

}  // namespace halyx::httpapi
