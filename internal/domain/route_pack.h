// Smart Routes (record RoutePack): a router model picks one of several lanes
// per conversation, with rules, guards, a budget and fallbacks; addressed as
// "@route/" and the pack's slug.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/domain/catalog.h"
#include "internal/domain/data_protection.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::domain {

// ---- value lists

// How later turns of a conversation are routed; empty means "switch".
using RoutePackFollowUps = std::string;
inline constexpr std::string_view RoutePackFollowUpsSwitch = "switch";
inline constexpr std::string_view RoutePackFollowUpsKeep = "keep";
inline constexpr std::string_view RoutePackFollowUpsEach = "each";
bool IsValidRoutePackFollowUps(std::string_view followUps);
// The mode in force: the value, or "switch" when it is empty.
RoutePackFollowUps EffectiveFollowUps(std::string_view followUps);

using RoutePackBudgetResets = std::string;
inline constexpr std::string_view RoutePackBudgetResetsCalendarMonth = "calendar_month";

using RoutePackDataProtectionAction = std::string;
inline constexpr std::string_view RoutePackDataProtectionBlock = "block";
inline constexpr std::string_view RoutePackDataProtectionRedactContinue = "redact_continue";
inline constexpr std::string_view RoutePackDataProtectionRouteToPrivateTarget = "route_to_private_target";

using RoutePackProcessorUnavailableAction = std::string;
inline constexpr std::string_view RoutePackProcessorUnavailableBlock = "block";
inline constexpr std::string_view RoutePackProcessorUnavailableContinueOriginal = "continue_original";

using RoutePackPrivateTargetInput = std::string;
inline constexpr std::string_view RoutePackPrivateTargetInputOriginal = "original";
inline constexpr std::string_view RoutePackPrivateTargetInputRedacted = "redacted";

using RoutePackPrivateTargetUnavailableAction = std::string;
inline constexpr std::string_view RoutePackPrivateTargetUnavailableBlock = "block";
inline constexpr std::string_view RoutePackPrivateTargetUnavailableFallback = "fallback";

using RoutePackFallbackInput = std::string;
inline constexpr std::string_view RoutePackFallbackInputCurrent = "current";
inline constexpr std::string_view RoutePackFallbackInputOriginal = "original";

// The families for which per-family fallback protection is accepted.
inline constexpr std::array<std::string_view, 4> EndpointFallbackDataProtectionFamilies = {
    EndpointOpenAIChatCompletions, EndpointOpenAIResponses, EndpointAnthropicMessages, EndpointOpenAIImages};

using RoutePackRuleOp = std::string;
inline constexpr std::string_view RouteRuleOpEq = "eq";
inline constexpr std::string_view RouteRuleOpNe = "ne";
inline constexpr std::string_view RouteRuleOpGt = "gt";
inline constexpr std::string_view RouteRuleOpGte = "gte";
inline constexpr std::string_view RouteRuleOpLt = "lt";
inline constexpr std::string_view RouteRuleOpLte = "lte";
inline constexpr std::string_view RouteRuleOpIn = "in";
inline constexpr std::string_view RouteRuleOpNin = "nin";
inline constexpr std::string_view RouteRuleOpHas = "has";

// ---- rule vocabulary

// Facts a rule may test.
inline constexpr std::array<std::string_view, 15> RouteRuleFacts = {
    "request.promptTokens",  "request.reasoningEffort",  "request.hasImages",    "request.hasTools",
    "protection.categories", "caller.dailyTokens",       "caller.monthlyTokens", "caller.tokenLabels",
    "conversation.turns",    "conversation.tokensSoFar", "time.hour",            "time.weekday",
    "time.businessHours",    "route.spend.monthPercent", "random.percent",
};
// Facts a guard may test about its target.
inline constexpr std::array<std::string_view, 6> RouteGuardFacts = {
    "target.latencyP95Ms",  "target.tokensPerSecond", "target.errorPenalty",
    "target.rateLimited",   "target.poolSaturated",   "target.spend.monthUsd",
};
inline constexpr std::array<std::string_view, 9> RouteRuleOps = {
    RouteRuleOpEq, RouteRuleOpNe, RouteRuleOpGt, RouteRuleOpGte, RouteRuleOpLt,
    RouteRuleOpLte, RouteRuleOpIn, RouteRuleOpNin, RouteRuleOpHas,
};
// The words of "time.weekday".
inline constexpr std::array<std::string_view, 7> RouteRuleWeekdays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
// Reason codes of Smart Route decisions.
inline constexpr std::array<std::string_view, 13> RouteReasons = {
    "first_message", "follow_up",       "same_choice",        "task_changed", "target_unavailable",
    "needs_capability", "privacy_lock", "kept_first_model",   "per_message",  "no_conversation",
    "router_unavailable", "rule",       "guard",
};
bool IsValidRouteReason(std::string_view reason);

// Targets of a rule's action that do not name a model.
inline constexpr std::string_view RouteTargetFallback = "fallback";
inline constexpr std::string_view RouteTargetRouter = "router";

// ---- limits

inline constexpr int MaxRoutePackRules = 20;
inline constexpr int MaxRoutePackRuleConditions = 8;
inline constexpr int MaxRoutePackGuards = 20;

// ---- records

// Marks a lane as a protected path.
struct RoutePackPathDataProtection {
  bool Enabled = false;

  friend bool operator==(const RoutePackPathDataProtection&, const RoutePackPathDataProtection&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("enabled", &RoutePackPathDataProtection::Enabled));
  }
};
HALYX_JSON_CODEC(RoutePackPathDataProtection);

// One lane of a Smart Route.
struct RoutePackRoute {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string TargetModelID;
  std::optional<RoutePackPathDataProtection> DataProtection;

  friend bool operator==(const RoutePackRoute&, const RoutePackRoute&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("id", &RoutePackRoute::ID), field("name", &RoutePackRoute::Name),
                           field("description", &RoutePackRoute::Description),
                           field("targetModelId", &RoutePackRoute::TargetModelID),
                           field("dataProtection", &RoutePackRoute::DataProtection, jsonx::omitempty));
  }
};
HALYX_JSON_CODEC(RoutePackRoute);

// Where requests go when private data was detected. It belongs only with the
// action "route_to_private_target".
struct RoutePackDataProtectionPrivateTarget {
  // A concrete model or a pool, never a preset or route.
  std::string ModelID;
  RoutePackPrivateTargetInput Input;
  RoutePackPrivateTargetUnavailableAction OnUnavailable;

  friend bool operator==(const RoutePackDataProtectionPrivateTarget&,
                         const RoutePackDataProtectionPrivateTarget&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using T = RoutePackDataProtectionPrivateTarget;
    return std::make_tuple(jsonx::field("modelId", &T::ModelID), jsonx::field("input", &T::Input),
                           jsonx::field("onUnavailable", &T::OnUnavailable));
  }
};
HALYX_JSON_CODEC(RoutePackDataProtectionPrivateTarget);

// What happens when private data is detected.
struct RoutePackDataProtection {
  RoutePackDataProtectionAction OnDetected;
  std::optional<RoutePackDataProtectionPrivateTarget> PrivateTarget;
  RoutePackProcessorUnavailableAction OnProcessorUnavailable;
  std::optional<DataProtectionPolicyOverride> Policy;

  friend bool operator==(const RoutePackDataProtection&, const RoutePackDataProtection&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = RoutePackDataProtection;
    return std::make_tuple(field("onDetected", &T::OnDetected), field("privateTarget", &T::PrivateTarget, omitempty),
                           field("onProcessorUnavailable", &T::OnProcessorUnavailable),
                           field("policy", &T::Policy, omitempty));
  }
};
HALYX_JSON_CODEC(RoutePackDataProtection);

// Protection of a fallback path.
struct RoutePackFallbackDataProtection {
  bool Enabled = false;
  RoutePackFallbackInput Input;

  friend bool operator==(const RoutePackFallbackDataProtection&, const RoutePackFallbackDataProtection&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("enabled", &RoutePackFallbackDataProtection::Enabled),
                           jsonx::field("input", &RoutePackFallbackDataProtection::Input));
  }
};
HALYX_JSON_CODEC(RoutePackFallbackDataProtection);

enum RoutePackRuleValueKind : uint8_t {
  RouteRuleValueNone = 0,
  RouteRuleValueNumber = 1,
  RouteRuleValueWord = 2,
  RouteRuleValueWords = 3,
  RouteRuleValueInvalid = 4,
  RouteRuleValueBool = 5,
};

// The value of a condition. Its JSON form is the bare value: a number, a
// string, an array of strings or a boolean. Reading never fails: a value of
// any other shape reads as kind Invalid, which rule validation refuses.
struct RoutePackRuleValue {
  RoutePackRuleValueKind Kind = RouteRuleValueNone;
  double Number = 0;
  std::string Word;
  std::vector<std::string> Words;
  bool Bool = false;

  friend bool operator==(const RoutePackRuleValue&, const RoutePackRuleValue&) = default;
  void to_json(jsonx::Writer& w) const;
  static errs::Status from_json(const jsonx::json::value& v, RoutePackRuleValue& out, const jsonx::DecodeOptions& opts);
};

struct RoutePackRuleCondition {
  std::string Fact;
  RoutePackRuleOp Op;
  RoutePackRuleValue Value;

  friend bool operator==(const RoutePackRuleCondition&, const RoutePackRuleCondition&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("fact", &RoutePackRuleCondition::Fact),
                           jsonx::field("op", &RoutePackRuleCondition::Op),
                           jsonx::field("value", &RoutePackRuleCondition::Value));
  }
};
HALYX_JSON_CODEC(RoutePackRuleCondition);

// The action of a rule or guard: a model id, "@preset/" or "@pool/" and a
// slug, "fallback" (the pack's fallback) or "router" (let the router choose;
// never in a guard).
struct RoutePackRuleThen {
  std::string Target;

  // False for an empty target, "fallback" and "router".
  bool SendsToModel() const;

  friend bool operator==(const RoutePackRuleThen&, const RoutePackRuleThen&) = default;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("target", &RoutePackRuleThen::Target)); }
};
HALYX_JSON_CODEC(RoutePackRuleThen);

struct RoutePackRule {
  std::string ID;
  std::string Name;
  // At most MaxRoutePackRuleConditions.
  std::vector<RoutePackRuleCondition> When;
  RoutePackRuleThen Then;

  friend bool operator==(const RoutePackRule&, const RoutePackRule&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("id", &RoutePackRule::ID), field("name", &RoutePackRule::Name),
                           field("when", &RoutePackRule::When), field("then", &RoutePackRule::Then));
  }
};
HALYX_JSON_CODEC(RoutePackRule);

struct RoutePackGuard {
  std::string ID;
  std::string Name;
  // The model, preset or pool the guard watches.
  std::string Target;
  // At least one condition, at most MaxRoutePackRuleConditions.
  std::vector<RoutePackRuleCondition> When;
  RoutePackRuleThen Then;

  friend bool operator==(const RoutePackGuard&, const RoutePackGuard&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("id", &RoutePackGuard::ID), field("name", &RoutePackGuard::Name),
                           field("target", &RoutePackGuard::Target), field("when", &RoutePackGuard::When),
                           field("then", &RoutePackGuard::Then));
  }
};
HALYX_JSON_CODEC(RoutePackGuard);

struct RoutePackBudget {
  // More than 0 and at most 10,000,000.
  double MonthUSD = 0;
  RoutePackBudgetResets Resets;
  // IANA zone.
  std::string TimeZone;

  friend bool operator==(const RoutePackBudget&, const RoutePackBudget&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("monthUsd", &RoutePackBudget::MonthUSD),
                           jsonx::field("resets", &RoutePackBudget::Resets),
                           jsonx::field("timeZone", &RoutePackBudget::TimeZone));
  }
};
HALYX_JSON_CODEC(RoutePackBudget);

// The current period's spend of a pack.
struct RoutePackSpend {
  timex::Time PeriodStart;
  timex::Time PeriodEnd;
  std::string TimeZone;
  double SpentUSD = 0;
  std::optional<double> Percent;
  int64_t Tokens = 0;
  int64_t Requests = 0;
  int64_t UnpricedRequests = 0;
  std::vector<std::string> UnpricedTargets;

  friend bool operator==(const RoutePackSpend&, const RoutePackSpend&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using S = RoutePackSpend;
    return std::make_tuple(field("periodStart", &S::PeriodStart), field("periodEnd", &S::PeriodEnd),
                           field("timeZone", &S::TimeZone), field("spentUsd", &S::SpentUSD),
                           field("percent", &S::Percent, omitempty), field("tokens", &S::Tokens),
                           field("requests", &S::Requests), field("unpricedRequests", &S::UnpricedRequests),
                           field("unpricedTargets", &S::UnpricedTargets, omitempty));
  }
};
HALYX_JSON_CODEC(RoutePackSpend);

// A Smart Route.
struct RoutePack {
  std::string ID;
  std::string Slug;
  std::string Name;
  // Empty means "local".
  domain::Scope Scope;
  bool Enabled = false;
  // The pack's fallback target.
  std::string FallbackModelID;
  // Per-family fallback targets, by endpoint family.
  std::map<EndpointFamily, std::string> EndpointFallbackModelIDs;
  // The lanes.
  std::vector<RoutePackRoute> Routes;
  std::optional<RoutePackDataProtection> DataProtection;
  std::optional<RoutePackFallbackDataProtection> FallbackDataProtection;
  std::map<EndpointFamily, RoutePackFallbackDataProtection> EndpointFallbackDataProtection;
  RoutePackFollowUps FollowUps;
  std::vector<RoutePackRule> Rules;
  std::vector<RoutePackGuard> Guards;
  // IANA time zone of the pack.
  std::string TimeZone;
  std::optional<RoutePackBudget> Budget;
  // Computed when served, not stored.
  std::optional<RoutePackSpend> Spend;
  timex::Time CreatedAt;
  boost::json::object Metadata;

  friend bool operator==(const RoutePack&, const RoutePack&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using P = RoutePack;
    return std::make_tuple(
        field("id", &P::ID), field("slug", &P::Slug), field("name", &P::Name), field("scope", &P::Scope),
        field("enabled", &P::Enabled), field("fallbackModelId", &P::FallbackModelID),
        field("endpointFallbackModelIds", &P::EndpointFallbackModelIDs, omitempty),
        field("routes", &P::Routes, omitempty), field("dataProtection", &P::DataProtection, omitempty),
        field("fallbackDataProtection", &P::FallbackDataProtection, omitempty),
        field("endpointFallbackDataProtection", &P::EndpointFallbackDataProtection, omitempty),
        field("followUps", &P::FollowUps, omitempty), field("rules", &P::Rules, omitempty),
        field("guards", &P::Guards, omitempty), field("timeZone", &P::TimeZone, omitempty),
        field("budget", &P::Budget, omitempty), field("spend", &P::Spend, omitempty),
        field("createdAt", &P::CreatedAt, jsonx::omitzero), field("metadata", &P::Metadata, omitempty));
  }
};
HALYX_JSON_CODEC(RoutePack);

// The route classifier's circuit breaker as reported: "closed", "open" or
// "half_open", with its counts.
struct SmartRouteClassifierBreaker {
  std::string State;
  int64_t ConsecutiveFailures = 0;
  int64_t FailureThreshold = 0;
  timex::Time OpenUntil;
  int64_t CachedDecisions = 0;
  int64_t InFlight = 0;
  std::string LastFailure;

  friend bool operator==(const SmartRouteClassifierBreaker&, const SmartRouteClassifierBreaker&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using B = SmartRouteClassifierBreaker;
    return std::make_tuple(field("state", &B::State), field("consecutiveFailures", &B::ConsecutiveFailures),
                           field("failureThreshold", &B::FailureThreshold),
                           field("openUntil", &B::OpenUntil, jsonx::omitzero),
                           field("cachedDecisions", &B::CachedDecisions), field("inFlight", &B::InFlight),
                           field("lastFailure", &B::LastFailure, jsonx::omitempty));
  }
};
HALYX_JSON_CODEC(SmartRouteClassifierBreaker);

}  // namespace halyx::domain
