// The decision preview: an unsaved decision preset run once against an
// example text through the gateway, which answers the caller directly.
#include <boost/json/serialize.hpp>

#include "internal/decision/decision.h"
#include "internal/decisionapi/decision_api.h"
#include "internal/http/shared_body.h"
#include "internal/httpapi/envelope.h"
#include "internal/inferenceext/decision_markers.h"

namespace halyx::decisionapi {

namespace json = boost::json;

namespace {

struct previewInput {
  std::string ModelID;
  std::optional<domain::DecisionPreset> Decision;
  std::string Text;
  std::optional<json::value> Inputs;
  std::optional<domain::PresetDataProtection> DataProtection;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using P = previewInput;
    return std::make_tuple(field("modelId", &P::ModelID), field("decision", &P::Decision), field("text", &P::Text),
                           field("inputs", &P::Inputs), field("dataProtection", &P::DataProtection));
  }
};

}  // namespace

void DecisionAPI::previewDecision(http::ResponseWriter& w, http::Request& r) {
  previewInput in;
  bool decoded = static_cast<bool>(httpapi::decodeJSONRequestBody(r, in, true));
  // The example inputs are a map of names to values; null counts as absent.
  if (decoded && in.Inputs && in.Inputs->is_null()) in.Inputs.reset();
  if (!decoded || (in.Inputs && !in.Inputs->is_object())) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Provide a decision preset and an example.");
    return;
  }
  if (!in.Decision || !domain::IsValidModelID(in.ModelID)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Choose an evaluation model and add questions.");
    return;
  }
  if (auto st = decision::Validate(in.Decision); !st) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", st.error().message());
    return;
  }
  json::object body{{"model", in.ModelID},
                    {"messages", json::array{json::object{{"role", "user"}, {"content", in.Text}}}}};
  if (in.Inputs) body["preset_inputs"] = *in.Inputs;
  auto encoded = std::make_shared<const std::string>(json::serialize(body));
  domain::Preset preset;
  preset.ModelID = in.ModelID;
  preset.Decision = std::move(in.Decision);
  preset.DataProtection = std::move(in.DataProtection);
  if (!deps_.Gateway) {
    httpapi::writeAPIError(w, &r, 503, "SERVICE_UNAVAILABLE", "The gateway is not available.");
    return;
  }
  http::Request attempt = r;
  attempt.context = ctx::with_value(r.context, inferenceext::decisionPreviewKey, std::move(preset));
  attempt.body = http::shared_string_body(encoded);
  attempt.content_length = static_cast<int64_t>(encoded->size());
  deps_.Gateway(w, attempt, domain::EndpointOpenAIChatCompletions, "");
}

}  // namespace halyx::decisionapi
