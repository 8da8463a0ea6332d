// The settings routes: each table entry this family serves, with the access
// class it was written for and its handler.
#include "internal/settingsapi/settings_api.h"

namespace halyx::settingsapi {

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<SettingsAPI> api) {
  auto h = [&api](void (SettingsAPI::*method)(http::ResponseWriter&, http::Request&)) {
    return httpapi::bindHandler(api, method);
  };
  return {
      {"GET", "/v1/settings", "", h(&SettingsAPI::getSettings)},
      {"PATCH", "/v1/settings", "", h(&SettingsAPI::patchSettings)},
      {"GET", "/v1/managed-settings/policy", "", h(&SettingsAPI::getManagedSettingsPolicy)},
      {"POST", "/v1/managed-settings/policy", "", h(&SettingsAPI::postManagedSettingsPolicy)},
      {"DELETE", "/v1/managed-settings/policy", "", h(&SettingsAPI::deleteManagedSettingsPolicy)},
  };
}

}  // namespace halyx::settingsapi
