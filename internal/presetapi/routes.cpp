// The preset routes: each table entry this family serves, with the access
// class it was written for and its handler.
#include "internal/presetapi/preset_api.h"

namespace halyx::presetapi {

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<PresetAPI> api) {
  auto h = [&api](void (PresetAPI::*method)(http::ResponseWriter&, http::Request&)) {
    return httpapi::bindHandler(api, method);
  };
  return {
      {"GET", "/v1/presets", "", h(&PresetAPI::listPresets)},
      {"GET", "/v1/presets/{slug}", "", h(&PresetAPI::getPreset)},
      {"PUT", "/v1/presets/{slug}", "", h(&PresetAPI::putPreset)},
      {"DELETE", "/v1/presets/{slug}", "", h(&PresetAPI::deletePreset)},
      {"POST", "/v1/presets/{slug}/validate", "", h(&PresetAPI::validatePreset)},
  };
}

}  // namespace halyx::presetapi
