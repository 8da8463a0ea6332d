// Anthropic's model list: pages of up to 1000 models followed by their
// cursor, at most 100 pages.
#include "internal/jsonx/jsonx.h"
#include "internal/providermodels/providermodels.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::providermodels {

namespace json = boost::json;

namespace anthropic_list_detail {

struct anthropicModel {
  std::string ID;
  std::string DisplayName;
  std::string CreatedAt;
  std::string Type;
  std::optional<json::object> Capabilities;
  int64_t MaxInputTokens = 0;
  int64_t MaxTokens = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using M = anthropicModel;
    return std::make_tuple(field("id", &M::ID), field("display_name", &M::DisplayName),
                           field("created_at", &M::CreatedAt), field("type", &M::Type),
                           field("capabilities", &M::Capabilities), field("max_input_tokens", &M::MaxInputTokens),
                           field("max_tokens", &M::MaxTokens));
  }
};

struct anthropicModelsResponse {
  std::vector<anthropicModel> Data;
  bool HasMore = false;
  std::string LastID;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using R = anthropicModelsResponse;
    return std::make_tuple(field("data", &R::Data), field("has_more", &R::HasMore), field("last_id", &R::LastID));
  }
};

json::object entry_metadata(const anthropicModel& e) {
  json::object md{{"displayName", e.DisplayName},     {"providerCreatedAt", e.CreatedAt},
                  {"providerObject", e.Type},         {"maxInputTokens", e.MaxInputTokens},
                  {"maxTokens", e.MaxTokens}};
  md["providerCapabilities"] = e.Capabilities ? json::value(*e.Capabilities) : json::value(nullptr);
  return md;
}

}  // namespace anthropic_list_detail

namespace ald = anthropic_list_detail;

errs::Result<ModelList> readAnthropicModelPages(const domain::Provider& provider, const AnthropicPageFetch& fetch) {
  ModelList out;
  std::string after;
  for (int page = 0; page < maxProviderListPages; ++page) {
    auto text = fetch(after);
    if (!text) return errs::fail(text.error());
    auto decoded = jsonx::decode<ald::anthropicModelsResponse>(*text);
    if (!decoded) return errs::fail(invalidModelList(invalidModelListMessage("Anthropic"), decoded.error()));
    for (const auto& e : decoded->Data) {
      std::string_view name = textfmt::trim_space(e.DisplayName).empty() ? std::string_view(e.ID) : e.DisplayName;
      auto model = cloudModel(provider, e.ID, name, ald::entry_metadata(e));
      if (!model) return errs::fail(model.error());
      if (!*model) {
        out.Skipped++;
        continue;
      }
      out.Models.push_back(std::move(**model));
    }
    if (!decoded->HasMore) return out;
    after = std::string(textfmt::trim_space(decoded->LastID));
    if (after.empty()) {
      return errs::fail(invalidModelList("Anthropic model list response has more pages but no last_id cursor."));
    }
  }
  return errs::fail(invalidModelList("Anthropic model list pagination did not finish."));
}

}  // namespace halyx::providermodels
