// The route pack routes: each table entry this family serves, with the access
// class it was written for and its handler.
#include "internal/routepackapi/route_pack_api.h"

namespace halyx::routepackapi {

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<RoutePackAPI> api) {
  auto h = [&api](void (RoutePackAPI::*method)(http::ResponseWriter&, http::Request&)) {
    return httpapi::bindHandler(api, method);
  };
  return {
      {"GET", "/v1/route-packs", "", h(&RoutePackAPI::listRoutePacks)},
      {"GET", "/v1/route-packs/{slug}", "", h(&RoutePackAPI::getRoutePack)},
      {"PUT", "/v1/route-packs/{slug}", "", h(&RoutePackAPI::putRoutePack)},
      {"DELETE", "/v1/route-packs/{slug}", "", h(&RoutePackAPI::deleteRoutePack)},
      {"POST", "/v1/route-packs/{slug}/actions", "", h(&RoutePackAPI::requestRoutePackAction)},
      {"POST", "/v1/route-packs/compose", "", h(&RoutePackAPI::postRouteCompose)},
      {"POST", "/v1/route-packs/evaluate", "", h(&RoutePackAPI::postRouteEvaluate)},
      {"POST", "/v1/route-packs/import-bundle", "", h(&RoutePackAPI::importRouteBundle)},
      {"GET", "/v1/smart-route-starters", "", h(&RoutePackAPI::listSmartRouteStarters)},
      {"POST", "/v1/smart-route-starters/refresh", "", h(&RoutePackAPI::refreshSmartRouteStarters)},
      {"POST", "/v1/route-packs/import-bundle/finish", "", h(&RoutePackAPI::finishRouteBundle)},
      {"GET", "/v1/smart-route/composer-options", "", h(&RoutePackAPI::getRouteComposerOptions)},
      {"POST", "/v1/route-packs/{slug}/preview", "", h(&RoutePackAPI::postRoutePreview)},
      {"GET", "/v1/route-packs/{slug}/tuning", "", h(&RoutePackAPI::getRouteTuningStatus)},
      {"POST", "/v1/route-packs/{slug}/dry-run", "", h(&RoutePackAPI::postRouteDryRun)},
      {"GET", "/v1/route-packs/{slug}/suggestions", "", h(&RoutePackAPI::getRouteSuggestions)},
      {"GET", "/v1/route-packs/{slug}/import-plan", "", h(&RoutePackAPI::getRouteImportPlan)},
      {"PUT", "/v1/route-packs/{slug}/import-plan", "", h(&RoutePackAPI::putRouteImportPlan)},
      {"DELETE", "/v1/route-packs/{slug}/import-plan", "", h(&RoutePackAPI::deleteRouteImportPlan)},
      {"GET", "/v1/smart-route/status", "", h(&RoutePackAPI::getSmartRouteStatus)},
      {"POST", "/v1/smart-route/actions", "", h(&RoutePackAPI::requestSmartRouteAction)},
      {"GET", "/v1/smart-route/live", "", h(&RoutePackAPI::getSmartRouteLive)},
      {"GET", "/v1/smart-route/events", "", h(&RoutePackAPI::streamSmartRouteDecisions)},
      {"POST", "/v1/smart-route/exports", "", h(&RoutePackAPI::postSmartRouteExport)},
  };
}

}  // namespace halyx::routepackapi
