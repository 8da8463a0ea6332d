// The data-protection policy: per-category actions, custom rules, redaction
// style; how a policy is cleaned up, how a partial override is laid over it,
// how it is validated, and how a custom rule becomes a regular expression.
//
// Everything here is a pure function of its inputs.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"

namespace re2 {
class RE2;
}

namespace halyx::domain {

// ---- closed value lists (texts; a value is valid only when it is one of these)

using DataProtectionCategory = std::string;
using DataProtectionCategoryAction = std::string;
using DataProtectionRuleKind = std::string;
using DataProtectionRuleEffect = std::string;
using DataProtectionRedactionStyle = std::string;

inline constexpr std::string_view DataProtectionCategoryCredentials = "credentials";
inline constexpr std::string_view DataProtectionCategoryPayment = "payment";
inline constexpr std::string_view DataProtectionCategoryGovernmentID = "government-id";
inline constexpr std::string_view DataProtectionCategoryHealth = "health";
inline constexpr std::string_view DataProtectionCategoryEmail = "email";
inline constexpr std::string_view DataProtectionCategoryPhone = "phone";
inline constexpr std::string_view DataProtectionCategoryName = "name";
inline constexpr std::string_view DataProtectionCategoryUsername = "username";
inline constexpr std::string_view DataProtectionCategoryAddress = "address";
inline constexpr std::string_view DataProtectionCategoryDateOfBirth = "date-of-birth";
inline constexpr std::string_view DataProtectionCategoryIP = "ip";
inline constexpr std::string_view DataProtectionCategoryVehicle = "vehicle";
inline constexpr std::string_view DataProtectionCategoryWeb = "web";
inline constexpr std::string_view DataProtectionCategoryPlace = "place";
inline constexpr std::string_view DataProtectionCategoryOrganization = "organization";
inline constexpr std::string_view DataProtectionCategoryAge = "age";
inline constexpr std::string_view DataProtectionCategoryTime = "time";
inline constexpr std::string_view DataProtectionCategoryOther = "other";

// Every category, in this fixed order (pseudonym patterns and placeholder texts
// are built from it in this order).
inline constexpr std::array<std::string_view, 18> DataProtectionCategories = {
    DataProtectionCategoryCredentials, DataProtectionCategoryPayment,  DataProtectionCategoryGovernmentID,
    DataProtectionCategoryHealth,      DataProtectionCategoryEmail,    DataProtectionCategoryPhone,
    DataProtectionCategoryName,        DataProtectionCategoryUsername, DataProtectionCategoryAddress,
    DataProtectionCategoryDateOfBirth, DataProtectionCategoryIP,       DataProtectionCategoryVehicle,
    DataProtectionCategoryWeb,         DataProtectionCategoryPlace,    DataProtectionCategoryOrganization,
    DataProtectionCategoryAge,         DataProtectionCategoryTime,     DataProtectionCategoryOther,
};

inline constexpr std::string_view DataProtectionActionBlock = "block";
inline constexpr std::string_view DataProtectionActionIgnore = "ignore";
inline constexpr std::string_view DataProtectionActionRedact = "redact";

inline constexpr std::string_view DataProtectionRuleKindGlob = "glob";
inline constexpr std::string_view DataProtectionRuleKindLiteral = "literal";
inline constexpr std::string_view DataProtectionRuleKindRegex = "regex";

inline constexpr std::string_view DataProtectionRuleEffectAllow = "allow";
inline constexpr std::string_view DataProtectionRuleEffectBlock = "block";
inline constexpr std::string_view DataProtectionRuleEffectRedact = "redact";

inline constexpr std::string_view DataProtectionRedactionPlaceholder = "placeholder";
inline constexpr std::string_view DataProtectionRedactionPseudonym = "pseudonym";

inline constexpr std::string_view DataProtectionPolicyObject = "quav.halyx.data_protection_policy";

// Whether a value is one of its list (exact, case-sensitive).
bool ValidDataProtectionCategory(std::string_view v);
bool ValidDataProtectionCategoryAction(std::string_view v);
bool ValidDataProtectionRuleKind(std::string_view v);
bool ValidDataProtectionRuleEffect(std::string_view v);
bool ValidDataProtectionRedactionStyle(std::string_view v);

// ---- limits

inline constexpr int MaxDataProtectionRules = 200;
inline constexpr int MaxDataProtectionRuleLength = 512;    // bytes of pattern
inline constexpr int MaxDataProtectionRuleNameBytes = 80;  // bytes of name
inline constexpr int maxDataProtectionRuleIDBytes = 64;    // characters of id

// An ASCII letter or digit, then up to 63 letters, digits, dots, underscores or dashes.
inline constexpr std::string_view dataProtectionRuleIDPattern = "^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$";

// ---- records

struct DataProtectionRedaction {
  DataProtectionRedactionStyle Style;
  // Pseudonyms found in the answer are turned back into the text they replaced
  // (only with the pseudonym style).
  bool RestoreInResponses = false;

  friend bool operator==(const DataProtectionRedaction&, const DataProtectionRedaction&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("style", &DataProtectionRedaction::Style),
                           jsonx::field("restoreInResponses", &DataProtectionRedaction::RestoreInResponses));
  }
};
HALYX_JSON_CODEC(DataProtectionRedaction);

struct DataProtectionRule {
  std::string ID;
  std::string Name;
  DataProtectionRuleKind Kind;
  std::string Pattern;
  DataProtectionRuleEffect Effect;
  // Empty counts as "other" for the effects "redact" and "block".
  DataProtectionCategory Category;
  bool CaseSensitive = false;
  bool Enabled = false;

  friend bool operator==(const DataProtectionRule&, const DataProtectionRule&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("id", &DataProtectionRule::ID),
                           jsonx::field("name", &DataProtectionRule::Name, jsonx::omitempty),
                           jsonx::field("kind", &DataProtectionRule::Kind),
                           jsonx::field("pattern", &DataProtectionRule::Pattern),
                           jsonx::field("effect", &DataProtectionRule::Effect),
                           jsonx::field("category", &DataProtectionRule::Category, jsonx::omitempty),
                           jsonx::field("caseSensitive", &DataProtectionRule::CaseSensitive, jsonx::omitempty),
                           jsonx::field("enabled", &DataProtectionRule::Enabled));
  }
};
HALYX_JSON_CODEC(DataProtectionRule);

struct DataProtectionPolicyOverride;

struct DataProtectionPolicy {
  std::string Object;
  std::map<DataProtectionCategory, DataProtectionCategoryAction> Categories;
  double MinimumConfidence = 0;
  std::vector<DataProtectionRule> Rules;
  DataProtectionRedaction Redaction;

  friend bool operator==(const DataProtectionPolicy&, const DataProtectionPolicy&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("object", &DataProtectionPolicy::Object),
                           jsonx::field("categories", &DataProtectionPolicy::Categories),
                           jsonx::field("minimumConfidence", &DataProtectionPolicy::MinimumConfidence),
                           jsonx::field("rules", &DataProtectionPolicy::Rules),
                           jsonx::field("redaction", &DataProtectionPolicy::Redaction));
  }

  // The cleaned-up policy: unknown categories and actions dropped, confidence
  // clamped to 0..1, a bad style replaced by "placeholder". Never fails.
  DataProtectionPolicy Normalized() const;
  // The normalised policy with the override laid over it. Never fails.
  DataProtectionPolicy Apply(const DataProtectionPolicyOverride* override) const;
  DataProtectionPolicy Apply(const std::optional<DataProtectionPolicyOverride>& override) const;
  // The first problem found, as a DataProtectionPolicyError detail.
  errs::Status Validate() const;
};
HALYX_JSON_CODEC(DataProtectionPolicy);

// A partial policy; every part optional.
struct DataProtectionPolicyOverride {
  std::map<DataProtectionCategory, DataProtectionCategoryAction> Categories;
  std::optional<double> MinimumConfidence;
  // Placed before the policy's rules, replacing the policy rules they match.
  std::vector<DataProtectionRule> Rules;
  std::optional<DataProtectionRedaction> Redaction;

  friend bool operator==(const DataProtectionPolicyOverride&, const DataProtectionPolicyOverride&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(
        jsonx::field("categories", &DataProtectionPolicyOverride::Categories, jsonx::omitempty),
        jsonx::field("minimumConfidence", &DataProtectionPolicyOverride::MinimumConfidence, jsonx::omitempty),
        jsonx::field("rules", &DataProtectionPolicyOverride::Rules, jsonx::omitempty),
        jsonx::field("redaction", &DataProtectionPolicyOverride::Redaction, jsonx::omitempty));
  }

  // Every error's field starts with prefix (the override's path in its record).
  errs::Status Validate(std::string_view prefix) const;
  bool IsZero() const;
};
HALYX_JSON_CODEC(DataProtectionPolicyOverride);

// Validation of an override that may be absent (absent is valid).
errs::Status ValidateDataProtectionPolicyOverride(const DataProtectionPolicyOverride* override,
                                                  std::string_view prefix);
// True for an absent override and for one with nothing in it.
bool IsZeroDataProtectionPolicyOverride(const DataProtectionPolicyOverride* override);

// The validation error: "<Field>: <Message>".
struct DataProtectionPolicyError {
  std::string Field;
  std::string Message;
  std::string Error() const { return Field + ": " + Message; }
};

// ---- findings and the detection model's status

using DataProtectionFindingSource = std::string;
using DataProtectionFindingReason = std::string;
inline constexpr std::string_view DataProtectionFindingSourceModel = "model";
inline constexpr std::string_view DataProtectionFindingSourceDetector = "detector";
inline constexpr std::string_view DataProtectionFindingSourceRule = "rule";
inline constexpr std::string_view DataProtectionFindingReasonBelowConfidence = "below_confidence";
inline constexpr std::string_view DataProtectionFindingReasonCategoryIgnored = "category_ignored";
inline constexpr std::string_view DataProtectionFindingReasonAllowedByRule = "allowed_by_rule";

// One thing data protection found in a text and what the policy did with it.
struct DataProtectionFinding {
  DataProtectionCategory Category;
  DataProtectionFindingSource Source;
  std::string RuleID;
  float Confidence = 0;
  DataProtectionCategoryAction Action;
  DataProtectionFindingReason Reason;

  friend bool operator==(const DataProtectionFinding&, const DataProtectionFinding&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("category", &DataProtectionFinding::Category),
                           jsonx::field("source", &DataProtectionFinding::Source),
                           jsonx::field("ruleId", &DataProtectionFinding::RuleID, jsonx::omitempty),
                           jsonx::field("confidence", &DataProtectionFinding::Confidence),
                           jsonx::field("action", &DataProtectionFinding::Action),
                           jsonx::field("reason", &DataProtectionFinding::Reason, jsonx::omitempty));
  }
};
HALYX_JSON_CODEC(DataProtectionFinding);

using DataProtectionState = std::string;
inline constexpr std::string_view DataProtectionStateMissing = "missing";
inline constexpr std::string_view DataProtectionStateDownloading = "downloading";
inline constexpr std::string_view DataProtectionStateCancelling = "cancelling";
inline constexpr std::string_view DataProtectionStateReady = "ready";
inline constexpr std::string_view DataProtectionStateRemoving = "removing";
inline constexpr std::string_view DataProtectionStateFailed = "failed";

inline constexpr std::string_view DataProtectionStatusObject = "quav.halyx.data_protection_status";

// Where the local detection model stands: on disk, downloading, ready and so on.
struct DataProtectionStatus {
  std::string Object;
  DataProtectionState State;
  double Progress = 0;  // 0 to 1
  int64_t DownloadedBytes = 0;
  int64_t TotalBytes = 0;
  std::string ModelID;
  std::string Variant;
  std::string Revision;
  std::string MessageKey;

  friend bool operator==(const DataProtectionStatus&, const DataProtectionStatus&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("object", &DataProtectionStatus::Object),
                           jsonx::field("state", &DataProtectionStatus::State),
                           jsonx::field("progress", &DataProtectionStatus::Progress),
                           jsonx::field("downloadedBytes", &DataProtectionStatus::DownloadedBytes, jsonx::omitempty),
                           jsonx::field("totalBytes", &DataProtectionStatus::TotalBytes),
                           jsonx::field("modelId", &DataProtectionStatus::ModelID),
                           jsonx::field("variant", &DataProtectionStatus::Variant),
                           jsonx::field("revision", &DataProtectionStatus::Revision),
                           jsonx::field("messageKey", &DataProtectionStatus::MessageKey, jsonx::omitempty));
  }
};
HALYX_JSON_CODEC(DataProtectionStatus);

// The policy every machine starts with.
DataProtectionPolicy DefaultDataProtectionPolicy();

// The rule-list checks, with field as the path of the list ("rules").
errs::Status ValidateDataProtectionRules(const std::vector<DataProtectionRule>& rules, std::string_view field);

// The unanchored expression that finds the rule's matches in a text. The
// compiled expression is immutable and safe to share between threads.
errs::Result<std::shared_ptr<const re2::RE2>> CompileDataProtectionRule(const DataProtectionRule& rule);

// A deep copy; absent stays absent.
std::optional<DataProtectionPolicyOverride> CloneDataProtectionPolicyOverride(
    const std::optional<DataProtectionPolicyOverride>& override);

// True when the two rules describe the same match: equal name, kind, pattern,
// case handling and effective category (id, effect and enabled not compared).
bool ruleMatchesExceptEffect(const DataProtectionRule& a, const DataProtectionRule& b);

}  // namespace halyx::domain
