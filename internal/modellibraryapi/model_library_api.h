// The model library routes this build serves: the cloud model price table,
// its refresh and the user's price overrides; the models of other local
// applications and their links into the model cache.
#pragma once

#include <memory>
#include <vector>

#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/httpapi/route_registration.h"
#include "internal/modellinks/modellinks.h"
#include "internal/modelpricing/pricing.h"

namespace halyx::modellibraryapi {

struct Deps {
  // Absent: the price routes answer 503.
  std::shared_ptr<modelpricing::Catalog> Prices;
  // Absent: the catalogue lists nothing and every link fails "unknown_source".
  std::shared_ptr<modellinks::Linker> ModelLinks;
};

class ModelLibraryAPI {
 public:
  explicit ModelLibraryAPI(Deps deps);

  void getModelPrices(http::ResponseWriter& w, http::Request& r);
  void postModelPriceRefresh(http::ResponseWriter& w, http::Request& r);
  void putModelPriceOverrides(http::ResponseWriter& w, http::Request& r);
  void getModelLinkCatalog(http::ResponseWriter& w, http::Request& r);
  void postModelLinks(http::ResponseWriter& w, http::Request& r);

 private:
  Deps deps_;
};

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<ModelLibraryAPI> api);

}  // namespace halyx::modellibraryapi
