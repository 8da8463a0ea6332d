// The image catalogues of cloud services (OpenRouter, NanoGPT): fetched at
// the end of a provider's model listing and merged into it. Image models
// are listed apart from the chat models there, so a listing without them
// would look as if they had all gone away.
#include "internal/modelactions/image_catalog.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "internal/http/body.h"
#include "internal/modelactions/provider_lists.h"
#include "internal/providermodels/providermodels.h"
#include "internal/providers/adapter.h"
#include "internal/providers/image_references.h"
#include "internal/providers/upstream.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelactions {

namespace json = boost::json;

namespace image_catalog_detail {

struct catalogArchitecture {
  std::vector<std::string> InputModalities;
  std::vector<std::string> OutputModalities;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("input_modalities", &catalogArchitecture::InputModalities),
                           field("output_modalities", &catalogArchitecture::OutputModalities));
  }
};

struct catalogCapabilities {
  std::optional<bool> ImageToImage;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("image_to_image", &catalogCapabilities::ImageToImage));
  }
};

// One model of a catalogue answer, as far as it is read.
struct catalogModel {
  std::string ID;
  std::string Name;
  int64_t Created = 0;
  std::string OwnedBy;
  catalogArchitecture Architecture;
  ImageCatalogParameters SupportedParameters;
  catalogCapabilities Capabilities;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using M = catalogModel;
    return std::make_tuple(field("id", &M::ID), field("name", &M::Name), field("created", &M::Created),
                           field("owned_by", &M::OwnedBy), field("architecture", &M::Architecture),
                           field("supported_parameters", &M::SupportedParameters),
                           field("capabilities", &M::Capabilities));
  }
};

struct catalogAnswer {
  // Absent or null is a broken answer; an empty list is an empty catalogue.
  std::optional<std::vector<catalogModel>> Data;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("data", &catalogAnswer::Data)); }
};

const ImageCatalogParameter* parameter(const ImageCatalogParameters& parameters, std::string_view name) {
  auto it = parameters.find(std::string(name));
  return it == parameters.end() ? nullptr : &it->second;
}

// The most reference images an edit may send; 0 when the model cannot edit.
int64_t reference_limit(const catalogModel& e) {
  const auto* refs = parameter(e.SupportedParameters, "input_references");
  if (!refs || refs->Type != "range" || refs->Max <= 0) return 0;
  if (!providermodels::listHolds(e.Architecture.InputModalities, "image")) return 0;
  if (e.Capabilities.ImageToImage && !*e.Capabilities.ImageToImage) return 0;
  return std::min(refs->Max, maxCatalogReferenceImages);
}

json::object model_metadata(const catalogModel& e) {
  ImageCatalogSettings settings = imageCatalogSettings(e.SupportedParameters);
  json::object md{{"providerCreatedUnix", e.Created},
                  {"providerOwnedBy", e.OwnedBy},
                  {"outputModalities", json::array{"image"}},
                  {"imageOptions", std::move(settings.Options)},
                  {"supportedParameters", providermodels::stringArray(settings.Supported)},
                  {"imageCatalog", true}};
  if (int64_t limit = reference_limit(e); limit > 0) {
    md["imageOperations"] = json::array{"generate", "edit"};
    md["maxReferenceImages"] = limit;
  }
  if (!e.Architecture.InputModalities.empty()) {
    md["inputModalities"] = providermodels::stringArray(e.Architecture.InputModalities);
  }
  return md;
}

// The listing's models, then the catalogue's; a later record of an id takes
// the place of the earlier one.
std::vector<domain::Model> merge_by_id(std::vector<domain::Model> listed, std::vector<domain::Model> images) {
  std::vector<domain::Model> out;
  std::map<std::string, size_t, std::less<>> at;
  for (auto* list : {&listed, &images}) {
    for (auto& m : *list) {
      auto [it, fresh] = at.try_emplace(m.ID, out.size());
      if (fresh) {
        out.push_back(std::move(m));
      } else {
        out[it->second] = std::move(m);
      }
    }
  }
  return out;
}

}  // namespace image_catalog_detail

namespace icd = image_catalog_detail;

ImageCatalogSettings imageCatalogSettings(const ImageCatalogParameters& parameters) {
  ImageCatalogSettings out;
  out.Options["catalog"] = true;
  static constexpr std::pair<std::string_view, std::string_view> choices[] = {
      {"size", "sizes"}, {"aspect_ratio", "aspects"}, {"resolution", "resolutions"}, {"quality", "qualities"}};
  for (auto [name, option] : choices) {
    const auto* p = icd::parameter(parameters, name);
    if (!p || p->Type != "enum" || p->Values.empty()) continue;
    out.Options[option] = providermodels::stringArray(p->Values);
    out.Supported.emplace_back(name);
  }
  for (std::string_view name : {"seed", "steps", "guidance_scale", "negative_prompt"}) {
    const auto* p = icd::parameter(parameters, name);
    if (p && (p->Type == "range" || p->Type == "string")) out.Supported.emplace_back(name);
  }
  return out;
}

errs::Result<ProviderModelListResult> LocalActionExecutor::listImageModels(const ctx::Context& c,
                                                                           const domain::Provider& provider,
                                                                           const credentials::Secret& secret,
                                                                           std::string_view path) {
  std::string_view default_base =
      provider.Kind == domain::ProviderKindOpenRouter ? providers::kOpenRouterDefaultBaseURL : std::string_view();
  auto url = providerModelsURL(provider, default_base, path);
  if (!url) return errs::fail(url.error());
  // The secret goes to the catalogue's own address only: a redirect is the
  // answer, not a way to somewhere else.
  std::shared_ptr<httpclient::Doer> client = providers::providerHTTPDoer(client_);
  auto [call, cancel] = ctx::with_timeout(c, imageModelDiscoveryTimeout);
  ctx::CancelGuard guard(cancel);
  auto response = doProviderModels(*client, call, provider, secret, *url, bearerDecorator(secret));
  if (!response) return errs::fail(response.error());
  BodyCloser closer(*response);
  auto text = response->body ? http::read_all(*response->body, maxImageModelListBytes) : std::string();
  if (!text) return errs::fail(errs::New("unable to read image model list within response limit"));
  auto decoded = jsonx::decode<icd::catalogAnswer>(*text);
  if (!decoded) return errs::fail(invalidProviderModelsResponse("Image catalog", decoded.error()));
  if (!decoded->Data) return errs::fail(invalidProviderModelsResponse("Image catalog"));

  ProviderModelListResult out;
  std::set<std::string, std::less<>> seen;
  for (const auto& e : *decoded->Data) {
    std::string_view id = textfmt::trim_space(e.ID);
    if (id.empty()) {
      out.Skipped++;
      out.ImageModelsUnavailable = true;
      continue;
    }
    auto model = providermodels::cloudModel(provider, id, e.Name, icd::model_metadata(e));
    if (!model) {
      out.Skipped++;
      out.ImageModelsUnavailable = true;
      continue;
    }
    if (!*model || !seen.insert((*model)->ID).second) {
      out.Skipped++;
      continue;
    }
    out.Models.push_back(std::move(**model));
  }
  return out;
}

ProviderModelListResult LocalActionExecutor::addImageModels(const ctx::Context& c, const domain::Provider& provider,
                                                            const credentials::Secret& secret,
                                                            ProviderModelListResult result) {
  std::string path = providers::ImageModelDiscoveryPath(provider);
  if (path.empty()) return result;
  auto images = listImageModels(c, provider, secret, path);
  if (!images) {
    result.ImageModelsUnavailable = true;
    return result;
  }
  result.Skipped += images->Skipped;
  result.ImageModelsUnavailable = images->ImageModelsUnavailable;
  result.Models = icd::merge_by_id(std::move(result.Models), std::move(images->Models));
  return result;
}

}  // namespace halyx::modelactions
