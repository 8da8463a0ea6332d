#include "internal/domain/tool_access.h"

namespace halyx::domain {

bool ValidToolPolicy(std::string_view v) {
  return v == ToolPolicyAllow || v == ToolPolicyAsk || v == ToolPolicyAdminApproves || v == ToolPolicyBlock;
}

void ToolInputRule::to_json(jsonx::Writer& w) const {
  w.begin_object();
  if (!FixedValue.empty()) {
    w.key("fixedValue");
    w.raw(FixedValue);
  }
  if (AllowedValues && !AllowedValues->empty()) {
    w.key("allowedValues");
    w.begin_array();
    for (const auto& v : *AllowedValues) w.raw(v);
    w.end_array();
  }
  w.end_object();
}
errs::Status ToolInputRule::from_json(const jsonx::json::value&, ToolInputRule&, const jsonx::DecodeOptions&) {
  return {};
}

bool ValidToolInputs(const ToolAccessRule&) { return false; }
std::optional<std::vector<ToolAccessRule>> CloneToolAccess(const std::optional<std::vector<ToolAccessRule>>& r) {
  return r;
}
std::vector<ToolAccessRule> CloneToolAccess(const std::vector<ToolAccessRule>& r) { return r; }
bool ToolInputValueAllowed(std::string_view, const std::vector<std::string>&) { return false; }
std::optional<ToolInputRules> IntersectToolInputs(const ToolInputRules& local, const ToolInputRules&) {
  return local;
}
std::optional<std::string> CanonicalToolInputValue(std::string_view) { return std::nullopt; }
std::string MCPToolName(std::string_view) { return {}; }
std::optional<std::string> MCPToolID(std::string_view) { return std::nullopt; }
bool MCPToolNameForIntegration(std::string_view, std::string_view) { return false; }
std::string mcpNameHash(std::string_view) { return {}; }

}  // namespace halyx::domain
