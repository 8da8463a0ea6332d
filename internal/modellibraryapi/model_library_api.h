// The model library routes this build serves: the cloud model price table,
// its refresh and the user's price overrides; the models of other local
// applications and their links into the model cache; the public registry
// search, the install candidates of a search and the featured models; the
// service capability document.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "internal/domain/capabilities.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/httpapi/route_registration.h"
#include "internal/modellinks/modellinks.h"
#include "internal/featuredmodels/featured.h"
#include "internal/modellibraryapi/install_candidates.h"
#include "internal/modelpricing/pricing.h"
#include "internal/modelregistry/registry.h"
#include "internal/runtimes/probe.h"
#include "internal/store/feature_interfaces.h"
#include "internal/store/interfaces.h"
#include "internal/timex/timex.h"

namespace halyx::modellibraryapi {

struct Deps {
  // Absent: the price routes answer 503.
  std::shared_ptr<modelpricing::Catalog> Prices;
  // Absent: the catalogue lists nothing and every link fails "unknown_source".
  std::shared_ptr<modellinks::Linker> ModelLinks;
  // Absent: every registry search fails as if each source were down.
  std::shared_ptr<modelregistry::Registry> Registry;
  // The central-analytics role of this service for the capability document.
  std::function<domain::CentralAnalyticsRole(const ctx::Context&)> CentralAnalyticsRole;
  // The stored services and providers the install candidates are made for.
  std::shared_ptr<store::Reader> Store;
  // Absent: the candidate search cannot record what it recommends and fails.
  std::shared_ptr<store::ModelRecommendationStore> Recommendations;
  // Absent: stored service states are taken as they are.
  std::shared_ptr<runtimes::ServiceStatusProber> Prober;
  // Absent: the featured list is empty.
  std::shared_ptr<featuredmodels::Catalog> Featured;
  std::shared_ptr<timex::Clock> Clock;
  // Web sites of the model pages that featured candidates link to.
  std::string OllamaLibraryURL;
  std::string HuggingFaceURL;
};

inline constexpr std::string_view DefaultOllamaLibraryURL = "https://ollama.com";
inline constexpr std::string_view DefaultHuggingFaceURL = "https://huggingface.co";

class ModelLibraryAPI {
 public:
  explicit ModelLibraryAPI(Deps deps);

  void getModelPrices(http::ResponseWriter& w, http::Request& r);
  void postModelPriceRefresh(http::ResponseWriter& w, http::Request& r);
  void putModelPriceOverrides(http::ResponseWriter& w, http::Request& r);
  void getModelLinkCatalog(http::ResponseWriter& w, http::Request& r);
  void postModelLinks(http::ResponseWriter& w, http::Request& r);
  void searchModelRegistry(http::ResponseWriter& w, http::Request& r);
  void getCapabilities(http::ResponseWriter& w, http::Request& r);
  void searchModelInstallCandidates(http::ResponseWriter& w, http::Request& r);
  void listFeaturedModels(http::ResponseWriter& w, http::Request& r);

 private:
  // The stored records the candidate services are chosen from, and the scope.
  struct candidateServices {
    std::vector<domain::Service> stored;
    std::vector<domain::Provider> providers;
    std::vector<domain::Service> installed;
    std::string scope;
    size_t storedCount = 0;
    size_t providerCount = 0;
  };
  // Lists services and providers and reads the "runtimes" scope, answering
  // the request itself on failure; checkBeforeScope runs between the two and
  // may answer too (returning false).
  std::optional<candidateServices> listCandidateServices(http::ResponseWriter& w, http::Request& r,
                                                         const std::function<bool()>& checkBeforeScope);
  // The installed services with fresh states and any setup the scope
  // allows, then the Ollama providers' own applications.
  std::pair<std::vector<domain::Service>, RuntimeSetupMap> resolveCandidateServices(const ctx::Context& c,
                                                                                  candidateServices& found);
  errs::Status recordRecommendedModels(const ctx::Context& c, const std::vector<ModelInstallCandidate>& candidates);

  Deps deps_;
};

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<ModelLibraryAPI> api);

}  // namespace halyx::modellibraryapi
