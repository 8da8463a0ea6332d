// Provider model lists read into catalogue records: the answers of
// OpenAI-shaped servers, Anthropic, OpenRouter, TypeSafe AI and Ollama, bytes
// in, records out. Asking for a list (addresses, credentials, status codes,
// bounded reads) belongs to the model actions, which hand the bytes here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "internal/domain/catalog.h"
#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"

namespace halyx::providermodels {

// ---- errors

// A list answer that cannot be used: the sentence for the user, with the
// parser's own error as the cause when there is one. The model actions turn
// it into their invalid-response failure.
struct InvalidModelList {
  std::string Message;
  std::string Error() const { return Message; }
};
errs::Error invalidModelList(std::string message, errs::Error cause = {});
// "<name> returned an invalid model list response."
std::string invalidModelListMessage(std::string_view name);

// ---- the catalogue records

// The models of one list, in the order the provider gives them, and how many
// listed entries did not become models.
struct ModelList {
  std::vector<domain::Model> Models;
  int64_t Skipped = 0;
};

// The catalogue record of one listed model; nullopt when its id would not be
// a valid model id. An entry without id is an error that ends the listing.
errs::Result<std::optional<domain::Model>> cloudModel(const domain::Provider& provider, std::string_view upstream_id,
                                                      std::string_view name, const boost::json::object& metadata);

// A JSON array of the texts.
boost::json::array stringArray(const std::vector<std::string>& items);
bool listHolds(const std::vector<std::string>& items, std::string_view want);

// ---- one decoder per list shape

// An OpenAI-shaped list ({"data": [...]}) of OpenAI, Bedrock, llama.cpp, MLX
// or an OpenAI-compatible server: local entries get the endpoint families
// they describe, decision models are marked, entries the kind lists for
// another purpose (aliases, virtual ids) are skipped. name is the provider's
// name in messages.
errs::Result<ModelList> decodeOpenAIModelList(const domain::Provider& provider, std::string_view name,
                                              std::string_view body);

// One page of Anthropic's list and where the next one starts.
struct AnthropicModelPage {
  ModelList List;
  bool HasMore = false;
  // The cursor of the next page (trimmed "last_id"); set whenever HasMore is.
  std::string NextAfterID;
};
errs::Result<AnthropicModelPage> decodeAnthropicModelPage(const domain::Provider& provider, std::string_view body);

// OpenRouter's general list, then the decision models that only its
// "decisions" list names.
errs::Result<ModelList> decodeOpenRouterModelLists(const domain::Provider& provider, std::string_view general,
                                                   std::string_view decisions);

// TypeSafe AI's list of evaluation models ({"models": [...]}), each model once.
errs::Result<ModelList> decodeTypeSafeModelList(const domain::Provider& provider, std::string_view body);

// ---- Ollama

struct ollamaModelDetails {
  std::string Format;
  std::string Family;
  std::vector<std::string> Families;
  std::string ParameterSize;
  std::string QuantizationLevel;
  static constexpr auto json_fields() {
    using jsonx::field;
    using D = ollamaModelDetails;
    return std::make_tuple(field("format", &D::Format), field("family", &D::Family), field("families", &D::Families),
                           field("parameter_size", &D::ParameterSize),
                           field("quantization_level", &D::QuantizationLevel));
  }
};

// One installed model of the tag list.
struct ollamaTagModel {
  std::string Name;
  std::string Model;
  std::string ModifiedAt;
  int64_t Size = 0;
  std::string Digest;
  ollamaModelDetails Details;
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = ollamaTagModel;
    return std::make_tuple(field("name", &T::Name), field("model", &T::Model), field("modified_at", &T::ModifiedAt),
                           field("size", &T::Size), field("digest", &T::Digest), field("details", &T::Details));
  }
};

struct ollamaTagsResponse {
  // Missing or null is an invalid answer; an empty list is none.
  std::optional<std::vector<ollamaTagModel>> Models;
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("models", &ollamaTagsResponse::Models)); }
};

// The model's own name: "model" trimmed, else "name" trimmed.
std::string ollamaRuntimeName(const ollamaTagModel& tag);
// "runtimeName", "runtimeModifiedAt", "sizeBytes", "digest", "format",
// "family", "families", "parameterSize", "quantizationLevel", each only when set.
boost::json::object ollamaTagMetadata(const ollamaTagModel& tag);

// The models of an Ollama server's tag list, each with the name its details
// are asked under, before their capabilities are known.
struct OllamaModelList {
  std::vector<domain::Model> Models;
  std::vector<std::string> Names;
  // How many models the list named.
  int64_t Listed = 0;
};
errs::Result<OllamaModelList> decodeOllamaProviderTags(const domain::Provider& provider, std::string_view body);

// What a model's capability names change; true when the model only makes
// images, which an Ollama provider does not serve.
bool applyOllamaCapabilities(domain::Model& model, const std::vector<std::string>& capabilities);

}  // namespace halyx::providermodels
