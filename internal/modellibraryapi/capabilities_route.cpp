// GET /v1/capabilities: the capability document, built anew for each request
// with this service's central-analytics role.
#include "internal/capabilities/capabilities.h"
#include "internal/httpapi/envelope.h"
#include "internal/modellibraryapi/model_library_api.h"

namespace halyx::modellibraryapi {

void ModelLibraryAPI::getCapabilities(http::ResponseWriter& w, http::Request& r) {
  domain::CentralAnalyticsRole role;
  if (deps_.CentralAnalyticsRole) role = deps_.CentralAnalyticsRole(r.context);
  httpapi::writeJSON(w, 200, capabilities::Build({capabilities::WithCentralAnalyticsRole(std::move(role))}));
}

}  // namespace halyx::modellibraryapi
