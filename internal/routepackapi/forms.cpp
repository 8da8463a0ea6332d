// The forms a route pack's parts must have: slugs, target ids, metadata and
// the pricing class of a provider kind.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "internal/modelsapi/models_api.h"
#include "internal/routepackapi/route_pack_api.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::routepackapi {

namespace {

constexpr size_t maxRoutePackMetadataStringLength = 256;
constexpr size_t maxRoutePackMetadataTagLength = 64;

bool slug_char(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
         ch == '_' || ch == '-';
}

bool alnum(char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); }

bool special_target(std::string_view t) { return t.empty() || t == "fallback" || t == "router"; }

// The trimmed tags when every item is a safe string; nullopt otherwise.
std::optional<json::array> safe_tags(const json::value& v) {
  if (!v.is_array()) return std::nullopt;
  json::array out;
  for (const auto& item : v.get_array()) {
    if (!item.is_string()) return std::nullopt;
    std::string_view s(item.get_string());
    if (!safeRoutePackMetadataString(s, maxRoutePackMetadataTagLength)) return std::nullopt;
    out.emplace_back(textfmt::trim_space(s));
  }
  return out;
}

bool valid_routing_goal(const json::value& v) {
  if (!v.is_string()) return false;
  std::string_view s(v.get_string());
  return s == "balanced" || s == "local" || s == "quality" || s == "speed";
}

}  // namespace

bool validRoutePackSlug(std::string_view slug) {
  if (slug.empty() || slug.size() > 128 || !alnum(slug.front())) return false;
  return std::all_of(slug.begin(), slug.end(), slug_char);
}

bool routePackConcreteOrPoolTarget(std::string_view target) {
  return modelsapi::validModelID(target) || modelsapi::validInferencePoolModelID(target);
}

bool routePackTargetShape(std::string_view target) {
  if (target.starts_with("@route/")) return false;
  if (routePackConcreteOrPoolTarget(target)) return true;
  auto preset = modelsapi::presetModelSlug(target);
  return preset && validRoutePackSlug(*preset);
}

const std::vector<std::string>& routePackGenerationEndpointFamilies() {
  static const std::vector<std::string> families = {
      std::string(domain::EndpointOpenAIChatCompletions), std::string(domain::EndpointOpenAIResponses),
      std::string(domain::EndpointAnthropicMessages), std::string(domain::EndpointOpenAIImages)};
  return families;
}

bool routePackTextGenerationFamily(std::string_view family) {
  return family == domain::EndpointOpenAIChatCompletions || family == domain::EndpointOpenAIResponses ||
         family == domain::EndpointAnthropicMessages;
}

std::vector<std::string> routePackRuleTargets(const domain::RoutePack& pack) {
  std::vector<std::string> out;
  auto then_target = [&](const domain::RoutePackRuleThen& then) {
    if (special_target(then.Target)) return;
    out.emplace_back(textfmt::trim_space(then.Target));
  };
  for (const auto& rule : pack.Rules) then_target(rule.Then);
  for (const auto& guard : pack.Guards) {
    std::string_view watched = textfmt::trim_space(guard.Target);
    if (!watched.empty()) out.emplace_back(watched);
    then_target(guard.Then);
  }
  return out;
}

bool routePackMetadataLooksPathLike(std::string_view text) {
  return text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos;
}

bool safeRoutePackMetadataString(std::string_view text, size_t max_len) {
  std::string_view t = textfmt::trim_space(text);
  return !t.empty() && t.size() <= max_len && !routePackMetadataLooksPathLike(t);
}

std::optional<MetadataError> validateRoutePackMetadata(const json::object& metadata) {
  // Keys in byte order, so the first reported problem does not depend on
  // the map's layout.
  std::vector<std::string_view> keys;
  for (const auto& kv : metadata) keys.push_back(kv.key());
  std::sort(keys.begin(), keys.end());
  for (std::string_view key : keys) {
    const json::value& v = metadata.at(key);
    std::string field = "metadata." + std::string(key);
    if (key == "routingGoal") {
      if (!valid_routing_goal(v)) return MetadataError{field, "Route Pack routing goal is not supported."};
    } else if (key == "gaugeCapacity" || key == "tuningSamples") {
      if (!v.is_bool()) return MetadataError{field, "Route Pack Gauge capacity policy must be a boolean."};
    } else if (key == "owner" || key == "source" || key == "version") {
      if (!v.is_string() || !safeRoutePackMetadataString(v.get_string(), maxRoutePackMetadataStringLength)) {
        return MetadataError{field, "Route Pack metadata field must be a bounded non-path string."};
      }
    } else if (key == "tags") {
      if (!safe_tags(v)) return MetadataError{field, "Route Pack metadata tags must be bounded non-path strings."};
    } else {
      return MetadataError{field,
                           "Route Pack metadata supports only owner, source, version, tags, gaugeCapacity, "
                           "tuningSamples, and routingGoal."};
    }
  }
  return std::nullopt;
}

std::optional<json::object> routePackMetadataForResponse(const json::object& metadata) {
  if (metadata.empty()) return std::nullopt;
  json::object out;
  for (const auto& kv : metadata) {
    std::string_view key = kv.key();
    const json::value& v = kv.value();
    if (key == "routingGoal") {
      if (valid_routing_goal(v)) out[key] = v;
    } else if (key == "gaugeCapacity" || key == "tuningSamples") {
      if (v.is_bool()) out[key] = v;
    } else if (key == "owner" || key == "source" || key == "version") {
      if (v.is_string() && safeRoutePackMetadataString(v.get_string(), maxRoutePackMetadataStringLength)) {
        out[key] = textfmt::trim_space(std::string_view(v.get_string()));
      }
    } else if (key == "tags") {
      if (auto tags = safe_tags(v)) out[key] = std::move(*tags);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

PricingClass usagePricingProvider(std::string_view kind) {
  static constexpr std::string_view local[] = {"mlx",      "vexa",        "ollama", "cluster",
                                               "llamacpp", "foundationmodels", "openai-compatible-local"};
  static constexpr std::string_view priced[] = {"openai", "typesafe", "anthropic", "openrouter"};
  if (std::find(std::begin(local), std::end(local), kind) != std::end(local)) return {"", true, true};
  if (std::find(std::begin(priced), std::end(priced), kind) != std::end(priced)) {
    return {std::string(kind), false, true};
  }
  return {"", false, false};
}

bool providerDefinitivelyRejectedBeforeGeneration(int status) {
  return status >= 400 && status <= 499 && status != 408 && status != 499;
}

bool routePackWarningCountsAgainstValid(std::string_view code) {
  return code != "ROUTER_MODEL_MISSING" && code != "DATA_PROTECTION_NOT_READY" && code != "ROUTE_PACK_EMPTY_ROUTES";
}

}  // namespace halyx::routepackapi
