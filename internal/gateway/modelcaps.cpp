#include "internal/gateway/modelcaps.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "internal/textfmt/textfmt.h"

namespace halyx::gateway {

namespace {

// The strings of a list value, trimmed and lower-cased, empty ones dropped.
std::vector<std::string> normalized_strings(const boost::json::value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) continue;
    std::string s = textfmt::ascii_lower(textfmt::trim_space(std::string_view(item.get_string())));
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

bool has(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

Capability evidence(const boost::json::object& metadata, std::string_view list_name,
                    std::initializer_list<std::string_view> object_keys) {
  for (std::string_view key : {"providerCapabilities", "runtimeCapabilities"}) {
    const auto* v = metadata.if_contains(key);
    if (v == nullptr || !v->is_array()) continue;
    auto list = normalized_strings(v);
    if (has(list, "completion")) return {has(list, list_name), true};
  }
  const auto* caps = metadata.if_contains("providerCapabilities");
  if (caps != nullptr && caps->is_object()) {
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
  }
  return {};
}

}  // namespace

Capability SupportsParameter(const boost::json::object& metadata, std::string_view name) {
  auto list = normalized_strings(metadata.if_contains("supportedParameters"));
  if (list.empty()) return {};
  return {has(list, textfmt::ascii_lower(textfmt::trim_space(name))), true};
}

Capability ImageInput(const boost::json::object& metadata) {
  auto modalities = normalized_strings(metadata.if_contains("inputModalities"));
  if (!modalities.empty()) return {has(modalities, "image"), true};
  return evidence(metadata, "vision", {"image_input", "vision"});
}

Capability ImageInputForKind(std::string_view kind, const boost::json::object& metadata) {
  if (kind == "foundationmodels") return {false, true};
  return ImageInput(metadata);
}

Capability ToolUse(const boost::json::object& metadata) {
  Capability p = SupportsParameter(metadata, "tools");
  if (p.known) return p;
  return evidence(metadata, "tools", {"tool_use", "tools"});
}

}  // namespace halyx::gateway
