// Id and name forms of the preset routes and the checks of a preset's
// generation settings.
#include <cmath>

#include "internal/controlapi/control_api.h"
#include "internal/decision/decision.h"
#include "internal/httpapi/shared_tables.h"
#include "internal/modelsapi/models_api.h"
#include "internal/presetapi/preset_api.h"
#include "internal/presetapply/presetapply.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::presetapi {

namespace {

std::optional<double> number_of(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return std::nullopt;
}

struct Bound {
  std::string_view key;
  double min;
  std::optional<double> max;
  bool min_inclusive = true;
  bool whole = false;
};

// Checked in this order; the first failing key is named.
constexpr Bound kBounds[] = {
    {"temperature", 0, 2},
    {"top_p", 0, 1},
    {"min_p", 0, 1},
    {"presence_penalty", -2, 2},
    {"frequency_penalty", -2, 2},
    {"repetition_penalty", 0, std::nullopt},
    {"max_tokens", 0, std::nullopt, false, true},
    {"top_k", 0, std::nullopt, false, true},
    {"seed", 0, std::nullopt, true, true},
};

bool within(const Bound& b, const json::value& v) {
  auto n = number_of(v);
  if (!n || !std::isfinite(*n)) return false;
  if (b.whole && std::floor(*n) != *n) return false;
  if (b.min_inclusive ? *n < b.min : *n <= b.min) return false;
  return !b.max || *n <= *b.max;
}

presetValidationError field_error(std::string message, std::string_view field) {
  return {std::move(message), json::object{{"field", field}}};
}

}  // namespace

HALYX_JSON_CODEC_DEFINE(putPresetRequest)

bool validPresetSlug(std::string_view slug) { return modelsapi::validModelSlug(slug); }

bool validPresetModelID(std::string_view id) {
  return modelsapi::validModelID(id) || modelsapi::validInferencePoolModelID(id) ||
         modelsapi::routePackModelSlug(id).has_value();
}

// Names follow the rule of provider names: trimmed, simple case folding.
bool samePresetName(std::string_view a, std::string_view b) { return controlapi::sameProviderName(a, b); }

std::optional<presetValidationError> validatePresetParamBounds(const json::object& params, std::string_view prefix) {
  for (const Bound& b : kBounds) {
    const json::value* v = params.if_contains(b.key);
    if (v == nullptr) continue;
    if (!within(b, *v)) return field_error("Preset param is out of range.", fmt::format("{}{}", prefix, b.key));
  }
  return std::nullopt;
}

json::object namespacedProviderOptions(const json::object& options) {
  if (options.empty() || presetapply::looksNamespaced(options)) return options;
  return json::object{{"*", options}};
}

bool requiresDecisionDefinition(const domain::Model& model) {
  auto serves = [&](std::string_view family) {
    return std::find(model.EndpointFamilies.begin(), model.EndpointFamilies.end(), family) !=
           model.EndpointFamilies.end();
  };
  return serves(domain::EndpointEvaluationSystemOne) && !serves(domain::EndpointOpenAIChatCompletions) &&
         !serves(domain::EndpointOpenAIResponses) && !serves(domain::EndpointAnthropicMessages);
}

std::optional<presetValidationError> validatePresetGenerationControls(const putPresetRequest& req) {
  if (auto st = decision::Validate(req.Decision); !st) return presetValidationError{st.error().message(), {}};
  const bool thinking_set = req.Thinking && !req.Thinking->IsZero();
  if (req.Decision) {
    const bool virtual_model = req.ModelID.starts_with(domain::PresetModelPrefix) ||
                               req.ModelID.starts_with(domain::RouteModelPrefix) ||
                               req.ModelID.starts_with(domain::PoolModelPrefix);
    if (!req.Params.empty() || !req.ProviderOptions.empty() || thinking_set || req.PromptCache ||
        (req.Acceleration && req.Acceleration->Enabled) || (req.WebSearch && req.WebSearch->Enabled) ||
        virtual_model) {
      return presetValidationError{"Decision presets need a direct evaluation model and decision settings only.", {}};
    }
  }
  if (req.Thinking) {
    const auto& effort = req.Thinking->Effort;
    if (!effort.empty() && effort != "minimal" && effort != "low" && effort != "medium" && effort != "high" &&
        effort != "max" && effort != "off") {
      return presetValidationError{"Preset thinking effort is not supported.",
                                   json::object{{"field", "thinking.effort"}, {"effort", effort}}};
    }
    const auto& display = req.Thinking->Display;
    if (!display.empty() && display != "omitted" && display != "summarized") {
      return presetValidationError{"Preset thinking display is not supported.",
                                   json::object{{"field", "thinking.display"}, {"display", display}}};
    }
  }
  if (req.WebSearch && (req.WebSearch->MaxSearches < 0 || req.WebSearch->MaxSearches > domain::MaxPresetMaxSearches)) {
    return field_error("Preset web search allows 1 to 10 searches per answer.", "webSearch.maxSearches");
  }
  if (req.PromptCache && !req.PromptCache->TTL.empty() && req.PromptCache->TTL != "5m" &&
      req.PromptCache->TTL != "1h") {
    return presetValidationError{"Preset prompt cache ttl is not supported.",
                                 json::object{{"field", "promptCache.ttl"}, {"ttl", req.PromptCache->TTL}}};
  }
  if (auto e = validatePresetParamBounds(req.Params, "params.")) return e;
  if (!presetapply::looksNamespaced(req.ProviderOptions)) {
    return validatePresetParamBounds(req.ProviderOptions, "providerOptions.");
  }
  for (const auto& kv : req.ProviderOptions) {
    if (!kv.value().is_object()) continue;
    if (auto e = validatePresetParamBounds(kv.value().get_object(), fmt::format("providerOptions.{}.", std::string_view(kv.key())))) {
      return e;
    }
  }
  return std::nullopt;
}

}  // namespace halyx::presetapi
