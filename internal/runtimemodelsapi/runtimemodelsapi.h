// The runtimes' models over HTTP: which models the local runtimes hold in
// memory, the model library's health, and the clean-up of unused files of a
// managed Ollama.
#pragma once

#include <memory>
#include <vector>

#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/httpapi/route_registration.h"
#include "internal/httpapi/server.h"
#include "internal/libraryhealth/libraryhealth.h"
#include "internal/loadedmodels/loadedmodels.h"
#include "internal/runtimemodelsapi/concurrency_recommendations.h"
#include "internal/store/interfaces.h"

namespace halyx::runtimemodelsapi {

struct RuntimeModelsDeps {
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<loadedmodels::StateProber> Prober;
  std::shared_ptr<libraryhealth::ReportScanner> Scanner;
  std::shared_ptr<libraryhealth::UnusedFileCleaner> Cleaner;
  // Parallel-request advice for loaded MLX models; absent, none is given.
  std::shared_ptr<ConcurrencyAdvisor> Advisor;
};

class RuntimeModelsAPI {
 public:
  RuntimeModelsAPI(httpapi::Server& server, RuntimeModelsDeps deps);
  void getLoadedModels(http::ResponseWriter& w, http::Request& r);
  void getModelLibraryHealth(http::ResponseWriter& w, http::Request& r);
  void postModelLibraryCleanup(http::ResponseWriter& w, http::Request& r);

 private:
  httpapi::Server& server_;
  RuntimeModelsDeps deps_;
};

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<RuntimeModelsAPI> api);

}  // namespace halyx::runtimemodelsapi
