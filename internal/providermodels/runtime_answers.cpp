// The answers of local model servers that complete a listing: an Ollama
// model's details, which give its capabilities, and the MLX server's status
// list, which says which of its models are decision models.
#include "internal/providermodels/providermodels.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::providermodels {

namespace runtime_answers_detail {

struct mlxModelType {
  std::string ID;
  std::string ModelType;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("id", &mlxModelType::ID), jsonx::field("model_type", &mlxModelType::ModelType));
  }
};

struct mlxModelTypes {
  std::optional<std::vector<mlxModelType>> Models;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("models", &mlxModelTypes::Models)); }
};

}  // namespace runtime_answers_detail

namespace rad = runtime_answers_detail;

// The answer is read as every other answer of a model server is: the details
// carry the model file's own metadata, whose numbers need not fit a double,
// and only the two members read here may refuse it.
errs::Result<ollamaShowResponse> decodeOllamaShow(std::string_view body) {
  auto refused = [](errs::Error cause) {
    return errs::fail(invalidModelList(std::string(invalidOllamaShowMessage), std::move(cause)));
  };
  auto parsed = jsonx::parse_raw(body);
  if (!parsed) return refused(parsed.error());
  ollamaShowResponse out;
  if (!parsed->is_object()) return refused(errs::New("model details are not a JSON object"));
  if (const auto* caps = parsed->find("capabilities"); caps && !caps->is_null()) {
    if (!caps->is_array()) return refused(errs::New("capabilities are not a list"));
    for (const auto& item : caps->items()) {
      if (!item.is_string()) return refused(errs::New("a capability is not text"));
      out.Capabilities.push_back(item.text());
    }
  }
  // Parameters count only as text; any other value is left out.
  if (const auto* params = parsed->find("parameters"); params && params->is_string()) {
    out.Parameters = params->text();
  }
  return out;
}

errs::Result<std::map<std::string, std::string>> decodeMLXModelTypes(std::string_view body) {
  auto decoded = jsonx::decode<rad::mlxModelTypes>(body);
  if (!decoded) return errs::fail(decoded.error());
  if (!decoded->Models) return errs::fail("MLX model status response did not include models");
  std::map<std::string, std::string> out;
  for (const auto& m : *decoded->Models) out[textfmt::trimmed(m.ID)] = textfmt::trimmed(m.ModelType);
  return out;
}

}  // namespace halyx::providermodels
