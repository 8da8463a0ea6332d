// GET /v1/model-registry/search and the parameter readers it shares with the
// install candidate search. The causes of failed sources stay inside the
// service: callers see which source failed, never why.
#include "internal/modellibraryapi/registry_search.h"

#include <algorithm>
#include <charconv>

#include "internal/httpapi/envelope.h"
#include "internal/httpapi/shared_tables.h"
#include "internal/modellibraryapi/model_library_api.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modellibraryapi {

namespace {

constexpr std::string_view sourceUnavailableCode = "MODEL_REGISTRY_SOURCE_UNAVAILABLE";

struct modelRegistrySearchResponse {
  std::vector<modelregistry::ModelSearchResult> Data;
  std::vector<modelRegistryWarning> Warnings;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = modelRegistrySearchResponse;
    return std::make_tuple(field("data", &R::Data), field("warnings", &R::Warnings, omitempty));
  }
};

// A decimal integer as query parameters spell one: an optional sign, then
// digits and nothing else (no white space).
errs::Result<int> boundedInt(std::string_view raw, int low, int high, const char* message) {
  std::string_view digits = raw;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || digits.front() == '+' || ec != std::errc() || end != digits.data() + digits.size() || v < low ||
      v > high)
    return errs::fail(errs::New(message));
  return static_cast<int>(v);
}

}  // namespace

errs::Result<int> modelSearchLimit(std::string_view raw, int fallback) {
  if (textfmt::is_blank(raw)) return fallback;
  return boundedInt(raw, 1, 50, "Model search limit must be between 1 and 50.");
}

errs::Result<int> modelSearchOffset(std::string_view raw) {
  if (textfmt::is_blank(raw)) return 0;
  return boundedInt(raw, 0, 450, "Model search offset must be between 0 and 450.");
}

bool modelSearchRefresh(std::string_view raw) {
  return textfmt::parse_bool(textfmt::trim_space(raw)).value_or(false);
}

std::string ggufQuantization(std::string_view file) {
  return textfmt::ascii_upper(httpapi::ggufQuantizationLabel(file));
}

errs::Result<std::vector<std::string>> modelSearchSources(const std::vector<std::string>* values) {
  std::vector<std::string> out;
  if (!values) return out;
  for (const auto& value : *values) {
    std::string_view rest = value;
    while (true) {
      auto comma = rest.find(',');
      auto piece = textfmt::trim_space(rest.substr(0, comma));
      if (!piece.empty() && piece != "all") {
        if (piece != modelregistry::SourceHuggingFace && piece != modelregistry::SourceOllama)
          return errs::fail(errs::New("Model search source is not supported."));
        if (std::find(out.begin(), out.end(), piece) == out.end()) out.emplace_back(piece);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::vector<modelRegistryWarning> modelRegistryWarnings(const std::vector<modelregistry::SearchFailure>& failures) {
  std::vector<modelRegistryWarning> out;
  for (const auto& f : failures)
    out.push_back({std::string(sourceUnavailableCode), f.Source, httpapi::warningMessageKeyForCode(sourceUnavailableCode)});
  return out;
}

bool mlxCompatibleModelSearchResult(const modelregistry::ModelSearchResult& result) {
  bool mlx = false;
  for (const auto& tag : result.Tags) {
    auto t = textfmt::ascii_lower(textfmt::trim_space(tag));
    if (t == "gguf") return false;
    if (t == "mlx" || t == "dflash") mlx = true;
  }
  if (mlx) return true;
  if (const auto* lib = result.Metadata.if_contains("libraryName"); lib && lib->is_string()) {
    if (textfmt::equal_fold(textfmt::trim_space(std::string_view(lib->get_string())), "mlx")) return true;
  }
  return textfmt::ascii_lower(textfmt::trim_space(result.ID)).starts_with("mlx-community/");
}

std::vector<std::string> modelSearchStringListMetadata(const boost::json::object& metadata, std::string_view key) {
  const auto* v = metadata.if_contains(key);
  if (!v || !v->is_array()) return {};
  std::vector<std::string> values;
  for (const auto& e : v->get_array())
    if (e.is_string()) values.emplace_back(e.get_string());
  return compactMetadataStrings(values);
}

std::vector<std::string> compactMetadataStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::vector<std::string> folded;
  for (const auto& v : values) {
    auto t = textfmt::trim_space(v);
    if (t.empty()) continue;
    auto key = textfmt::lower_for_match(t);
    if (std::find(folded.begin(), folded.end(), key) != folded.end()) continue;
    folded.push_back(std::move(key));
    out.emplace_back(t);
  }
  return out;
}

void ModelLibraryAPI::searchModelRegistry(http::ResponseWriter& w, http::Request& r) {
  auto query = r.query();
  std::string text = textfmt::trimmed(query.get("q"));
  if (text.empty()) text = textfmt::trimmed(query.get("query"));
  if (text.empty()) return httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Model search query is required.");
  auto limit = modelSearchLimit(query.get("limit"), 20);
  if (!limit) return httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", limit.error().message());
  auto sources = modelSearchSources(query.find("source"));
  if (!sources) return httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", sources.error().message());
  modelregistry::SearchRequest request{.Query = text,
                                       .Sources = std::move(*sources),
                                       .Limit = *limit,
                                       .Refresh = modelSearchRefresh(query.get("refresh"))};
  modelregistry::SearchReport report;
  errs::Result<modelregistry::SearchReport> found = errs::fail(errs::New("model registry is not configured"));
  if (deps_.Registry) found = deps_.Registry->SearchDetailed(r.context, request);
  if (found) {
    report = std::move(*found);
  } else {
    // No registry, or a search that could not begin: every asked source failed.
    auto asked = request.Sources;
    if (asked.empty()) asked = {std::string(modelregistry::SourceHuggingFace), std::string(modelregistry::SourceOllama)};
    for (auto& s : asked) report.Failures.push_back({s, found.error()});
  }
  if (report.Failures.empty() || !report.SuccessfulSources.empty()) {
    return httpapi::writeJSON(w, 200,
                              modelRegistrySearchResponse{std::move(report.Results), modelRegistryWarnings(report.Failures)});
  }
  boost::json::array failed;
  for (const auto& f : report.Failures) failed.emplace_back(f.Source);
  httpapi::writeAPIError(w, &r, 502, "MODEL_REGISTRY_REQUEST_FAILED", "Model registry search failed.",
                         boost::json::object{{"sources", std::move(failed)}});
}

}  // namespace halyx::modellibraryapi
