#include "internal/smartroute/validate.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "internal/domain/operational.h"
#include "internal/smartroute/facts.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::smartroute {

namespace {

constexpr size_t maxListWords = 16;

std::string trimmed(std::string_view s) { return std::string(textfmt::trim_space(s)); }

bool validRuleName(std::string_view name) {
  if (name.empty() || !textfmt::valid_utf8(name)) return false;
  size_t runes = 0;
  for (size_t i = 0; i < name.size();) {
    auto [r, n] = textfmt::decode_rune(name, i);
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return false;
    ++runes;
    i += n;
  }
  return runes <= MaxRuleNameLength;
}

std::string levelsMessage(std::span<const std::string_view> levels) {
  return fmt::format("Rule value must be one of: {}.", fmt::join(levels, ", "));
}

template <class T>
bool inList(const T& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// The message of a value that does not fit the fact and operator; empty when it fits.
std::string valueProblem(const RuleFactSpec& spec, std::string_view op, const domain::RoutePackRuleValue& v) {
  using domain::RoutePackRuleValueKind;
  if (spec.Kind == FactKindNumber) {
    if (v.Kind != domain::RouteRuleValueNumber || !std::isfinite(v.Number) || v.Number < 0) {
      return "Rule value must be a number that is zero or more.";
    }
    if (spec.Bit == FactTimeHour && (v.Number != std::floor(v.Number) || v.Number > 23)) {
      return "An hour must be a whole number from 0 to 23.";
    }
    if (spec.Bit == FactRandomPercent && v.Number > 100) return "A percent must be from 0 to 100.";
    return {};
  }
  if (spec.Kind == FactKindLevel) {
    bool ok;
    if (op == domain::RouteRuleOpEq || op == domain::RouteRuleOpNe) {
      ok = v.Kind == domain::RouteRuleValueWord && inList(spec.Levels, v.Word);
    } else {
      ok = v.Kind == domain::RouteRuleValueWords && !v.Words.empty() && v.Words.size() <= spec.Levels.size() &&
           std::all_of(v.Words.begin(), v.Words.end(),
                       [&](const std::string& w) { return inList(spec.Levels, w); });
    }
    return ok ? std::string() : levelsMessage(spec.Levels);
  }
  if (spec.Kind == FactKindFlag) {
    return v.Kind == domain::RouteRuleValueBool ? std::string() : "Rule value must be true or false.";
  }
  std::vector<std::string> words;
  if (op == domain::RouteRuleOpHas) {
    if (v.Kind != domain::RouteRuleValueWord) return "Rule value must be one word.";
    words.push_back(v.Word);
  } else {
    if (v.Kind != domain::RouteRuleValueWords || v.Words.empty() || v.Words.size() > maxListWords) {
      return fmt::format("Rule value must be a list of 1 to {} words.", maxListWords);
    }
    words = v.Words;
  }
  if (spec.Bit == FactProtectionCategories &&
      !std::all_of(words.begin(), words.end(), [&](const std::string& w) { return inList(spec.Levels, w); })) {
    return levelsMessage(spec.Levels);
  }
  if (spec.Bit == FactCallerTokenLabels &&
      !std::all_of(words.begin(), words.end(), [](const std::string& w) { return domain::ValidTokenLabel(w); })) {
    return "A label uses lowercase letters, numbers, dots, underscores, or hyphens, up to 32 characters.";
  }
  return {};
}

std::optional<RuleError> validateCondition(const domain::RoutePackRuleCondition& c, const std::string& path,
                                           const std::string& owner, bool guard) {
  const RuleFactSpec* spec = LookupRuleFact(c.Fact);
  if (spec == nullptr) return RuleError{path + ".fact", owner, "unknown_fact", "Rule fact is not supported."};
  if (spec->Guard != guard) {
    return RuleError{path + ".fact", owner, "fact_not_allowed",
                     guard ? "A guard can only read target facts." : "Target facts can only be read by guards."};
  }
  if (!inList(domain::RouteRuleOps, c.Op)) {
    return RuleError{path + ".op", owner, "unknown_operator", "Rule operator is not supported."};
  }
  if (!inList(RuleFactOps(*spec), c.Op)) {
    return RuleError{path + ".op", owner, "operator_not_allowed",
                     fmt::format("Rule operator {} does not apply to {}.", c.Op, c.Fact)};
  }
  if (std::string problem = valueProblem(*spec, c.Op, c.Value); !problem.empty()) {
    return RuleError{path + ".value", owner, "invalid_value", std::move(problem)};
  }
  return std::nullopt;
}

bool namesModel(const std::string& target, const RuleValidation& options) {
  return !target.empty() && target != domain::RouteTargetFallback && target != domain::RouteTargetRouter &&
         options.ValidTarget && options.ValidTarget(target);
}

// The id, name and conditions shared by rules and guards.
template <class T>
std::optional<RuleError> validateCommon(const T& in, T& out, const std::string& path, std::set<std::string>& seen,
                                        const RuleValidation& options, bool guard) {
  const char* kind = guard ? "Guard" : "Rule";
  out.ID = trimmed(in.ID);
  if (!options.ValidID || !options.ValidID(out.ID)) {
    return RuleError{path + ".id", out.ID, "invalid_rule_id",
                     fmt::format("{} ID must use letters, numbers, dots, underscores, or hyphens.", kind)};
  }
  if (!seen.insert(out.ID).second) {
    return RuleError{path + ".id", out.ID, "duplicate_rule_id",
                     fmt::format("{} IDs must be unique within a Smart Route.", kind)};
  }
  out.Name = trimmed(in.Name);
  if (!validRuleName(out.Name)) {
    return RuleError{path + ".name", out.ID, "invalid_rule_name",
                     fmt::format("{} name is required, must be at most {} characters, and cannot contain control "
                                 "characters.",
                                 kind, MaxRuleNameLength)};
  }
  return std::nullopt;
}

template <class T>
std::optional<RuleError> validateConditions(const T& in, const std::string& path, const std::string& id, bool guard) {
  const char* kind = guard ? "guard" : "rule";
  if (in.When.empty()) {
    return RuleError{path + ".when", id, "no_conditions", fmt::format("A {} needs at least one condition.", kind)};
  }
  if (in.When.size() > static_cast<size_t>(domain::MaxRoutePackRuleConditions)) {
    return RuleError{path + ".when", id, "too_many_conditions",
                     fmt::format("A {} can have at most {} conditions.", kind, domain::MaxRoutePackRuleConditions)};
  }
  for (size_t j = 0; j < in.When.size(); ++j) {
    if (auto e = validateCondition(in.When[j], fmt::format("{}.when[{}]", path, j), id, guard)) return e;
  }
  return std::nullopt;
}

}  // namespace

Validated<domain::RoutePackRule> ValidateRules(const std::vector<domain::RoutePackRule>& rules,
                                               const RuleValidation& options) {
  if (rules.size() > static_cast<size_t>(domain::MaxRoutePackRules)) {
    return std::unexpected(RuleError{"rules", "", "too_many_rules",
                                     fmt::format("A Smart Route can have at most {} rules.",
                                                 domain::MaxRoutePackRules)});
  }
  std::vector<domain::RoutePackRule> out;
  out.reserve(rules.size());
  std::set<std::string> seen;
  for (size_t i = 0; i < rules.size(); ++i) {
    const auto& in = rules[i];
    const std::string path = fmt::format("rules[{}]", i);
    domain::RoutePackRule rule;
    if (auto e = validateCommon(in, rule, path, seen, options, false)) return std::unexpected(std::move(*e));
    if (auto e = validateConditions(in, path, rule.ID, false)) return std::unexpected(std::move(*e));
    rule.When = in.When;
    rule.Then.Target = trimmed(in.Then.Target);
    const std::string& t = rule.Then.Target;
    if (t.empty()) {
      return std::unexpected(RuleError{path + ".then.target", rule.ID, "invalid_then",
                                       "A rule must name a target: a model, preset, Inference Pool, fallback, or "
                                       "router."});
    }
    if (t != domain::RouteTargetFallback && t != domain::RouteTargetRouter && !namesModel(t, options)) {
      return std::unexpected(RuleError{path + ".then.target", rule.ID, "invalid_target",
                                       "Rule target must be a Halyx model ID, preset, Inference Pool, fallback, or "
                                       "router."});
    }
    out.push_back(std::move(rule));
  }
  return out;
}

Validated<domain::RoutePackGuard> ValidateGuards(const std::vector<domain::RoutePackGuard>& guards,
                                                 const GuardValidation& options) {
  if (guards.size() > static_cast<size_t>(domain::MaxRoutePackGuards)) {
    return std::unexpected(RuleError{"guards", "", "too_many_guards",
                                     fmt::format("A Smart Route can have at most {} guards.",
                                                 domain::MaxRoutePackGuards)});
  }
  std::vector<domain::RoutePackGuard> out;
  out.reserve(guards.size());
  std::set<std::string> seen;
  for (size_t i = 0; i < guards.size(); ++i) {
    const auto& in = guards[i];
    const std::string path = fmt::format("guards[{}]", i);
    domain::RoutePackGuard guard;
    if (auto e = validateCommon(in, guard, path, seen, options, true)) return std::unexpected(std::move(*e));
    guard.Target = trimmed(in.Target);
    if (!namesModel(guard.Target, options)) {
      return std::unexpected(RuleError{path + ".target", guard.ID, "invalid_target",
                                       "A guard watches a Halyx model ID, preset, or Inference Pool."});
    }
    if (auto e = validateConditions(in, path, guard.ID, true)) return std::unexpected(std::move(*e));
    guard.When = in.When;
    guard.Then.Target = trimmed(in.Then.Target);
    const std::string& t = guard.Then.Target;
    if (t != domain::RouteTargetFallback && (!namesModel(t, options) || t == guard.Target)) {
      return std::unexpected(RuleError{path + ".then.target", guard.ID, "invalid_target",
                                       "A guard sends to another model, preset, Inference Pool, or the fallback."});
    }
    out.push_back(std::move(guard));
  }
  return out;
}

}  // namespace halyx::smartroute
