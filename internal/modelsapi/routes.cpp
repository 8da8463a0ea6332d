// The models routes: each table entry this family serves, with the access
// class it was written for and its handler.
#include "internal/modelsapi/models_api.h"

namespace halyx::modelsapi {

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<ModelsAPI> api) {
  auto h = [&api](void (ModelsAPI::*method)(http::ResponseWriter&, http::Request&)) {
    return httpapi::bindHandler(api, method);
  };
  return {
      {"GET", "/v1/models", "gateway", h(&ModelsAPI::listModels)},
      {"GET", "/v1/models/{id...}", "gateway", h(&ModelsAPI::getModel)},
      {"PUT", "/v1/models/{id...}", "", h(&ModelsAPI::putModel)},
      {"DELETE", "/v1/models/{id...}", "", h(&ModelsAPI::deleteModel)},
      {"POST", "/v1/model-actions", "", h(&ModelsAPI::requestModelAction)},
      {"POST", "/v1/inference-node/model-actions", "node", h(&ModelsAPI::requestModelAction)},
  };
}

}  // namespace halyx::modelsapi
