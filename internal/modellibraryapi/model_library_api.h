// The model library routes this build serves: the cloud model price table,
// its refresh and the user's price overrides; the models of other local
// applications and their links into the model cache; the public registry
// search, the install candidates of a search and the featured models; the
// service capability document; model copies between two machines (the
// source's offers, plans, files and checksums, and the target's copy request).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/domain/capabilities.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/httpapi/route_registration.h"
#include "internal/modellinks/modellinks.h"
#include "internal/actionjobs/queue.h"
#include "internal/featuredmodels/featured.h"
#include "internal/modelactions/runner.h"
#include "internal/modelcopies/copies.h"
#include "internal/modelcopy/modelcopy.h"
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

  // Model copies. Absent copier: both copy POST routes answer 503.
  std::shared_ptr<modelcopies::ModelCopier> Copier;
  // The live offers; absent: offers of 24 h, at most 64, in memory.
  std::shared_ptr<modelcopy::Offers> CopyOffers;
  // A runtime service as the services routes show it; absent: the stored
  // service, else the Ollama application behind an Ollama provider.
  std::function<errs::Result<std::optional<domain::Service>>(const ctx::Context&, std::string_view)> ServiceByID;
  // Stores a queued job with its "job.queued" audit event unless another
  // active job holds the target; absent: copy jobs cannot be created.
  std::function<errs::Result<actionjobs::EnqueueResult>(const http::Request&, const actionjobs::Target&,
                                                        std::string_view ignore_job_id, const domain::Job&)>
      EnqueueJob;
  // Absent: queued copy jobs stay queued.
  std::shared_ptr<modelactions::ModelActionStarter> Runner;
  // Installs or starts the target runtime before a copy: (setup job or
  // none, ok); not ok means it answered the request itself. Absent: the
  // copy is queued without a setup job.
  std::function<std::pair<std::optional<ModelRuntimeSetup>, bool>(http::ResponseWriter&, const http::Request&,
                                                                  const domain::Service&)>
      PrepareModelRuntime;
  // This machine's IPv4 addresses for offers, and the server's bind address.
  std::function<std::vector<std::string>()> HostAddresses;
  std::function<std::string()> BindHost;
  std::function<int()> BindPort;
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
  void createModelCopyOffer(http::ResponseWriter& w, http::Request& r);
  void getModelCopyPlan(http::ResponseWriter& w, http::Request& r);
  void getModelCopyFile(http::ResponseWriter& w, http::Request& r);
  void getModelCopyDigest(http::ResponseWriter& w, http::Request& r);
  void requestModelCopy(http::ResponseWriter& w, http::Request& r);

  // Entries of the checksum cache; for tests.
  size_t copyDigestCacheSize();

 private:
  // The offer of the request's grant, or the 401 answer written.
  std::optional<modelcopy::Offer> modelCopyOffer(http::ResponseWriter& w, const http::Request& r);
  struct openCopyFile {
    std::string planPath;
    modelcopy::LocalFile local;
    // Owned by the caller.
    int fd = -1;
  };
  // The requested plan file, open and unchanged since the offer, or the
  // refusal written.
  std::optional<openCopyFile> modelCopyOfferFile(http::ResponseWriter& w, const http::Request& r);
  void writeModelCopyRefused(http::ResponseWriter& w, const http::Request& r, const modelcopy::Problem& problem);
  errs::Result<std::optional<domain::Service>> copyServiceByID(const ctx::Context& c, std::string_view id);
  struct copyTargetChoice {
    std::optional<domain::Service> service;
    // "", "start" or "install".
    std::string setup;
    std::optional<modelcopy::Problem> problem;
  };
  errs::Result<copyTargetChoice> modelCopyTargetService(const ctx::Context& c, std::string_view kind);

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
  std::shared_ptr<modelcopy::Offers> copyOffers_;
  std::mutex copyDigestsMu_;
  std::map<std::string, std::string> copyDigests_;
};

// The addresses in preference order: Thunderbolt, other networks, tunnels.
std::vector<std::string> modelCopyHostCandidates(const std::vector<std::string>& addresses);
// A strong tag: 16 hex of the plan path's SHA-256, the size and the
// modification time in nanoseconds.
std::string modelCopyFileETag(std::string_view plan_path, const modelcopy::LocalFile& file);

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<ModelLibraryAPI> api);

}  // namespace halyx::modellibraryapi
