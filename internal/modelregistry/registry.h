// Model registry search: searchers of public model registries filed by
// source, and the Ollama library searcher over the catalogue document the
// vendor publishes (cached, revalidated, served stale while the host is down).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/client.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::modelregistry {

using HTTPDoer = httpclient::Doer;

inline constexpr std::chrono::seconds defaultSearchTimeout{15};
inline constexpr std::string_view SourceOllama = "ollama";
inline constexpr std::string_view DefaultOllamaCatalogURL = "https://catalog.quavhalyx.com/v1/ollama-models.json";
inline constexpr std::string_view DefaultOllamaLibraryURL = "https://ollama.com";

// One registry search hit.
struct ModelSearchResult {
  std::string Source;
  std::string ID;
  std::string Name;
  std::string Description;
  std::string URL;
  std::vector<std::string> Tags;
  int64_t Downloads = 0;
  int64_t Likes = 0;
  std::optional<timex::Time> UpdatedAt;
  int64_t SizeBytes = 0;
  boost::json::object Metadata;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = ModelSearchResult;
    return std::make_tuple(field("source", &R::Source), field("id", &R::ID), field("name", &R::Name),
                           field("description", &R::Description, omitempty), field("url", &R::URL, omitempty),
                           field("tags", &R::Tags, omitempty), field("downloads", &R::Downloads, omitempty),
                           field("likes", &R::Likes, omitempty), field("updatedAt", &R::UpdatedAt, omitempty),
                           field("sizeBytes", &R::SizeBytes, omitempty), field("metadata", &R::Metadata, omitempty));
  }
};

class Searcher {
 public:
  virtual ~Searcher() = default;
  virtual std::string Source() const = 0;
  virtual errs::Result<std::vector<ModelSearchResult>> Search(const ctx::Context& c, std::string_view query,
                                                              int limit) = 0;
  // Forgets cached answers, so the next search asks the registry again.
  virtual void ClearCache() {}
};

// A tag's GGUF architecture and its whole-number metadata.
struct OllamaTagShape {
  std::string Arch;
  std::map<std::string, int64_t> Values;
};

struct ollamaCatalogModelInfo {
  std::string ContextWindow;
  std::string Parameters;
  std::string Quantization;
  std::shared_ptr<const boost::json::object> Shape;
};

struct ollamaCatalogTag {
  std::string Tag;
  std::string Size;
  ollamaCatalogModelInfo ModelInfo;
};

struct ollamaCatalogModel {
  std::string Name;
  std::string Description;
  std::vector<ollamaCatalogTag> Tags;
};

// Parses a catalogue document: names trimmed, the first of each name (and of
// each tag within a model) compared lower-cased kept.
errs::Result<std::vector<ollamaCatalogModel>> parseOllamaCatalogJSON(std::string_view body);
// The catalogue search over models in catalogue order.
std::vector<ModelSearchResult> searchOllamaCatalog(const std::vector<ollamaCatalogModel>& models,
                                                   std::string_view libraryBaseURL, std::string_view query, int limit);
// "4.7GB" as 4700000000; 0 when it does not read.
int64_t parseOllamaSizeBytes(std::string_view text);

class OllamaSearcher : public Searcher {
 public:
  // A missing client becomes one with a 15 s limit; a blank address the
  // default catalogue document.
  OllamaSearcher(std::shared_ptr<HTTPDoer> client, std::string catalogURL,
                 std::shared_ptr<timex::Clock> clock = nullptr, std::string libraryBaseURL = "");

  std::string Source() const override { return std::string(SourceOllama); }
  errs::Result<std::vector<ModelSearchResult>> Search(const ctx::Context& c, std::string_view query,
                                                      int limit) override;
  errs::Result<bool> PublicTag(const ctx::Context& c, std::string_view reference);
  errs::Result<std::optional<OllamaTagShape>> TagShape(const ctx::Context& c, std::string_view reference);
  void ClearCache() override;

  std::chrono::nanoseconds ttl = std::chrono::minutes(5);

 private:
  struct Cache {
    std::vector<ollamaCatalogModel> models;
    timex::Time fetchedAt;
    timex::Time expiresAt;
    std::string etag;
    std::string lastModified;
    errs::Error failure;
    timex::Time retryAt;
  };
  using Reader = std::function<void(const std::vector<ollamaCatalogModel>&)>;
  errs::Status withCatalog(const ctx::Context& c, const Reader& reader);
  errs::Result<Cache> fetchCatalog(const ctx::Context& c, timex::Time now);
  std::chrono::nanoseconds lifetime(std::string_view cacheControl) const;

  std::shared_ptr<HTTPDoer> client_;
  std::string catalogURL_;
  std::string libraryBaseURL_;
  std::shared_ptr<timex::Clock> clock_;
  std::mutex mu_;
  Cache cache_;
};

// ---- the Hugging Face Hub

inline constexpr std::string_view SourceHuggingFace = "huggingface";
inline constexpr std::string_view DefaultHuggingFaceBaseURL = "https://huggingface.co";
inline constexpr size_t maxRegistryResponseBytes = 4194304;
inline constexpr int defaultSearchLimit = 20;
inline constexpr size_t maxGGUFFileCandidates = 8;

// A searcher whose answers depend on the runtime kinds they are meant for.
class TargetAwareSearcher : public Searcher {
 public:
  virtual errs::Result<std::vector<ModelSearchResult>> SearchForTargets(const ctx::Context& c, std::string_view query,
                                                                        int limit,
                                                                        const std::vector<std::string>& targetKinds) = 0;
};

struct huggingFaceSearchScope {
  std::string Author;
  std::string Filter;
  friend bool operator==(const huggingFaceSearchScope&, const huggingFaceSearchScope&) = default;
};

// The Hub's model list: GGUF and general scopes for llama.cpp, the MLX
// community scopes for MLX, searched at once and merged by id.
class HuggingFaceSearcher : public TargetAwareSearcher {
 public:
  // A missing client becomes one with a 15 s limit; a blank address the Hub's.
  HuggingFaceSearcher(std::shared_ptr<HTTPDoer> client, std::string baseURL);
  std::string Source() const override { return std::string(SourceHuggingFace); }
  errs::Result<std::vector<ModelSearchResult>> Search(const ctx::Context& c, std::string_view query,
                                                      int limit) override;
  errs::Result<std::vector<ModelSearchResult>> SearchForTargets(const ctx::Context& c, std::string_view query, int limit,
                                                                const std::vector<std::string>& targetKinds) override;

 private:
  errs::Result<std::vector<ModelSearchResult>> search(const ctx::Context& c, std::string_view query, int limit,
                                                      const huggingFaceSearchScope& scope);
  std::shared_ptr<HTTPDoer> client_;
  std::string baseURL_;
};

// A model page address on the Hub becomes "owner/name"; anything else the
// trimmed query.
std::string huggingFaceSearchQuery(std::string_view query, std::string_view baseURL);
std::vector<huggingFaceSearchScope> huggingFaceSearchScopes(const std::vector<std::string>& targetKinds);
// The downloadable GGUF files, best quantisation first, at most eight.
std::vector<std::string> recommendedGGUFFiles(const std::vector<std::string>& siblings);
int ggufRecommendationScore(std::string_view file);

// Sends req and returns the body: at most 4 MiB, checked before the status.
errs::Result<std::string> doRegistryRequest(HTTPDoer& client, const ctx::Context& c, httpclient::Request req);

// ---- searching every source

// A search over several sources at once. A limit of 0 or below: 20 per
// source. Target kinds narrow a searcher that can scope its results (runtime
// kinds such as "llamacpp" or "mlx").
struct SearchRequest {
  std::string Query;
  // Empty: "huggingface", then "ollama".
  std::vector<std::string> Sources;
  int Limit = 0;
  bool Refresh = false;
  std::vector<std::string> TargetKinds;
};

struct SearchFailure {
  std::string Source;
  errs::Error Err;
};

struct SearchReport {
  std::vector<ModelSearchResult> Results;
  std::vector<std::string> SuccessfulSources;
  std::vector<SearchFailure> Failures;
};

inline const errs::Error& ErrOllamaCatalogUnavailable = errs::sentinel("ollama catalog is unavailable");

// The registry: searchers filed by source, in the order given.
class Registry {
 public:
  explicit Registry(std::vector<std::shared_ptr<Searcher>> searchers);
  // The registries this build can search, over one client.
  static std::shared_ptr<Registry> NewDefault(std::shared_ptr<HTTPDoer> client);

  std::shared_ptr<Searcher> searcher(std::string_view source) const;
  // Every requested source in order; one source's failure is reported
  // beside the others' results. Fails only for a blank query.
  errs::Result<SearchReport> SearchDetailed(const ctx::Context& c, const SearchRequest& request);
  // SearchDetailed's results, or its first failure.
  errs::Result<std::vector<ModelSearchResult>> Search(const ctx::Context& c, const SearchRequest& request);
  // One source's search; refresh empties its cache first.
  errs::Result<std::vector<ModelSearchResult>> Search(const ctx::Context& c, std::string_view source,
                                                      std::string_view query, int limit, bool refresh = false);

 private:
  std::vector<std::shared_ptr<Searcher>> searchers_;
};

errs::Result<bool> PublicOllamaTag(const Registry* registry, const ctx::Context& c, std::string_view reference);
errs::Result<std::optional<OllamaTagShape>> OllamaShape(const Registry* registry, const ctx::Context& c,
                                                       std::string_view reference);

}  // namespace halyx::modelregistry
