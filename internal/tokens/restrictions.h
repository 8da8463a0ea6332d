// What a token may be restricted to, checked and normalised the same way for
// client tokens, connected-app grants, coding-agent enrolments and tool
// profiles: allowed models, labels, tool access rules and request limits;
// and which stored tokens are client tokens.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/operational.h"

namespace halyx::tokens {

inline constexpr size_t MaxAllowedModels = 64;
inline constexpr size_t MaxAllowedModelBytes = 256;
inline constexpr size_t MaxToolAccessRules = 256;
inline constexpr size_t MaxToolRuleIDBytes = 128;

// Each normaliser answers nullopt for invalid input and otherwise the
// normalised list (empty when nothing is left). Counts are taken before
// duplicates are dropped; the first of equal entries stays in its place.

// At most 64 entries, each trimmed of white space and then 1 to 256 bytes.
std::optional<std::vector<std::string>> normalizeTokenAllowedModels(const std::vector<std::string>& entries);
// At most 16 entries, each trimmed and lower-cased, then a valid label
// (domain::ValidTokenLabel).
std::optional<std::vector<std::string>> normalizeTokenLabels(const std::vector<std::string>& entries);
// At most 256 rules; per rule the tool id trimmed and valid
// (validToolAccessRuleID), one of the four policies, 0 to 100000 calls an
// hour, valid input rules, and no tool id twice. The result is a deep copy.
std::optional<std::vector<domain::ToolAccessRule>> normalizeTokenToolAccess(
    const std::vector<domain::ToolAccessRule>& rules);
// "*"; an integration id ("[a-z][a-z0-9-]{1,47}") followed by ".*"; or one
// tool id of 1 to 128 letters, digits, ".", "_" and "-".
bool validToolAccessRuleID(std::string_view toolID);

// Each limit within its closed range: concurrent 0..1024, pending 0..4096,
// daily 0..1e9, monthly 0..3e10.
bool validTokenLimits(const domain::TokenLimits& limits);

// "tok_" and 8 to 128 letters, digits, "_" and "-".
bool validTokenID(std::string_view id);

// The roles of client tokens: "admin", "inference" and the empty role.
bool isClientTokenRole(std::string_view role);

}  // namespace halyx::tokens
