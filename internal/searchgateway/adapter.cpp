#include "internal/searchgateway/adapter.h"

#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/url.hpp>

#include "internal/searchgateway/fetch.h"
#include "internal/searchgateway/markdown.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::searchgateway {

namespace json = boost::json;

std::string join_url(std::string_view base, std::string_view path) {
  return std::string(textfmt::trim_right(base, '/')) + std::string(path);
}

std::string first_image_url(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (auto u = resolve_image_url(c); !u.empty()) return u;
  }
  return "";
}

namespace {

// ---- transport

errs::Result<json::value> do_json(const ctx::Context& c, httpclient::Doer& client, httpclient::Request req,
                                  const std::vector<std::pair<std::string, std::string>>& headers) {
  req.header.set("Accept", "application/json");
  req.header.set("User-Agent", user_agent());
  for (const auto& [k, v] : headers) req.header.set(k, v);
  auto resp = client.Do(c, std::move(req));
  if (!resp) {
    if (c.done()) return errs::fail(c.err());
    return errs::fail(provider_error("SEARCH_PROVIDER_UNAVAILABLE"));
  }
  auto body = httpclient::read_body(*resp, maxProviderResponseBytes);
  int status = resp->status;
  if (status >= 200 && status <= 299) {
    if (!body) {
      if (errs::is(body.error(), http::ErrBodyTooLarge)) {
        return errs::fail(provider_error("SEARCH_PROVIDER_BAD_RESPONSE", status));
      }
      return errs::fail(provider_error("SEARCH_PROVIDER_UNAVAILABLE", status));
    }
    boost::system::error_code ec;
    auto v = json::parse(*body, ec);
    if (ec || !v.is_object()) return errs::fail(provider_error("SEARCH_PROVIDER_BAD_RESPONSE", status));
    return v;
  }
  if (!body && !errs::is(body.error(), http::ErrBodyTooLarge)) {
    return errs::fail(provider_error("SEARCH_PROVIDER_UNAVAILABLE", status));
  }
  std::string code;
  if (status == 401 || status == 403) {
    code = "SEARCH_PROVIDER_AUTH_FAILED";
  } else if (status == 402 || status == 429 || status == 432 || status == 433) {
    code = "SEARCH_PROVIDER_RATE_LIMITED";
  } else if (status >= 400 && status <= 499) {
    code = "SEARCH_PROVIDER_REJECTED";
  } else {
    code = "SEARCH_PROVIDER_UNAVAILABLE";
  }
  return errs::fail(provider_error(code, status));
}

errs::Result<json::value> get_json(const ctx::Context& c, httpclient::Doer& client, std::string address,
                                   const std::vector<std::pair<std::string, std::string>>& params,
                                   const std::vector<std::pair<std::string, std::string>>& headers) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return errs::fail(provider_error("SEARCH_PROVIDER_REJECTED"));
  boost::urls::url u(*parsed);
  for (const auto& [k, v] : params) u.params().append({k, v});
  httpclient::Request req;
  req.url = std::string(u.buffer());
  return do_json(c, client, std::move(req), headers);
}

errs::Result<json::value> post_json(const ctx::Context& c, httpclient::Doer& client, std::string address,
                                    const json::object& body,
                                    const std::vector<std::pair<std::string, std::string>>& headers) {
  if (!boost::urls::parse_uri(address)) return errs::fail(provider_error("SEARCH_PROVIDER_REJECTED"));
  httpclient::Request req;
  req.method = "POST";
  req.url = std::move(address);
  req.body = json::serialize(body);
  req.header.set("Content-Type", "application/json");
  return do_json(c, client, std::move(req), headers);
}

// ---- lenient answer reading: missing members are empty, a member of another
// JSON type fails the answer.

struct Shape {
  bool bad = false;
};

std::string text_of(const json::object& o, std::string_view key, Shape& s) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return "";
  if (!it->value().is_string()) {
    s.bad = true;
    return "";
  }
  return std::string(it->value().get_string());
}

const json::array* array_of(const json::object& o, std::string_view key, Shape& s) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return nullptr;
  if (!it->value().is_array()) {
    s.bad = true;
    return nullptr;
  }
  return &it->value().get_array();
}

const json::object* object_of(const json::object& o, std::string_view key, Shape& s) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return nullptr;
  if (!it->value().is_object()) {
    s.bad = true;
    return nullptr;
  }
  return &it->value().get_object();
}

// Each object entry of list; a non-object entry fails the answer.
template <class F>
void each_object(const json::array* list, Shape& s, F f) {
  if (!list) return;
  for (const auto& e : *list) {
    if (!e.is_object()) {
      s.bad = true;
      return;
    }
    f(e.get_object());
  }
}

errs::Result<Result> finish(Result r, const Shape& s) {
  if (s.bad) return errs::fail(provider_error("SEARCH_PROVIDER_BAD_RESPONSE", 200));
  return r;
}

// The items of the answer's list at path (the last key names the list, the
// keys before it nested objects), each entry mapped by map; an entry that maps
// to nothing is passed over.
template <class F>
errs::Result<Result> read_items(const json::value& answer, std::initializer_list<std::string_view> path, Result r,
                                F map) {
  Shape s;
  const json::object* o = &answer.get_object();
  const json::array* list = nullptr;
  size_t i = 0;
  for (auto key : path) {
    if (++i == path.size()) {
      list = array_of(*o, key, s);
    } else if (!(o = object_of(*o, key, s))) {
      break;
    }
  }
  each_object(list, s, [&](const json::object& it) {
    if (auto item = map(it, s)) r.Items.push_back(std::move(*item));
  });
  return finish(std::move(r), s);
}

bool wants_content(const Query& q) { return q.Options.Content == "markdown"; }

json::array string_array(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

std::string fresh_word(const std::string& f, std::string_view d, std::string_view w, std::string_view m,
                       std::string_view y) {
  if (f == "day") return std::string(d);
  if (f == "week") return std::string(w);
  if (f == "month") return std::string(m);
  if (f == "year") return std::string(y);
  return "";
}
std::string brave_freshness(const std::string& f) { return fresh_word(f, "pd", "pw", "pm", "py"); }
std::string google_freshness(const std::string& f) { return fresh_word(f, "qdr:d", "qdr:w", "qdr:m", "qdr:y"); }

std::vector<std::pair<std::string, std::string>> bearer(const Endpoint& e) {
  return {{"Authorization", "Bearer " + e.APIKey}};
}

// ---- the adapters

errs::Result<Result> searxng(const ctx::Context& c, httpclient::Doer& client, const Endpoint& e, const Query& q) {
  std::vector<std::pair<std::string, std::string>> params = {
      {"q", q.Text}, {"format", "json"}, {"language", q.Options.Language.empty() ? "auto" : q.Options.Language}};
  if (!q.Options.Freshness.empty()) params.emplace_back("time_range", q.Options.Freshness);
  if (!q.Options.SafeSearch.empty()) {
    std::string v = q.Options.SafeSearch == "off" ? "0" : q.Options.SafeSearch == "moderate" ? "1" : "2";
    params.emplace_back("safesearch", v);
  }
  std::vector<std::pair<std::string, std::string>> headers;
  if (!e.APIKey.empty()) headers = bearer(e);
  auto v = get_json(c, client, join_url(e.BaseURL, "/search"), params, headers);
  if (!v) return errs::fail(v.error());
  Shape s;
  Result r;
  const auto& o = v->get_object();
  each_object(array_of(o, "results", s), s, [&](const json::object& it) {
    r.Items.push_back({.URL = text_of(it, "url", s),
                       .Title = text_of(it, "title", s),
                       .Description = text_of(it, "content", s),
                       .PublishedAt = normalize_date(text_of(it, "publishedDate", s)),
                       .Image = first_image_url({text_of(it, "thumbnail", s)})});
  });
  auto* unresponsive = array_of(o, "unresponsive_engines", s);
  if (!s.bad && r.Items.empty() && unresponsive && !unresponsive->empty()) {
    return errs::fail(provider_error("SEARCH_PROVIDER_RATE_LIMITED"));
  }
  return finish(std::move(r), s);
}

errs::Result<Result> brave(const ctx::Context& c, httpclient::Doer& client, const Endpoint& e, const Query& q) {
  std::vector<std::pair<std::string, std::string>> params = {
      {"q", q.Text}, {"count", std::to_string(q.Limit)}, {"result_filter", "web"}, {"text_decorations", "false"}};
  if (!q.Options.Freshness.empty()) params.emplace_back("freshness", brave_freshness(q.Options.Freshness));
  if (!q.Options.Country.empty()) params.emplace_back("country", q.Options.Country);
  if (!q.Options.Language.empty()) params.emplace_back("search_lang", q.Options.Language);
  if (!q.Options.SafeSearch.empty()) params.emplace_back("safesearch", q.Options.SafeSearch);
  auto v = get_json(c, client, join_url(e.BaseURL, "/res/v1/web/search"), params,
                    {{"X-Subscription-Token", e.APIKey}});
  if (!v) {
    if (const auto* pe = errs::as<ProviderError>(v.error()); pe && pe->Status == 422) {
      return errs::fail(provider_error("SEARCH_PROVIDER_AUTH_FAILED", 422));
    }
    return errs::fail(v.error());
  }
  return read_items(*v, {"web", "results"}, Result{}, [](const json::object& it, Shape& s) {
    WebSearchItem item{.URL = text_of(it, "url", s),
                       .Title = text_of(it, "title", s),
                       .Description = text_of(it, "description", s),
                       .PublishedAt = normalize_date(text_of(it, "page_age", s))};
    if (const auto* thumb = object_of(it, "thumbnail", s)) {
      item.Image = first_image_url({text_of(*thumb, "original", s), text_of(*thumb, "src", s)});
    }
    if (const auto* meta = object_of(it, "meta_url", s)) item.Favicon = first_image_url({text_of(*meta, "favicon", s)});
    return std::optional<WebSearchItem>(std::move(item));
  });
}

const std::map<std::string, std::string, std::less<>>& country_names() {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"ar", "argentina"},    {"at", "austria"},      {"au", "australia"},      {"be", "belgium"},
      {"br", "brazil"},       {"ca", "canada"},       {"ch", "switzerland"},    {"cl", "chile"},
      {"cn", "china"},        {"co", "colombia"},     {"cz", "czech republic"}, {"de", "germany"},
      {"dk", "denmark"},      {"eg", "egypt"},        {"es", "spain"},          {"fi", "finland"},
      {"fr", "france"},       {"gb", "united kingdom"}, {"gr", "greece"},       {"hk", "hong kong"},
      {"hu", "hungary"},      {"id", "indonesia"},    {"ie", "ireland"},        {"il", "israel"},
      {"in", "india"},        {"it", "italy"},        {"jp", "japan"},          {"ke", "kenya"},
      {"kr", "south korea"},  {"mx", "mexico"},       {"my", "malaysia"},       {"ng", "nigeria"},
      {"nl", "netherlands"},  {"no", "norway"},       {"np", "nepal"},          {"nz", "new zealand"},
      {"pe", "peru"},         {"ph", "philippines"},  {"pk", "pakistan"},       {"pl", "poland"},
      {"pt", "portugal"},     {"ro", "romania"},      {"ru", "russia"},         {"sa", "saudi arabia"},
      {"se", "sweden"},       {"sg", "singapore"},    {"th", "thailand"},       {"tr", "turkey"},
      {"tw", "taiwan"},       {"ua", "ukraine"},      {"ae", "united arab emirates"}, {"us", "united states"},
      {"vn", "vietnam"},      {"za", "south africa"},
  };
  return names;
}

errs::Result<Result> tavily(const ctx::Context& c, httpclient::Doer& client, const Endpoint& e, const Query& q) {
  const auto& o = q.Options;
  json::object body;
  body["query"] = q.Text;
  body["max_results"] = q.Limit;
  body["search_depth"] = "basic";
  if (!o.IncludeDomains.empty()) body["include_domains"] = string_array(o.IncludeDomains);
  if (!o.ExcludeDomains.empty()) body["exclude_domains"] = string_array(o.ExcludeDomains);
  if (!o.Freshness.empty()) body["time_range"] = o.Freshness;
  Result r;
  if (!o.Country.empty()) {
    auto it = country_names().find(o.Country);
    if (it != country_names().end()) {
      body["country"] = it->second;
    } else {
      r.Ignored.push_back("country");
    }
  }
  if (!o.Language.empty()) body["language"] = o.Language;
  if (o.SafeSearch == "strict") body["safe_search"] = true;
  if (wants_content(q)) body["include_raw_content"] = "markdown";
  body["include_published_date"] = true;
  auto v = post_json(c, client, join_url(e.BaseURL, "/search"), body, bearer(e));
  if (!v) return errs::fail(v.error());
  r.HasContent = wants_content(q);
  return read_items(*v, {"results"}, std::move(r), [has_content = wants_content(q)](const json::object& it, Shape& s) {
    return std::optional<WebSearchItem>({.URL = text_of(it, "url", s),
                                         .Title = text_of(it, "title", s),
                                         .Description = text_of(it, "content", s),
                                         .PublishedAt = normalize_date(text_of(it, "published_date", s)),
                                         .Content = has_content ? text_of(it, "raw_content", s) : ""});
  });
}

errs::Result<Result> exa(const ctx::Context& c, httpclient::Doer& client, const Endpoint& e, const Query& q) {
  const auto& o = q.Options;
  json::object body;
  body["query"] = q.Text;
  body["type"] = "auto";
  body["numResults"] = q.Limit;
  if (!o.IncludeDomains.empty()) body["includeDomains"] = string_array(o.IncludeDomains);
  if (!o.ExcludeDomains.empty()) body["excludeDomains"] = string_array(o.ExcludeDomains);
  if (!o.Freshness.empty()) body["startPublishedDate"] = freshness_start(o.Freshness, false, timex::now());
  if (!o.Country.empty()) body["userLocation"] = textfmt::ascii_upper(o.Country);
  if (o.SafeSearch == "strict") body["moderation"] = true;
  json::object contents;
  if (wants_content(q)) contents["text"] = json::object{{"maxCharacters", 8000}};
  contents["highlights"] = true;
  body["contents"] = std::move(contents);
  auto v = post_json(c, client, join_url(e.BaseURL, "/search"), body, {{"x-api-key", e.APIKey}});
  if (!v) return errs::fail(v.error());
  Result r;
  r.HasContent = wants_content(q);
  return read_items(*v, {"results"}, std::move(r), [has_content = wants_content(q)](const json::object& it, Shape& s) {
    std::string description;
    if (const auto* hl = array_of(it, "highlights", s)) {
      for (const auto& h : *hl) {
        if (!h.is_string()) {
          s.bad = true;
          break;
        }
        if (!description.empty()) description += " \u2026 ";
        description += h.get_string();
      }
    }
    return std::optional<WebSearchItem>({.URL = text_of(it, "url", s),
                                         .Title = text_of(it, "title", s),
                                         .Description = std::move(description),
                                         .PublishedAt = normalize_date(text_of(it, "publishedDate", s)),
                                         .Content = has_content ? text_of(it, "text", s) : "",
                                         .Image = first_image_url({text_of(it, "image", s)}),
                                         .Favicon = first_image_url({text_of(it, "favicon", s)})});
  });
}

errs::Result<Result> serper(const ctx::Context& c, httpclient::Doer& client, const Endpoint& e, const Query& q) {
  const auto& o = q.Options;
  json::object body;
  body["q"] = q.Text;
  body["num"] = q.Limit;
  if (!o.Country.empty()) body["gl"] = o.Country;
  if (!o.Language.empty()) body["hl"] = o.Language;
  if (!o.Freshness.empty()) body["tbs"] = google_freshness(o.Freshness);
  auto v = post_json(c, client, join_url(e.BaseURL, "/search"), body, {{"X-API-KEY", e.APIKey}});
  if (!v) return errs::fail(v.error());
  Result r;
  return read_items(*v, {"organic"}, std::move(r), [](const json::object& it, Shape& s) {
    return std::optional<WebSearchItem>(WebSearchItem{.URL = text_of(it, "link", s),
                       .Title = text_of(it, "title", s),
                       .Description = text_of(it, "snippet", s),
                       .PublishedAt = normalize_date(text_of(it, "date", s))});
  });
}

errs::Result<Result> perplexity(const ctx::Context& c, httpclient::Doer& client, const Endpoint& e, const Query& q) {
  const auto& o = q.Options;
  json::object body;
  body["query"] = q.Text;
  body["max_results"] = q.Limit;
  if (!o.Country.empty()) body["country"] = textfmt::ascii_upper(o.Country);
  std::vector<std::string> filters = o.IncludeDomains;
  for (const auto& d : o.ExcludeDomains) filters.push_back("-" + d);
  if (filters.size() > perplexityMaxDomainFilters) filters.resize(perplexityMaxDomainFilters);
  if (!filters.empty()) body["search_domain_filter"] = string_array(filters);
  if (!o.Language.empty()) body["search_language_filter"] = json::array{json::value(o.Language)};
  if (!o.Freshness.empty()) body["search_recency_filter"] = o.Freshness;
  auto v = post_json(c, client, join_url(e.BaseURL, "/search"), body, bearer(e));
  if (!v) return errs::fail(v.error());
  Result r;
  return read_items(*v, {"results"}, std::move(r), [](const json::object& it, Shape& s) {
    return std::optional<WebSearchItem>(WebSearchItem{.URL = text_of(it, "url", s),
                       .Title = text_of(it, "title", s),
                       .Description = text_of(it, "snippet", s),
                       .PublishedAt = normalize_date(text_of(it, "date", s))});
  });
}

errs::Result<Result> jina(const ctx::Context& c, httpclient::Doer& client, const Endpoint& e, const Query& q) {
  const auto& o = q.Options;
  json::object body;
  body["q"] = q.Text;
  body["num"] = q.Limit;
  if (!o.Country.empty()) body["gl"] = o.Country;
  if (!o.Language.empty()) body["hl"] = o.Language;
  auto headers = bearer(e);
  if (!wants_content(q)) headers.emplace_back("X-Respond-With", "no-content");
  auto v = post_json(c, client, join_url(e.BaseURL, "/"), body, headers);
  if (!v) return errs::fail(v.error());
  Result r;
  r.HasContent = wants_content(q);
  return read_items(*v, {"data"}, std::move(r), [has_content = wants_content(q)](const json::object& it, Shape& s) {
    return std::optional<WebSearchItem>(WebSearchItem{.URL = text_of(it, "url", s),
                       .Title = text_of(it, "title", s),
                       .Description = text_of(it, "description", s),
                       .PublishedAt = normalize_date(text_of(it, "publishedTime", s)),
                       .Content = has_content ? text_of(it, "content", s) : ""});
  });
}

std::string setting(const Endpoint& e, const std::string& name) {
  auto it = e.Settings.find(name);
  return it == e.Settings.end() ? "" : textfmt::trimmed(it->second);
}

errs::Result<Result> cloudflare(const ctx::Context& c, httpclient::Doer& client, const Endpoint& e, const Query& q) {
  auto account = setting(e, "accountId");
  if (account.empty()) return errs::fail(provider_error("SEARCH_PROVIDER_REJECTED"));
  auto gateway = setting(e, "gatewayId");
  if (gateway.empty()) gateway = "default";
  auto upstream = setting(e, "searchProvider");
  json::object body;
  body["query"] = q.Text;
  if (!upstream.empty()) body["provider"] = upstream;
  body["limit"] = q.Limit;
  body["options"] = json::object{{"gateway", json::object{{"id", gateway}}}};
  auto segment = boost::urls::encode(account, boost::urls::pchars);
  auto v = post_json(c, client, join_url(e.BaseURL, "/client/v4/accounts/" + segment + "/ai/websearch/"), body,
                     bearer(e));
  if (!v) return errs::fail(v.error());
  Result r;
  return read_items(*v, {"items"}, std::move(r), [](const json::object& it, Shape& s) {
    return std::optional<WebSearchItem>(WebSearchItem{.URL = text_of(it, "url", s), .Title = text_of(it, "title", s), .Description = text_of(it, "description", s)});
  });
}

errs::Result<Result> linkup(const ctx::Context& c, httpclient::Doer& client, const Endpoint& e, const Query& q) {
  const auto& o = q.Options;
  json::object body;
  body["q"] = q.Text;
  body["depth"] = "standard";
  body["outputType"] = "searchResults";
  body["maxResults"] = q.Limit;
  if (!o.IncludeDomains.empty()) body["includeDomains"] = string_array(o.IncludeDomains);
  if (!o.ExcludeDomains.empty()) body["excludeDomains"] = string_array(o.ExcludeDomains);
  if (!o.Freshness.empty()) body["fromDate"] = freshness_start(o.Freshness, true, timex::now());
  auto v = post_json(c, client, join_url(e.BaseURL, "/v1/search"), body, bearer(e));
  if (!v) return errs::fail(v.error());
  Result r;
  r.HasContent = wants_content(q);
  return read_items(*v, {"results"}, std::move(r), [has_content = wants_content(q)](const json::object& it, Shape& s) {
    auto type = text_of(it, "type", s);
    if (!type.empty() && type != "text") return std::optional<WebSearchItem>();
    auto content = text_of(it, "content", s);
    return std::optional<WebSearchItem>({.URL = text_of(it, "url", s),
                                         .Title = text_of(it, "name", s),
                                         .Description = snippet_of(content),
                                         .Content = has_content ? content : ""});
  });
}

errs::Result<Result> firecrawl(const ctx::Context& c, httpclient::Doer& client, const Endpoint& e, const Query& q) {
  const auto& o = q.Options;
  json::object body;
  body["query"] = q.Text;
  body["limit"] = q.Limit;
  body["sources"] = json::array{"web"};
  if (!o.IncludeDomains.empty()) {
    body["includeDomains"] = string_array(o.IncludeDomains);
  } else if (!o.ExcludeDomains.empty()) {
    body["excludeDomains"] = string_array(o.ExcludeDomains);
  }
  if (!o.Freshness.empty()) body["tbs"] = google_freshness(o.Freshness);
  if (!o.Country.empty()) body["country"] = textfmt::ascii_upper(o.Country);
  if (o.SafeSearch == "strict") body["safe"] = true;
  if (wants_content(q)) {
    body["scrapeOptions"] = json::object{{"formats", json::array{"markdown"}}, {"onlyMainContent", true}};
  }
  auto v = post_json(c, client, join_url(e.BaseURL, "/v2/search"), body, bearer(e));
  if (!v) return errs::fail(v.error());
  Result r;
  r.HasContent = wants_content(q);
  return read_items(*v, {"data", "web"}, std::move(r), [has_content = wants_content(q)](const json::object& it, Shape& s) {
    return std::optional<WebSearchItem>({.URL = text_of(it, "url", s),
                                         .Title = text_of(it, "title", s),
                                         .Description = text_of(it, "description", s),
                                         .Content = has_content ? text_of(it, "markdown", s) : ""});
  });
}

const std::vector<KindInfo>& table() {
  // Columns of Support: include, exclude, site operator, freshness, country,
  // language, safe search, content.
  static const std::vector<KindInfo> kinds = {
      {"searxng", "SearXNG", "", false, {}, {}, 20, {false, false, true, true, false, true, true, false}, searxng},
      {"brave", "Brave Search", "https://api.search.brave.com", true, {}, {}, 20,
       {false, false, true, true, true, true, true, false}, brave},
      {"tavily", "Tavily", "https://api.tavily.com", true, {}, {}, 20,
       {true, true, false, true, true, true, true, true}, tavily},
      {"exa", "Exa", "https://api.exa.ai", true, {}, {}, 20, {true, true, false, true, true, false, true, true}, exa},
      {"serper", "Serper", "https://google.serper.dev", true, {}, {}, 20,
       {false, false, true, true, true, true, false, false}, serper},
      {"perplexity", "Perplexity", "https://api.perplexity.ai", true, {}, {}, 20,
       {true, true, false, true, true, true, false, false}, perplexity},
      {"jina", "Jina", "https://s.jina.ai", true, {}, {}, 20, {false, false, true, false, true, true, false, true},
       jina},
      {"cloudflare", "Cloudflare", "https://api.cloudflare.com", true, {"accountId", "gatewayId", "searchProvider"},
       {"accountId"}, 10, {}, cloudflare},
      {"linkup", "Linkup", "https://api.linkup.so", true, {}, {}, 20,
       {true, true, false, true, false, false, false, true}, linkup},
      {"firecrawl", "Firecrawl", "https://api.firecrawl.dev", true, {}, {}, 20,
       {true, true, false, true, true, false, true, true}, firecrawl},
  };
  return kinds;
}

}  // namespace

std::optional<KindInfo> Kind(std::string_view kind) {
  for (const auto& k : table()) {
    if (k.Kind == kind) return k;
  }
  return std::nullopt;
}

std::vector<KindInfo> Kinds() { return table(); }

}  // namespace halyx::searchgateway
