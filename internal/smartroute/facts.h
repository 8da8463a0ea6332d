// The facts Smart Route rules and guards read, and their evaluation. A rule
// names a target when all its conditions hold; a guard moves a request away
// from the target it watches. Conditions compare one request's facts: the
// fact table fixes each fact's name, bit, kind, levels and whether only guards
// read it. Callers gather only the facts that conditions read (RuleFactsNeeded,
// GuardFactsNeeded), so costly facts are computed only when needed.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/route_pack.h"

namespace halyx::smartroute {

// A set of facts, one bit per fact name.
using FactSet = uint32_t;

// True when other is not empty and every bit of it is in set.
constexpr bool Has(FactSet set, FactSet other) { return other != 0 && (set & other) == other; }

inline constexpr FactSet FactRequestPromptTokens = 1;
inline constexpr FactSet FactRequestReasoningEffort = 2;
inline constexpr FactSet FactRouteSpendMonthPercent = 4;
inline constexpr FactSet FactCallerDailyTokens = 8;
inline constexpr FactSet FactCallerMonthlyTokens = 16;
inline constexpr FactSet FactRequestHasImages = 32;
inline constexpr FactSet FactRequestHasTools = 64;
inline constexpr FactSet FactCallerTokenLabels = 128;
inline constexpr FactSet FactConversationTurns = 256;
inline constexpr FactSet FactConversationTokensSoFar = 512;
inline constexpr FactSet FactTimeHour = 1024;
inline constexpr FactSet FactTimeWeekday = 2048;
inline constexpr FactSet FactTimeBusinessHours = 4096;
inline constexpr FactSet FactRandomPercent = 8192;
inline constexpr FactSet FactProtectionCategories = 16384;
inline constexpr FactSet FactTargetLatencyP95Ms = 32768;
inline constexpr FactSet FactTargetTokensPerSecond = 65536;
inline constexpr FactSet FactTargetErrorPenalty = 131072;
inline constexpr FactSet FactTargetRateLimited = 262144;
inline constexpr FactSet FactTargetPoolSaturated = 524288;
inline constexpr FactSet FactTargetSpendMonthUSD = 1048576;
inline constexpr FactSet TimeFacts = FactTimeHour | FactTimeWeekday | FactTimeBusinessHours;
inline constexpr FactSet TargetFacts = FactTargetLatencyP95Ms | FactTargetTokensPerSecond | FactTargetErrorPenalty |
                                       FactTargetRateLimited | FactTargetPoolSaturated | FactTargetSpendMonthUSD;
static_assert(TimeFacts == 7168 && TargetFacts == 2064384);

// "number", "level", "flag" or "list".
using RuleFactKind = std::string_view;
inline constexpr RuleFactKind FactKindNumber = "number";
inline constexpr RuleFactKind FactKindLevel = "level";
inline constexpr RuleFactKind FactKindFlag = "flag";
inline constexpr RuleFactKind FactKindList = "list";

inline constexpr std::array<std::string_view, 6> ReasoningEffortLevels = {"off",    "minimal", "low",
                                                                          "medium", "high",    "max"};

struct RuleFactSpec {
  std::string_view Name;
  FactSet Bit = 0;
  RuleFactKind Kind;
  // The words a level fact (or a list fact's words) may take; empty for the others.
  std::span<const std::string_view> Levels;
  // Only guards read it.
  bool Guard = false;
};

// The 21 facts, in table order.
std::span<const RuleFactSpec> RuleFactSpecs();
const RuleFactSpec* LookupRuleFact(std::string_view name);
// The operators of the fact's kind.
std::span<const std::string_view> RuleFactOps(const RuleFactSpec& spec);
// The bit of a fact name; 0 for a name outside the table.
FactSet FactBit(std::string_view name);

// The facts of one request, filled only with what conditions read. A fact
// that is not present makes every condition on it false. Number setters
// ignore values that are not finite and store negative ones as 0.
class Facts {
 public:
  FactSet Present() const { return present_; }

  void SetPromptTokens(int64_t v);
  // Ignored unless one of ReasoningEffortLevels.
  void SetReasoningEffort(std::string_view effort);
  void SetRouteSpendMonthPercent(double v);
  void SetCallerDailyTokens(int64_t v);
  void SetCallerMonthlyTokens(int64_t v);
  void SetHasImages(bool v);
  void SetHasTools(bool v);
  void SetCallerTokenLabels(std::vector<std::string> labels);
  void SetConversationTurns(int64_t v);
  void SetConversationTokensSoFar(int64_t v);
  // Hour 0 to 23 and weekday 0 (Monday) to 6 set time.hour, time.weekday and
  // time.businessHours (Monday to Friday, 9 to 16) together; anything else
  // sets nothing.
  void SetTime(int hour, int weekday);
  // Above 100 is taken as 100.
  void SetRandomPercent(double v);
  void SetProtectionCategories(std::vector<std::string> categories);
  void SetTargetLatencyP95Ms(double v);
  void SetTargetTokensPerSecond(double v);
  void SetTargetErrorPenalty(double v);
  void SetTargetSpendMonthUSD(double v);
  void SetTargetRateLimited(bool v);
  void SetTargetPoolSaturated(bool v);
  void Clear(FactSet bits) { present_ &= ~bits; }

  // Sets (or, for a None value, removes) one fact from a rule value; false
  // when the name or the value does not fit the fact. Unlike the setters, a
  // random percent above 100 is kept.
  bool SetValue(std::string_view name, const domain::RoutePackRuleValue& value);

  std::optional<double> Number(std::string_view name) const;
  std::optional<std::string> Level(std::string_view name) const;
  std::optional<bool> Flag(std::string_view name) const;
  std::optional<std::vector<std::string>> List(std::string_view name) const;
  // The facts of needed that are present, as rule values by name; absent
  // (not an empty map) when none is.
  std::optional<std::map<std::string, domain::RoutePackRuleValue>> Values(FactSet needed) const;

 private:
  friend bool conditionHolds(const Facts& f, const domain::RoutePackRuleCondition& c);
  void setNumber(FactSet bit, double v);
  void setFlag(FactSet bit, bool v);

  FactSet present_ = 0;
  std::array<double, 12> numbers_{};
  std::array<std::string, 2> words_{};
  FactSet flags_ = 0;
  std::vector<std::string> labels_;
  std::vector<std::string> categories_;
};

// Every fact any condition of the rules reads.
FactSet RuleFactsNeeded(const std::vector<domain::RoutePackRule>& rules);
// Every fact read by the guards that watch target.
FactSet GuardFactsNeeded(const std::vector<domain::RoutePackGuard>& guards, std::string_view target);

struct RuleMatch {
  size_t Index = 0;
  const domain::RoutePackRule* Rule = nullptr;
};
struct GuardMatch {
  size_t Index = 0;
  const domain::RoutePackGuard* Guard = nullptr;
};

// Facts are given and the rule has conditions that all hold.
bool RuleHolds(const Facts* facts, const domain::RoutePackRule& rule);
// The first rule from max(from, 0) on that holds; none without facts.
std::optional<RuleMatch> EvaluateRulesFrom(const Facts* facts, const std::vector<domain::RoutePackRule>& rules,
                                           int64_t from);
// The same over the guards whose target equals target byte for byte.
std::optional<GuardMatch> EvaluateGuards(const Facts* facts, const std::vector<domain::RoutePackGuard>& guards,
                                         std::string_view target, int64_t from);

// The reasoning effort a body asks for ("reasoning_effort", "reasoning",
// "output_config" or a "thinking" budget), as one of ReasoningEffortLevels.
std::optional<std::string> ReasoningEffort(std::string_view rawBody);

}  // namespace halyx::smartroute
