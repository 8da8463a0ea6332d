// TypeSafe AI's list of evaluation models: one bounded body, each name once.
#include <set>

#include "internal/jsonx/jsonx.h"
#include "internal/modelactions/provider_lists.h"
#include "internal/providers/upstream.h"

namespace halyx::modelactions {

namespace json = boost::json;

namespace typesafe_list_detail {

struct typeSafeModel {
  std::string Name;
  std::string Description;
  std::string ReleaseDate;
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("name", &typeSafeModel::Name), field("description", &typeSafeModel::Description),
                           field("release_date", &typeSafeModel::ReleaseDate));
  }
};

struct typeSafeModelsResponse {
  // Absent or null is an invalid answer; an empty list is none.
  std::optional<std::vector<typeSafeModel>> Models;
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("models", &typeSafeModelsResponse::Models)); }
};

}  // namespace typesafe_list_detail

namespace tsd = typesafe_list_detail;

errs::Result<ProviderModelListResult> LocalActionExecutor::listTypeSafeModels(const ctx::Context& c,
                                                                              const domain::Provider& provider,
                                                                              const credentials::Secret& secret) {
  constexpr std::string_view name = "TypeSafe AI";
  auto url = providerModelsURL(provider, providers::kTypeSafeDefaultBaseURL, "/models");
  if (!url) return errs::fail(url.error());
  RequestDecorator decorate = bearerDecorator(secret, true);
  auto response = doProviderModels(*client_, c, provider, secret, *url, decorate);
  if (!response) return errs::fail(response.error());
  auto text = readProviderModelList(*response, name, maxTypeSafeModelListBytes);
  if (!text) return errs::fail(text.error());
  auto decoded = jsonx::decode<tsd::typeSafeModelsResponse>(*text);
  if (!decoded) return errs::fail(invalidProviderModelsResponse(name, decoded.error()));
  if (!decoded->Models) return errs::fail(invalidProviderModelsResponse(name));
  ProviderModelListResult out;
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

}  // namespace halyx::modelactions
