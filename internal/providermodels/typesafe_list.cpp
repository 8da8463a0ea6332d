// TypeSafe AI's list of evaluation models: one bounded body, each name once.
#include <set>

#include "internal/jsonx/jsonx.h"
#include "internal/providermodels/providermodels.h"

namespace halyx::providermodels {

namespace json = boost::json;

namespace typesafe_list_detail {

struct typeSafeModel {
  std::string Name;
  std::string Description;
  std::string ReleaseDate;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("name", &typeSafeModel::Name), field("description", &typeSafeModel::Description),
                           field("release_date", &typeSafeModel::ReleaseDate));
  }
};

struct typeSafeModelsResponse {
  // Absent or null is an invalid answer; an empty list is none.
  std::optional<std::vector<typeSafeModel>> Models;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("models", &typeSafeModelsResponse::Models)); }
};

}  // namespace typesafe_list_detail

namespace tsd = typesafe_list_detail;

errs::Result<ModelList> decodeTypeSafeModelList(const domain::Provider& provider, std::string_view body) {
  constexpr std::string_view name = "TypeSafe AI";
  auto decoded = jsonx::decode<tsd::typeSafeModelsResponse>(body);
  if (!decoded) return errs::fail(invalidModelList(invalidModelListMessage(name), decoded.error()));
  if (!decoded->Models) return errs::fail(invalidModelList(invalidModelListMessage(name)));
  ModelList out;
  std::set<std::string, std::less<>> seen;
  for (const auto& e : *decoded->Models) {
    json::object md{{"description", e.Description}, {"releaseDate", e.ReleaseDate}, {"modelType", "evaluation"}};
    auto model = cloudModel(provider, e.Name, e.Name, md);
    if (!model) return errs::fail(model.error());
    if (!*model || !seen.insert((*model)->ID).second) continue;
    out.Models.push_back(std::move(**model));
  }
  return out;
}

}  // namespace halyx::providermodels
