// Facts about one Smart Route request and the evaluation of a pack's rules
// and guards over them.
//
// Stands in for the Smart Route engine's fact vocabulary until that package
// exists, with the same fact table, bits and operators.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/route_pack.h"

namespace halyx::gateway {

// A set of facts, one bit per fact name.
using FactSet = uint32_t;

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

// The bit of a fact name; 0 for a name outside the table.
FactSet FactBit(std::string_view name);

// The facts of one request. A fact that is not present makes every condition on it false.
class Facts {
 public:
  FactSet Present() const { return present_; }

  void SetPromptTokens(int64_t v);
  // Ignored unless one of "off", "minimal", "low", "medium", "high", "max".
  void SetReasoningEffort(std::string_view effort);
  void SetRouteSpendMonthPercent(double v);
  void SetCallerDailyTokens(int64_t v);
  void SetCallerMonthlyTokens(int64_t v);
  void SetHasImages(bool v);
  void SetHasTools(bool v);
  void SetCallerTokenLabels(std::vector<std::string> labels);
  void SetConversationTurns(int64_t v);
  void SetConversationTokensSoFar(int64_t v);
  // Ignored when hour > 23 or weekday > 6 (Monday = 0); sets time.hour,
  // time.weekday and time.businessHours together.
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

  // (present, value) of a number fact; absent facts give (false, 0).
  std::pair<bool, double> Number(std::string_view name) const;
  std::pair<bool, std::string> Level(std::string_view name) const;
  std::pair<bool, bool> Flag(std::string_view name) const;
  std::pair<bool, std::vector<std::string>> List(std::string_view name) const;

 private:
  friend bool condition_holds(const Facts& f, const domain::RoutePackRuleCondition& c);
  void set_number(FactSet bit, double v);
  void set_flag(FactSet bit, bool v);

  FactSet present_ = 0;
  std::array<double, 12> numbers_{};
  std::array<std::string, 2> words_{};
  FactSet flags_ = 0;
  std::vector<std::string> labels_;
  std::vector<std::string> categories_;
};

// Every fact any condition of any rule reads.
FactSet RuleFactsNeeded(const std::vector<domain::RoutePackRule>& rules);
// Every fact read by the guards whose target equals target.
FactSet GuardFactsNeeded(const std::vector<domain::RoutePackGuard>& guards, std::string_view target);

struct RuleMatch {
  size_t Index = 0;
  const domain::RoutePackRule* Rule = nullptr;
};
struct GuardMatch {
  size_t Index = 0;
  const domain::RoutePackGuard* Guard = nullptr;
};

// The first rule at position max(from, 0) or later whose conditions all hold;
// a rule without conditions never holds; no facts find nothing.
std::optional<RuleMatch> EvaluateRulesFrom(const Facts* facts, const std::vector<domain::RoutePackRule>& rules,
                                           int64_t from);
// The same over the guards that watch target (byte for byte).
std::optional<GuardMatch> EvaluateGuards(const Facts* facts, const std::vector<domain::RoutePackGuard>& guards,
                                         std::string_view target, int64_t from);

}  // namespace halyx::gateway
