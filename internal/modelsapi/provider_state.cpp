// The provider routes' view of model discovery: the control API's seam to
// the providers' live model lists, served by this API's discovery cache.
#include <utility>

#include "internal/controlapi/control_api.h"
#include "internal/modelsapi/models_api.h"

namespace halyx::modelsapi {

namespace provider_state_detail {

class modelsProviderRuntimeState : public controlapi::ProviderRuntimeState {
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

}  // namespace provider_state_detail

std::shared_ptr<controlapi::ProviderRuntimeState> NewModelsProviderRuntimeState(std::shared_ptr<ModelsAPI> api,
                                                                    std::function<void(std::string_view)> after_change,
                                                                    std::function<void(std::string_view)> after_remove) {
  return std::make_shared<provider_state_detail::modelsProviderRuntimeState>(std::move(api), std::move(after_change),
                                                                            std::move(after_remove));
}

}  // namespace halyx::modelsapi
