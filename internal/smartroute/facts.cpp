#include "internal/smartroute/facts.h"

#include <algorithm>
#include <cmath>

#include "internal/jsonsplice/jsonsplice.h"

namespace halyx::smartroute {

namespace {

constexpr std::array<std::string_view, 6> numberOps = {"eq", "ne", "gt", "gte", "lt", "lte"};
constexpr std::array<std::string_view, 4> levelOps = {"eq", "ne", "in", "nin"};
constexpr std::array<std::string_view, 2> flagOps = {"eq", "ne"};
constexpr std::array<std::string_view, 3> listOps = {"has", "in", "nin"};

// The number or word slot of a fact; -1 for flags and lists.
struct Slot {
  FactSet bit;
  int slot;
};
constexpr std::array<Slot, 14> kSlots = {{
    {FactRequestPromptTokens, 0},
    {FactRouteSpendMonthPercent, 1},
    {FactCallerDailyTokens, 2},
    {FactCallerMonthlyTokens, 3},
    {FactConversationTurns, 4},
    {FactConversationTokensSoFar, 5},
    {FactTimeHour, 6},
    {FactRandomPercent, 7},
    {FactTargetLatencyP95Ms, 8},
    {FactTargetTokensPerSecond, 9},
    {FactTargetErrorPenalty, 10},
    {FactTargetSpendMonthUSD, 11},
    {FactRequestReasoningEffort, 0},
    {FactTimeWeekday, 1},
}};

int slotOf(FactSet bit) {
  for (const auto& s : kSlots) {
    if (s.bit == bit) return s.slot;
  }
  return -1;
}

const std::array<RuleFactSpec, 21> ruleFactSpecs = {{
    {"request.promptTokens", FactRequestPromptTokens, FactKindNumber, {}, false},
    {"request.reasoningEffort", FactRequestReasoningEffort, FactKindLevel, ReasoningEffortLevels, false},
    {"request.hasImages", FactRequestHasImages, FactKindFlag, {}, false},
    {"request.hasTools", FactRequestHasTools, FactKindFlag, {}, false},
    {"protection.categories", FactProtectionCategories, FactKindList, domain::DataProtectionCategories, false},
    {"caller.dailyTokens", FactCallerDailyTokens, FactKindNumber, {}, false},
    {"caller.monthlyTokens", FactCallerMonthlyTokens, FactKindNumber, {}, false},
    {"caller.tokenLabels", FactCallerTokenLabels, FactKindList, {}, false},
    {"conversation.turns", FactConversationTurns, FactKindNumber, {}, false},
    {"conversation.tokensSoFar", FactConversationTokensSoFar, FactKindNumber, {}, false},
    {"time.hour", FactTimeHour, FactKindNumber, {}, false},
    {"time.weekday", FactTimeWeekday, FactKindLevel, domain::RouteRuleWeekdays, false},
    {"time.businessHours", FactTimeBusinessHours, FactKindFlag, {}, false},
    {"route.spend.monthPercent", FactRouteSpendMonthPercent, FactKindNumber, {}, false},
    {"random.percent", FactRandomPercent, FactKindNumber, {}, false},
    {"target.latencyP95Ms", FactTargetLatencyP95Ms, FactKindNumber, {}, true},
    {"target.tokensPerSecond", FactTargetTokensPerSecond, FactKindNumber, {}, true},
    {"target.errorPenalty", FactTargetErrorPenalty, FactKindNumber, {}, true},
    {"target.rateLimited", FactTargetRateLimited, FactKindFlag, {}, true},
    {"target.poolSaturated", FactTargetPoolSaturated, FactKindFlag, {}, true},
    {"target.spend.monthUsd", FactTargetSpendMonthUSD, FactKindNumber, {}, true},
}};

template <class List>
bool contains(const List& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

bool compareLevel(const std::string& word, std::string_view op, const domain::RoutePackRuleValue& v) {
  if (op == domain::RouteRuleOpEq) return v.Kind == domain::RouteRuleValueWord && v.Word == word;
  if (op == domain::RouteRuleOpNe) return v.Kind == domain::RouteRuleValueWord && v.Word != word;
  if (op == domain::RouteRuleOpIn) return v.Kind == domain::RouteRuleValueWords && contains(v.Words, word);
  if (op == domain::RouteRuleOpNin) return v.Kind == domain::RouteRuleValueWords && !contains(v.Words, word);
  return false;
}

bool compareList(const std::vector<std::string>& list, std::string_view op, const domain::RoutePackRuleValue& v) {
  if (op == domain::RouteRuleOpHas) return v.Kind == domain::RouteRuleValueWord && contains(list, v.Word);
  if (op != domain::RouteRuleOpIn && op != domain::RouteRuleOpNin) return false;
  if (v.Kind != domain::RouteRuleValueWords) return false;
  bool any = std::any_of(v.Words.begin(), v.Words.end(), [&](const std::string& w) { return contains(list, w); });
  return op == domain::RouteRuleOpIn ? any : !any;
}

bool compareNumber(double x, std::string_view op, const domain::RoutePackRuleValue& v) {
  if (v.Kind != domain::RouteRuleValueNumber) return false;
  if (op == domain::RouteRuleOpEq) return x == v.Number;
  if (op == domain::RouteRuleOpNe) return x != v.Number;
  if (op == domain::RouteRuleOpGt) return x > v.Number;
  if (op == domain::RouteRuleOpGte) return x >= v.Number;
  if (op == domain::RouteRuleOpLt) return x < v.Number;
  if (op == domain::RouteRuleOpLte) return x <= v.Number;
  return false;
}

bool conditionsHold(const Facts* facts, const std::vector<domain::RoutePackRuleCondition>& when) {
  if (facts == nullptr || when.empty()) return false;
  return std::all_of(when.begin(), when.end(),
                     [&](const domain::RoutePackRuleCondition& c) { return conditionHolds(*facts, c); });
}

// ---- reasoning effort

// The inner bytes of a string token without escapes; nullopt otherwise.
std::optional<std::string_view> plainString(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  std::string_view inner = raw.substr(1, raw.size() - 2);
  if (inner.find_first_of("\\\"") != std::string_view::npos) return std::nullopt;
  return inner;
}

std::optional<std::string> effortWord(std::string_view raw) {
  auto inner = plainString(raw);
  if (!inner) return std::nullopt;
  std::string_view t = *inner;
  if (t == "off" || t == "none") return "off";
  if (t == "minimal" || t == "low" || t == "medium" || t == "high") return std::string(t);
  if (t == "max" || t == "xhigh") return "max";
  return std::nullopt;
}

std::optional<std::string_view> objectField(std::string_view raw, std::string_view key) {
  auto f = jsonsplice::Field(raw, key);
  if (!f || !f->found) return std::nullopt;
  return f->value(raw);
}

// A budget of 1 to 12 plain ASCII digits above 0.
std::optional<int64_t> positiveBudget(std::string_view raw) {
  if (raw.empty() || raw.size() > 12) return std::nullopt;
  int64_t n = 0;
  for (char ch : raw) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + (ch - '0');
  }
  if (n <= 0) return std::nullopt;
  return n;
}

}  // namespace

std::span<const RuleFactSpec> RuleFactSpecs() { return ruleFactSpecs; }

const RuleFactSpec* LookupRuleFact(std::string_view name) {
  for (const auto& f : ruleFactSpecs) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

std::span<const std::string_view> RuleFactOps(const RuleFactSpec& spec) {
  if (spec.Kind == FactKindNumber) return numberOps;
  if (spec.Kind == FactKindLevel) return levelOps;
  if (spec.Kind == FactKindFlag) return flagOps;
  return listOps;
}

FactSet FactBit(std::string_view name) {
  const RuleFactSpec* s = LookupRuleFact(name);
  return s == nullptr ? 0 : s->Bit;
}

bool conditionHolds(const Facts& f, const domain::RoutePackRuleCondition& c) {
  const RuleFactSpec* spec = LookupRuleFact(c.Fact);
  if (spec == nullptr || (f.present_ & spec->Bit) == 0) return false;
  const auto& v = c.Value;
  if (spec->Kind == FactKindFlag) {
    if (v.Kind != domain::RouteRuleValueBool) return false;
    const bool flag = (f.flags_ & spec->Bit) != 0;
    if (c.Op == domain::RouteRuleOpEq) return flag == v.Bool;
    if (c.Op == domain::RouteRuleOpNe) return flag != v.Bool;
    return false;
  }
  if (spec->Kind == FactKindLevel) return compareLevel(f.words_[slotOf(spec->Bit)], c.Op, v);
  if (spec->Kind == FactKindList) {
    return compareList(spec->Bit == FactCallerTokenLabels ? f.labels_ : f.categories_, c.Op, v);
  }
  return compareNumber(f.numbers_[slotOf(spec->Bit)], c.Op, v);
}

void Facts::setNumber(FactSet bit, double v) {
  const RuleFactSpec* spec = nullptr;
  for (const auto& s : ruleFactSpecs) {
    if (s.Bit == bit) spec = &s;
  }
  if (spec == nullptr || spec->Kind != FactKindNumber || !std::isfinite(v)) return;
  numbers_[slotOf(bit)] = v < 0 ? 0 : v;
  present_ |= bit;
}

void Facts::setFlag(FactSet bit, bool v) {
  if (v) {
    flags_ |= bit;
  } else {
    flags_ &= ~bit;
  }
  present_ |= bit;
}

void Facts::SetPromptTokens(int64_t v) { setNumber(FactRequestPromptTokens, static_cast<double>(v)); }
void Facts::SetReasoningEffort(std::string_view effort) {
  if (!contains(ReasoningEffortLevels, effort)) return;
  words_[0] = std::string(effort);
  present_ |= FactRequestReasoningEffort;
}
void Facts::SetRouteSpendMonthPercent(double v) { setNumber(FactRouteSpendMonthPercent, v); }
void Facts::SetCallerDailyTokens(int64_t v) { setNumber(FactCallerDailyTokens, static_cast<double>(v)); }
void Facts::SetCallerMonthlyTokens(int64_t v) { setNumber(FactCallerMonthlyTokens, static_cast<double>(v)); }
void Facts::SetHasImages(bool v) { setFlag(FactRequestHasImages, v); }
void Facts::SetHasTools(bool v) { setFlag(FactRequestHasTools, v); }
void Facts::SetCallerTokenLabels(std::vector<std::string> labels) {
  labels_ = std::move(labels);
  present_ |= FactCallerTokenLabels;
}
void Facts::SetConversationTurns(int64_t v) { setNumber(FactConversationTurns, static_cast<double>(v)); }
void Facts::SetConversationTokensSoFar(int64_t v) { setNumber(FactConversationTokensSoFar, static_cast<double>(v)); }
void Facts::SetTime(int hour, int weekday) {
  if (hour < 0 || hour > 23 || weekday < 0 || weekday > 6) return;
  setNumber(FactTimeHour, hour);
  words_[1] = std::string(domain::RouteRuleWeekdays[static_cast<size_t>(weekday)]);
  present_ |= FactTimeWeekday;
  setFlag(FactTimeBusinessHours, weekday <= 4 && hour >= 9 && hour <= 16);
}
void Facts::SetRandomPercent(double v) { setNumber(FactRandomPercent, v > 100 ? 100 : v); }
void Facts::SetProtectionCategories(std::vector<std::string> categories) {
  categories_ = std::move(categories);
  present_ |= FactProtectionCategories;
}
void Facts::SetTargetLatencyP95Ms(double v) { setNumber(FactTargetLatencyP95Ms, v); }
void Facts::SetTargetTokensPerSecond(double v) { setNumber(FactTargetTokensPerSecond, v); }
void Facts::SetTargetErrorPenalty(double v) { setNumber(FactTargetErrorPenalty, v); }
void Facts::SetTargetSpendMonthUSD(double v) { setNumber(FactTargetSpendMonthUSD, v); }
void Facts::SetTargetRateLimited(bool v) { setFlag(FactTargetRateLimited, v); }
void Facts::SetTargetPoolSaturated(bool v) { setFlag(FactTargetPoolSaturated, v); }

bool Facts::SetValue(std::string_view name, const domain::RoutePackRuleValue& value) {
  const RuleFactSpec* spec = LookupRuleFact(name);
  if (spec == nullptr) return false;
  if (value.Kind == domain::RouteRuleValueNone) {
    Clear(spec->Bit);
    return true;
  }
  if (spec->Kind == FactKindFlag) {
    if (value.Kind != domain::RouteRuleValueBool) return false;
    setFlag(spec->Bit, value.Bool);
    return true;
  }
  if (spec->Kind == FactKindList) {
    std::vector<std::string> words;
    if (value.Kind == domain::RouteRuleValueWord) {
      words.push_back(value.Word);
    } else if (value.Kind == domain::RouteRuleValueWords) {
      words = value.Words;
    } else {
      return false;
    }
    (spec->Bit == FactCallerTokenLabels ? labels_ : categories_) = std::move(words);
    present_ |= spec->Bit;
    return true;
  }
  if (spec->Kind == FactKindLevel) {
    if (value.Kind != domain::RouteRuleValueWord || !contains(spec->Levels, value.Word)) return false;
    words_[slotOf(spec->Bit)] = value.Word;
    present_ |= spec->Bit;
    return true;
  }
  const double n = value.Number;
  if (value.Kind != domain::RouteRuleValueNumber || !std::isfinite(n) || n < 0) return false;
  if (spec->Bit == FactTimeHour && (n != std::floor(n) || n > 23)) return false;
  setNumber(spec->Bit, n);
  return true;
}

std::optional<double> Facts::Number(std::string_view name) const {
  const RuleFactSpec* s = LookupRuleFact(name);
  if (s == nullptr || s->Kind != FactKindNumber || (present_ & s->Bit) == 0) return std::nullopt;
  return numbers_[slotOf(s->Bit)];
}

std::optional<std::string> Facts::Level(std::string_view name) const {
  const RuleFactSpec* s = LookupRuleFact(name);
  if (s == nullptr || s->Kind != FactKindLevel || (present_ & s->Bit) == 0) return std::nullopt;
  return words_[slotOf(s->Bit)];
}

std::optional<bool> Facts::Flag(std::string_view name) const {
  const RuleFactSpec* s = LookupRuleFact(name);
  if (s == nullptr || s->Kind != FactKindFlag || (present_ & s->Bit) == 0) return std::nullopt;
  return (flags_ & s->Bit) != 0;
}

std::optional<std::vector<std::string>> Facts::List(std::string_view name) const {
  const RuleFactSpec* s = LookupRuleFact(name);
  if (s == nullptr || s->Kind != FactKindList || (present_ & s->Bit) == 0) return std::nullopt;
  return s->Bit == FactCallerTokenLabels ? labels_ : categories_;
}

std::optional<std::map<std::string, domain::RoutePackRuleValue>> Facts::Values(FactSet needed) const {
  std::map<std::string, domain::RoutePackRuleValue> out;
  for (const auto& spec : ruleFactSpecs) {
    if ((spec.Bit & needed & present_) == 0) continue;
    domain::RoutePackRuleValue v;
    if (spec.Kind == FactKindFlag) {
      v.Kind = domain::RouteRuleValueBool;
      v.Bool = (flags_ & spec.Bit) != 0;
    } else if (spec.Kind == FactKindList) {
      v.Kind = domain::RouteRuleValueWords;
      v.Words = spec.Bit == FactCallerTokenLabels ? labels_ : categories_;
    } else if (spec.Kind == FactKindLevel) {
      v.Kind = domain::RouteRuleValueWord;
      v.Word = words_[slotOf(spec.Bit)];
    } else {
      v.Kind = domain::RouteRuleValueNumber;
      v.Number = numbers_[slotOf(spec.Bit)];
    }
    out.emplace(std::string(spec.Name), std::move(v));
  }
  if (out.empty()) return std::nullopt;
  return out;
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

bool RuleHolds(const Facts* facts, const domain::RoutePackRule& rule) { return conditionsHold(facts, rule.When); }

std::optional<RuleMatch> EvaluateRulesFrom(const Facts* facts, const std::vector<domain::RoutePackRule>& rules,
                                           int64_t from) {
  if (facts == nullptr) return std::nullopt;
  for (size_t i = static_cast<size_t>(std::max<int64_t>(from, 0)); i < rules.size(); ++i) {
    if (conditionsHold(facts, rules[i].When)) return RuleMatch{i, &rules[i]};
  }
  return std::nullopt;
}

std::optional<GuardMatch> EvaluateGuards(const Facts* facts, const std::vector<domain::RoutePackGuard>& guards,
                                         std::string_view target, int64_t from) {
  if (facts == nullptr) return std::nullopt;
  for (size_t i = static_cast<size_t>(std::max<int64_t>(from, 0)); i < guards.size(); ++i) {
    if (guards[i].Target == target && conditionsHold(facts, guards[i].When)) return GuardMatch{i, &guards[i]};
  }
  return std::nullopt;
}

std::optional<std::string> ReasoningEffort(std::string_view body) {
  if (auto v = objectField(body, "reasoning_effort")) {
    if (auto w = effortWord(*v)) return w;
  }
  if (auto reasoning = objectField(body, "reasoning"); reasoning && !reasoning->empty()) {
    if (auto effort = objectField(*reasoning, "effort")) {
      if (auto w = effortWord(*effort)) return w;
    }
    if (objectField(*reasoning, "enabled") == std::optional<std::string_view>("false")) return "off";
  }
  if (auto config = objectField(body, "output_config")) {
    if (auto effort = objectField(*config, "effort")) {
      if (auto w = effortWord(*effort)) return w;
    }
  }
  if (auto thinking = objectField(body, "thinking")) {
    auto type = objectField(*thinking, "type");
    auto plain = type ? plainString(*type) : std::nullopt;
    if (plain == "disabled") return "off";
    if (plain == "enabled") {
      auto raw = objectField(*thinking, "budget_tokens");
      auto budget = raw ? positiveBudget(*raw) : std::nullopt;
      if (!budget) return std::nullopt;
      if (*budget < 1312) return "minimal";
      if (*budget < 8800) return "low";
      if (*budget < 24000) return "medium";
      return "high";
    }
  }
  return std::nullopt;
}

}  // namespace halyx::smartroute
