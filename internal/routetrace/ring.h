// The ring of recent Smart Route events (decisions and changes of in-flight
// activity): numbered from "1", bounded, and handed to live subscribers. A
// subscriber that falls a full queue behind is dropped, so publishing never
// waits; a reconnecting subscriber gets exactly the events after its last id,
// or is told that it must reload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/route_decision_evidence.h"
#include "internal/eventring/eventring.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::routetrace {

inline constexpr int defaultRingCapacity = eventring::defaultCapacity;
inline constexpr int defaultSubscriberBuffer = eventring::defaultSubscriberBuffer;

// One event of the live view; only "id", "type", "fallback" and
// "observedAt" are always written.
struct RouteDecisionEvent {
  std::string ID;
  std::string Type;
  std::string RoutePackSlug;
  int64_t ActiveRequests = 0;
  int64_t RoutePackActiveRequests = 0;
  std::string RouteID;
  std::string TargetModelID;
  std::string Endpoint;
  bool Fallback = false;
  std::string FallbackReason;
  std::string RouteReason;
  std::string RuleID;
  std::string RuleName;
  std::string SkippedRuleID;
  std::string SkippedRuleName;
  std::string GuardID;
  std::string GuardName;
  int64_t ClassifyMS = 0;
  std::string FinalTargetModelID;
  std::optional<domain::RouteDecisionDataProtection> DataProtection;
  // The live status of a "snapshot" event, as encoded JSON.
  jsonx::Raw Snapshot;
  timex::Time ObservedAt;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using E = RouteDecisionEvent;
    return std::make_tuple(
        field("id", &E::ID), field("type", &E::Type), field("routePackSlug", &E::RoutePackSlug, omitempty),
        field("activeRequests", &E::ActiveRequests, omitempty),
        field("routePackActiveRequests", &E::RoutePackActiveRequests, omitempty),
        field("routeId", &E::RouteID, omitempty), field("targetModelId", &E::TargetModelID, omitempty),
        field("endpoint", &E::Endpoint, omitempty), field("fallback", &E::Fallback),
        field("fallbackReason", &E::FallbackReason, omitempty), field("routeReason", &E::RouteReason, omitempty),
        field("ruleId", &E::RuleID, omitempty), field("ruleName", &E::RuleName, omitempty),
        field("skippedRuleId", &E::SkippedRuleID, omitempty),
        field("skippedRuleName", &E::SkippedRuleName, omitempty), field("guardId", &E::GuardID, omitempty),
        field("guardName", &E::GuardName, omitempty), field("classifyMs", &E::ClassifyMS, omitempty),
        field("finalTargetModelId", &E::FinalTargetModelID, omitempty),
        field("dataProtection", &E::DataProtection, omitempty),
        field("snapshot", &E::Snapshot, omitempty), field("observedAt", &E::ObservedAt));
  }
};

using EventQueue = eventring::Queue<RouteDecisionEvent>;
using Subscription = eventring::Subscription<RouteDecisionEvent>;
using EventRing = eventring::Ring<RouteDecisionEvent>;
using RingOptions = eventring::Options;

// "decision" events observed at or after since, newest first, at most limit.
std::vector<RouteDecisionEvent> DecisionsSince(EventRing& ring, timex::Time since, int limit);

}  // namespace halyx::routetrace
