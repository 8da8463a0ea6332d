// What every list shares: the catalogue record of one listed model.
#include <algorithm>

#include "internal/modelcaps/image_options.h"
#include "internal/providermodels/providermodels.h"
#include "internal/providers/kinds.h"
#include "internal/providers/upstream.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::providermodels {

namespace json = boost::json;

errs::Result<std::optional<domain::Model>> cloudModel(const domain::Provider& provider, std::string_view upstream_id,
                                                      std::string_view name, const json::object& metadata) {
  std::string upstream(textfmt::trim_space(upstream_id));
  if (upstream.empty()) return errs::fail(invalidModelList("Provider model list returned a model without an id."));
  domain::Model m;
  m.ID = provider.ID + "/" + upstream;
  if (!domain::IsValidModelID(m.ID)) return std::optional<domain::Model>();
  m.ProviderID = provider.ID;
  m.Name = textfmt::trim_space(name).empty() ? upstream : std::string(name);
  m.IsLocal = providers::ProviderLocality(provider) == domain::ProviderLocalityLocal;
  m.Metadata = json::object{{"managedBy", "quav-halyx"},
                            {"providerId", provider.ID},
                            {"providerKind", provider.Kind},
                            {"providerSync", true},
                            {"upstreamModelId", upstream}};
  for (const auto& kv : metadata) m.Metadata[kv.key()] = kv.value();
  m.EndpointFamilies = providers::EndpointFamiliesForModel(provider.Kind, upstream);
  m.EndpointFamilies = providers::EndpointFamiliesForProviderModel(provider, m);
  if (providers::IsOfficialOpenAIEndpoint(provider)) {
    modelcaps::ApplyImageOptions(provider.Kind, m.ID, m.Metadata);
    if (modelcaps::SupportsOpenAIImageEditing(m.ID, m.Metadata)) {
      m.Metadata["imageOperations"] = json::array{"generate", "edit"};
      m.Metadata["maxReferenceImages"] = 16;
    }
  }
  return std::optional<domain::Model>(std::move(m));
}

json::array stringArray(const std::vector<std::string>& items) {
  json::array out;
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

bool listHolds(const std::vector<std::string>& items, std::string_view want) {
  return std::find(items.begin(), items.end(), want) != items.end();
}

}  // namespace halyx::providermodels
