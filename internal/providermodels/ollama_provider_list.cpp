// An Ollama server named by a provider record: its installed models, each
// with the families its capabilities name, looked up at most four at a time.
#include <algorithm>

#include <boost/json/array.hpp>

#include "internal/concurrency/bounded.h"
#include "internal/endpointfamilies/families.h"
#include "internal/providermodels/providermodels.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::providermodels {

namespace json = boost::json;

inline constexpr int ollamaCapabilityLookupLimit = 4;

namespace ollama_provider_list_detail {

bool has_decision_capability(const std::vector<std::string>& capabilities) {
  return std::any_of(capabilities.begin(), capabilities.end(),
                     [](const std::string& c) { return textfmt::equal_fold(textfmt::trim_space(c), "decision"); });
}

domain::DecisionCapability ollama_decision_capability(const std::vector<std::string>& capabilities) {
  domain::DecisionCapability cap;
  cap.Vision = std::find(capabilities.begin(), capabilities.end(), "vision") != capabilities.end();
  cap.MaxQuestions = 64;
  cap.MaxOptions = 26;
  cap.MaxScoreLevels = 26;
  return cap;
}

// What a model's capabilities change; true when the model only makes images,
// which an Ollama provider does not serve.
bool apply_capabilities(domain::Model& model, const std::vector<std::string>& capabilities) {
  auto families = endpointfamilies::endpointFamiliesFromCapabilityNames(domain::ProviderKindOllama, capabilities);
  bool image_only = false;
  if (!families.empty()) {
    model.EndpointFamilies = std::move(families);
  } else if (std::find(capabilities.begin(), capabilities.end(), "image") != capabilities.end()) {
    image_only = true;
  }
  json::array list;
  for (const auto& c : capabilities) list.emplace_back(c);
  model.Metadata["providerCapabilities"] = std::move(list);
  if (has_decision_capability(capabilities)) endpointfamilies::markDecisionModel(model, ollama_decision_capability(capabilities));
  return image_only;
}

}  // namespace ollama_provider_list_detail

namespace opl = ollama_provider_list_detail;

std::string ollamaRuntimeName(const ollamaTagModel& tag) {
  std::string_view model = textfmt::trim_space(tag.Model);
  if (!model.empty()) return std::string(model);
  return std::string(textfmt::trim_space(tag.Name));
}

json::object ollamaTagMetadata(const ollamaTagModel& tag) {
  json::object md;
  auto text = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) md[key] = value;
  };
  text("runtimeName", tag.Name);
  text("runtimeModifiedAt", tag.ModifiedAt);
  if (tag.Size > 0) md["sizeBytes"] = tag.Size;
  text("digest", tag.Digest);
  text("format", tag.Details.Format);
  text("family", tag.Details.Family);
  if (!tag.Details.Families.empty()) {
    json::array families;
    for (const auto& f : tag.Details.Families) families.emplace_back(f);
    md["families"] = std::move(families);
  }
  text("parameterSize", tag.Details.ParameterSize);
  text("quantizationLevel", tag.Details.QuantizationLevel);
  return md;
}

errs::Result<ModelList> readOllamaProviderModels(const ctx::Context& c, const domain::Provider& provider,
                                                 std::string_view tags, const OllamaCapabilityLookup& lookup) {
  auto decoded = jsonx::decode<ollamaTagsResponse>(tags);
  if (!decoded) return errs::fail(invalidModelList(invalidModelListMessage("Ollama"), decoded.error()));
  if (!decoded->Models) {
    return errs::fail(invalidModelList(invalidModelListMessage("Ollama"), errs::New("no models list")));
  }

  std::vector<domain::Model> models;
  std::vector<std::string> names;
  for (const auto& tag : *decoded->Models) {
    std::string name = ollamaRuntimeName(tag);
    auto model = cloudModel(provider, name, name, ollamaTagMetadata(tag));
    if (!model) return errs::fail(model.error());
    if (!*model) continue;
    domain::Model& m = **model;
    m.EndpointFamilies = endpointfamilies::defaultGenerativeEndpointFamilies(domain::ProviderKindOllama);
    if (auto embed = endpointfamilies::localEmbeddingIdentityFallback(domain::ProviderKindOllama, name); !embed.empty()) {
      m.EndpointFamilies = std::move(embed);
    }
    models.push_back(std::move(m));
    names.push_back(std::move(name));
  }

  // Each lookup changes only its own model; a failed one leaves it as it is.
  std::vector<char> image_only(models.size(), 0);
  concurrency::runBounded(c, static_cast<int>(models.size()), ollamaCapabilityLookupLimit, [&](int i) {
    auto idx = static_cast<size_t>(i);
    auto capabilities = lookup(names[idx]);
    if (!capabilities || capabilities->empty()) return;
    image_only[idx] = opl::apply_capabilities(models[idx], *capabilities) ? 1 : 0;
  });

  ModelList out;
  for (size_t i = 0; i < models.size(); ++i) {
    if (!image_only[i]) out.Models.push_back(std::move(models[i]));
  }
  out.Skipped = static_cast<int64_t>(decoded->Models->size()) - static_cast<int64_t>(out.Models.size());
  return out;
}

}  // namespace halyx::providermodels
