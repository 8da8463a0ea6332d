#include <cmath>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/mcpapi/mcp_api.h"
#include "internal/tokens/restrictions.h"

namespace halyx::mcpapi {

bool storedToolAccessIsValid(const std::vector<domain::ToolAccessRule>& rules) {
  if (rules.size() > tokens::MaxToolAccessRules) return false;
  std::set<std::string> seen;
  for (const auto& rule : rules) {
    if (!tokens::validToolAccessRuleID(rule.ToolID) || !domain::ValidToolPolicy(rule.Policy) ||
        rule.MaxCallsPerHour < 0 || rule.MaxCallsPerHour > domain::MaxToolCallsPerHour ||
        !domain::ValidToolInputs(rule) || !seen.insert(rule.ToolID).second) {
      return false;
    }
  }
  return true;
}

namespace {

// The rule of a tool in a list already known to be valid.
std::optional<domain::ToolAccessRule> ruleInValidList(const std::vector<domain::ToolAccessRule>& rules,
                                                      std::string_view tool_id) {
  for (const auto& rule : rules) {
    if (rule.ToolID == tool_id) return rule;
  }
  auto dot = tool_id.find('.');
  if (dot != std::string_view::npos) {
    std::string integration_rule = fmt::format("{}.*", tool_id.substr(0, dot));
    for (const auto& rule : rules) {
      if (rule.ToolID == integration_rule) return rule;
    }
  }
  for (const auto& rule : rules) {
    if (rule.ToolID == "*") return rule;
  }
  return std::nullopt;
}

}  // namespace

std::optional<domain::ToolAccessRule> toolRuleFor(const std::vector<domain::ToolAccessRule>& rules,
                                                  std::string_view tool_id) {
  if (!storedToolAccessIsValid(rules)) return std::nullopt;
  return ruleInValidList(rules, tool_id);
}

bool tokenMayDiscoverIntegration(const std::vector<domain::ToolAccessRule>& rules, std::string_view integration_id) {
  if (!storedToolAccessIsValid(rules)) return false;
  std::string integration_rule = fmt::format("{}.*", integration_id);
  std::string prefix = fmt::format("{}.", integration_id);
  std::optional<std::string> integration_policy, any_policy;
  for (const auto& rule : rules) {
    if (rule.ToolID == integration_rule) {
      integration_policy = rule.Policy;
    } else if (rule.ToolID == "*") {
      any_policy = rule.Policy;
    } else if (rule.ToolID.starts_with(prefix) && rule.Policy != domain::ToolPolicyBlock) {
      return true;
    }
  }
  if (integration_policy) return *integration_policy != domain::ToolPolicyBlock;
  if (any_policy) return *any_policy != domain::ToolPolicyBlock;
  return false;
}

bool isManagedToolProfileID(std::string_view id) {
  static const re2::RE2 managed_form("^tpm_[0-9a-f]{32}$");
  return re2::RE2::FullMatch(id, managed_form);
}

std::optional<domain::ToolAccessRule> layeredToolRule(const toolRuleLayers& layers, std::string_view tool_id) {
  for (const auto& list : layers.local) {
    if (!storedToolAccessIsValid(list)) return std::nullopt;
  }
  std::optional<domain::ToolAccessRule> rule;
  for (const auto& list : layers.local) {
    if ((rule = ruleInValidList(list, tool_id))) break;
  }
  if (!rule || !layers.managed) return rule;
  // A managed profile only narrows what the caller's own rules grant.
  auto ceiling = toolRuleFor(layers.profile, tool_id);
  if (!ceiling || ceiling->Policy == domain::ToolPolicyBlock) return std::nullopt;
  auto inputs = domain::IntersectToolInputs(rule->Inputs, ceiling->Inputs);
  if (!inputs) return std::nullopt;
  rule->Inputs = std::move(*inputs);
  if (rule->Policy != domain::ToolPolicyBlock && ceiling->Policy == domain::ToolPolicyAdminApproves) {
    rule->Policy = std::string(domain::ToolPolicyAdminApproves);
  }
  if (rule->Policy != domain::ToolPolicyBlock && rule->Policy != domain::ToolPolicyAdminApproves &&
      ceiling->Policy == domain::ToolPolicyAsk) {
    rule->Policy = std::string(domain::ToolPolicyAsk);
  }
  if (ceiling->MaxCallsPerHour > 0 && (rule->MaxCallsPerHour == 0 || rule->MaxCallsPerHour > ceiling->MaxCallsPerHour)) {
    rule->MaxCallsPerHour = ceiling->MaxCallsPerHour;
  }
  return rule;
}

errs::Result<std::string> applyToolInputs(std::string_view arguments, const domain::ToolInputRules& rules) {
  if (rules.empty()) return std::string(arguments);
  auto args = rawjson::parse(arguments);
  if (!args || !args->is_object()) return errs::fail("tool arguments must be an object");
  rawjson::collapse_duplicate_members(*args);
  for (const auto& [name, rule] : rules) {
    if (!rule.FixedValue.empty()) {
      auto fixed = rawjson::parse(rule.FixedValue);
      if (!fixed) return errs::fail("tool input is not allowed");
      args->set(name, std::move(*fixed));
      continue;
    }
    const rawjson::Value* given = args->find(name);
    if (given == nullptr || !rule.AllowedValues ||
        !domain::ToolInputValueAllowed(rawjson::write(*given, {.escape_html = false}), *rule.AllowedValues)) {
      return errs::fail("tool input is not allowed");
    }
  }
  return rawjson::write(*args, {.escape_html = false, .sort_keys = true});
}

rawjson::Value rawMCPID(const std::optional<std::string>& id) {
  if (!id || rawjson::trim_space(*id).empty()) return rawjson::Value::null();
  auto v = rawjson::parse(*id);
  if (!v) return rawjson::Value::null();
  if (v->is_number()) {
    auto d = v->to_double();
    if (!d) return rawjson::Value::null();
    bool integral = std::trunc(*d) == *d && std::fabs(*d) < 1e21;
    std::string text = integral ? fmt::format("{:.0f}", *d) : fmt::format("{}", *d);
    auto n = rawjson::Value::number(text);
    return n ? std::move(*n) : rawjson::Value::null();
  }
  if (v->is_string() || v->is_null()) return std::move(*v);
  return rawjson::Value::null();
}

bool ToolCallSlots::tryAcquire(const std::string& token_id, int64_t token_limit) {
  int64_t limit = token_limit <= 0 ? defaultTokenToolCalls : std::min<int64_t>(token_limit, maxToolCallsInFlight);
  std::lock_guard lock(mu_);
  if (total_ >= maxToolCallsInFlight || per_token_[token_id] >= limit) {
    if (per_token_[token_id] == 0) per_token_.erase(token_id);
    return false;
  }
  ++total_;
  ++per_token_[token_id];
  return true;
}

void ToolCallSlots::release(const std::string& token_id) {
  std::lock_guard lock(mu_);
  --total_;
  if (--per_token_[token_id] <= 0) per_token_.erase(token_id);
}

}  // namespace halyx::mcpapi
