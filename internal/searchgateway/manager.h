// The one object through which the service searches the web: the configured
// providers are tried in priority order until one answers; its results are
// cleaned, filled with page text when asked, cached for a while and each
// provider's outcome is kept as its last check.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/credentials/credentials.h"
#include "internal/ctx/ctx.h"
#include "internal/httpclient/client.h"
#include "internal/searchgateway/adapter.h"
#include "internal/searchgateway/fetch.h"
#include "internal/searchgateway/request.h"
#include "internal/store/feature_interfaces.h"
#include "internal/timex/timex.h"

namespace halyx::searchgateway {

inline constexpr std::chrono::seconds providerTimeout{20};
inline constexpr std::chrono::seconds contentFetchTimeout{12};
inline constexpr int64_t contentCharacters = 8000;
inline constexpr size_t contentFetchesAtOnce = 5;
inline constexpr std::chrono::minutes cacheTTL{15};
inline constexpr size_t maxCacheEntries = 512;

// The local search engine as the gateway sees it: the address of the running
// engine, or a ProviderError (SEARCH_PROVIDER_NOT_READY while it gets ready).
class LocalEngine {
 public:
  virtual ~LocalEngine() = default;
  virtual errs::Result<std::string> Endpoint(const ctx::Context& c) = 0;
};

struct ManagerOptions {
  std::shared_ptr<store::SearchProviderStore> Store;
  std::shared_ptr<credentials::Vault> Vault;
  // Provider calls; absent: a plain client.
  std::shared_ptr<httpclient::Doer> Client;
  std::shared_ptr<Fetcher> PageFetcher;
  std::shared_ptr<LocalEngine> Local;
  std::shared_ptr<timex::Clock> Clock;
};

class Manager {
 public:
  explicit Manager(ManagerOptions options);

  // request must have passed NormalizeRequest.
  errs::Result<WebSearchResponse> Search(const ctx::Context& c, const WebSearchRequest& request);
  std::shared_ptr<Fetcher> PageFetcher() const { return opts_.PageFetcher; }
  void ForgetCache();

 private:
  struct Candidate {
    domain::SearchProvider Provider;
    KindInfo Info;
  };
  struct OneResult {
    std::vector<WebSearchItem> Items;
    bool HasContent = false;
    std::vector<std::string> Ignored;
  };
  errs::Result<std::vector<domain::SearchProvider>> candidates(const ctx::Context& c, const std::string& id);
  errs::Result<Endpoint> endpoint(const ctx::Context& c, const Candidate& cand);
  errs::Result<OneResult> search_one(const ctx::Context& c, const WebSearchRequest& request, const Candidate& cand);
  void fill_content(const ctx::Context& c, std::vector<WebSearchItem>& items);
  void record_check(const ctx::Context& c, const std::string& id, std::string status, std::string code);

  std::optional<WebSearchResponse> cache_get(const std::string& key);
  void cache_put(const std::string& key, const WebSearchResponse& answer);

  ManagerOptions opts_;
  struct Entry {
    WebSearchResponse Response;
    timex::Time ExpiresAt;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> cache_;
};

// Drops items without an http(s) address and host, duplicates and items
// outside the domain filters; collapses white space of titles and
// descriptions (an empty title becomes the host).
std::vector<WebSearchItem> clean_items(std::vector<WebSearchItem> items, const WebSearchOptions& options);
// text with "site:" operators for domains.
std::string with_site_operators(std::string_view text, const std::vector<std::string>& domains);

}  // namespace halyx::searchgateway
