#include "internal/modelcaps/rules.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "internal/domain/catalog.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelcaps {

namespace json = boost::json;

namespace {

bool has(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::optional<std::vector<std::string>> member_strings(const json::object& metadata, std::string_view key) {
  return stringValues(metadata.if_contains(key));
}

// A non-empty list under key, else nullopt.
std::optional<std::vector<std::string>> nonempty_strings(const json::object& metadata, std::string_view key) {
  auto list = member_strings(metadata, key);
  if (!list || list->empty()) return std::nullopt;
  return list;
}

}  // namespace

std::vector<std::string> normalizeStrings(const json::array& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    if (!item.is_string()) continue;
    std::string s = textfmt::ascii_lower(textfmt::trim_space(std::string_view(item.get_string())));
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::vector<std::string>> stringValues(const json::value* v) {
  if (v == nullptr || !v->is_array()) return std::nullopt;
  return normalizeStrings(v->get_array());
}

int64_t intValue(const json::value* v) {
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    uint64_t u = v->get_uint64();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                            : static_cast<int64_t>(u);
  }
  if (v->is_double()) {
    double d = std::trunc(v->get_double());
    if (std::isnan(d)) return 0;
    // Out-of-range numbers saturate rather than overflow.
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

std::string modelIdentity(std::string_view model_id, const json::object& metadata) {
  if (const auto* up = metadata.if_contains("upstreamModelId"); up && up->is_string()) {
    std::string_view v = textfmt::trim_space(std::string_view(up->get_string()));
    if (!v.empty()) return std::string(v);
  }
  if (size_t slash = model_id.find('/'); slash != std::string_view::npos) {
    std::string_view rest = textfmt::trim_space(model_id.substr(slash + 1));
    if (!rest.empty()) return std::string(rest);
  }
  return std::string(textfmt::trim_space(model_id));
}

Capability SupportsParameter(const json::object& metadata, std::string_view name) {
  auto list = nonempty_strings(metadata, "supportedParameters");
  if (!list) return {};
  return {has(*list, textfmt::ascii_lower(textfmt::trim_space(name))), true};
}

Capability capabilityEvidence(const json::object& metadata, std::string_view list_name,
                              std::initializer_list<std::string_view> object_keys) {
  for (std::string_view key : {"providerCapabilities", "runtimeCapabilities"}) {
    auto list = member_strings(metadata, key);
    if (list && has(*list, "completion")) return {has(*list, list_name), true};
  }
  const auto* caps = metadata.if_contains("providerCapabilities");
  if (caps == nullptr || !caps->is_object()) return {};
  for (std::string_view key : object_keys) {
    const auto* m = caps->get_object().if_contains(key);
    if (m == nullptr) continue;
    if (m->is_bool()) return {m->get_bool(), true};
    if (m->is_object()) {
      const auto* s = m->get_object().if_contains("supported");
      if (s != nullptr && s->is_bool()) return {s->get_bool(), true};
    }
    return {false, true};
  }
  return {};
}

Capability ImageInput(const json::object& metadata) {
  if (auto modalities = nonempty_strings(metadata, "inputModalities")) return {has(*modalities, "image"), true};
  return capabilityEvidence(metadata, "vision", {"image_input", "vision"});
}

Capability ImageInputForKind(std::string_view kind, const json::object& metadata) {
  if (auto fixed = InputModalitiesForKind(kind)) return {has(*fixed, "image"), true};
  return ImageInput(metadata);
}

Capability ToolUse(const json::object& metadata) {
  if (Capability p = SupportsParameter(metadata, "tools"); p.known) return p;
  return capabilityEvidence(metadata, "tools", {"tool_use", "tools"});
}

Capability FileInput(std::string_view kind, const json::object& metadata) {
  if (auto fixed = InputModalitiesForKind(kind)) return {has(*fixed, "file"), true};
  if (auto modalities = member_strings(metadata, "inputModalities");
      modalities && (has(*modalities, "file") || has(*modalities, "pdf"))) {
    return {true, true};
  }
  return capabilityEvidence(metadata, "file", {"pdf_input"});
}

std::optional<std::vector<std::string>> InputModalitiesForKind(std::string_view kind) {
  if (kind == domain::ProviderKindFoundationModels) return std::vector<std::string>{"text"};
  return std::nullopt;
}

void ApplyKindInputModalities(std::string_view kind, json::object& metadata) {
  auto fixed = InputModalitiesForKind(kind);
  if (!fixed) return;
  json::array list;
  for (auto& m : *fixed) list.emplace_back(m);
  metadata["inputModalities"] = std::move(list);
}

bool IsBedrockClaudeModel(std::string_view model_id, const json::object& metadata) {
  std::string identity = textfmt::ascii_lower(modelIdentity(model_id, metadata));
  return identity.starts_with("anthropic.") || identity.find(".anthropic.") != std::string::npos;
}

bool IsBedrockClaudeModel(std::string_view model_id) {
  static const json::object none;
  return IsBedrockClaudeModel(model_id, none);
}

bool PromptCacheSupportedForModel(std::string_view kind, std::string_view upstream_model_id) {
  if (kind == domain::ProviderKindAnthropic) return true;
  if (kind == domain::ProviderKindOpenRouter) {
    return textfmt::ascii_lower(textfmt::trim_space(upstream_model_id)).starts_with("anthropic/");
  }
  return false;
}

}  // namespace halyx::modelcaps
