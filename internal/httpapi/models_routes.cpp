// The binding of the models handlers to their entries in the server's route
// table.
#include <utility>

#include "internal/httpapi/models.h"
#include "internal/httpapi/server.h"

namespace halyx::httpapi {

errs::Status BindModelsRoutes(Server& server, std::shared_ptr<ModelsAPI> api) {
  using M = void (ModelsAPI::*)(http::ResponseWriter&, http::Request&);
  static constexpr std::pair<const char*, M> kModelsHandlers[] = {
      {"listModels", &ModelsAPI::listModels},
      {"getModel", &ModelsAPI::getModel},
      {"putModel", &ModelsAPI::putModel},
      {"deleteModel", &ModelsAPI::deleteModel},
      {"requestModelAction", &ModelsAPI::requestModelAction},
  };
  if (!api) return errs::fail("models routes: no models API");
  for (const auto& [name, method] : kModelsHandlers) {
    http::Handler h = [api, m = method](http::ResponseWriter& w, http::Request& r) { ((*api).*m)(w, r); };
    if (!server.bindFamilyHandler(name, std::move(h))) {
      return errs::fail(std::string("models routes: no free route for ") + name);
    }
  }
  return {};
}

}  // namespace halyx::httpapi
