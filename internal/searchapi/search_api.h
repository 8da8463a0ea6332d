// The web search routes: the configured search providers and their order,
// the local search engine's status and actions, and one web search, page read
// or image read for a caller. Searches and page reads are written to the tool
// execution log as calls of the built-in integration "web".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/credentials/credentials.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/httpapi/route_registration.h"
#include "internal/httpapi/server.h"
#include "internal/jsonx/jsonx.h"
#include "internal/searchengine/engine.h"
#include "internal/searchgateway/manager.h"
#include "internal/store/feature_interfaces.h"
#include "internal/toolstore/interfaces.h"

namespace halyx::searchapi {

struct Deps {
  std::shared_ptr<store::SearchProviderStore> Store;
  std::shared_ptr<credentials::Vault> Vault;
  // Absent: every route answers 503 "SEARCH_GATEWAY_UNAVAILABLE".
  std::shared_ptr<searchgateway::Manager> Gateway;
  // Absent: no local engine on this machine.
  std::shared_ptr<searchengine::Engine> Engine;
  // Where web searches and page reads are logged; absent: not logged.
  std::shared_ptr<toolstore::ToolGatewayStore> ToolExecutions;
};

// The gateway over store and vault: a page fetcher on page_client (a public-only
// client when absent), the engine as its local engine.
std::shared_ptr<searchgateway::Manager> newSearchGateway(std::shared_ptr<store::SearchProviderStore> store,
                                                         std::shared_ptr<credentials::Vault> vault,
                                                         std::shared_ptr<httpclient::Doer> search_client,
                                                         std::shared_ptr<httpclient::Doer> page_client,
                                                         std::shared_ptr<searchengine::Engine> engine);

class SearchAPI {
 public:
  SearchAPI(httpapi::Server& server, Deps deps) : server_(server), deps_(std::move(deps)) {}

  void listSearchProviders(http::ResponseWriter& w, http::Request& r);
  void createSearchProvider(http::ResponseWriter& w, http::Request& r);
  void orderSearchProviders(http::ResponseWriter& w, http::Request& r);
  void getSearchProvider(http::ResponseWriter& w, http::Request& r);
  void updateSearchProvider(http::ResponseWriter& w, http::Request& r);
  void deleteSearchProvider(http::ResponseWriter& w, http::Request& r);
  void getSearchEngine(http::ResponseWriter& w, http::Request& r);
  void runSearchEngineAction(http::ResponseWriter& w, http::Request& r);
  void webSearch(http::ResponseWriter& w, http::Request& r);
  void webFetch(http::ResponseWriter& w, http::Request& r);
  void webImage(http::ResponseWriter& w, http::Request& r);

  // One execution log entry for a web search ("search") or page read
  // ("fetch") served in r; error_code "-" records nothing.
  struct WebToolRecord {
    std::string Tool;
    timex::Time Started;
    int64_t OutputBytes = 0;
    std::string ErrorCode;
  };
  void recordWebToolExecution(const http::Request& r, const WebToolRecord& record);
  // The same for a request known by its context and declared body length, for
  // tools that run on a task of their own (the preset web-search loop).
  void recordWebToolExecution(const ctx::Context& requestContext, int64_t contentLength, const WebToolRecord& record);

 private:
  bool requireSearchStore(http::ResponseWriter& w, const http::Request& r);
  std::optional<domain::SearchProvider> findSearchProvider(http::ResponseWriter& w, const http::Request& r,
                                                           const std::string& id);
  void writeProviderList(http::ResponseWriter& w, const http::Request& r);
  std::string writeSearchError(http::ResponseWriter& w, const http::Request& r, const errs::Error& err);
  std::string writeWebFetchError(http::ResponseWriter& w, const http::Request& r, const errs::Error& err);

  httpapi::Server& server_;
  Deps deps_;
};

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<SearchAPI> api);

}  // namespace halyx::searchapi
