// The binding of the models handlers to their entries in the server's route
// table.
#include <utility>

#include "internal/httpapi/control.h"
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

namespace models_routes_detail {

class modelsProviderRuntimeState : public ProviderRuntimeState {
 public:
  modelsProviderRuntimeState(std::shared_ptr<ModelsAPI> api, std::function<void(std::string_view)> after_change,
                             std::function<void(std::string_view)> after_remove)
      : api_(std::move(api)), afterChange_(std::move(after_change)), afterRemove_(std::move(after_remove)) {}

  std::vector<domain::Model> AutoProxyModelsForProvider(const ctx::Context& c,
                                                        const domain::Provider& provider) override {
    domain::Provider forced = provider;
    forced.AutoProxyModels = true;
    return api_->autoProxyModelsForProvider(c, forced);
  }
  void ProviderChanged(std::string_view provider_id) override {
    api_->forgetDiscoveredModels(provider_id);
    if (afterChange_) afterChange_(provider_id);
  }
  void ProviderRemoved(std::string_view provider_id) override {
    api_->forgetDiscoveredModels(provider_id);
    if (afterRemove_) afterRemove_(provider_id);
  }

 private:
  std::shared_ptr<ModelsAPI> api_;
  std::function<void(std::string_view)> afterChange_;
  std::function<void(std::string_view)> afterRemove_;
};

}  // namespace models_routes_detail

std::shared_ptr<ProviderRuntimeState> NewModelsProviderRuntimeState(std::shared_ptr<ModelsAPI> api,
                                                                    std::function<void(std::string_view)> after_change,
                                                                    std::function<void(std::string_view)> after_remove) {
  return std::make_shared<models_routes_detail::modelsProviderRuntimeState>(std::move(api), std::move(after_change),
                                                                            std::move(after_remove));
}

}  // namespace halyx::httpapi
