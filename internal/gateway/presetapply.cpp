#include "internal/gateway/presetapply.h"

#include <algorithm>
#include <array>
#include <optional>
#include <iterator>
#include <set>

#include "internal/decision/decision.h"
#include "internal/jsonx/jsonx.h"
#include "internal/modelcaps/rules.h"
#include "internal/rawjson/rawjson.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::gateway {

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

}  // namespace

ProviderOptionBucketsResult ProviderOptionBuckets(const boost::json::object& options) {
  ProviderOptionBucketsResult out;
  if (options.empty()) return out;
  bool all_objects = true;
  bool any_known = false;
  for (const auto& kv : options) {
    if (!kv.value().is_object()) all_objects = false;
    if (is_bucket_name(kv.key())) any_known = true;
  }
  if (all_objects && any_known) {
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

errs::Result<PresetApplyResult> Apply(const PresetApplyInput& input) {
  static const domain::Preset empty_preset;
  const domain::Preset& preset = input.Preset != nullptr ? *input.Preset : empty_preset;
  PresetApplyResult result;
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

  if (preset.PromptCache && preset.PromptCache->Enabled && !prompt_cache_supported(input.Kind, input.UpstreamModelID)) {
    result.Warnings.push_back({"unsupported_prompt_cache", "presets.warning.unsupportedPromptCache", "promptCache"});
  }

  if (defaults.members().empty()) {
    result.Body = std::string(input.Body);
    return result;
  }
  for (auto& m : request.members()) defaults.set(m.key, std::move(m.value));
  result.Body = rawjson::write(defaults, {.escape_html = true, .sort_keys = true});
  return result;
}

}  // namespace halyx::gateway
