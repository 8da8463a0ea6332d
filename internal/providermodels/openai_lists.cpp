// The OpenAI-shaped model lists: OpenAI itself, Amazon Bedrock's OpenAI
// endpoint, the llama.cpp and MLX servers and any OpenAI-compatible server,
// with the endpoint families of local entries and the decision models.
#include <algorithm>
#include <map>

#include <boost/json/array.hpp>

#include "internal/gateway/router.h"
#include "internal/jsonx/jsonx.h"
#include "internal/endpointfamilies/families.h"
#include "internal/providermodels/providermodels.h"
#include "internal/providers/kinds.h"
#include "internal/runtimes/seams.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::providermodels {

namespace json = boost::json;

namespace openai_lists_detail {

struct openAIArchitecture {
  std::vector<std::string> InputModalities;
  std::vector<std::string> OutputModalities;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("input_modalities", &openAIArchitecture::InputModalities),
                           field("output_modalities", &openAIArchitecture::OutputModalities));
  }
};

struct openAIModelMeta {
  std::string PoolingType;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("pooling_type", &openAIModelMeta::PoolingType)); }
};

// One entry of an OpenAI-shaped list, as far as it is read.
struct openAIModel {
  std::string ID;
  std::string QuavAliasFor;
  std::string Object;
  int64_t Created = 0;
  std::string OwnedBy;
  int64_t ContextLength = 0;
  int64_t MaxTokens = 0;
  int64_t MaxCompletionTokens = 0;
  int64_t MaxOutputTokens = 0;
  std::vector<std::string> SupportedParameters;
  std::vector<std::string> SupportedReasoningEfforts;
  std::vector<std::string> InputModalities;
  std::vector<std::string> OutputModalities;
  openAIArchitecture Architecture;
  // Only whether a price is set counts.
  std::optional<json::value> ImagePrice;
  std::optional<json::value> CompletionTextTokenPrice;
  std::string Type;
  std::string Task;
  std::optional<json::value> Capabilities;
  std::vector<std::string> EndpointFamilies;
  openAIModelMeta Meta;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using M = openAIModel;
    return std::make_tuple(
        field("id", &M::ID), field("quav_alias_for", &M::QuavAliasFor), field("object", &M::Object),
        field("created", &M::Created), field("owned_by", &M::OwnedBy), field("context_length", &M::ContextLength),
        field("max_tokens", &M::MaxTokens), field("max_completion_tokens", &M::MaxCompletionTokens),
        field("max_output_tokens", &M::MaxOutputTokens), field("supported_parameters", &M::SupportedParameters),
        field("supported_reasoning_efforts", &M::SupportedReasoningEfforts),
        field("input_modalities", &M::InputModalities), field("output_modalities", &M::OutputModalities),
        field("architecture", &M::Architecture), field("image_price", &M::ImagePrice),
        field("completion_text_token_price", &M::CompletionTextTokenPrice), field("type", &M::Type),
        field("task", &M::Task), field("capabilities", &M::Capabilities),
        field("endpoint_families", &M::EndpointFamilies), field("meta", &M::Meta));
  }
};

struct openAIModelsResponse {
  std::vector<openAIModel> Data;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("data", &openAIModelsResponse::Data)); }
};

bool is_local_kind(std::string_view kind) {
  return kind == domain::ProviderKindOpenAICompatibleLocal || kind == domain::ProviderKindLlamaCpp ||
         kind == domain::ProviderKindMLX;
}

std::vector<std::string> input_modalities(const openAIModel& e) {
  return e.InputModalities.empty() ? e.Architecture.InputModalities : e.InputModalities;
}

std::vector<std::string> output_modalities(const openAIModel& e) {
  if (!e.OutputModalities.empty()) return e.OutputModalities;
  if (!e.Architecture.OutputModalities.empty()) return e.Architecture.OutputModalities;
  if (e.ImagePrice) return {"image"};
  if (e.CompletionTextTokenPrice) return {"text"};
  return {};
}

// The smallest output limit above 0, or 0 when none is.
int64_t max_output_tokens(const openAIModel& e) {
  int64_t best = 0;
  for (int64_t v : {e.MaxTokens, e.MaxCompletionTokens, e.MaxOutputTokens}) {
    if (v > 0 && (best == 0 || v < best)) best = v;
  }
  return best;
}

json::object entry_metadata(const openAIModel& e) {
  json::object md{{"providerCreatedUnix", e.Created}, {"providerOwnedBy", e.OwnedBy}, {"providerObject", e.Object}};
  if (e.Capabilities && (e.Capabilities->is_object() || e.Capabilities->is_array())) {
    md["providerCapabilities"] = *e.Capabilities;
  }
  if (e.ContextLength > 0) md["contextLength"] = e.ContextLength;
  if (int64_t max = max_output_tokens(e); max > 0) md["maxTokens"] = max;
  if (!e.SupportedParameters.empty()) md["supportedParameters"] = stringArray(e.SupportedParameters);
  if (!e.SupportedReasoningEfforts.empty()) md["supportedReasoningEfforts"] = stringArray(e.SupportedReasoningEfforts);
  if (auto in = input_modalities(e); !in.empty()) md["inputModalities"] = stringArray(in);
  if (auto out = output_modalities(e); !out.empty()) md["outputModalities"] = stringArray(out);
  return md;
}

// The families a local OpenAI-compatible entry serves, from everything it
// says about itself.
std::vector<domain::EndpointFamily> discoveredLocalEndpointFamilies(std::string_view kind, const openAIModel& e) {
  std::vector<std::string> names{e.Type, e.Task};
  if (kind == domain::ProviderKindLlamaCpp || kind == domain::ProviderKindMLX) {
    std::string mode = runtimes::LlamaCppModeForIdentity(e.ID);
    if (mode == "embed") names.emplace_back("embedding");
    if (mode == "rerank") names.emplace_back("rerank");
  }
  std::string pooling = textfmt::ascii_lower(textfmt::trim_space(e.Meta.PoolingType));
  if (pooling == "cls" || pooling == "last" || pooling == "mean" || pooling == "weighted_mean") {
    names.emplace_back("embedding");
  } else if (pooling == "rank" || pooling == "ranking") {
    names.emplace_back("rerank");
  }
  bool embeddings_off = false;
  if (e.Capabilities) {
    for (auto& n : endpointfamilies::capabilityNames(*e.Capabilities)) names.push_back(std::move(n));
    embeddings_off = endpointfamilies::explicitlyDisablesEmbeddingCapability(*e.Capabilities, kind);
  }
  std::vector<domain::EndpointFamily> asked = e.EndpointFamilies;
  for (auto& f : endpointfamilies::endpointFamiliesFromCapabilityNames(kind, names)) asked.push_back(std::move(f));
  auto families = endpointfamilies::supportedEndpointFamilies(kind, asked);
  if (!families.empty()) return families;
  if (kind == domain::ProviderKindOpenAICompatibleLocal && e.EndpointFamilies.empty() && !embeddings_off &&
      pooling.empty() && e.OutputModalities.empty() && e.Architecture.OutputModalities.empty()) {
    auto fallback = endpointfamilies::localEmbeddingIdentityFallback(kind, e.ID);
    if (!fallback.empty()) return fallback;
  }
  return endpointfamilies::defaultGenerativeEndpointFamilies(kind);
}

// An entry the kind's list carries for another purpose.
bool skipped_entry(std::string_view kind, const openAIModel& e) {
  if (!textfmt::trim_space(e.QuavAliasFor).empty()) return true;
  if ((kind == domain::ProviderKindLlamaCpp || kind == domain::ProviderKindMLX) && gateway::IsVirtualModelID(e.ID)) {
    return true;
  }
  return kind == domain::ProviderKindLlamaCpp && textfmt::trim_space(e.ID) == "default";
}

// The families a Bedrock entry declares that Bedrock serves, in listed order.
std::vector<domain::EndpointFamily> bedrock_declared_families(const std::vector<std::string>& declared) {
  auto served = providers::EndpointFamiliesForKind(domain::ProviderKindBedrock);
  std::vector<domain::EndpointFamily> out;
  for (const auto& f : declared) {
    if (listHolds(served, f) && !listHolds(out, f)) out.push_back(f);
  }
  return out;
}

}  // namespace openai_lists_detail

namespace old = openai_lists_detail;

errs::Result<ModelList> decodeOpenAIModelList(const domain::Provider& provider, std::string_view name,
                                              std::string_view body) {
  const std::string& kind = provider.Kind;
  auto decoded = jsonx::decode<old::openAIModelsResponse>(body);
  if (!decoded) return errs::fail(invalidModelList(invalidModelListMessage(name), decoded.error()));

  ModelList out;
  for (const auto& e : decoded->Data) {
    if (old::skipped_entry(kind, e)) {
      out.Skipped++;
      continue;
    }
    json::object md = old::entry_metadata(e);
    auto model = cloudModel(provider, e.ID, e.ID, md);
    if (!model) return errs::fail(model.error());
    if (!*model) {
      out.Skipped++;
      continue;
    }
    domain::Model& m = **model;
    if (old::is_local_kind(kind)) m.EndpointFamilies = old::discoveredLocalEndpointFamilies(kind, e);
    if (listHolds(old::output_modalities(e), "decisions") &&
        providers::KindServesEndpoint(kind, domain::EndpointEvaluationSystemOne)) {
      endpointfamilies::markDecisionModel(m, domain::DecisionCapability{.Vision = listHolds(old::input_modalities(e), "image")});
    }
    if (kind == domain::ProviderKindBedrock && !e.EndpointFamilies.empty()) {
      m.EndpointFamilies = old::bedrock_declared_families(e.EndpointFamilies);
    }
    out.Models.push_back(std::move(m));
  }
  return out;
}

}  // namespace halyx::providermodels
