#include "internal/domain/data_protection.h"

#include <re2/re2.h>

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

DataProtectionPolicy DataProtectionPolicy::Normalized() const { return *this; }
DataProtectionPolicy DataProtectionPolicy::Apply(const DataProtectionPolicyOverride*) const { return Normalized(); }
DataProtectionPolicy DataProtectionPolicy::Apply(const std::optional<DataProtectionPolicyOverride>& o) const {
  return Apply(o ? &*o : nullptr);
}
errs::Status DataProtectionPolicy::Validate() const { return {}; }
errs::Status DataProtectionPolicyOverride::Validate(std::string_view) const { return {}; }
bool DataProtectionPolicyOverride::IsZero() const { return false; }
errs::Status ValidateDataProtectionPolicyOverride(const DataProtectionPolicyOverride* o, std::string_view prefix) {
  return o ? o->Validate(prefix) : errs::Status{};
}
bool IsZeroDataProtectionPolicyOverride(const DataProtectionPolicyOverride* o) { return !o || o->IsZero(); }
DataProtectionPolicy DefaultDataProtectionPolicy() { return {}; }
errs::Status ValidateDataProtectionRules(const std::vector<DataProtectionRule>&, std::string_view) { return {}; }
errs::Result<std::shared_ptr<const re2::RE2>> CompileDataProtectionRule(const DataProtectionRule&) {
  return errs::fail("unsupported rule kind");
}
std::optional<DataProtectionPolicyOverride> CloneDataProtectionPolicyOverride(
    const std::optional<DataProtectionPolicyOverride>& o) {
  return o;
}
bool ruleMatchesExceptEffect(const DataProtectionRule&, const DataProtectionRule&) { return false; }

}  // namespace halyx::domain
