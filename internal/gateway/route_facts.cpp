#include "internal/gateway/route_facts.h"

#include <algorithm>
#include <cmath>

namespace halyx::gateway {

namespace {

enum class FactKind { Number, Level, Flag, List };

struct FactSpec {
  std::string_view name;
  FactSet bit;
  FactKind kind;
  int slot;  // number or word slot; -1 when none
};

constexpr std::array<FactSpec, 21> kFacts = {{
    {"request.promptTokens", FactRequestPromptTokens, FactKind::Number, 0},
    {"request.reasoningEffort", FactRequestReasoningEffort, FactKind::Level, 0},
    {"request.hasImages", FactRequestHasImages, FactKind::Flag, -1},
    {"request.hasTools", FactRequestHasTools, FactKind::Flag, -1},
    {"protection.categories", FactProtectionCategories, FactKind::List, -1},
    {"caller.dailyTokens", FactCallerDailyTokens, FactKind::Number, 2},
    {"caller.monthlyTokens", FactCallerMonthlyTokens, FactKind::Number, 3},
    {"caller.tokenLabels", FactCallerTokenLabels, FactKind::List, -1},
    {"conversation.turns", FactConversationTurns, FactKind::Number, 4},
    {"conversation.tokensSoFar", FactConversationTokensSoFar, FactKind::Number, 5},
    {"time.hour", FactTimeHour, FactKind::Number, 6},
    {"time.weekday", FactTimeWeekday, FactKind::Level, 1},
    {"time.businessHours", FactTimeBusinessHours, FactKind::Flag, -1},
    {"route.spend.monthPercent", FactRouteSpendMonthPercent, FactKind::Number, 1},
    {"random.percent", FactRandomPercent, FactKind::Number, 7},
    {"target.latencyP95Ms", FactTargetLatencyP95Ms, FactKind::Number, 8},
    {"target.tokensPerSecond", FactTargetTokensPerSecond, FactKind::Number, 9},
    {"target.errorPenalty", FactTargetErrorPenalty, FactKind::Number, 10},
    {"target.rateLimited", FactTargetRateLimited, FactKind::Flag, -1},
    {"target.poolSaturated", FactTargetPoolSaturated, FactKind::Flag, -1},
    {"target.spend.monthUsd", FactTargetSpendMonthUSD, FactKind::Number, 11},
}};

const FactSpec* lookup(std::string_view name) {
  for (const auto& f : kFacts) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const FactSpec* by_bit(FactSet bit) {
  for (const auto& f : kFacts) {
    if (f.bit == bit) return &f;
  }
  return nullptr;
}

bool contains(const std::vector<std::string>& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

bool compare_level(const std::string& word, std::string_view op, const domain::RoutePackRuleValue& v) {
  if (op == domain::RouteRuleOpEq) return v.Kind == domain::RouteRuleValueWord && v.Word == word;
  if (op == domain::RouteRuleOpNe) return v.Kind == domain::RouteRuleValueWord && v.Word != word;
  if (op == domain::RouteRuleOpIn) return v.Kind == domain::RouteRuleValueWords && contains(v.Words, word);
  if (op == domain::RouteRuleOpNin) return v.Kind == domain::RouteRuleValueWords && !contains(v.Words, word);
  return false;
}

bool compare_list(const std::vector<std::string>& list, std::string_view op, const domain::RoutePackRuleValue& v) {
  if (op == domain::RouteRuleOpHas) return v.Kind == domain::RouteRuleValueWord && contains(list, v.Word);
  if (op == domain::RouteRuleOpIn || op == domain::RouteRuleOpNin) {
    if (v.Kind != domain::RouteRuleValueWords) return false;
    bool any = std::any_of(v.Words.begin(), v.Words.end(), [&](const std::string& w) { return contains(list, w); });
    return op == domain::RouteRuleOpIn ? any : !any;
  }
  return false;
}

bool rule_holds(const Facts* facts, const std::vector<domain::RoutePackRuleCondition>& when) {
  if (facts == nullptr || when.empty()) return false;
  return std::all_of(when.begin(), when.end(),
                     [&](const domain::RoutePackRuleCondition& c) { return condition_holds(*facts, c); });
}

}  // namespace

bool condition_holds(const Facts& f, const domain::RoutePackRuleCondition& c) {
  const FactSpec* spec = lookup(c.Fact);
  if (spec == nullptr || (f.present_ & spec->bit) == 0) return false;
  const auto& v = c.Value;
  switch (spec->kind) {
    case FactKind::Flag: {
      if (v.Kind != domain::RouteRuleValueBool) return false;
      const bool flag = (f.flags_ & spec->bit) != 0;
      if (c.Op == domain::RouteRuleOpEq) return flag == v.Bool;
      if (c.Op == domain::RouteRuleOpNe) return flag != v.Bool;
      return false;
    }
    case FactKind::Level:
      return compare_level(f.words_[spec->slot], c.Op, v);
    case FactKind::List:
      return compare_list(spec->bit == FactCallerTokenLabels ? f.labels_ : f.categories_, c.Op, v);
    case FactKind::Number: {
      if (v.Kind != domain::RouteRuleValueNumber) return false;
      const double x = f.numbers_[spec->slot];
      if (c.Op == domain::RouteRuleOpEq) return x == v.Number;
      if (c.Op == domain::RouteRuleOpNe) return x != v.Number;
      if (c.Op == domain::RouteRuleOpGt) return x > v.Number;
      if (c.Op == domain::RouteRuleOpGte) return x >= v.Number;
      if (c.Op == domain::RouteRuleOpLt) return x < v.Number;
      if (c.Op == domain::RouteRuleOpLte) return x <= v.Number;
      return false;
    }
  }
  return false;
}

FactSet FactBit(std::string_view name) {
  const FactSpec* s = lookup(name);
  return s == nullptr ? 0 : s->bit;
}

void Facts::set_number(FactSet bit, double v) {
  const FactSpec* spec = by_bit(bit);
  if (spec == nullptr || spec->kind != FactKind::Number || !std::isfinite(v)) return;
  numbers_[spec->slot] = v < 0 ? 0 : v;
  present_ |= bit;
}

void Facts::set_flag(FactSet bit, bool v) {
  if (v) {
    flags_ |= bit;
  } else {
    flags_ &= ~bit;
  }
  present_ |= bit;
}

void Facts::SetPromptTokens(int64_t v) { set_number(FactRequestPromptTokens, static_cast<double>(v)); }
void Facts::SetReasoningEffort(std::string_view effort) {
  for (std::string_view level : {"off", "minimal", "low", "medium", "high", "max"}) {
    if (effort == level) {
      words_[0] = std::string(effort);
      present_ |= FactRequestReasoningEffort;
      return;
    }
  }
}
void Facts::SetRouteSpendMonthPercent(double v) { set_number(FactRouteSpendMonthPercent, v); }
void Facts::SetCallerDailyTokens(int64_t v) { set_number(FactCallerDailyTokens, static_cast<double>(v)); }
void Facts::SetCallerMonthlyTokens(int64_t v) { set_number(FactCallerMonthlyTokens, static_cast<double>(v)); }
void Facts::SetHasImages(bool v) { set_flag(FactRequestHasImages, v); }
void Facts::SetHasTools(bool v) { set_flag(FactRequestHasTools, v); }
void Facts::SetCallerTokenLabels(std::vector<std::string> labels) {
  labels_ = std::move(labels);
  present_ |= FactCallerTokenLabels;
}
void Facts::SetConversationTurns(int64_t v) { set_number(FactConversationTurns, static_cast<double>(v)); }
void Facts::SetConversationTokensSoFar(int64_t v) {
  set_number(FactConversationTokensSoFar, static_cast<double>(v));
}
void Facts::SetTime(int hour, int weekday) {
  if (hour < 0 || hour > 23 || weekday < 0 || weekday > 6) return;
  set_number(FactTimeHour, hour);
  words_[1] = std::string(domain::RouteRuleWeekdays[static_cast<size_t>(weekday)]);
  present_ |= FactTimeWeekday;
  set_flag(FactTimeBusinessHours, weekday <= 4 && hour >= 9 && hour <= 16);
}
void Facts::SetRandomPercent(double v) { set_number(FactRandomPercent, v > 100 ? 100 : v); }
void Facts::SetProtectionCategories(std::vector<std::string> categories) {
  categories_ = std::move(categories);
  present_ |= FactProtectionCategories;
}
void Facts::SetTargetLatencyP95Ms(double v) { set_number(FactTargetLatencyP95Ms, v); }
void Facts::SetTargetTokensPerSecond(double v) { set_number(FactTargetTokensPerSecond, v); }
void Facts::SetTargetErrorPenalty(double v) { set_number(FactTargetErrorPenalty, v); }
void Facts::SetTargetSpendMonthUSD(double v) { set_number(FactTargetSpendMonthUSD, v); }
void Facts::SetTargetRateLimited(bool v) { set_flag(FactTargetRateLimited, v); }
void Facts::SetTargetPoolSaturated(bool v) { set_flag(FactTargetPoolSaturated, v); }

std::pair<bool, double> Facts::Number(std::string_view name) const {
  const FactSpec* s = lookup(name);
  if (s == nullptr || s->kind != FactKind::Number || (present_ & s->bit) == 0) return {false, 0};
  return {true, numbers_[s->slot]};
}

std::pair<bool, std::string> Facts::Level(std::string_view name) const {
  const FactSpec* s = lookup(name);
  if (s == nullptr || s->kind != FactKind::Level || (present_ & s->bit) == 0) return {false, {}};
  return {true, words_[s->slot]};
}

std::pair<bool, bool> Facts::Flag(std::string_view name) const {
  const FactSpec* s = lookup(name);
  if (s == nullptr || s->kind != FactKind::Flag || (present_ & s->bit) == 0) return {false, false};
  return {true, (flags_ & s->bit) != 0};
}

std::pair<bool, std::vector<std::string>> Facts::List(std::string_view name) const {
  const FactSpec* s = lookup(name);
  if (s == nullptr || s->kind != FactKind::List || (present_ & s->bit) == 0) return {false, {}};
  return {true, s->bit == FactCallerTokenLabels ? labels_ : categories_};
}

FactSet RuleFactsNeeded(const std::vector<domain::RoutePackRule>& rules) {
  FactSet out = 0;
  for (const auto& r : rules) {
    for (const auto& c : r.When) out |= FactBit(c.Fact);
  }
  return out;
}

FactSet GuardFactsNeeded(const std::vector<domain::RoutePackGuard>& guards, std::string_view target) {
  FactSet out = 0;
  for (const auto& g : guards) {
    if (g.Target != target) continue;
    for (const auto& c : g.When) out |= FactBit(c.Fact);
  }
  return out;
}

std::optional<RuleMatch> EvaluateRulesFrom(const Facts* facts, const std::vector<domain::RoutePackRule>& rules,
                                           int64_t from) {
  if (facts == nullptr) return std::nullopt;
  for (size_t i = static_cast<size_t>(std::max<int64_t>(from, 0)); i < rules.size(); ++i) {
    if (rule_holds(facts, rules[i].When)) return RuleMatch{i, &rules[i]};
  }
  return std::nullopt;
}

std::optional<GuardMatch> EvaluateGuards(const Facts* facts, const std::vector<domain::RoutePackGuard>& guards,
                                         std::string_view target, int64_t from) {
  if (facts == nullptr) return std::nullopt;
  for (size_t i = static_cast<size_t>(std::max<int64_t>(from, 0)); i < guards.size(); ++i) {
    if (guards[i].Target == target && rule_holds(facts, guards[i].When)) return GuardMatch{i, &guards[i]};
  }
  return std::nullopt;
}

}  // namespace halyx::gateway
