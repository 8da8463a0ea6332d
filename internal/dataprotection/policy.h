// Policy evaluation: the candidates of one text from three sources (the
// detection model's spans, the pattern detectors and the policy's custom
// rules), the decision for each (ignore, redact or block), the merge of
// overlapping candidates, the protected text (placeholders or keyed
// pseudonym tokens) and the findings recorded into the request's Summary.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dataprotection/records.h"
#include "internal/domain/data_protection.h"
#include "internal/errs/errs.h"

namespace re2 {
class RE2;
}

namespace halyx::dataprotection {

// The effective policy of one request.
struct Policy {
  domain::DataProtectionPolicy DataProtectionPolicy;
  // The request's pseudonym key (raw bytes); empty: the key of this process.
  std::string PseudonymSecret;
};

struct compiledRule {
  domain::DataProtectionRule rule;
  std::shared_ptr<const re2::RE2> pattern;
};

struct candidate {
  Span span;
  std::string source;
  std::string ruleID;
  std::string action;
  std::string reason;
};

// How the caller counts a text: countable texts fill the Summary, and only
// blockable ones keep a "block" decision.
struct textTreatment {
  bool countable = false;
  bool blockable = false;
};

struct textOutcome {
  std::string redacted;
  errs::Error err;
};

// Collects the findings of one protection run into its Summary.
class summaryCollector {
 public:
  explicit summaryCollector(Summary* summary) : summary_(summary) {}
  void record(const candidate& c);
  // The token of a value; the placeholder's turn when the token already stands
  // for a different value in this run (see render).
  bool claimPseudonym(const std::string& token, std::string_view value, const std::string& normalized);
  void finish();

 private:
  Summary* summary_;
  std::set<std::string> categories_;
  std::set<std::string> blocked_;
  std::optional<std::map<std::string, std::string>> pseudonyms_;
  std::map<std::string, std::string> normalizedByToken_;
};

struct compiledPolicy {
  bool recordingCredentials = false;
  std::map<std::string, std::string> categories;
  float minConfidence = 0;
  std::vector<compiledRule> rules;
  std::string style;
  std::string secret;

  // The protected text of one text of the request. label names the field
  // the text came from (may be empty); modelSpans are the model's spans in
  // byte offsets of text.
  textOutcome evaluateWithLabel(std::string_view text, std::string_view label, const std::vector<Span>& modelSpans,
                                summaryCollector& collector, textTreatment treatment) const;
  std::string render(std::string_view text, const std::vector<candidate>& merged, summaryCollector& collector) const;

 private:
  std::string actionFor(const std::string& category, bool blockable) const;
};

// Never fails: rules that do not compile take no part.
compiledPolicy compile(const Policy& policy);
std::vector<candidate> mergeCandidates(std::vector<candidate> items);
// "[<category>-<4 hex digits>]": the first two bytes of the HMAC-SHA-256 of
// category, a zero byte and the value with white space collapsed and lower-cased.
std::string pseudonymToken(std::string_view secret, std::string_view category, std::string_view value);
// The value as the pseudonym sees it: words joined by single spaces, lower case.
std::string normalizePseudonymValue(std::string_view value);
// The 32 random bytes drawn at process start: the key of policies without one.
const std::string& processPseudonymSecret();
// The compiled pattern of a rule from the process-wide cache (dropped whole
// when a new entry would come after 1024).
errs::Result<std::shared_ptr<const re2::RE2>> cachedRulePattern(const domain::DataProtectionRule& rule);
size_t rulePatternCacheSize();

inline constexpr size_t maxRulePatternCacheEntries = 1024;
inline constexpr size_t pseudonymDigestBytes = 2;

}  // namespace halyx::dataprotection
