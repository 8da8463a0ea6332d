// The model library routes: each table entry this family serves, with the
// access class it was written for and its handler.
#include "internal/modellibraryapi/model_library_api.h"

namespace halyx::modellibraryapi {

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<ModelLibraryAPI> api) {
  auto h = [&api](void (ModelLibraryAPI::*method)(http::ResponseWriter&, http::Request&)) {
    return httpapi::bindHandler(api, method);
  };
  return {
      {"GET", "/v1/model-prices", "", h(&ModelLibraryAPI::getModelPrices)},
      {"POST", "/v1/model-prices/refresh", "", h(&ModelLibraryAPI::postModelPriceRefresh)},
      {"PUT", "/v1/model-prices/overrides", "", h(&ModelLibraryAPI::putModelPriceOverrides)},
      {"GET", "/v1/model-library/external-models", "", h(&ModelLibraryAPI::getModelLinkCatalog)},
      {"POST", "/v1/model-library/model-links", "", h(&ModelLibraryAPI::postModelLinks)},
      {"GET", "/v1/model-registry/search", "", h(&ModelLibraryAPI::searchModelRegistry)},
      {"GET", "/v1/capabilities", "capabilities", h(&ModelLibraryAPI::getCapabilities)},
      {"GET", "/v1/model-install-candidates/search", "", h(&ModelLibraryAPI::searchModelInstallCandidates)},
      {"GET", "/v1/featured-models", "", h(&ModelLibraryAPI::listFeaturedModels)},
      {"POST", "/v1/model-copies", "", h(&ModelLibraryAPI::requestModelCopy)},
      {"POST", "/v1/model-copies/offers", "", h(&ModelLibraryAPI::createModelCopyOffer)},
      {"GET", "/v1/model-copies/offers/plan", "", h(&ModelLibraryAPI::getModelCopyPlan)},
      {"GET", "/v1/model-copies/offers/files", "", h(&ModelLibraryAPI::getModelCopyFile)},
      {"GET", "/v1/model-copies/offers/digest", "", h(&ModelLibraryAPI::getModelCopyDigest)},
  };
}

}  // namespace halyx::modellibraryapi
