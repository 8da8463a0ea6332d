#include "internal/endpointfamilies/families.h"

#include <algorithm>
#include <array>

#include "internal/providers/kinds.h"
#include "internal/runtimes/seams.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::endpointfamilies {

namespace json = boost::json;

namespace families_detail {

// "Text-Generation", " text.generation " and "text generation" read alike.
std::string normalized_name(std::string_view name) {
  std::string out = textfmt::ascii_lower(textfmt::trim_space(name));
  for (char& c : out) {
    if (c == '-' || c == '.' || c == ' ') c = '_';
  }
  return out;
}

bool in(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The families one normalised name asks for.
std::vector<domain::EndpointFamily> families_for_name(std::string_view kind, std::string_view name) {
  if (in(name, {"chat", "completion", "completions", "chat_completion", "chat_completions", "generation", "generative",
                "text_generation"})) {
    return defaultGenerativeEndpointFamilies(kind);
  }
  if (in(name, {"image", "images", "text_to_image", "image_generation"})) return {std::string(domain::EndpointOpenAIImages)};
  if (in(name, {"embedding", "embeddings", "feature_extraction", "sentence_similarity"})) {
    return {std::string(domain::EndpointOpenAIEmbeddings)};
  }
  if (in(name, {"rerank", "reranker", "reranking", "text_ranking"})) return {std::string(domain::EndpointRerankDocuments)};
  if (in(name, {"speech", "audio_speech", "text_to_speech"})) return {std::string(domain::EndpointOpenAIAudioSpeech)};
  if (in(name, {"transcription", "audio_transcription", "automatic_speech_recognition"})) {
    return {std::string(domain::EndpointOpenAIAudioTranscriptions)};
  }
  return {};
}

void collect_names(const json::value& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    out.emplace_back(v.get_string());
  } else if (v.is_array()) {
    for (const auto& item : v.get_array()) collect_names(item, out);
  } else if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      if (kv.value().is_bool()) {
        if (kv.value().get_bool()) out.emplace_back(kv.key());
        continue;
      }
      out.emplace_back(kv.key());
      collect_names(kv.value(), out);
    }
  }
}

}  // namespace families_detail

namespace fd = families_detail;

std::vector<std::string> capabilityNames(const json::value& value) {
  std::vector<std::string> out;
  fd::collect_names(value, out);
  return out;
}

bool explicitlyDisablesEmbeddingCapability(const json::value& value, std::string_view kind) {
  if (value.is_array()) {
    for (const auto& item : value.get_array()) {
      if (explicitlyDisablesEmbeddingCapability(item, kind)) return true;
    }
    return false;
  }
  if (!value.is_object()) return false;
  for (const auto& kv : value.get_object()) {
    if (kv.value().is_bool() && !kv.value().get_bool()) {
      auto families = endpointFamiliesFromCapabilityNames(kind, {std::string(kv.key())});
      if (std::find(families.begin(), families.end(), domain::EndpointOpenAIEmbeddings) != families.end()) return true;
    }
    if (explicitlyDisablesEmbeddingCapability(kv.value(), kind)) return true;
  }
  return false;
}

std::vector<domain::EndpointFamily> supportedEndpointFamilies(std::string_view kind,
                                                              const std::vector<domain::EndpointFamily>& requested) {
  std::vector<domain::EndpointFamily> out;
  for (auto& family : providers::EndpointFamiliesForKind(kind)) {
    if (std::find(requested.begin(), requested.end(), family) != requested.end() &&
        std::find(out.begin(), out.end(), family) == out.end()) {
      out.push_back(std::move(family));
    }
  }
  return out;
}

std::vector<domain::EndpointFamily> endpointFamiliesFromCapabilityNames(std::string_view kind,
                                                                        const std::vector<std::string>& names) {
  std::vector<domain::EndpointFamily> asked;
  for (const auto& name : names) {
    for (auto& f : fd::families_for_name(kind, fd::normalized_name(name))) asked.push_back(std::move(f));
  }
  return supportedEndpointFamilies(kind, asked);
}

std::vector<domain::EndpointFamily> defaultGenerativeEndpointFamilies(std::string_view kind) {
  if (kind == domain::ProviderKindMLX || kind == domain::ProviderKindOllama || kind == domain::ProviderKindLlamaCpp) {
    return supportedEndpointFamilies(kind, {std::string(domain::EndpointOpenAIChatCompletions),
                                            std::string(domain::EndpointOpenAIResponses),
                                            std::string(domain::EndpointAnthropicMessages)});
  }
  if (kind == domain::ProviderKindOpenAICompatibleLocal) {
    return supportedEndpointFamilies(kind, {std::string(domain::EndpointOpenAIChatCompletions)});
  }
  return providers::EndpointFamiliesForKind(kind);
}

std::vector<domain::EndpointFamily> localEmbeddingIdentityFallback(std::string_view kind, std::string_view model_id) {
  if (runtimes::LlamaCppModeForIdentity(model_id) == "embed" &&
      providers::KindServesEndpoint(kind, domain::EndpointOpenAIEmbeddings)) {
    return {std::string(domain::EndpointOpenAIEmbeddings)};
  }
  return {};
}

void markDecisionModel(domain::Model& model, const domain::DecisionCapability& capability) {
  model.EndpointFamilies = {std::string(domain::EndpointEvaluationSystemOne)};
  model.Metadata["decision"] = capability.Map();
}

}  // namespace halyx::endpointfamilies
