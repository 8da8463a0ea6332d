// Provider model lists read into catalogue records: the answers of
// OpenAI-shaped servers, Anthropic, OpenRouter, TypeSafe AI and Ollama, and
// what a local server says of its listed models (an Ollama model's details,
// the MLX status list), bytes in, records out. Asking for a list (addresses,
// credentials, status codes, bounded reads) belongs to the model actions,
// which hand the bytes here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"
#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"

namespace halyx::providermodels {

// ---- errors

// A list answer (or a listed model's details) that cannot be used: the
// sentence for the user, with the parser's own error as the cause when there
// is one. The model actions turn it into their invalid-response failure.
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

// The most pages of a paged list that are read.
inline constexpr int maxProviderListPages = 100;

// The body of one page of Anthropic's list: the first page when after_id is
// empty, else the page after that model.
using AnthropicPageFetch = std::function<errs::Result<std::string>(std::string_view after_id)>;
// Anthropic's list read page by page until a page has no more after it; a
// failed fetch ends the listing with its own error.
errs::Result<ModelList> readAnthropicModelPages(const domain::Provider& provider, const AnthropicPageFetch& fetch);

// The body of OpenRouter's general list, or of its "decisions" list.
using OpenRouterListFetch = std::function<errs::Result<std::string>(bool decisions)>;
// OpenRouter's general list, then the decision models that only its
// "decisions" list names; either list failing ends the listing with its error.
errs::Result<ModelList> readOpenRouterModelLists(const domain::Provider& provider, const OpenRouterListFetch& fetch);

// TypeSafe AI's list of evaluation models ({"models": [...]}), each model once.
errs::Result<ModelList> decodeTypeSafeModelList(const domain::Provider& provider, std::string_view body);

// ---- Ollama

struct ollamaModelDetails {
  std::string Format;
  std::string Family;
  std::vector<std::string> Families;
  std::string ParameterSize;
  std::string QuantizationLevel;
  template <class = void>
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
  template <class = void>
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
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("models", &ollamaTagsResponse::Models)); }
};

// The model's own name: "model" trimmed, else "name" trimmed.
std::string ollamaRuntimeName(const ollamaTagModel& tag);
// "runtimeName", "runtimeModifiedAt", "sizeBytes", "digest", "format",
// "family", "families", "parameterSize", "quantizationLevel", each only when set.
boost::json::object ollamaTagMetadata(const ollamaTagModel& tag);

// The details of one model an Ollama server gives (POST "/api/show"): its
// capability names and its parameters text.
struct ollamaShowResponse {
  std::vector<std::string> Capabilities;
  std::string Parameters;
};
inline constexpr std::string_view invalidOllamaShowMessage = "Ollama returned an invalid model details response.";
// Fails with the invalid-list error of invalidOllamaShowMessage on a body
// that is no JSON object or whose "capabilities" are not a list of texts.
errs::Result<ollamaShowResponse> decodeOllamaShow(std::string_view body);

// One model's capability names, asked of the Ollama server by name; a
// failed lookup or no names leave the model as the tag list describes it.
using OllamaCapabilityLookup = std::function<errs::Result<std::vector<std::string>>(const std::string& name)>;
// An Ollama server's installed models, each with the families its
// capabilities name, looked up at most four at a time; models that only make
// images are left out, as an Ollama provider does not serve them.
errs::Result<ModelList> readOllamaProviderModels(const ctx::Context& c, const domain::Provider& provider,
                                                 std::string_view tags, const OllamaCapabilityLookup& lookup);

// ---- MLX

// The MLX status list read as model id to model type, both trimmed; fails on
// an unreadable body or one without "models".
errs::Result<std::map<std::string, std::string>> decodeMLXModelTypes(std::string_view body);

}  // namespace halyx::providermodels
