// The registry: one searcher per source.
#include "internal/modelregistry/registry.h"

#include "internal/textfmt/textfmt.h"

namespace halyx::modelregistry {

Registry::Registry(std::vector<std::shared_ptr<Searcher>> searchers) : searchers_(std::move(searchers)) {}

std::shared_ptr<Registry> Registry::NewDefault(std::shared_ptr<HTTPDoer> client) {
  return std::make_shared<Registry>(std::vector<std::shared_ptr<Searcher>>{
      std::make_shared<HuggingFaceSearcher>(client, ""), std::make_shared<OllamaSearcher>(client, "")});
}

std::shared_ptr<Searcher> Registry::searcher(std::string_view source) const {
  // A later searcher of a source replaces an earlier one.
  for (auto it = searchers_.rbegin(); it != searchers_.rend(); ++it)
    if (*it && (*it)->Source() == source) return *it;
  return nullptr;
}

errs::Result<std::vector<ModelSearchResult>> Registry::Search(const ctx::Context& c, std::string_view source,
                                                              std::string_view query, int limit, bool refresh) {
  auto s = searcher(source);
  if (!s) return errs::fail(errs::errorf("unknown model registry source {}", source));
  if (refresh) s->ClearCache();
  auto found = s->Search(c, query, limit);
  if (!found) return errs::fail(errs::wrap(found.error(), fmt::format("search {} registry", source)));
  return found;
}

errs::Result<SearchReport> Registry::SearchDetailed(const ctx::Context& c, const SearchRequest& request) {
  const std::string query = textfmt::trimmed(request.Query);
  if (query.empty()) return errs::fail("model search query is required");
  std::vector<std::string> sources = request.Sources;
  if (sources.empty()) sources = {std::string(SourceHuggingFace), std::string(SourceOllama)};
  const int limit = request.Limit > 0 ? request.Limit : defaultSearchLimit;
  SearchReport report;
  for (const auto& source : sources) {
    auto s = searcher(source);
    if (!s) {
      report.Failures.push_back({source, errs::errorf("model registry source {} is not configured", source)});
      continue;
    }
    if (request.Refresh) s->ClearCache();
    errs::Result<std::vector<ModelSearchResult>> found;
    if (auto* aware = dynamic_cast<TargetAwareSearcher*>(s.get())) {
      found = aware->SearchForTargets(c, query, limit, request.TargetKinds);
    } else {
      found = s->Search(c, query, limit);
    }
    if (!found) {
      report.Failures.push_back({source, errs::wrap(found.error(), fmt::format("search {} registry", source))});
      continue;
    }
    report.SuccessfulSources.push_back(source);
    for (auto& r : *found) report.Results.push_back(std::move(r));
  }
  return report;
}

errs::Result<std::vector<ModelSearchResult>> Registry::Search(const ctx::Context& c, const SearchRequest& request) {
  auto report = SearchDetailed(c, request);
  if (!report) return errs::fail(report.error());
  if (!report->Failures.empty()) return errs::fail(report->Failures.front().Err);
  return std::move(report->Results);
}

namespace {

OllamaSearcher* ollama(const Registry* registry) {
  if (!registry) return nullptr;
  return dynamic_cast<OllamaSearcher*>(registry->searcher(SourceOllama).get());
}

}  // namespace

errs::Result<bool> PublicOllamaTag(const Registry* registry, const ctx::Context& c, std::string_view reference) {
  auto* s = ollama(registry);
  if (!s) return errs::fail(ErrOllamaCatalogUnavailable);
  return s->PublicTag(c, reference);
}

errs::Result<std::optional<OllamaTagShape>> OllamaShape(const Registry* registry, const ctx::Context& c,
                                                       std::string_view reference) {
  auto* s = ollama(registry);
  if (!s) return errs::fail(ErrOllamaCatalogUnavailable);
  return s->TagShape(c, reference);
}

}  // namespace halyx::modelregistry
