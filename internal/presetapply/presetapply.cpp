#include "internal/presetapply/presetapply.h"
#include "internal/presetapply/acceleration_input.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <array>
#include <optional>
#include <iterator>
#include <set>

#include "internal/decision/decision.h"
#include "internal/jsonx/jsonx.h"
#include "internal/modelcaps/rules.h"
#include "internal/modelcaps/thinking.h"
#include "internal/rawjson/rawjson.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::presetapply {

HALYX_JSON_CODEC_DEFINE(PresetAccelerationInput)

namespace {

constexpr std::array<std::string_view, 12> kBucketNames = {"*",      "openai", "anthropic", "openrouter",
                                                           "bedrock", "azure",  "openai-compatible-local",
                                                           "ollama", "llamacpp", "mlx", "cliproxy", "cluster"};

bool is_bucket_name(std::string_view name) {
  return std::find(kBucketNames.begin(), kBucketNames.end(), name) != kBucketNames.end();
}

const std::set<std::string_view>& openai_chat_fields() {
  static const std::set<std::string_view> s = {
      "audio",          "frequency_penalty", "function_call",        "functions",
      "logit_bias",     "logprobs",          "max_completion_tokens", "max_tokens",
      "messages",       "metadata",          "modalities",           "model",
      "moderation",     "n",                 "parallel_tool_calls",  "prediction",
      "presence_penalty", "prompt_cache_key", "prompt_cache_options", "prompt_cache_retention",
      "reasoning_effort", "response_format", "safety_identifier",    "seed",
      "service_tier",   "stop",              "store",                "stream",
      "stream_options", "temperature",       "tool_choice",          "tools",
      "top_logprobs",   "top_p",             "user",                 "verbosity",
      "web_search_options"};
  return s;
}

const std::set<std::string_view>& openai_responses_fields() {
  static const std::set<std::string_view> s = {
      "background",    "context_management",   "conversation",          "include",
      "input",         "instructions",         "max_output_tokens",     "max_tool_calls",
      "metadata",      "model",                "moderation",            "parallel_tool_calls",
      "previous_response_id", "prompt",        "prompt_cache_key",      "prompt_cache_options",
      "prompt_cache_retention", "reasoning",   "safety_identifier",     "service_tier",
      "store",         "stream",               "stream_options",        "temperature",
      "text",          "tool_choice",          "tools",                 "top_logprobs",
      "top_p",         "truncation",           "user"};
  return s;
}

const std::set<std::string_view>& images_fields() {
  static const std::set<std::string_view> s = {"model",  "prompt",         "n",               "size",
                                               "quality", "seed",          "steps",           "guidance_scale",
                                               "negative_prompt", "output_format", "response_format", "stream",
                                               "partial_images", "user"};
  return s;
}

// The fields a target accepts; nullopt when unrestricted.
struct Accepted {
  const std::set<std::string_view>* fixed = nullptr;
  std::optional<std::set<std::string>> listed;
  bool restricted() const { return fixed != nullptr || listed.has_value(); }
  bool contains(std::string_view key) const {
    if (fixed != nullptr) return fixed->contains(key);
    if (listed) return listed->contains(std::string(key));
    return true;
  }
};

Accepted accepted_fields(std::string_view kind, std::string_view endpoint, const boost::json::object* metadata) {
  Accepted a;
  if (kind == "openai" && endpoint == domain::EndpointOpenAIChatCompletions) a.fixed = &openai_chat_fields();
  if (kind == "openai" && endpoint == domain::EndpointOpenAIResponses) a.fixed = &openai_responses_fields();
  if (kind == "images" && endpoint == domain::EndpointOpenAIImages) a.fixed = &images_fields();
  if (kind == "openrouter" && metadata != nullptr) {
    if (auto listed = modelcaps::stringValues(metadata->if_contains("supportedParameters")); listed && !listed->empty()) {
      a.listed.emplace(std::make_move_iterator(listed->begin()), std::make_move_iterator(listed->end()));
    }
  }
  return a;
}

bool options_restricted(std::string_view kind, std::string_view endpoint) {
  return (kind == "openai" &&
          (endpoint == domain::EndpointOpenAIChatCompletions || endpoint == domain::EndpointOpenAIResponses)) ||
         (kind == "images" && endpoint == domain::EndpointOpenAIImages);
}

domain::PresetWarning unsupported_param(std::string_view key) {
  return {"unsupported_param", "presets.warning.unsupportedParam", std::string(key)};
}

errs::Result<rawjson::Value> to_raw(const boost::json::value& v) { return rawjson::parse(jsonx::encode(v)); }

std::vector<std::string> sorted_keys(const boost::json::object& o) {
  std::vector<std::string> keys;
  keys.reserve(o.size());
  for (const auto& kv : o) keys.emplace_back(kv.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Without an upstream id the kind alone decides.
bool prompt_cache_supported(std::string_view kind, std::string_view upstream) {
  if (upstream.empty()) return kind == "anthropic" || kind == "openrouter";
  return modelcaps::PromptCacheSupportedForModel(kind, upstream);
}

bool thinking_endpoint(std::string_view endpoint) {
  return endpoint == domain::EndpointOpenAIChatCompletions || endpoint == domain::EndpointOpenAIResponses ||
         endpoint == domain::EndpointAnthropicMessages;
}

// The request's own output limit, else the model's; 0 when neither is known.
// The preset's params are not consulted: the budget must fit what is sent.
int64_t effective_max_tokens(const rawjson::Value& request, const boost::json::object* metadata) {
  for (std::string_view key : {"max_tokens", "max_completion_tokens", "max_output_tokens"}) {
    const rawjson::Value* v = request.find(key);
    if (v == nullptr || !v->is_number()) continue;
    if (auto n = v->to_int64(); n && *n > 0) return *n;
  }
  if (metadata == nullptr) return 0;
  const boost::json::value* m = metadata->if_contains("maxTokens");
  if (m == nullptr) return 0;
  if (m->is_int64()) return m->get_int64();
  if (m->is_uint64()) return static_cast<int64_t>(std::min<uint64_t>(m->get_uint64(), INT64_MAX));
  if (m->is_double()) {
    const double d = m->get_double();
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

struct ThinkingInput {
  std::string Kind;
  std::string ModelID;
  std::string Endpoint;
  domain::PresetThinking Thinking;
  modelcaps::ThinkingSupport Support;
  const boost::json::object* Metadata = nullptr;
  int64_t MaxTokens = 0;
  rawjson::Value* Target = nullptr;
};

struct ThinkingOutcome {
  std::vector<domain::PresetWarning> Warnings;
  bool FilterReasoning = false;
  bool MergeOutputConfig = false;
};

const domain::PresetWarning kUnsupportedEffort{"unsupported_thinking", "presets.warning.unsupportedThinkingEffort",
                                               "thinking.effort"};
const domain::PresetWarning kUnsupportedDisplay{"unsupported_thinking_display",
                                                "presets.warning.unsupportedThinkingDisplay", "thinking.display"};

rawjson::Value str(std::string_view s) { return rawjson::Value::string(std::string(s)); }

std::string_view openai_effort(std::string_view effort, const modelcaps::ThinkingSupport& support) {
  if (effort == "minimal" || effort == "low" || effort == "medium" || effort == "high") return effort;
  if (effort == "max") return support.MaxEffort.empty() ? std::string_view("high") : std::string_view(support.MaxEffort);
  if (effort == "off") return "none";
  return {};
}

std::string_view openrouter_effort(std::string_view effort) {
  if (effort == "minimal" || effort == "low") return "low";
  if (effort == "medium" || effort == "high") return effort;
  if (effort == "max") return "high";
  return {};
}

std::string_view adaptive_effort(std::string_view effort) {
  if (effort == "minimal") return "low";
  if (effort == "low" || effort == "medium" || effort == "high" || effort == "max") return effort;
  return {};
}

int64_t anthropic_budget(std::string_view effort) {
  if (effort == "minimal") return 1024;
  if (effort == "low") return 1600;
  if (effort == "medium") return 16000;
  if (effort == "high" || effort == "max") return 32000;
  return 0;
}

ThinkingOutcome openai_thinking(const ThinkingInput& in) {
  ThinkingOutcome out;
  const auto& t = in.Thinking;
  const std::string_view mapped = openai_effort(t.Effort, in.Support);
  if (!t.Effort.empty() && mapped.empty()) out.Warnings.push_back(kUnsupportedEffort);
  if (in.Endpoint == domain::EndpointOpenAIResponses) {
    rawjson::Value reasoning = rawjson::Value::object();
    if (!mapped.empty()) reasoning.set("effort", str(mapped));
    if (t.Display == "summarized") reasoning.set("summary", str("auto"));
    if (!reasoning.members().empty()) in.Target->set("reasoning", std::move(reasoning));
    return out;
  }
  if (t.Display == "omitted") out.FilterReasoning = true;
  if (t.Display == "summarized") out.Warnings.push_back(kUnsupportedDisplay);
  if (!mapped.empty()) in.Target->set("reasoning_effort", str(mapped));
  return out;
}

ThinkingOutcome openrouter_thinking(const ThinkingInput& in) {
  ThinkingOutcome out;
  const auto& t = in.Thinking;
  rawjson::Value reasoning = rawjson::Value::object();
  if (t.Effort == "off") {
    reasoning.set("enabled", rawjson::Value::boolean(false));
  } else if (auto mapped = openrouter_effort(t.Effort); !mapped.empty()) {
    reasoning.set("effort", str(mapped));
  }
  if (t.Display == "omitted") reasoning.set("exclude", rawjson::Value::boolean(true));
  if (t.Display == "summarized") out.Warnings.push_back(kUnsupportedDisplay);
  if (!reasoning.members().empty()) in.Target->set("reasoning", std::move(reasoning));
  return out;
}

ThinkingOutcome template_toggle_thinking(const ThinkingInput& in) {
  ThinkingOutcome out;
  const auto& t = in.Thinking;
  if (t.Display == "omitted") out.FilterReasoning = true;
  if (t.Display == "summarized") out.Warnings.push_back(kUnsupportedDisplay);
  if (t.Effort == "off") {
    rawjson::Value kwargs = rawjson::Value::object();
    kwargs.set("enable_thinking", rawjson::Value::boolean(false));
    in.Target->set("chat_template_kwargs", std::move(kwargs));
  } else if (!t.Effort.empty()) {
    out.Warnings.push_back(kUnsupportedEffort);
  }
  return out;
}

ThinkingOutcome anthropic_thinking(const ThinkingInput& in) {
  ThinkingOutcome out;
  const auto& t = in.Thinking;
  rawjson::Value thinking = rawjson::Value::object();
  if (t.Effort == "off") {
    thinking.set("type", str("disabled"));
    in.Target->set("thinking", std::move(thinking));
    if (!t.Display.empty()) out.Warnings.push_back(kUnsupportedDisplay);
    return out;
  }
  if (in.Support.Adaptive) {
    thinking.set("type", str("adaptive"));
    if (!t.Display.empty()) thinking.set("display", str(t.Display));
    in.Target->set("thinking", std::move(thinking));
    if (auto mapped = adaptive_effort(t.Effort); !mapped.empty()) {
      rawjson::Value config = rawjson::Value::object();
      if (const auto* existing = in.Target->find("output_config"); existing != nullptr && existing->is_object()) {
        config = *existing;
      }
      config.set("effort", str(mapped));
      in.Target->set("output_config", std::move(config));
      out.MergeOutputConfig = true;
    }
    return out;
  }
  // Without a budget nothing can be sent: the display can still be honoured
  // by filtering.
  auto without_thinking = [&](const std::optional<domain::PresetWarning>& reason) {
    if (t.Display == "omitted") out.FilterReasoning = true;
    if (t.Display == "summarized") out.Warnings.push_back(kUnsupportedDisplay);
    if (reason) out.Warnings.push_back(*reason);
  };
  int64_t budget = anthropic_budget(t.Effort);
  if (budget == 0) {
    without_thinking(t.Effort.empty() ? std::nullopt : std::optional(kUnsupportedEffort));
    return out;
  }
  // The budget must stay below the output limit.
  if (in.MaxTokens >= 1 && in.MaxTokens <= budget) {
    budget = in.MaxTokens - 1;
    if (budget < anthropicMinimumThinkingBudget) {
      without_thinking(
          domain::PresetWarning{"unsupported_thinking", "presets.warning.thinkingBudgetTooLarge", "thinking.effort"});
      return out;
    }
  }
  thinking.set("type", str("enabled"));
  thinking.set("budget_tokens", rawjson::Value::number(budget));
  if (!t.Display.empty()) thinking.set("display", str(t.Display));
  in.Target->set("thinking", std::move(thinking));
  return out;
}

errs::Result<ThinkingOutcome> apply_thinking(const ThinkingInput& in) {
  if (!in.Support.Supported) {
    ThinkingOutcome out;
    out.Warnings.push_back({"unsupported_thinking", "presets.warning.unsupportedThinking", "thinking.effort"});
    return out;
  }
  static const boost::json::object no_metadata;
  const boost::json::object& metadata = in.Metadata != nullptr ? *in.Metadata : no_metadata;
  if (in.Kind == "anthropic" || (in.Kind == "bedrock" && modelcaps::IsBedrockClaudeModel(in.ModelID, metadata))) {
    return anthropic_thinking(in);
  }
  if (in.Kind == "openrouter") return openrouter_thinking(in);
  if (in.Kind == "mlx" || in.Kind == "llamacpp") return template_toggle_thinking(in);
  return openai_thinking(in);
}

}  // namespace

bool looksNamespaced(const boost::json::object& options) {
  bool any_known = false;
  for (const auto& kv : options) {
    if (!kv.value().is_object()) return false;
    if (is_bucket_name(kv.key())) any_known = true;
  }
  return any_known;
}

ProviderOptionBucketsResult ProviderOptionBuckets(const boost::json::object& options) {
  ProviderOptionBucketsResult out;
  if (options.empty()) return out;
  if (looksNamespaced(options)) {
    for (const auto& key : sorted_keys(options)) {
      if (is_bucket_name(key)) {
        out.buckets[key] = options.at(key).get_object();
      } else {
        out.unknown.push_back(key);
      }
    }
    return out;
  }
  out.buckets["*"] = options;
  return out;
}

errs::Result<Result> Apply(const Input& input) {
  static const domain::Preset empty_preset;
  const domain::Preset& preset = input.Preset != nullptr ? *input.Preset : empty_preset;
  Result result;
  if (preset.Decision) {
    if (input.DecisionModel && input.Endpoint == domain::EndpointOpenAIChatCompletions) {
      // The chat becomes an evaluation: the preset's questions bound with the
      // request's inputs.
      auto applied = decision::Apply(*preset.Decision, input.Body);
      if (!applied) {
        if (const auto* e = decision::as_error(applied.error()))
          return errs::fail(errs::typed(DecisionError{e->Field, e->Message}));
        return errs::fail(applied.error());
      }
      result.Body = std::move(*applied);
      return result;
    }
    return errs::fail(errs::typed(DecisionError{"model", "Use Chat Completions with a decision model preset."}));
  }

  rawjson::Value request = rawjson::Value::object();
  if (!textfmt::trim_space(input.Body).empty()) {
    auto first = rawjson::parse_prefix(input.Body);
    if (!first) return errs::fail(first.error());
    if (first->value.is_object()) {
      request = std::move(first->value);
    } else if (!first->value.is_null()) {
      return errs::fail(jsonx::type_error(jsonx::kind_name(first->value), "object", ""));
    }
  }

  const Accepted accepted = accepted_fields(input.Kind, input.Endpoint, input.Metadata);
  rawjson::Value defaults = rawjson::Value::object();
  auto put_default = [&](const std::string& key, const boost::json::value& v) -> errs::Status {
    auto raw = to_raw(v);
    if (!raw) return errs::fail(raw.error());
    defaults.set(key, std::move(*raw));
    return {};
  };

  for (const auto& key : sorted_keys(preset.Params)) {
    if (!accepted.restricted() || accepted.contains(key)) {
      if (auto st = put_default(key, preset.Params.at(key)); !st) return errs::fail(st.error());
    } else {
      result.Dropped.push_back(key);
      result.Warnings.push_back(unsupported_param(key));
    }
  }

  auto buckets = ProviderOptionBuckets(preset.ProviderOptions);
  for (const auto& name : buckets.unknown) {
    result.Warnings.push_back({"unknown_provider_bucket", "presets.warning.unknownProviderBucket", name});
  }
  const bool restrict_options = options_restricted(input.Kind, input.Endpoint);
  for (const std::string& bucket_name : {std::string("*"), std::string(input.Kind)}) {
    auto it = buckets.buckets.find(bucket_name);
    if (it == buckets.buckets.end()) continue;
    for (const auto& key : sorted_keys(it->second)) {
      if (restrict_options && !accepted.contains(key)) {
        if (std::find(result.Dropped.begin(), result.Dropped.end(), key) == result.Dropped.end()) {
          result.Dropped.push_back(key);
        }
        auto w = unsupported_param(key);
        if (std::find(result.Warnings.begin(), result.Warnings.end(), w) == result.Warnings.end()) {
          result.Warnings.push_back(std::move(w));
        }
        continue;
      }
      if (auto st = put_default(key, it->second.at(key)); !st) return errs::fail(st.error());
    }
  }

  bool merge_output_config = false;
  if (preset.Thinking && !preset.Thinking->IsZero() && thinking_endpoint(input.Endpoint)) {
    ThinkingInput ti;
    ti.Kind = input.Kind;
    ti.Endpoint = input.Endpoint;
    ti.Thinking = *preset.Thinking;
    ti.Metadata = input.Metadata;
    ti.MaxTokens = effective_max_tokens(request, input.Metadata);
    ti.Target = &defaults;
    // The given upstream id governs the capability lookup over a stale
    // "upstreamModelId" in the metadata.
    ti.ModelID = std::string(textfmt::trim_space(input.UpstreamModelID));
    static const boost::json::object no_metadata;
    boost::json::object lookup_metadata = input.Metadata != nullptr ? *input.Metadata : no_metadata;
    if (ti.ModelID.empty()) {
      ti.ModelID = preset.ModelID;
    } else {
      lookup_metadata.erase("upstreamModelId");
    }
    ti.Support = modelcaps::ThinkingForModel(input.Kind, ti.ModelID, lookup_metadata);
    auto outcome = apply_thinking(ti);
    if (!outcome) return errs::fail(outcome.error());
    for (auto& w : outcome->Warnings) result.Warnings.push_back(std::move(w));
    result.FilterReasoning = outcome->FilterReasoning;
    merge_output_config = outcome->MergeOutputConfig;
  }

  if (preset.PromptCache && preset.PromptCache->Enabled && !prompt_cache_supported(input.Kind, input.UpstreamModelID)) {
    result.Warnings.push_back({"unsupported_prompt_cache", "presets.warning.unsupportedPromptCache", "promptCache"});
  }

  if (defaults.members().empty()) {
    result.Body = std::string(input.Body);
    return result;
  }
  for (auto& m : request.members()) {
    if (merge_output_config && m.key == "output_config" && m.value.is_object()) {
      if (auto* base = defaults.find("output_config"); base != nullptr && base->is_object()) {
        for (auto& inner : m.value.members()) base->set(inner.key, std::move(inner.value));
        continue;
      }
    }
    defaults.set(m.key, std::move(m.value));
  }
  result.Body = rawjson::write(defaults, {.escape_html = true, .sort_keys = true});
  return result;
}

ValidationResult Validate(std::string_view kind, std::string_view endpoint, const boost::json::object* metadata,
                          std::string_view upstream_model_id, const domain::Preset& preset) {
  Input in;
  in.Preset = &preset;
  in.Kind = std::string(kind);
  in.Endpoint = std::string(endpoint);
  in.Metadata = metadata;
  in.UpstreamModelID = std::string(upstream_model_id);
  in.Body = "{}";
  auto applied = Apply(in);
  ValidationResult out;
  if (!applied) return out;
  out.Warnings = std::move(applied->Warnings);
  out.Valid = out.Warnings.empty();
  return out;
}

}  // namespace halyx::presetapply
