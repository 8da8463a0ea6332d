// Rule and guard validation: limits, the fact vocabulary and its operators,
// value forms and the special targets "fallback" and "router". What a valid
// id and a valid model target are is the caller's to say. Validation stops at
// the first problem and reports it in one RuleError; the input is untouched.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <expected>
#include <vector>

#include "internal/domain/route_pack.h"

namespace halyx::smartroute {

// Names of rules and guards: 1 to this many characters.
inline constexpr size_t MaxRuleNameLength = 120;

using IDTest = std::function<bool(std::string_view)>;

// An absent ValidID refuses every id; an absent ValidTarget every model target.
struct RuleValidation {
  IDTest ValidID;
  IDTest ValidTarget;
};
using GuardValidation = RuleValidation;

struct RuleError {
  // The JSON path of the offending field ("rules[2].when[0].value").
  std::string Field;
  // The trimmed id of the rule or guard; empty for list-level problems.
  std::string RuleID;
  std::string Reason;
  std::string Message;

  friend bool operator==(const RuleError&, const RuleError&) = default;
};

template <class T>
using Validated = std::expected<std::vector<T>, RuleError>;

// The rules with ids, names and targets trimmed, or the first problem.
Validated<domain::RoutePackRule> ValidateRules(const std::vector<domain::RoutePackRule>& rules,
                                               const RuleValidation& options);
// The guards with ids, names, watched and sent-to targets trimmed, or the first problem.
Validated<domain::RoutePackGuard> ValidateGuards(const std::vector<domain::RoutePackGuard>& guards,
                                                 const GuardValidation& options);

}  // namespace halyx::smartroute
