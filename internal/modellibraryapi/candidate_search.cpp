// GET /v1/model-install-candidates/search: registry results turned into what
// this machine can install, and where, one page at a time; the recommended
// candidates of the page go to the recommendation ledger.
#include <algorithm>
#include <map>

#include "internal/httpapi/envelope.h"
#include "internal/logging/logging.h"
#include "internal/modellibraryapi/install_candidates.h"
#include "internal/modellibraryapi/model_library_api.h"
#include "internal/modellibraryapi/registry_search.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modellibraryapi {

namespace {

struct modelInstallCandidateSearchResponse {
  std::vector<ModelInstallCandidate> Data;
  bool HasMore = false;
  std::vector<modelRegistryWarning> Warnings;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = modelInstallCandidateSearchResponse;
    return std::make_tuple(field("data", &R::Data), field("hasMore", &R::HasMore, omitempty),
                           field("warnings", &R::Warnings, omitempty));
  }
};

template <class T, class Key>
std::string countsBy(const std::vector<T>& items, Key key) {
  std::map<std::string, int> counts;
  for (const auto& i : items) ++counts[key(i)];
  std::string out;
  for (const auto& [k, n] : counts) out += fmt::format("{}{}={}", out.empty() ? "" : ",", k, n);
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

}  // namespace

errs::Status ModelLibraryAPI::recordRecommendedModels(const ctx::Context& c,
                                                      const std::vector<ModelInstallCandidate>& candidates) {
  if (!deps_.Recommendations) return errs::fail(errs::New("model recommendation ledger is unavailable"));
  const timex::Time now = (deps_.Clock ? deps_.Clock : timex::system_clock())->now();
  for (const auto& cand : candidates) {
    if (!cand.Recommended || textfmt::is_blank(cand.ModelID)) continue;
    domain::ModelRecommendation rec;
    rec.ModelID = cand.ModelID;
    rec.ProviderID = cand.ServiceID;
    rec.Source = cand.Source;
    rec.Repository = cand.Repository;
    rec.Revision = cand.Revision;
    rec.File = cand.File;
    rec.Quantization = cand.Quantization;
    rec.RecommendedAt = now;
    if (auto st = deps_.Recommendations->PutModelRecommendation(c, rec); !st) return st;
  }
  return {};
}

std::optional<ModelLibraryAPI::candidateServices> ModelLibraryAPI::listCandidateServices(
    http::ResponseWriter& w, http::Request& r, const std::function<bool()>& checkBeforeScope) {
  if (!deps_.Store) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to list services.");
    return std::nullopt;
  }
  auto services = deps_.Store->ListServices(r.context);
  if (!services) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to list services.");
    return std::nullopt;
  }
  auto providers = deps_.Store->ListProviders(r.context);
  if (!providers) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to list providers.");
    return std::nullopt;
  }
  candidateServices out;
  out.storedCount = services->size();
  out.providerCount = providers->size();
  out.installed = modelInstallCandidateServices(*services);
  if (checkBeforeScope && !checkBeforeScope()) return std::nullopt;
  auto scope = modelInstallCandidateRuntimeScope(r.query_value("runtimes"));
  if (!scope) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", scope.error().message());
    return std::nullopt;
  }
  out.scope = *scope;
  out.stored = std::move(*services);
  out.providers = std::move(*providers);
  return out;
}

std::pair<std::vector<domain::Service>, RuntimeSetupMap> ModelLibraryAPI::resolveCandidateServices(
    const ctx::Context& c, candidateServices& found) {
  auto installed = found.installed;
  if (deps_.Prober) installed = deps_.Prober->ProbeServices(c, installed);
  auto [services, setup] = withModelRuntimeSetup(found.stored, std::move(installed), found.scope);
  for (auto& s : modelInstallCandidateProviderServices(found.providers, services)) services.push_back(std::move(s));
  return {std::move(services), std::move(setup)};
}

void ModelLibraryAPI::searchModelInstallCandidates(http::ResponseWriter& w, http::Request& r) {
  auto query = r.query();
  std::string text = textfmt::trimmed(query.get("q"));
  if (text.empty()) text = textfmt::trimmed(query.get("query"));
  if (text.empty()) return httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Model search query is required.");
  auto limit = modelSearchLimit(query.get("limit"), 50);
  if (!limit) return httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", limit.error().message());
  auto offset = modelSearchOffset(query.get("offset"));
  if (!offset) return httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", offset.error().message());
  const std::string purpose = query.get("purpose");
  auto found = listCandidateServices(w, r, [&] {
    if (purpose.empty() || purpose == "cluster") return true;
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Choose a valid model search purpose.");
    return false;
  });
  if (!found) return;

  std::vector<domain::Service> services;
  RuntimeSetupMap setup;
  if (purpose == "cluster") {
    domain::Service mlx;
    mlx.ID = "mlx";
    mlx.Name = "MLX";
    mlx.Kind = std::string(domain::ProviderKindMLX);
    services.push_back(std::move(mlx));
  } else {
    std::tie(services, setup) = resolveCandidateServices(r.context, *found);
  }

  auto has = [&](std::string_view kind) {
    return std::any_of(services.begin(), services.end(), [&](const auto& s) { return s.Kind == kind; });
  };
  modelregistry::SearchRequest request;
  if (has(domain::ProviderKindMLX) || has(domain::ProviderKindLlamaCpp))
    request.Sources.emplace_back(modelregistry::SourceHuggingFace);
  if (has(domain::ProviderKindOllama)) request.Sources.emplace_back(modelregistry::SourceOllama);
  for (const auto& s : services) {
    if ((s.Kind == domain::ProviderKindMLX || s.Kind == domain::ProviderKindOllama ||
         s.Kind == domain::ProviderKindLlamaCpp) &&
        std::find(request.TargetKinds.begin(), request.TargetKinds.end(), s.Kind) == request.TargetKinds.end())
      request.TargetKinds.push_back(s.Kind);
  }
  logging::debug("model install candidate search targets",
                 {{"serviceCount", static_cast<int64_t>(found->storedCount)},
                  {"providerCount", static_cast<int64_t>(found->providerCount)},
                  {"candidateServiceCount", static_cast<int64_t>(services.size())},
                  {"sources", joined(request.Sources)},
                  {"targetKinds", joined(request.TargetKinds)}});
  if (request.Sources.empty()) return httpapi::writeJSON(w, 200, modelInstallCandidateSearchResponse{});

  request.Query = text;
  request.Limit = *limit + *offset + 1;
  request.Refresh = modelSearchRefresh(query.get("refresh"));
  modelregistry::SearchReport report;
  errs::Result<modelregistry::SearchReport> searched = errs::fail(errs::New("model registry is not configured"));
  if (deps_.Registry) searched = deps_.Registry->SearchDetailed(r.context, request);
  if (searched) {
    report = std::move(*searched);
  } else {
    for (const auto& s : request.Sources) report.Failures.push_back({s, searched.error()});
  }
  if (!report.Failures.empty()) {
    std::vector<std::string> failed;
    for (const auto& f : report.Failures) failed.push_back(f.Source);
    logging::warn("model registry source unavailable",
                  {{"failureSources", joined(failed)}, {"successfulSources", joined(report.SuccessfulSources)}});
    if (report.SuccessfulSources.empty()) {
      boost::json::array sources(failed.begin(), failed.end());
      return httpapi::writeAPIError(w, &r, 502, "MODEL_REGISTRY_REQUEST_FAILED", "Model registry search failed.",
                                    boost::json::object{{"sources", std::move(sources)}});
    }
  }

  auto candidates = modelInstallCandidates(report.Results, services);
  applyRuntimeSetup(candidates, setup);
  modelInstallCandidateSearchResponse page;
  const size_t n = *limit < 1 ? 50 : static_cast<size_t>(*limit);
  const size_t from = static_cast<size_t>(*offset);
  if (from < candidates.size()) {
    size_t to = candidates.size();
    if (from + n < candidates.size()) {
      to = from + n;
      page.HasMore = true;
    }
    page.Data.assign(std::make_move_iterator(candidates.begin() + from), std::make_move_iterator(candidates.begin() + to));
  }
  if (purpose == "cluster")
    for (auto& c : page.Data) c.InstallAction.reset();
  if (auto st = recordRecommendedModels(r.context, page.Data); !st) {
    logging::warn("record model recommendations", {{"error", st.error()}});
    return httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to record model recommendations.");
  }
  logging::debug("model install candidate search completed",
                 {{"registryResultCount", static_cast<int64_t>(report.Results.size())},
                  {"registryResultSources", countsBy(report.Results, [](const auto& x) { return x.Source; })},
                  {"candidateCount", static_cast<int64_t>(page.Data.size())},
                  {"candidateSources", countsBy(page.Data, [](const auto& x) { return x.Source; })},
                  {"hasMore", page.HasMore}});
  page.Warnings = modelRegistryWarnings(report.Failures);
  httpapi::writeJSON(w, 200, page);
}

}  // namespace halyx::modellibraryapi
