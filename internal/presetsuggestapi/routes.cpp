// The two suggestion routes: the options a client offers and one suggestion,
// checked in a fixed order so that a client always learns the first thing
// wrong with its request.
#include "internal/gateway/router.h"
#include "internal/httpapi/envelope.h"
#include "internal/presetsuggestapi/suggestion_api.h"
#include "internal/searchgateway/request.h"
#include "internal/smartroute/classifier.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::presetsuggestapi {

namespace json = boost::json;

namespace {

// The request body's cap: a goal or a short wish and a model id.
constexpr size_t maxSuggestionRequestBytes = 8192;
constexpr size_t maxWishBytes = 2000;

struct PresetSuggestionRequest {
  std::string ModelID;
  std::string Goal;
  std::string Request;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = PresetSuggestionRequest;
    return std::make_tuple(field("modelId", &R::ModelID, omitempty), field("goal", &R::Goal, omitempty),
                           field("request", &R::Request, omitempty));
  }
};
HALYX_JSON_CODEC(PresetSuggestionRequest);
HALYX_JSON_CODEC_DEFINE(PresetSuggestionRequest)

struct PresetSuggestionOptions {
  std::string Object = "quav.halyx.preset_suggestion_options";
  std::vector<std::string> Goals;
  bool RequestSupported = false;
  std::string Interpreter;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using O = PresetSuggestionOptions;
    return std::make_tuple(field("object", &O::Object), field("goals", &O::Goals),
                           field("requestSupported", &O::RequestSupported),
                           field("interpreter", &O::Interpreter, omitempty));
  }
};
HALYX_JSON_CODEC(PresetSuggestionOptions);
HALYX_JSON_CODEC_DEFINE(PresetSuggestionOptions)

struct PresetSuggestionFacts {
  int64_t ContextTokens = 0;
  int64_t ModelMaxContext = 0;
  int64_t MaxOutputTokens = 0;
  bool PublisherParams = false;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using F = PresetSuggestionFacts;
    return std::make_tuple(field("contextTokens", &F::ContextTokens, omitempty),
                           field("modelMaxContext", &F::ModelMaxContext, omitempty),
                           field("maxOutputTokens", &F::MaxOutputTokens, omitempty),
                           field("publisherParams", &F::PublisherParams, omitempty));
  }
};
HALYX_JSON_CODEC(PresetSuggestionFacts);
HALYX_JSON_CODEC_DEFINE(PresetSuggestionFacts)

struct PresetSuggestion {
  std::string Object = "quav.halyx.preset_suggestion";
  std::string Goal;
  std::string GoalSource;
  std::string Interpreter;
  bool Brief = false;
  presetsuggest::PresetSuggestionSettings Settings;
  // Always a list, empty when there are none.
  std::vector<presetsuggest::PresetSuggestionReason> Reasons;
  PresetSuggestionFacts Facts;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using S = PresetSuggestion;
    return std::make_tuple(field("object", &S::Object), field("goal", &S::Goal), field("goalSource", &S::GoalSource),
                           field("interpreter", &S::Interpreter, omitempty), field("brief", &S::Brief, omitempty),
                           field("settings", &S::Settings), field("reasons", &S::Reasons), field("facts", &S::Facts));
  }
};
HALYX_JSON_CODEC(PresetSuggestion);
HALYX_JSON_CODEC_DEFINE(PresetSuggestion)

void invalid(http::ResponseWriter& w, const http::Request& r, std::string_view message,
             std::optional<json::value> details = std::nullopt) {
  httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", message, std::move(details));
}

json::object one(std::string_view key, std::string_view value) { return json::object{{key, value}}; }

bool serves_chat(const domain::Model& model) {
  for (const auto& f : model.EndpointFamilies) {
    if (f == "openai.chat_completions" || f == "anthropic.messages" || f == "openai.responses") return true;
  }
  return false;
}

}  // namespace

SuggestionAPI::SuggestionAPI(SuggestionDeps deps) : deps_(std::move(deps)) {}

smartroute::Classifier* SuggestionAPI::presetRouterClassifier() {
  // A router the gateway's breaker holds back is not asked for presets either.
  if (deps_.RouteClassifier && deps_.RouteBreakerState) {
    if (auto state = deps_.RouteBreakerState(); !state.empty() && state != "closed") return nullptr;
  }
  if (deps_.PresetRequestClassifier) return deps_.PresetRequestClassifier.get();
  return deps_.RouteClassifier.get();
}

presetsuggest::Interpreter SuggestionAPI::presetInterpreter(const ctx::Context& c) {
  presetsuggest::Interpreter in;
  in.Evaluator = deps_.TaskModel.get();
  in.EvaluatorReady = [this, &c] { return deps_.TaskModel && deps_.TaskModelReady && deps_.TaskModelReady(c); };
  in.Classifier = presetRouterClassifier();
  return in;
}

void SuggestionAPI::presetSuggestionOptions(http::ResponseWriter& w, http::Request& r) {
  PresetSuggestionOptions out;
  out.Goals = presetsuggest::Goals();
  out.Interpreter = presetInterpreter(r.context).Available(r.context);
  out.RequestSupported = !out.Interpreter.empty();
  httpapi::writeJSON(w, 200, out);
}

void SuggestionAPI::suggestPreset(http::ResponseWriter& w, http::Request& r) {
  PresetSuggestionRequest req;
  if (auto st = httpapi::decodeJSONRequestBody(r, req, true, maxSuggestionRequestBytes); !st) {
    if (errs::is(st.error(), http::ErrBodyTooLarge)) {
      httpapi::writeAPIError(w, &r, 413, "INVALID_REQUEST", "Preset suggestion request exceeds the supported size.");
      return;
    }
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid preset suggestion request.");
    return;
  }
  const std::string model_id = textfmt::trimmed(req.ModelID);
  if (!domain::IsValidModelID(model_id)) {
    return invalid(w, r, "Choose an installed or connected model.", one("field", "modelId"));
  }
  const std::string wish = textfmt::trimmed(req.Request);
  if (!req.Goal.empty() && !wish.empty()) return invalid(w, r, "Send a goal or a request, not both.");
  if (req.Goal.empty() && wish.empty()) return invalid(w, r, "A goal or a request is required.", one("field", "goal"));
  if (!req.Goal.empty() && !presetsuggest::IsGoal(req.Goal)) {
    return invalid(w, r, "Preset goal is not supported.", one("field", "goal"));
  }
  if (wish.size() > maxWishBytes || searchgateway::rune_count(wish) > presetsuggest::MaxRequestRunes) {
    return invalid(w, r, "Request is too long.", one("field", "request"));
  }
  auto resolved = deps_.Router->ResolveModel(r.context, model_id);
  if (!resolved) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load model.");
    return;
  }
  if (!*resolved) {
    httpapi::writeAPIError(w, &r, 404, "MODEL_NOT_FOUND", "Model was not found.", one("modelId", model_id));
    return;
  }
  const domain::Model& model = **resolved;
  if (!serves_chat(model)) return invalid(w, r, "Choose a model that can chat.", one("modelId", model_id));

  PresetSuggestion out;
  out.Goal = req.Goal;
  out.GoalSource = "selected";
  if (!wish.empty()) {
    auto read = presetInterpreter(r.context).Interpret(r.context, wish);
    if (!read) {
      if (errs::is(read.error(), presetsuggest::ErrNoInterpreter)) {
        httpapi::writeAPIError(w, &r, 409, "PRESET_REQUEST_UNAVAILABLE",
                               "No on-device model can read requests right now. Choose a goal instead.");
      } else {
        httpapi::writeAPIError(w, &r, 503, "PRESET_REQUEST_UNAVAILABLE",
                               "The request could not be read. Choose a goal instead.");
      }
      return;
    }
    out.Goal = read->Goal;
    out.Brief = read->Brief;
    out.Interpreter = read->Interpreter;
    out.GoalSource = "request";
  }
  auto facts = presetSuggestionFacts(r.context, model);
  if (!facts) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to suggest a preset.");
    return;
  }
  auto suggestion = presetsuggest::Suggest({out.Goal, out.Brief, facts->engine});
  domain::Preset candidate;
  candidate.ModelID = model.ID;
  candidate.Params = suggestion.settings.Params;
  candidate.Thinking = suggestion.settings.Thinking;
  candidate.PromptCache = suggestion.settings.PromptCache;
  auto warnings = deps_.PresetWarnings ? deps_.PresetWarnings(r.context, candidate)
                                       : errs::Result<std::vector<domain::PresetWarning>>{};
  if (!warnings) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to suggest a preset.");
    return;
  }
  suggestion = presetsuggest::Prune(std::move(suggestion), *warnings);
  out.Settings = std::move(suggestion.settings);
  out.Reasons = std::move(suggestion.reasons);
  out.Facts.ContextTokens = facts->engine.ContextTokens;
  out.Facts.ModelMaxContext = facts->modelMaxContext;
  out.Facts.MaxOutputTokens = facts->engine.MaxOutputTokens;
  for (const auto& reason : out.Reasons) out.Facts.PublisherParams |= reason.Code == "publisher_sampling";
  httpapi::writeJSON(w, 200, out);
}

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<SuggestionAPI> api) {
  auto h = [&api](void (SuggestionAPI::*method)(http::ResponseWriter&, http::Request&)) {
    return httpapi::bindHandler(api, method);
  };
  return {
      {"GET", "/v1/preset-suggestions", "", h(&SuggestionAPI::presetSuggestionOptions)},
      {"POST", "/v1/preset-suggestions", "", h(&SuggestionAPI::suggestPreset)},
  };
}

}  // namespace halyx::presetsuggestapi
