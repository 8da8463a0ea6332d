#include <algorithm>
#include <array>
#include <map>

#include "internal/presetsuggest/presetsuggest.h"

namespace halyx::presetsuggest {

HALYX_JSON_CODEC_DEFINE(PresetSuggestionSettings)
HALYX_JSON_CODEC_DEFINE(PresetSuggestionReason)

namespace {

// What a goal asks of a preset; zero and empty fields suggest nothing.
struct recipe {
  double temperature = 0;
  double topP = 0;
  // The recipe's temperature wins over the publisher's unless the model reasons.
  bool keepTemperature = false;
  domain::ThinkingEffort thinking;
  bool promptCache = false;
  int64_t maxTokens = 0;
  // The output cap is sized from the context length.
  bool longOutput = false;
};

const std::map<std::string, recipe, std::less<>>& recipes() {
  static const std::map<std::string, recipe, std::less<>> table{
      {"chat", {.temperature = 0.7, .promptCache = true}},
      {"coding", {.temperature = 0.2, .keepTemperature = true, .thinking = "medium", .promptCache = true}},
      {"writing", {.temperature = 0.8, .topP = 0.95, .thinking = "low"}},
      {"precise", {.temperature = 0.1, .keepTemperature = true, .thinking = "high"}},
      {"brainstorm", {.temperature = 1.0, .topP = 0.95, .keepTemperature = true, .thinking = "low"}},
      {"long_documents", {.temperature = 0.3, .thinking = "medium", .promptCache = true, .longOutput = true}},
      {"fast", {.temperature = 0.5, .thinking = "off", .maxTokens = 1024}},
  };
  return table;
}

recipe recipe_for(std::string_view goal) {
  auto it = recipes().find(goal);
  return it == recipes().end() ? recipe{} : it->second;
}

// One sampling value the suggestion proposes.
struct chosen {
  std::string name;
  json::value value;
  bool publisher = false;
};

PresetSuggestionReason reason(std::string field, std::string code, json::object values = {}) {
  return {std::move(field), std::move(code), std::move(values)};
}

json::object sorted(const json::object& o) {
  std::vector<std::string_view> keys;
  for (const auto& kv : o) keys.push_back(kv.key());
  std::sort(keys.begin(), keys.end());
  json::object out;
  for (auto k : keys) out[k] = o.at(k);
  return out;
}

}  // namespace

const std::vector<std::string>& Goals() {
  static const std::vector<std::string> goals{"chat",       "coding",         "writing", "precise",
                                              "brainstorm", "long_documents", "fast"};
  return goals;
}

bool IsGoal(std::string_view goal) { return std::ranges::find(Goals(), goal) != Goals().end(); }

Suggestion Suggest(const Input& input) {
  const recipe r = recipe_for(input.Goal);
  const Facts& f = input.Facts;
  Suggestion out;
  auto& s = out.settings;
  auto& reasons = out.reasons;
  s.ModelID = f.ModelID;
  s.Routing = domain::RoutingPolicy{.PreferLocal = true, .AllowFallbacks = false, .AllowPaidFallback = false};

  // Thinking first: whether the model reasons decides everything after it.
  const domain::ThinkingEffort wanted = input.Brief ? domain::ThinkingEffort("off") : r.thinking;
  if (!wanted.empty() && f.Thinking.Supported) {
    if (wanted == "off") {
      if (f.Thinking.Verified && f.Thinking.CanDisable && f.ThinkingOffSafe) {
        s.Thinking = domain::PresetThinking{.Effort = "off"};
        reasons.push_back(reason("thinking", "thinking_off"));
      } else {
        reasons.push_back(reason("thinking", "thinking_no_off"));
      }
    } else if (f.Thinking.Verified && f.Thinking.Effort) {
      s.Thinking = domain::PresetThinking{.Effort = wanted};
      reasons.push_back(reason("thinking", "thinking_level", {{"effort", wanted}}));
    } else {
      reasons.push_back(reason("thinking", "thinking_model_default"));
    }
  }
  const bool reasoning = f.Thinking.Supported && !(s.Thinking && s.Thinking->Effort == "off");
  // A reasoning cloud model samples best with its provider's own defaults.
  const bool provider_defaults = f.Relay || (reasoning && !f.Local);
  if (provider_defaults) {
    reasons.push_back(reason("params", f.Relay ? "sampling_relay" : "sampling_provider_default"));
  } else {
    Sampling publisher = f.Publisher;
    double recipe_top_p = r.topP;
    if (f.TemperatureOnly) {
      publisher.TopP.reset();
      publisher.TopK.reset();
      publisher.MinP.reset();
      recipe_top_p = 0;
    }
    std::vector<chosen> values;
    if (publisher.Temperature && (!r.keepTemperature || reasoning)) {
      values.push_back({"temperature", *publisher.Temperature, true});
    } else if (r.temperature > 0) {
      values.push_back({"temperature", r.temperature, false});
    }
    if (publisher.TopP) {
      values.push_back({"top_p", *publisher.TopP, true});
    } else if (recipe_top_p > 0) {
      values.push_back({"top_p", recipe_top_p, false});
    }
    if (publisher.TopK) values.push_back({"top_k", *publisher.TopK, true});
    if (publisher.MinP) values.push_back({"min_p", *publisher.MinP, true});
    // The publisher's values first, then the recipe's, each group by name.
    std::ranges::sort(values, [](const chosen& a, const chosen& b) {
      return a.publisher != b.publisher ? a.publisher : a.name < b.name;
    });
    for (const auto& v : values) {
      s.Params[v.name] = v.value;
      if (v.publisher) {
        reasons.push_back(reason("params." + v.name, "publisher_sampling", {{"value", v.value}}));
      } else {
        reasons.push_back(reason("params." + v.name, "goal_sampling", {{"goal", input.Goal}, {"value", v.value}}));
      }
    }
  }

  if (r.promptCache && f.PromptCache) {
    s.PromptCache = domain::PresetPromptCache{.Enabled = true};
    reasons.push_back(reason("promptCache", "prompt_cache", {{"goal", input.Goal}}));
  }

  // A reasoning model spends its output on thinking first, so a cap meant
  // for short answers would cut the answer itself.
  const bool cap_wanted = input.Brief || r.maxTokens > 0;
  if (!provider_defaults && !(cap_wanted && reasoning)) {
    auto lowered = [&](int64_t v) { return f.MaxOutputTokens > 0 && f.MaxOutputTokens < v ? f.MaxOutputTokens : v; };
    if (input.Brief) {
      int64_t v = f.MaxOutputTokens >= 1 && f.MaxOutputTokens < briefMaxTokens ? f.MaxOutputTokens : briefMaxTokens;
      s.Params["max_tokens"] = v;
      reasons.push_back(reason("params.max_tokens", "output_brief", {{"value", v}}));
    } else if (r.maxTokens > 0) {
      int64_t v = lowered(r.maxTokens);
      s.Params["max_tokens"] = v;
      reasons.push_back(reason("params.max_tokens", "output_short", {{"value", v}}));
    } else if (r.longOutput && f.ContextTokens > 0) {
      int64_t t = lowered((f.ContextTokens / 4096) * 1024);
      if (t >= 1024) {
        s.Params["max_tokens"] = t;
        reasons.push_back(
            reason("params.max_tokens", "output_fits_memory", {{"context", f.ContextTokens}, {"value", t}}));
      }
    }
  }
  if (cap_wanted && reasoning) {
    for (auto& rs : reasons) {
      if (rs.Code == "thinking_no_off") rs.Values["uncapped"] = true;
    }
  }

  const presetapply::PresetAccelerationInput off{.Enabled = false, .Mode = std::string(domain::AccelerationModeOff)};
  if (f.Acceleration && !f.Acceleration->DraftModelID.empty() && input.Goal == "long_documents") {
    // A draft model's guesses rarely hold over long documents.
    s.Acceleration = off;
    reasons.push_back(reason("acceleration", "acceleration_long_documents",
                             {{"draftModelId", f.Acceleration->DraftModelID},
                              {"draftName", f.Acceleration->DraftName},
                              {"mode", f.Acceleration->Mode}}));
  } else if (f.Acceleration) {
    s.Acceleration = presetapply::PresetAccelerationInput{
        .Enabled = true, .Mode = f.Acceleration->Mode, .DraftModelID = f.Acceleration->DraftModelID};
    if (!f.Acceleration->DraftModelID.empty()) {
      reasons.push_back(reason("acceleration", "acceleration_draft",
                               {{"draftModelId", f.Acceleration->DraftModelID},
                                {"draftName", f.Acceleration->DraftName}}));
    } else {
      reasons.push_back(reason("acceleration", "acceleration_native"));
    }
  } else {
    s.Acceleration = off;
    if (f.AccelerationSupported) reasons.push_back(reason("acceleration", "acceleration_none"));
  }
  s.Params = sorted(s.Params);
  return out;
}

Suggestion Prune(Suggestion suggestion, const std::vector<domain::PresetWarning>& warnings) {
  auto& s = suggestion.settings;
  std::vector<std::string> dropped;
  for (const auto& w : warnings) {
    if (w.Code == "unsupported_param") {
      s.Params.erase(w.Field);
      dropped.push_back("params." + w.Field);
    } else if (w.Code == "unsupported_thinking" || w.Code == "unsupported_thinking_display") {
      s.Thinking.reset();
      dropped.push_back("thinking");
    } else if (w.Code == "unsupported_prompt_cache") {
      s.PromptCache.reset();
      dropped.push_back("promptCache");
    }
  }
  std::erase_if(suggestion.reasons,
                [&](const PresetSuggestionReason& r) { return std::ranges::find(dropped, r.Field) != dropped.end(); });
  return suggestion;
}

}  // namespace halyx::presetsuggest
