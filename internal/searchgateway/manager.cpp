#include "internal/searchgateway/manager.h"

#include <thread>
#include <unordered_set>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/concurrency/bounded.h"
#include "internal/logging/logging.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::searchgateway {

Manager::Manager(ManagerOptions options) : opts_(std::move(options)) {
  if (!opts_.Client) opts_.Client = std::make_shared<httpclient::Client>();
  if (!opts_.Clock) opts_.Clock = timex::system_clock();
}

std::string with_site_operators(std::string_view text, const std::vector<std::string>& domains) {
  if (domains.size() == 1) return std::string(text) + " site:" + domains[0];
  std::string ops;
  for (const auto& d : domains) {
    if (!ops.empty()) ops += " OR ";
    ops += "site:" + d;
  }
  return std::string(text) + " (" + ops + ")";
}

namespace {

bool matches_domain(std::string_view host, const std::vector<std::string>& domains) {
  for (const auto& d : domains) {
    if (host == d || (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<WebSearchItem> clean_items(std::vector<WebSearchItem> items, const WebSearchOptions& options) {
  std::vector<WebSearchItem> out;
  std::unordered_set<std::string> seen;
  for (auto& item : items) {
    item.URL = textfmt::trimmed(item.URL);
    auto parsed = boost::urls::parse_uri(item.URL);
    if (!parsed) continue;
    auto scheme = textfmt::ascii_lower(parsed->scheme());
    if ((scheme != "http" && scheme != "https") || !parsed->has_authority() || parsed->encoded_host().empty()) {
      continue;
    }
    std::string host_port = std::string(parsed->encoded_host_and_port());
    std::string path(parsed->encoded_path());
    if (path.ends_with('/')) path.pop_back();
    std::string key = textfmt::ascii_lower(host_port) + path + "?" + std::string(parsed->encoded_query());
    if (seen.contains(key)) continue;
    std::string host = textfmt::ascii_lower(parsed->encoded_host());
    if (host.starts_with("www.")) host.erase(0, 4);
    if (!options.IncludeDomains.empty() && !matches_domain(host, options.IncludeDomains)) continue;
    if (!options.ExcludeDomains.empty() && matches_domain(host, options.ExcludeDomains)) continue;
    seen.insert(key);
    item.Title = collapse_spaces(item.Title);
    item.Description = collapse_spaces(item.Description);
    if (item.Title.empty()) item.Title = host_port;
    out.push_back(std::move(item));
  }
  return out;
}

errs::Result<std::vector<domain::SearchProvider>> Manager::candidates(const ctx::Context& c, const std::string& id) {
  if (!id.empty()) {
    auto found = opts_.Store->FindSearchProvider(c, id);
    if (!found) return errs::fail(found.error());
    if (!*found) return errs::fail(ErrProviderNotFound);
    if (!(*found)->Enabled) return errs::fail(ErrProviderDisabled);
    return std::vector<domain::SearchProvider>{**found};
  }
  auto all = opts_.Store->ListSearchProviders(c);
  if (!all) return errs::fail(all.error());
  std::vector<domain::SearchProvider> out;
  for (auto& p : *all) {
    if (p.Enabled) out.push_back(std::move(p));
  }
  if (out.empty()) return errs::fail(ErrNoProviders);
  return out;
}

errs::Result<Endpoint> Manager::endpoint(const ctx::Context& c, const Candidate& cand) {
  Endpoint e;
  e.BaseURL = textfmt::trimmed(cand.Provider.BaseURL);
  e.Settings = cand.Provider.Settings;
  if (cand.Info.Kind == "searxng" && e.BaseURL.empty()) {
    if (!opts_.Local) return errs::fail(provider_error("SEARCH_PROVIDER_NOT_READY"));
    auto base = opts_.Local->Endpoint(c);
    if (!base) return errs::fail(base.error());
    e.BaseURL = *base;
  }
  if (e.BaseURL.empty()) e.BaseURL = cand.Info.DefaultBaseURL;
  if (!cand.Provider.CredentialRef.empty()) {
    auto secret = opts_.Vault ? opts_.Vault->Resolve(c, cand.Provider.CredentialRef)
                              : errs::Result<credentials::Secret>(errs::fail("no credential vault"));
    if (!secret) return errs::fail(provider_error("SEARCH_PROVIDER_KEY_MISSING"));
    e.APIKey = secret->Value();
  }
  if (cand.Info.RequiresKey && e.APIKey.empty()) return errs::fail(provider_error("SEARCH_PROVIDER_KEY_MISSING"));
  return e;
}

errs::Result<Manager::OneResult> Manager::search_one(const ctx::Context& c, const WebSearchRequest& request,
                                                     const Candidate& cand) {
  auto e = endpoint(c, cand);
  if (!e) return errs::fail(e.error());
  Query q;
  q.Text = request.Query;
  q.Limit = request.Limit;
  q.Options = request.Options.value_or(WebSearchOptions{});
  const auto& sup = cand.Info.Supports;
  bool inc_missing = !q.Options.IncludeDomains.empty() && !sup.IncludeDomains;
  bool exc_missing = !q.Options.ExcludeDomains.empty() && !sup.ExcludeDomains;
  // The results are filtered here afterwards: ask for spare ones.
  if (inc_missing || exc_missing) q.Limit = std::min(cand.Info.MaxLimit, 2 * request.Limit);
  if (q.Limit <= 0) q.Limit = DefaultLimit;
  if (q.Limit > cand.Info.MaxLimit) q.Limit = cand.Info.MaxLimit;
  if (inc_missing && sup.SiteOperator) q.Text = with_site_operators(q.Text, q.Options.IncludeDomains);
  auto [pc, cancel] = ctx::with_timeout(c, providerTimeout);
  ctx::CancelGuard guard(cancel);
  auto r = cand.Info.Search(pc, *opts_.Client, *e, q);
  if (!r) return errs::fail(r.error());
  OneResult out;
  out.Items = clean_items(std::move(r->Items), q.Options);
  if (out.Items.size() > static_cast<size_t>(request.Limit)) out.Items.resize(request.Limit);
  out.HasContent = r->HasContent;
  out.Ignored = std::move(r->Ignored);
  return out;
}

void Manager::fill_content(const ctx::Context& c, std::vector<WebSearchItem>& items) {
  if (!opts_.PageFetcher || items.empty()) return;
  auto [fc, cancel] = ctx::with_timeout(c, contentFetchTimeout);
  ctx::CancelGuard guard(cancel);
  std::vector<size_t> todo;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].Content.empty()) todo.push_back(i);
  }
  // Up to five page reads at a time; each writes only its own item.
  concurrency::runBounded(fc, static_cast<int>(todo.size()), static_cast<int>(contentFetchesAtOnce), [&](int k) {
    if (fc.done()) return;
    auto& item = items[todo[k]];
    auto page = opts_.PageFetcher->Fetch(fc, item.URL, contentCharacters);
    if (!page) return;
    item.Content = std::move(page->Content);
    if (item.Image.empty()) item.Image = page->Image;
    if (item.Favicon.empty()) item.Favicon = page->Favicon;
  });
}

void Manager::record_check(const ctx::Context& c, const std::string& id, std::string status, std::string code) {
  domain::SearchProviderCheck check{std::move(status), std::move(code), opts_.Clock->now()};
  if (auto st = opts_.Store->SetSearchProviderLastCheck(c, id, check); !st) {
    logging::warn("save web search provider check failed", {{"provider", id}, {"error", st.error()}});
  }
}

std::optional<WebSearchResponse> Manager::cache_get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  if (opts_.Clock->now() > it->second.ExpiresAt) {
    cache_.erase(it);
    return std::nullopt;
  }
  return it->second.Response;
}

void Manager::cache_put(const std::string& key, const WebSearchResponse& answer) {
  std::lock_guard lock(mu_);
  auto now = opts_.Clock->now();
  if (cache_.size() >= maxCacheEntries) {
    std::erase_if(cache_, [&](const auto& kv) { return now > kv.second.ExpiresAt; });
    while (cache_.size() >= maxCacheEntries) cache_.erase(cache_.begin());
  }
  cache_[key] = Entry{answer, now + cacheTTL};
}

void Manager::ForgetCache() {
  std::lock_guard lock(mu_);
  cache_.clear();
}

namespace {

struct CacheKey {
  std::vector<std::string> Providers;
  std::string Query;
  int64_t Limit = 0;
  WebSearchOptions Options;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("Providers", &CacheKey::Providers), field("Query", &CacheKey::Query),
                           field("Limit", &CacheKey::Limit), field("Options", &CacheKey::Options));
  }
};

std::vector<std::string> ignored_options(const WebSearchOptions& o, const Support& s,
                                         const std::vector<std::string>& reported) {
  std::vector<std::string> out;
  if (!o.Freshness.empty() && !s.Freshness) out.push_back("freshness");
  if (!o.Country.empty() && !s.Country) out.push_back("country");
  if (!o.Language.empty() && !s.Language) out.push_back("language");
  if (!o.SafeSearch.empty() && !s.SafeSearch) out.push_back("safeSearch");
  for (const auto& r : reported) {
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  }
  return out;
}

}  // namespace

errs::Result<WebSearchResponse> Manager::Search(const ctx::Context& c, const WebSearchRequest& request) {
  auto start = opts_.Clock->now();
  auto since = [&] { return (opts_.Clock->now() - start).count() / 1'000'000; };
  auto providers = candidates(c, request.Provider);
  if (!providers) return errs::fail(providers.error());
  WebSearchOptions options = request.Options.value_or(WebSearchOptions{});
  CacheKey k;
  for (const auto& p : *providers) k.Providers.push_back(p.ID + "@" + timex::format_rfc3339nano(p.UpdatedAt));
  k.Query = textfmt::ascii_lower(request.Query);
  k.Limit = request.Limit;
  k.Options = options;
  std::string key = jsonx::encode(k);
  bool retry_of_failed = !request.Provider.empty() && providers->front().LastCheck &&
                         providers->front().LastCheck->Status == "failed";
  if (!retry_of_failed) {
    if (auto hit = cache_get(key)) {
      hit->Metadata.Cached = true;
      hit->Metadata.LatencyMs = since();
      return *hit;
    }
  }
  std::vector<Attempt> attempts;
  for (const auto& p : *providers) {
    auto info = Kind(p.Kind);
    if (!info) continue;
    Candidate cand{p, *info};
    auto r = search_one(c, request, cand);
    if (r) {
      record_check(c, p.ID, "passed", "");
      if (options.Content == "markdown" && !r->HasContent) fill_content(c, r->Items);
      WebSearchResponse answer;
      answer.Items = std::move(r->Items);
      answer.Metadata.Query = request.Query;
      answer.Metadata.Provider = p.ID;
      for (const auto& a : attempts) answer.Metadata.FallbackFrom.push_back(a.Provider);
      answer.Metadata.IgnoredOptions = ignored_options(options, info->Supports, r->Ignored);
      cache_put(key, answer);
      answer.Metadata.LatencyMs = since();
      return answer;
    }
    if (c.done()) return errs::fail(c.err());
    auto code = provider_error_code(r.error());
    auto status = provider_error_status(r.error());
    record_check(c, p.ID, "failed", code);
    logging::info("web search provider failed",
                  {{"provider", p.ID}, {"kind", p.Kind}, {"code", code}, {"status", status}});
    attempts.push_back({p.ID, code, status});
  }
  return errs::fail(errs::typed(AllFailedError{std::move(attempts)}));
}

}  // namespace halyx::searchgateway
