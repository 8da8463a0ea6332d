// OpenRouter's model lists: its general list, then the decision models that
// only its "decisions" list names.
#include <algorithm>
#include <set>

#include <boost/json/array.hpp>

#include "internal/jsonx/jsonx.h"
#include "internal/endpointfamilies/families.h"
#include "internal/providermodels/providermodels.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::providermodels {

namespace json = boost::json;

namespace openrouter_list_detail {

inline constexpr int64_t kMaxDecisionContextTokens = 16'777'216;

struct openRouterArchitecture {
  std::vector<std::string> InputModalities;
  std::vector<std::string> OutputModalities;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("input_modalities", &openRouterArchitecture::InputModalities),
                           field("output_modalities", &openRouterArchitecture::OutputModalities));
  }
};

struct openRouterTopProvider {
  int64_t MaxCompletionTokens = 0;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("max_completion_tokens", &openRouterTopProvider::MaxCompletionTokens));
  }
};

struct openRouterModel {
  std::string ID;
  std::string Name;
  std::string CanonicalSlug;
  int64_t Created = 0;
  int64_t ContextLength = 0;
  openRouterArchitecture Architecture;
  std::vector<std::string> SupportedParameters;
  openRouterTopProvider TopProvider;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using M = openRouterModel;
    return std::make_tuple(field("id", &M::ID), field("name", &M::Name), field("canonical_slug", &M::CanonicalSlug),
                           field("created", &M::Created), field("context_length", &M::ContextLength),
                           field("architecture", &M::Architecture),
                           field("supported_parameters", &M::SupportedParameters),
                           field("top_provider", &M::TopProvider));
  }
};

struct openRouterModelsResponse {
  std::vector<openRouterModel> Data;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("data", &openRouterModelsResponse::Data)); }
};

bool lists_decisions(const openRouterModel& e) { return listHolds(e.Architecture.OutputModalities, "decisions"); }

json::object entry_metadata(const openRouterModel& e) {
  json::object md{{"canonicalSlug", e.CanonicalSlug},
                  {"providerCreatedUnix", e.Created},
                  {"contextLength", e.ContextLength},
                  {"inputModalities", stringArray(e.Architecture.InputModalities)},
                  {"outputModalities", stringArray(e.Architecture.OutputModalities)},
                  {"supportedParameters", stringArray(e.SupportedParameters)}};
  if (e.TopProvider.MaxCompletionTokens > 0) md["maxTokens"] = e.TopProvider.MaxCompletionTokens;
  return md;
}

domain::DecisionCapability decision_capability(const openRouterModel& e) {
  domain::DecisionCapability cap;
  cap.Vision = listHolds(e.Architecture.InputModalities, "image");
  if (e.ContextLength >= 1 && e.ContextLength <= kMaxDecisionContextTokens) cap.ContextTokens = e.ContextLength;
  return cap;
}

// One OpenRouter list.
errs::Result<openRouterModelsResponse> fetchOpenRouterModels(const OpenRouterListFetch& fetch, bool decisions) {
  auto text = fetch(decisions);
  if (!text) return errs::fail(text.error());
  auto decoded = jsonx::decode<openRouterModelsResponse>(*text);
  if (!decoded) return errs::fail(invalidModelList(invalidModelListMessage("OpenRouter"), decoded.error()));
  return std::move(*decoded);
}

}  // namespace openrouter_list_detail

namespace orl = openrouter_list_detail;

errs::Result<ModelList> readOpenRouterModelLists(const domain::Provider& provider, const OpenRouterListFetch& fetch) {
  auto first = orl::fetchOpenRouterModels(fetch, false);
  if (!first) return errs::fail(first.error());
  auto second = orl::fetchOpenRouterModels(fetch, true);
  if (!second) return errs::fail(second.error());
  std::vector<orl::openRouterModel> entries = std::move(first->Data);
  std::set<std::string, std::less<>> ids;
  for (const auto& e : entries) ids.insert(e.ID);
  for (auto& e : second->Data) {
    if (!ids.contains(e.ID) && orl::lists_decisions(e)) entries.push_back(std::move(e));
  }
  ModelList out;
  for (const auto& e : entries) {
    std::string_view name = textfmt::trim_space(e.Name).empty() ? std::string_view(e.ID) : e.Name;
    auto model = cloudModel(provider, e.ID, name, orl::entry_metadata(e));
    if (!model) return errs::fail(model.error());
    if (!*model) {
      out.Skipped++;
      continue;
    }
    if (orl::lists_decisions(e)) endpointfamilies::markDecisionModel(**model, orl::decision_capability(e));
    out.Models.push_back(std::move(**model));
  }
  return out;
}

}  // namespace halyx::providermodels
