#include "internal/domain/data_protection.h"

#include <cmath>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/textfmt/textfmt.h"

namespace halyx::domain {

bool ValidDataProtectionCategory(std::string_view v) {
  for (auto c : DataProtectionCategories)
    if (c == v) return true;
  return false;
}
bool ValidDataProtectionCategoryAction(std::string_view v) {
  return v == DataProtectionActionBlock || v == DataProtectionActionIgnore || v == DataProtectionActionRedact;
}
bool ValidDataProtectionRuleKind(std::string_view v) {
  return v == DataProtectionRuleKindGlob || v == DataProtectionRuleKindLiteral || v == DataProtectionRuleKindRegex;
}
bool ValidDataProtectionRuleEffect(std::string_view v) {
  return v == DataProtectionRuleEffectAllow || v == DataProtectionRuleEffectBlock || v == DataProtectionRuleEffectRedact;
}
bool ValidDataProtectionRedactionStyle(std::string_view v) {
  return v == DataProtectionRedactionPlaceholder || v == DataProtectionRedactionPseudonym;
}

namespace {

std::map<DataProtectionCategory, DataProtectionCategoryAction> default_categories() {
  std::map<DataProtectionCategory, DataProtectionCategoryAction> m;
  for (auto c : DataProtectionCategories) m.emplace(c, DataProtectionActionRedact);
  for (auto c : {DataProtectionCategoryCredentials, DataProtectionCategoryPayment, DataProtectionCategoryGovernmentID})
    m[std::string(c)] = DataProtectionActionBlock;
  for (auto c : {DataProtectionCategoryTime, DataProtectionCategoryAge, DataProtectionCategoryOrganization,
                 DataProtectionCategoryWeb, DataProtectionCategoryPlace})
    m[std::string(c)] = DataProtectionActionIgnore;
  return m;
}

double clamp_confidence(double c) {
  if (std::isnan(c) || c < 0) return 0;
  if (c > 1) return 1;
  return c;
}

bool confidence_in_range(double c) { return c >= -0.000000001 && c <= 1.000000001; }

errs::Error policy_error(std::string field, std::string message) {
  return errs::typed(DataProtectionPolicyError{std::move(field), std::move(message)});
}

errs::Status validate_categories(const std::map<DataProtectionCategory, DataProtectionCategoryAction>& categories,
                                 std::string_view field) {
  for (const auto& [category, action] : categories) {
    if (!ValidDataProtectionCategory(category))
      return errs::fail(policy_error(std::string(field),
                                     fmt::format("{} is not a data protection category.", textfmt::quote(category))));
    if (!ValidDataProtectionCategoryAction(action))
      return errs::fail(policy_error(fmt::format("{}.{}", field, category), "action must be ignore, redact, or block."));
  }
  return {};
}

errs::Status validate_redaction(const DataProtectionRedaction& r, std::string_view field) {
  if (!ValidDataProtectionRedactionStyle(r.Style))
    return errs::fail(policy_error(fmt::format("{}.style", field), "style must be placeholder or pseudonym."));
  if (r.RestoreInResponses && r.Style != DataProtectionRedactionPseudonym)
    return errs::fail(policy_error(fmt::format("{}.restoreInResponses", field),
                                   "restoreInResponses requires the pseudonym style."));
  return {};
}

bool valid_rule_id(std::string_view id) {
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (id.empty() || id.size() > static_cast<size_t>(maxDataProtectionRuleIDBytes) || !alnum(id[0])) return false;
  for (char c : id.substr(1))
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// The category a rule's matches count under; empty for allow rules.
std::string_view effective_category(const DataProtectionRule& r) {
  if (r.Effect == DataProtectionRuleEffectAllow) return {};
  if (r.Category.empty()) return DataProtectionCategoryOther;
  return r.Category;
}

// Escapes the characters that have a meaning in an expression.
void append_quoted_meta(std::string& out, std::string_view s) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
}

std::string glob_expression(std::string_view pattern) {
  std::string expr;
  expr.reserve(pattern.size() * 2);
  for (size_t i = 0; i < pattern.size();) {
    auto [r, n] = textfmt::decode_rune(pattern, i);
    if (r == '*') {
      expr += "\\S*";
    } else if (r == '?') {
      expr += "\\S";
    } else if (r == 0xFFFD && n == 1) {
      // An invalid byte stands for the replacement character.
      textfmt::append_utf8(expr, 0xFFFD);
    } else {
      append_quoted_meta(expr, pattern.substr(i, n));
    }
    i += n;
  }
  return expr;
}

}  // namespace

DataProtectionPolicy DefaultDataProtectionPolicy() {
  DataProtectionPolicy p;
  p.Object = DataProtectionPolicyObject;
  p.Categories = default_categories();
  p.MinimumConfidence = 0.5;
  p.Redaction.Style = DataProtectionRedactionPlaceholder;
  return p;
}

DataProtectionPolicy DataProtectionPolicy::Normalized() const {
  DataProtectionPolicy out;
  out.Object = DataProtectionPolicyObject;
  out.Categories = default_categories();
  for (const auto& [category, action] : Categories)
    if (ValidDataProtectionCategory(category) && ValidDataProtectionCategoryAction(action))
      out.Categories[category] = action;
  out.MinimumConfidence = clamp_confidence(MinimumConfidence);
  out.Rules = Rules;
  out.Redaction.Style =
      ValidDataProtectionRedactionStyle(Redaction.Style) ? Redaction.Style : std::string(DataProtectionRedactionPlaceholder);
  out.Redaction.RestoreInResponses =
      out.Redaction.Style == DataProtectionRedactionPseudonym && Redaction.RestoreInResponses;
  return out;
}

DataProtectionPolicy DataProtectionPolicy::Apply(const DataProtectionPolicyOverride* override) const {
  DataProtectionPolicy out = Normalized();
  if (!override) return out;
  for (const auto& [category, action] : override->Categories)
    if (ValidDataProtectionCategory(category) && ValidDataProtectionCategoryAction(action))
      out.Categories[category] = action;
  if (override->MinimumConfidence) out.MinimumConfidence = clamp_confidence(*override->MinimumConfidence);
  if (!override->Rules.empty()) {
    std::vector<DataProtectionRule> rules = override->Rules;
    for (const auto& base : out.Rules) {
      bool replaced = false;
      for (const auto& o : override->Rules) {
        if (o.Enabled && ruleMatchesExceptEffect(o, base)) {
          replaced = true;
          break;
        }
      }
      if (!replaced) rules.push_back(base);
    }
    out.Rules = std::move(rules);
  }
  if (override->Redaction && ValidDataProtectionRedactionStyle(override->Redaction->Style)) {
    out.Redaction.Style = override->Redaction->Style;
    out.Redaction.RestoreInResponses =
        override->Redaction->Style == DataProtectionRedactionPseudonym && override->Redaction->RestoreInResponses;
  }
  return out;
}

DataProtectionPolicy DataProtectionPolicy::Apply(const std::optional<DataProtectionPolicyOverride>& override) const {
  return Apply(override ? &*override : nullptr);
}

errs::Status DataProtectionPolicy::Validate() const {
  if (auto st = validate_categories(Categories, "categories"); !st) return st;
  if (!confidence_in_range(MinimumConfidence))
    return errs::fail(policy_error("minimumConfidence", "minimumConfidence must be between 0 and 1."));
  if (auto st = ValidateDataProtectionRules(Rules, "rules"); !st) return st;
  return validate_redaction(Redaction, "redaction");
}

errs::Status DataProtectionPolicyOverride::Validate(std::string_view prefix) const {
  if (auto st = validate_categories(Categories, fmt::format("{}.categories", prefix)); !st) return st;
  if (MinimumConfidence && !confidence_in_range(*MinimumConfidence))
    return errs::fail(
        policy_error(fmt::format("{}.minimumConfidence", prefix), "minimumConfidence must be between 0 and 1."));
  if (auto st = ValidateDataProtectionRules(Rules, fmt::format("{}.rules", prefix)); !st) return st;
  if (Redaction) return validate_redaction(*Redaction, fmt::format("{}.redaction", prefix));
  return {};
}

bool DataProtectionPolicyOverride::IsZero() const {
  return Categories.empty() && !MinimumConfidence && Rules.empty() && !Redaction;
}

errs::Status ValidateDataProtectionPolicyOverride(const DataProtectionPolicyOverride* override,
                                                  std::string_view prefix) {
  if (!override) return {};
  return override->Validate(prefix);
}

bool IsZeroDataProtectionPolicyOverride(const DataProtectionPolicyOverride* override) {
  return !override || override->IsZero();
}

errs::Status ValidateDataProtectionRules(const std::vector<DataProtectionRule>& rules, std::string_view field) {
  if (rules.size() > static_cast<size_t>(MaxDataProtectionRules))
    return errs::fail(
        policy_error(std::string(field), fmt::format("at most {} rules are supported.", MaxDataProtectionRules)));
  for (size_t i = 0; i < rules.size(); ++i) {
    const auto& r = rules[i];
    std::string at = fmt::format("{}[{}]", field, i);
    if (!valid_rule_id(r.ID))
      return errs::fail(policy_error(at + ".id", "id must be 1\u201364 letters, digits, dots, underscores, or dashes."));
    for (size_t j = 0; j < i; ++j)
      if (rules[j].ID == r.ID) return errs::fail(policy_error(at + ".id", "id must be unique."));
    if (r.Name.size() > static_cast<size_t>(MaxDataProtectionRuleNameBytes))
      return errs::fail(
          policy_error(at + ".name", fmt::format("name must be at most {} bytes.", MaxDataProtectionRuleNameBytes)));
    if (!ValidDataProtectionRuleKind(r.Kind))
      return errs::fail(policy_error(at + ".kind", "kind must be literal, glob, or regex."));
    if (!ValidDataProtectionRuleEffect(r.Effect))
      return errs::fail(policy_error(at + ".effect", "effect must be allow, redact, or block."));
    if (!r.Category.empty() && !ValidDataProtectionCategory(r.Category))
      return errs::fail(policy_error(at + ".category",
                                     fmt::format("{} is not a data protection category.", textfmt::quote(r.Category))));
    if (textfmt::trim_space(r.Pattern).empty()) return errs::fail(policy_error(at + ".pattern", "pattern is required."));
    if (r.Pattern.size() > static_cast<size_t>(MaxDataProtectionRuleLength))
      return errs::fail(policy_error(at + ".pattern",
                                     fmt::format("pattern must be at most {} bytes.", MaxDataProtectionRuleLength)));
    if (!CompileDataProtectionRule(r))
      return errs::fail(policy_error(at + ".pattern", fmt::format("pattern is not a valid {} pattern.", r.Kind)));
  }
  return {};
}

errs::Result<std::shared_ptr<const re2::RE2>> CompileDataProtectionRule(const DataProtectionRule& rule) {
  std::string expr;
  if (rule.Kind == DataProtectionRuleKindRegex) {
    expr = rule.Pattern;
  } else if (rule.Kind == DataProtectionRuleKindLiteral) {
    expr.reserve(rule.Pattern.size() * 2);
    append_quoted_meta(expr, rule.Pattern);
  } else if (rule.Kind == DataProtectionRuleKindGlob) {
    expr = glob_expression(rule.Pattern);
  } else {
    return errs::fail("unsupported rule kind");
  }
  if (!rule.CaseSensitive) expr = "(?i:" + expr + ")";
  RE2::Options opts;  // UTF-8, Perl classes, leftmost-first matching
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(expr, opts);
  if (!re->ok()) return errs::fail(re->error());
  return re;
}

std::optional<DataProtectionPolicyOverride> CloneDataProtectionPolicyOverride(
    const std::optional<DataProtectionPolicyOverride>& override) {
  return override;
}

bool ruleMatchesExceptEffect(const DataProtectionRule& a, const DataProtectionRule& b) {
  return a.Name == b.Name && a.Kind == b.Kind && a.Pattern == b.Pattern && a.CaseSensitive == b.CaseSensitive &&
         effective_category(a) == effective_category(b);
}

}  // namespace halyx::domain
