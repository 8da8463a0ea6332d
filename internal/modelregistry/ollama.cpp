// The Ollama library searcher: the vendor's catalogue document of the
// library's models and tags, cached under one lock with conditional
// revalidation, stale use for a day and a one-minute pause after failures.
#include <algorithm>
#include <cmath>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "internal/http/url.h"
#include "internal/modelregistry/registry.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelregistry {

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr auto maxOllamaCatalogTTL = 1h;
constexpr auto maxOllamaCatalogStaleAge = 24h;
constexpr auto ollamaCatalogRetryDelay = 60s;
constexpr size_t maxOllamaCatalogTagMatches = 8;
constexpr size_t maxRegistryBodyBytes = 4194304;

std::string trim(std::string_view s) { return std::string(textfmt::trim_space(s)); }
std::string lower(std::string_view s) { return textfmt::ascii_lower(s); }

// Reads a string member strictly: absent or null is empty, another type fails.
bool read_string(const json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out = std::string(it->value().get_string());
  return true;
}

const json::value* member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() || it->value().is_null() ? nullptr : &it->value();
}

std::vector<ollamaCatalogTag> normalizeOllamaCatalogTags(std::vector<ollamaCatalogTag> tags) {
  std::vector<ollamaCatalogTag> out;
  std::vector<std::string> seen;
  for (auto& t : tags) {
    t.Tag = trim(t.Tag);
    if (t.Tag.empty()) continue;
    std::string key = lower(t.Tag);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    t.Size = trim(t.Size);
    t.ModelInfo.ContextWindow = trim(t.ModelInfo.ContextWindow);
    t.ModelInfo.Parameters = trim(t.ModelInfo.Parameters);
    t.ModelInfo.Quantization = trim(t.ModelInfo.Quantization);
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> terms(std::string_view query) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < query.size()) {
    while (i < query.size() && std::isspace(static_cast<unsigned char>(query[i]))) ++i;
    size_t j = i;
    while (j < query.size() && !std::isspace(static_cast<unsigned char>(query[j]))) ++j;
    if (j > i) out.emplace_back(query.substr(i, j - i));
    i = j;
  }
  return out;
}

bool containsAll(std::string_view text, const std::vector<std::string>& ts) {
  return std::all_of(ts.begin(), ts.end(), [&](const std::string& t) { return text.find(t) != std::string_view::npos; });
}

int scoreOllamaCatalogName(std::string_view name, std::string_view query) {
  std::string n = lower(name);
  if (n == query) return 1000;
  if (n.starts_with(query)) return 900;
  if (n.find(query) != std::string::npos) return 800;
  auto ts = terms(query);
  if (ts.size() > 1 && containsAll(n, ts)) return 700;
  return 0;
}

int scoreOllamaCatalogModel(const ollamaCatalogModel& m, std::string_view query) {
  if (int s = scoreOllamaCatalogName(m.Name, query)) return s;
  for (const auto& t : m.Tags) {
    std::string tag = lower(t.Tag);
    if (tag == query) return 650;
    if (tag.find(query) != std::string::npos) return 600;
  }
  std::string d = lower(m.Description);
  auto ts = terms(query);
  if (d.find(query) != std::string::npos || (ts.size() > 1 && containsAll(d, ts))) return 100;
  return 0;
}

struct ollamaCatalogTagMatch {
  const ollamaCatalogTag* tag;
  int score;
};

std::vector<ollamaCatalogTagMatch> matchOllamaCatalogTags(const ollamaCatalogModel& m, std::string_view part) {
  std::vector<ollamaCatalogTagMatch> out;
  for (const auto& t : m.Tags) {
    std::string name = lower(t.Tag);
    int s = name == part ? 300 : name.starts_with(part) ? 200 : name.find(part) != std::string::npos ? 100 : 0;
    if (s) out.push_back({&t, s});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  if (out.size() > maxOllamaCatalogTagMatches) out.resize(maxOllamaCatalogTagMatches);
  return out;
}

std::string ollamaLibraryURL(std::string_view base, std::string_view name) {
  std::string root(base);
  while (!root.empty() && root.back() == '/') root.pop_back();
  std::string_view n = name;
  while (!n.empty() && n.front() == '/') n.remove_prefix(1);
  while (!n.empty() && n.back() == '/') n.remove_suffix(1);
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= n.size()) {
    size_t slash = n.find('/', start);
    if (slash == std::string_view::npos) slash = n.size();
    std::string seg = trim(n.substr(start, slash - start));
    if (!seg.empty()) segments.push_back(http::path_escape(seg));
    start = slash + 1;
  }
  if (segments.empty()) return root + "/library";
  std::string out = root + "/library/";
  for (size_t i = 0; i < segments.size(); ++i) out += (i ? "/" : "") + segments[i];
  return out;
}

const ollamaCatalogTag* ollamaDefaultCatalogTag(const ollamaCatalogModel& m) {
  for (const auto& t : m.Tags)
    if (textfmt::equal_fold(t.Tag, "latest")) return &t;
  return m.Tags.empty() ? nullptr : &m.Tags.front();
}

std::vector<std::string> firstTags(const ollamaCatalogModel& m) {
  std::vector<std::string> out;
  for (const auto& t : m.Tags) {
    if (t.Tag.empty()) continue;
    out.push_back(t.Tag);
    if (out.size() == maxOllamaCatalogTagMatches) break;
  }
  return out;
}

void putIf(json::object& md, std::string_view key, const std::string& value) {
  if (!value.empty()) md[key] = value;
}

ModelSearchResult ollamaCatalogSearchResult(const ollamaCatalogModel& m, std::string_view base) {
  ModelSearchResult r;
  r.Source = std::string(SourceOllama);
  r.ID = r.Name = m.Name;
  r.Description = m.Description;
  r.URL = ollamaLibraryURL(base, m.Name);
  r.Tags = firstTags(m);
  r.Metadata["tagCount"] = static_cast<int64_t>(m.Tags.size());
  if (const auto* t = ollamaDefaultCatalogTag(m)) {
    r.SizeBytes = parseOllamaSizeBytes(t->Size);
    putIf(r.Metadata, "defaultTag", t->Tag);
    putIf(r.Metadata, "defaultSize", t->Size);
    putIf(r.Metadata, "contextWindow", t->ModelInfo.ContextWindow);
    putIf(r.Metadata, "parameters", t->ModelInfo.Parameters);
    putIf(r.Metadata, "quantization", t->ModelInfo.Quantization);
  }
  return r;
}

ModelSearchResult ollamaCatalogTagSearchResult(const ollamaCatalogModel& m, const ollamaCatalogTag& t,
                                               std::string_view base) {
  ModelSearchResult r;
  r.Source = std::string(SourceOllama);
  r.ID = r.Name = m.Name + ":" + t.Tag;
  r.Description = m.Description;
  r.URL = ollamaLibraryURL(base, m.Name);
  r.Tags = firstTags(m);
  r.SizeBytes = parseOllamaSizeBytes(t.Size);
  r.Metadata["tagCount"] = static_cast<int64_t>(m.Tags.size());
  r.Metadata["tag"] = t.Tag;
  putIf(r.Metadata, "size", t.Size);
  putIf(r.Metadata, "contextWindow", t.ModelInfo.ContextWindow);
  putIf(r.Metadata, "parameters", t.ModelInfo.Parameters);
  putIf(r.Metadata, "quantization", t.ModelInfo.Quantization);
  return r;
}

// Name and tag of a reference: cut at the first ":", "library/" dropped.
std::pair<std::string, std::string> splitReference(std::string_view reference) {
  std::string ref = trim(reference);
  std::string name = ref, tag;
  if (auto colon = ref.find(':'); colon != std::string::npos) {
    name = ref.substr(0, colon);
    tag = ref.substr(colon + 1);
  }
  if (name.starts_with("library/")) name = name.substr(8);
  return {name, tag.empty() ? "latest" : tag};
}

const ollamaCatalogTag* findTag(const std::vector<ollamaCatalogModel>& models, const std::string& name,
                                const std::string& tag) {
  for (const auto& m : models) {
    if (m.Name != name) continue;
    for (const auto& t : m.Tags)
      if (t.Tag == tag) return &t;
    return nullptr;
  }
  return nullptr;
}

}  // namespace

int64_t parseOllamaSizeBytes(std::string_view text) {
  std::string s;
  for (char ch : textfmt::trim_space(text))
    if (!std::isspace(static_cast<unsigned char>(ch))) s += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (s.empty()) return 0;
  double mult = 1;
  for (auto [suffix, m] : {std::pair<std::string_view, double>{"KB", 1e3}, {"MB", 1e6}, {"GB", 1e9}, {"TB", 1e12},
                           {"B", 1}}) {
    if (s.ends_with(suffix)) {
      s.resize(s.size() - suffix.size());
      mult = m;
      break;
    }
  }
  if (s.empty()) return 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return 0;
  return static_cast<int64_t>(std::round(v * mult));
}

errs::Result<std::vector<ollamaCatalogModel>> parseOllamaCatalogJSON(std::string_view body) {
  auto bad = [](std::string_view what) {
    return errs::fail(errs::errorf("decode ollama catalog response: {}", what));
  };
  auto doc = jsonx::parse(body);
  if (!doc) return errs::fail(errs::wrap(doc.error(), "decode ollama catalog response"));
  if (!doc->is_object()) return bad("not an object");
  std::vector<ollamaCatalogModel> out;
  std::vector<std::string> seen;
  const json::value* models = member(doc->get_object(), "models");
  if (!models) return out;
  if (!models->is_array()) return bad("models is not a list");
  for (const auto& mv : models->get_array()) {
    if (mv.is_null()) continue;
    if (!mv.is_object()) return bad("model is not an object");
    const auto& mo = mv.get_object();
    ollamaCatalogModel m;
    if (!read_string(mo, "name", m.Name) || !read_string(mo, "description", m.Description))
      return bad("model name or description is not text");
    if (const json::value* tags = member(mo, "tags")) {
      if (!tags->is_array()) return bad("tags is not a list");
      for (const auto& tv : tags->get_array()) {
        if (tv.is_null()) continue;
        if (!tv.is_object()) return bad("tag is not an object");
        const auto& to = tv.get_object();
        ollamaCatalogTag t;
        if (!read_string(to, "tag", t.Tag) || !read_string(to, "size", t.Size)) return bad("tag field is not text");
        if (const json::value* info = member(to, "model_info")) {
          if (!info->is_object()) return bad("model_info is not an object");
          const auto& io = info->get_object();
          if (!read_string(io, "contextWindow", t.ModelInfo.ContextWindow) ||
              !read_string(io, "parameters", t.ModelInfo.Parameters) ||
              !read_string(io, "quantization", t.ModelInfo.Quantization))
            return bad("model_info field is not text");
          if (const json::value* shape = member(io, "shape")) {
            if (!shape->is_object()) return bad("shape is not an object");
            t.ModelInfo.Shape = std::make_shared<const json::object>(shape->get_object());
          }
        }
        m.Tags.push_back(std::move(t));
      }
    }
    m.Name = trim(m.Name);
    if (m.Name.empty()) continue;
    std::string key = lower(m.Name);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    m.Description = trim(m.Description);
    m.Tags = normalizeOllamaCatalogTags(std::move(m.Tags));
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<ModelSearchResult> searchOllamaCatalog(const std::vector<ollamaCatalogModel>& models,
                                                   std::string_view base, std::string_view rawQuery, int limit) {
  std::string query = lower(textfmt::trim_space(rawQuery));
  if (query.empty()) return {};
  if (limit <= 0) limit = 20;
  std::string namePart, tagPart;
  if (auto colon = query.rfind(':'); colon != std::string::npos) {
    namePart = trim(query.substr(0, colon));
    tagPart = trim(query.substr(colon + 1));
  }
  bool split = !namePart.empty() && !tagPart.empty();
  struct rankedResult {
    int score;
    size_t index;
    ModelSearchResult result;
  };
  std::vector<rankedResult> ranked;
  for (size_t i = 0; i < models.size(); ++i) {
    const auto& m = models[i];
    if (split) {
      int nameScore = scoreOllamaCatalogName(m.Name, namePart);
      if (nameScore <= 0) continue;
      auto matches = matchOllamaCatalogTags(m, tagPart);
      if (matches.empty()) {
        ranked.push_back({nameScore, i, ollamaCatalogSearchResult(m, base)});
      } else {
        for (const auto& match : matches)
          ranked.push_back({nameScore + match.score, i, ollamaCatalogTagSearchResult(m, *match.tag, base)});
      }
    } else if (int s = scoreOllamaCatalogModel(m, query); s > 0) {
      ranked.push_back({s, i, ollamaCatalogSearchResult(m, base)});
    }
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const rankedResult& a, const rankedResult& b) {
    return a.score != b.score ? a.score > b.score : a.index < b.index;
  });
  std::vector<ModelSearchResult> out;
  for (auto& r : ranked) {
    if (out.size() >= static_cast<size_t>(limit)) break;
    out.push_back(std::move(r.result));
  }
  return out;
}

OllamaSearcher::OllamaSearcher(std::shared_ptr<HTTPDoer> client, std::string catalogURL,
                               std::shared_ptr<timex::Clock> clock, std::string libraryBaseURL)
    : client_(std::move(client)),
      catalogURL_(trim(catalogURL)),
      libraryBaseURL_(trim(libraryBaseURL)),
      clock_(clock ? std::move(clock) : timex::system_clock()) {
  if (!client_) client_ = std::make_shared<httpclient::Client>(httpclient::Options{.timeout = defaultSearchTimeout});
  if (catalogURL_.empty()) catalogURL_ = DefaultOllamaCatalogURL;
  if (libraryBaseURL_.empty()) libraryBaseURL_ = DefaultOllamaLibraryURL;
}

std::chrono::nanoseconds OllamaSearcher::lifetime(std::string_view cacheControl) const {
  size_t start = 0;
  while (start <= cacheControl.size()) {
    size_t comma = cacheControl.find(',', start);
    if (comma == std::string_view::npos) comma = cacheControl.size();
    std::string part = lower(textfmt::trim_space(cacheControl.substr(start, comma - start)));
    start = comma + 1;
    if (!part.starts_with("max-age=")) continue;
    std::string digits = part.substr(8);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      continue;
    if (digits.size() > 12) return maxOllamaCatalogTTL;
    int64_t seconds = std::stoll(digits);
    if (seconds <= 0) continue;
    return std::min<std::chrono::nanoseconds>(std::chrono::seconds(seconds), maxOllamaCatalogTTL);
  }
  auto base = ttl > 0ns ? ttl : std::chrono::nanoseconds(5min);
  return std::min<std::chrono::nanoseconds>(base, maxOllamaCatalogTTL);
}

errs::Result<OllamaSearcher::Cache> OllamaSearcher::fetchCatalog(const ctx::Context& parent, timex::Time now) {
  // Every download is bounded, also with a client that sets no limit.
  auto [c, cancel] = ctx::with_timeout(parent, defaultSearchTimeout);
  ctx::CancelGuard guard(cancel);
  if (auto parsed = boost::urls::parse_uri(catalogURL_); !parsed)
    return errs::fail(errs::errorf("parse ollama catalog URL: {}", parsed.error().message()));
  httpclient::Request req;
  req.url = catalogURL_;
  req.header.set("Accept", "application/json");
  req.header.set("User-Agent", "Quav-Halyx-Runtime/1.0");
  if (!cache_.etag.empty()) req.header.set("If-None-Match", cache_.etag);
  if (!cache_.lastModified.empty()) req.header.set("If-Modified-Since", cache_.lastModified);
  auto resp = client_->Do(c, std::move(req));
  if (!resp) return errs::fail(errs::wrap(resp.error(), "send registry request"));
  auto life = lifetime(resp->header.get("Cache-Control"));
  if (resp->status == 304) {
    (void)resp->body->close();
    if (cache_.models.empty())
      return errs::fail("ollama catalog returned HTTP 304 without a cached catalog");
    Cache next = cache_;
    next.fetchedAt = now;
    next.expiresAt = now.add(life);
    return next;
  }
  auto body = http::read_all(*resp->body, maxRegistryBodyBytes);
  (void)resp->body->close();
  if (!body) {
    if (errs::is(body.error(), http::ErrBodyTooLarge))
      return errs::fail(errs::errorf("registry response exceeded {} bytes", maxRegistryBodyBytes));
    return errs::fail(errs::wrap(body.error(), "read registry response"));
  }
  if (resp->status < 200 || resp->status > 299) return errs::fail(errs::errorf("registry returned HTTP {}", resp->status));
  auto models = parseOllamaCatalogJSON(*body);
  if (!models) return errs::fail(models.error());
  Cache next;
  next.models = std::move(*models);
  next.fetchedAt = now;
  next.expiresAt = now.add(life);
  next.etag = resp->header.get("ETag");
  next.lastModified = resp->header.get("Last-Modified");
  return next;
}

errs::Status OllamaSearcher::withCatalog(const ctx::Context& c, const Reader& reader) {
  timex::Time now = clock_->now();
  std::lock_guard lock(mu_);
  if (!cache_.models.empty() && now < cache_.expiresAt) {
    reader(cache_.models);
    return {};
  }
  if (cache_.models.empty() && cache_.failure && now < cache_.retryAt) return errs::fail(cache_.failure);
  auto fetched = fetchCatalog(c, now);
  if (fetched) {
    cache_ = std::move(*fetched);
    reader(cache_.models);
    return {};
  }
  if (!cache_.models.empty()) {
    if (now - cache_.fetchedAt <= maxOllamaCatalogStaleAge) {
      cache_.expiresAt = now.add(ollamaCatalogRetryDelay);
      reader(cache_.models);
      return {};
    }
    return errs::fail(fetched.error());
  }
  // The caller's own cancellation says nothing about the host.
  if (!c.done()) {
    cache_.failure = fetched.error();
    cache_.retryAt = now.add(ollamaCatalogRetryDelay);
  }
  return errs::fail(fetched.error());
}

errs::Result<std::vector<ModelSearchResult>> OllamaSearcher::Search(const ctx::Context& c, std::string_view query,
                                                                    int limit) {
  std::vector<ollamaCatalogModel> models;
  if (auto st = withCatalog(c, [&](const auto& held) { models = held; }); !st) return errs::fail(st.error());
  return searchOllamaCatalog(models, libraryBaseURL_, query, limit);
}

errs::Result<bool> OllamaSearcher::PublicTag(const ctx::Context& c, std::string_view reference) {
  auto [name, tag] = splitReference(reference);
  if (name.empty()) return false;
  bool found = false;
  if (auto st = withCatalog(c, [&](const auto& models) { found = findTag(models, name, tag) != nullptr; }); !st)
    return errs::fail(st.error());
  return found;
}

errs::Result<std::optional<OllamaTagShape>> OllamaSearcher::TagShape(const ctx::Context& c,
                                                                     std::string_view reference) {
  auto [name, tag] = splitReference(reference);
  if (name.empty()) return std::optional<OllamaTagShape>{};
  std::optional<OllamaTagShape> out;
  auto st = withCatalog(c, [&](const auto& models) {
    const ollamaCatalogTag* t = findTag(models, name, tag);
    if (!t || !t->ModelInfo.Shape) return;
    const auto& shape = *t->ModelInfo.Shape;
    auto arch = shape.find("arch");
    if (arch == shape.end() || !arch->value().is_string() ||
        textfmt::trim_space(std::string_view(arch->value().get_string())).empty())
      return;
    OllamaTagShape s;
    s.Arch = std::string(arch->value().get_string());
    constexpr double maxWhole = 9007199254740992.0;
    for (const auto& m : shape) {
      if (m.key() == "arch") continue;
      const auto& v = m.value();
      double d;
      if (v.is_int64()) d = static_cast<double>(v.get_int64());
      else if (v.is_uint64()) d = static_cast<double>(v.get_uint64());
      else if (v.is_double()) d = v.get_double();
      else continue;
      if (d < 0 || d > maxWhole || std::floor(d) != d) continue;
      s.Values[std::string(m.key())] = static_cast<int64_t>(d);
    }
    out = std::move(s);
  });
  if (!st) return errs::fail(st.error());
  return out;
}

void OllamaSearcher::ClearCache() {
  std::lock_guard lock(mu_);
  cache_ = Cache{};
}

}  // namespace halyx::modelregistry
