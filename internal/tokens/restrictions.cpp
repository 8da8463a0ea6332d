#include "internal/tokens/restrictions.h"

#include <algorithm>
#include <set>

#include "internal/domain/tool_access.h"
#include "internal/textfmt/textfmt.h"
#include "internal/tokens/tokens.h"

namespace halyx::tokens {

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// "[a-z][a-z0-9-]{1,47}"
bool validIntegrationID(std::string_view id) {
  if (id.size() < 2 || id.size() > 48) return false;
  if (id.front() < 'a' || id.front() > 'z') return false;
  return std::all_of(id.begin() + 1, id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// "[A-Za-z0-9_.-]{1,128}"
bool validPlainToolID(std::string_view id) {
  if (id.empty() || id.size() > MaxToolRuleIDBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return ascii_alnum(c) || c == '_' || c == '.' || c == '-'; });
}

// Keeps the first of equal entries in place.
std::vector<std::string> without_duplicates(std::vector<std::string> in) {
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> out;
  out.reserve(in.size());
  for (auto& e : in) {
    if (seen.insert(e).second) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> normalizeTokenAllowedModels(const std::vector<std::string>& entries) {
  if (entries.size() > MaxAllowedModels) return std::nullopt;
  std::vector<std::string> trimmed;
  trimmed.reserve(entries.size());
  for (const auto& e : entries) {
    std::string_view t = textfmt::trim_space(e);
    if (t.empty() || t.size() > MaxAllowedModelBytes) return std::nullopt;
    trimmed.emplace_back(t);
  }
  return without_duplicates(std::move(trimmed));
}

std::optional<std::vector<std::string>> normalizeTokenLabels(const std::vector<std::string>& entries) {
  if (entries.size() > static_cast<size_t>(domain::MaxTokenLabels)) return std::nullopt;
  std::vector<std::string> labels;
  labels.reserve(entries.size());
  for (const auto& e : entries) {
    std::string label = textfmt::ascii_lower(textfmt::trim_space(e));
    if (!domain::ValidTokenLabel(label)) return std::nullopt;
    labels.push_back(std::move(label));
  }
  return without_duplicates(std::move(labels));
}

bool validToolAccessRuleID(std::string_view toolID) {
  if (toolID == "*") return true;
  if (toolID.size() >= 2 && toolID.ends_with(".*")) return validIntegrationID(toolID.substr(0, toolID.size() - 2));
  return validPlainToolID(toolID);
}

std::optional<std::vector<domain::ToolAccessRule>> normalizeTokenToolAccess(
    const std::vector<domain::ToolAccessRule>& rules) {
  if (rules.size() > MaxToolAccessRules) return std::nullopt;
  std::set<std::string, std::less<>> seen;
  std::vector<domain::ToolAccessRule> out;
  out.reserve(rules.size());
  for (const auto& in : rules) {
    domain::ToolAccessRule rule = in;
    rule.ToolID = std::string(textfmt::trim_space(in.ToolID));
    if (!validToolAccessRuleID(rule.ToolID)) return std::nullopt;
    if (!domain::ValidToolPolicy(rule.Policy)) return std::nullopt;
    if (rule.MaxCallsPerHour < 0 || rule.MaxCallsPerHour > domain::MaxToolCallsPerHour) return std::nullopt;
    if (!domain::ValidToolInputs(rule)) return std::nullopt;
    if (!seen.insert(rule.ToolID).second) return std::nullopt;
    out.push_back(std::move(rule));
  }
  return domain::CloneToolAccess(out);
}

bool validTokenLimits(const domain::TokenLimits& l) {
  auto within = [](int64_t v, int64_t max) { return v >= 0 && v <= max; };
  return within(l.MaxConcurrentRequests, domain::MaxTokenConcurrentRequests) &&
         within(l.MaxPendingRequests, domain::MaxTokenPendingRequests) &&
         within(l.DailyTokenLimit, domain::MaxTokenDailyLimit) &&
         within(l.MonthlyTokenLimit, domain::MaxTokenMonthlyLimit);
}

bool validTokenID(std::string_view id) {
  if (!id.starts_with(IDPrefix)) return false;
  std::string_view rest = id.substr(IDPrefix.size());
  if (rest.size() < 8 || rest.size() > 128) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) { return ascii_alnum(c) || c == '_' || c == '-'; });
}

bool isClientTokenRole(std::string_view role) {
  return role.empty() || role == domain::TokenRoleAdmin || role == domain::TokenRoleInference;
}

}  // namespace halyx::tokens
