// The Hugging Face Hub's model list as a registry source: one request per
// scope (GGUF and general for llama.cpp, the MLX community scopes for MLX),
// run at once and merged by id, with a recommended GGUF file per model.
#include <algorithm>
#include <set>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "internal/http/body.h"
#include "internal/http/url.h"
#include "internal/modelregistry/registry.h"
#include "internal/modelstorage/modelstorage.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelregistry {

namespace huggingface_detail {

namespace json = boost::json;

std::string member_text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

int64_t member_int(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(std::min<uint64_t>(v->get_uint64(), INT64_MAX));
  return 0;
}

std::optional<timex::Time> member_time(const json::object& o, std::string_view key) {
  std::string text = member_text(o, key);
  if (text.empty()) return std::nullopt;
  auto t = timex::parse_rfc3339(text);
  if (!t) return std::nullopt;
  return *t;
}

bool contains_kind(const std::vector<std::string>& kinds, std::string_view kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

}  // namespace huggingface_detail

namespace hfd = huggingface_detail;

HuggingFaceSearcher::HuggingFaceSearcher(std::shared_ptr<HTTPDoer> client, std::string baseURL)
    : client_(std::move(client)), baseURL_(textfmt::trimmed(baseURL)) {
  if (!client_) client_ = std::make_shared<httpclient::Client>(httpclient::Options{.timeout = defaultSearchTimeout});
  if (baseURL_.empty()) baseURL_ = std::string(DefaultHuggingFaceBaseURL);
}

std::string huggingFaceSearchQuery(std::string_view query, std::string_view baseURL) {
  std::string trimmed = textfmt::trimmed(query);
  auto u = boost::urls::parse_uri(trimmed);
  if (!u || u->encoded_host().empty()) return trimmed;
  // The Hub's own pages, or those of the mirror the service searches.
  bool hub_page = textfmt::equal_fold(u->host(), "huggingface.co");
  if (auto base = boost::urls::parse_uri(textfmt::trim_space(baseURL)); base && !base->encoded_host().empty()) {
    hub_page = hub_page || textfmt::equal_fold(u->host(), base->host());
  }
  if (!hub_page) return trimmed;
  std::string_view path = u->encoded_path();
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string> parts;
  while (!path.empty() && parts.size() < 2) {
    size_t slash = path.find('/');
    auto seg = boost::urls::make_pct_string_view(path.substr(0, slash));
    if (!seg) return trimmed;
    parts.push_back(textfmt::trimmed(seg->decode()));
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  }
  if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) return trimmed;
  return parts[0] + "/" + parts[1];
}

std::vector<huggingFaceSearchScope> huggingFaceSearchScopes(const std::vector<std::string>& kinds) {
  std::vector<huggingFaceSearchScope> scopes;
  const bool llamacpp = hfd::contains_kind(kinds, "llamacpp");
  if (llamacpp) scopes.push_back({"", "gguf"});
  if (kinds.empty() || llamacpp) scopes.push_back({"", ""});
  if (hfd::contains_kind(kinds, "mlx")) {
    scopes.push_back({"mlx-community", ""});
    scopes.push_back({"", "mlx"});
    scopes.push_back({"", "dflash"});
  }
  if (scopes.empty()) scopes.push_back({"", ""});
  return scopes;
}

int ggufRecommendationScore(std::string_view file) {
  const std::string name = textfmt::ascii_lower(file);
  static const std::pair<std::string_view, int> table[] = {
      {"q4_k_m", 100}, {"q4_k_s", 95}, {"q4_0", 90}, {"iq4", 88}, {"q4", 42},  {"q5_k_m", 80},
      {"q5", 78},      {"q6", 75},     {"q8_0", 70}, {"q8", 68},  {"iq3", 55}, {"q3", 50},
      {"iq2", 40},     {"bf16", 20},   {"f16", 20},  {"f32", 5},
  };
  for (const auto& [text, score] : table) {
    if (name.find(text) != std::string::npos) return score;
  }
  return 10;
}

std::vector<std::string> recommendedGGUFFiles(const std::vector<std::string>& siblings) {
  std::vector<std::pair<std::string, int>> scored;
  std::set<std::string> seen;
  for (const auto& raw : siblings) {
    std::string name = textfmt::trimmed(raw);
    if (!modelstorage::IsDownloadableLlamaCppFileName(name)) continue;
    if (!seen.insert(textfmt::ascii_lower(name)).second) continue;
    int score = ggufRecommendationScore(name);
    scored.emplace_back(std::move(name), score);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < scored.size() && i < maxGGUFFileCandidates; ++i) out.push_back(scored[i].first);
  return out;
}

errs::Result<std::string> doRegistryRequest(HTTPDoer& client, const ctx::Context& c, httpclient::Request req) {
  auto resp = client.Do(c, std::move(req));
  if (!resp) return errs::fail(errs::errorf("send registry request: {}", resp.error()));
  auto body = http::read_all(*resp->body, maxRegistryResponseBytes);
  (void)resp->body->close();
  if (!body) {
    if (errs::is(body.error(), http::ErrBodyTooLarge)) {
      return errs::fail(errs::errorf("registry response exceeded {} bytes", maxRegistryResponseBytes));
    }
    return errs::fail(errs::errorf("read registry response: {}", body.error()));
  }
  if (resp->status < 200 || resp->status > 299) return errs::fail(errs::errorf("registry returned HTTP {}", resp->status));
  return std::move(*body);
}

errs::Result<std::vector<ModelSearchResult>> HuggingFaceSearcher::Search(const ctx::Context& c, std::string_view query,
                                                                         int limit) {
  return SearchForTargets(c, query, limit, {});
}

errs::Result<std::vector<ModelSearchResult>> HuggingFaceSearcher::SearchForTargets(
    const ctx::Context& c, std::string_view query, int limit, const std::vector<std::string>& targetKinds) {
  const std::string q = huggingFaceSearchQuery(query, baseURL_);
  const auto scopes = huggingFaceSearchScopes(targetKinds);
  std::vector<errs::Result<std::vector<ModelSearchResult>>> found(scopes.size());
  {
    // One task per scope (at most five), each writing its own slot.
    std::vector<std::jthread> tasks;
    for (size_t i = 1; i < scopes.size(); ++i) {
      tasks.emplace_back([&, i] { found[i] = search(c, q, limit, scopes[i]); });
    }
    found[0] = search(c, q, limit, scopes[0]);
  }
  std::vector<ModelSearchResult> merged;
  std::set<std::string> ids;
  for (auto& r : found) {
    if (!r) return errs::fail(r.error());
    for (auto& m : *r) {
      if (ids.insert(textfmt::ascii_lower(textfmt::trim_space(m.ID))).second) merged.push_back(std::move(m));
    }
  }
  return merged;
}

errs::Result<std::vector<ModelSearchResult>> HuggingFaceSearcher::search(const ctx::Context& c, std::string_view query,
                                                                         int limit,
                                                                         const huggingFaceSearchScope& scope) {
  auto parsed = boost::urls::parse_uri(baseURL_);
  if (!parsed) return errs::fail(errs::errorf("parse hugging face base URL: {}", errs::New(parsed.error().message())));
  boost::urls::url u(*parsed);
  u.set_path(std::string(textfmt::trim_right(u.path(), '/')) + "/api/models");
  http::Values params = http::parse_query(u.encoded_query()).values;
  params.add("search", query);
  params.add("limit", std::to_string(limit));
  params.add("sort", "downloads");
  params.add("direction", "-1");
  if (!scope.Author.empty()) params.add("author", scope.Author);
  if (!scope.Filter.empty()) params.add("filter", scope.Filter);
  for (const char* e : {"lastModified", "createdAt", "likes", "tags", "pipeline_tag", "library_name", "siblings"}) {
    params.add("expand", e);
  }
  u.set_encoded_query(params.encode());
  httpclient::Request req;
  req.url = std::string(u.buffer());
  req.header.set("Accept", "application/json");
  auto body = doRegistryRequest(*client_, c, std::move(req));
  if (!body) return errs::fail(body.error());
  auto doc = jsonx::parse(*body);
  if (!doc || !doc->is_array()) {
    return errs::fail(errs::errorf("decode hugging face response: {}", doc ? errs::New("not a JSON array") : doc.error()));
  }
  const std::string base(textfmt::trim_right(baseURL_, '/'));
  std::vector<ModelSearchResult> out;
  for (const auto& item : doc->get_array()) {
    if (!item.is_object()) continue;
    const auto& o = item.get_object();
    std::string id = hfd::member_text(o, "modelId");
    if (id.empty()) id = hfd::member_text(o, "id");
    if (id.empty()) continue;
    ModelSearchResult r;
    r.Source = std::string(SourceHuggingFace);
    r.ID = id;
    r.Name = id;
    r.URL = base + "/" + id;
    if (const auto* tags = o.if_contains("tags"); tags && tags->is_array()) {
      for (const auto& t : tags->get_array()) {
        if (t.is_string()) r.Tags.emplace_back(t.get_string());
      }
    }
    r.Downloads = hfd::member_int(o, "downloads");
    r.Likes = hfd::member_int(o, "likes");
    r.UpdatedAt = hfd::member_time(o, "lastModified");
    if (!r.UpdatedAt) r.UpdatedAt = hfd::member_time(o, "createdAt");
    r.Metadata["pipelineTag"] = hfd::member_text(o, "pipeline_tag");
    r.Metadata["libraryName"] = hfd::member_text(o, "library_name");
    std::vector<std::string> siblings;
    if (const auto* sib = o.if_contains("siblings"); sib && sib->is_array()) {
      for (const auto& s : sib->get_array()) {
        if (s.is_object()) siblings.push_back(hfd::member_text(s.get_object(), "rfilename"));
      }
    }
    if (auto files = recommendedGGUFFiles(siblings); !files.empty()) {
      r.Metadata["recommendedGGUFFile"] = files.front();
      boost::json::array list;
      for (auto& f : files) list.emplace_back(f);
      r.Metadata["ggufFiles"] = std::move(list);
    } else if (std::any_of(siblings.begin(), siblings.end(), [](const std::string& s) {
                 return modelstorage::IsLlamaCppShardFileName(textfmt::trim_space(s));
               })) {
      r.Metadata["ggufSplitOnly"] = true;
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace halyx::modelregistry
