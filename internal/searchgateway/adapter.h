// The kinds of search provider the gateway talks to, and one adapter per kind
// that turns a query into the provider's JSON-over-HTTP request and its answer
// into result items.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/client.h"
#include "internal/searchgateway/request.h"

namespace halyx::searchgateway {

inline constexpr size_t maxProviderResponseBytes = 16u << 20;
inline constexpr size_t perplexityMaxDomainFilters = 20;

// The options a kind applies itself.
struct Support {
  bool IncludeDomains = false;
  bool ExcludeDomains = false;
  bool SiteOperator = false;
  bool Freshness = false;
  bool Country = false;
  bool Language = false;
  bool SafeSearch = false;
  bool Content = false;
};

struct Endpoint {
  std::string BaseURL;
  std::string APIKey;
  std::map<std::string, std::string> Settings;
};

struct Query {
  std::string Text;
  int64_t Limit = 0;
  WebSearchOptions Options;
};

struct Result {
  std::vector<WebSearchItem> Items;
  bool HasContent = false;
  std::vector<std::string> Ignored;
};

// One request of a kind. Failures are ProviderError values, but for a
// cancelled context, returned as it is.
using Adapter = errs::Result<Result> (*)(const ctx::Context& c, httpclient::Doer& client, const Endpoint& endpoint,
                                         const Query& query);

struct KindInfo {
  std::string Kind;
  std::string Name;
  std::string DefaultBaseURL;
  bool RequiresKey = false;
  std::vector<std::string> Settings;
  std::vector<std::string> RequiredSettings;
  int64_t MaxLimit = 0;
  Support Supports;
  Adapter Search = nullptr;
};

std::optional<KindInfo> Kind(std::string_view kind);
// The whole table in its order.
std::vector<KindInfo> Kinds();

// base without its trailing "/" characters, then path.
std::string join_url(std::string_view base, std::string_view path);
// The first candidate that is an absolute http(s) image address, else "".
std::string first_image_url(const std::vector<std::string>& candidates);

}  // namespace halyx::searchgateway
