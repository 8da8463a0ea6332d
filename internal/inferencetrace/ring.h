// The most recent inference events of the process, numbered and fanned out to
// live subscribers. A subscriber that comes back with the id of the last event
// it saw gets what it missed, or is told to reload a snapshot when the ring can
// no longer fill the gap. A subscriber that cannot keep up is cut off rather
// than slowing the publishers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/eventring/eventring.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::inferencetrace {

inline constexpr int defaultRingCapacity = 2048;
inline constexpr int defaultSubscriberBuffer = 128;

// One live event of the inference network.
struct InferenceEvent {
  // The decimal number the ring gives it, from "1" in each process.
  std::string ID;
  std::string Type;
  std::string RequestID;
  std::string PoolSlug;
  std::string TargetID;
  int64_t Attempt = 0;
  std::string State;
  std::string Outcome;
  std::string FailureCode;
  int64_t QueueDurationMS = 0;
  std::vector<std::string> ReasonCodes;
  // The inference network status as encoded JSON, when the event carries one.
  std::optional<jsonx::Raw> Snapshot;
  timex::Time ObservedAt;

  friend bool operator==(const InferenceEvent&, const InferenceEvent&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using E = InferenceEvent;
    return std::make_tuple(field("id", &E::ID), field("type", &E::Type), field("requestId", &E::RequestID, omitempty),
                           field("poolSlug", &E::PoolSlug, omitempty), field("targetId", &E::TargetID, omitempty),
                           field("attempt", &E::Attempt, omitempty), field("state", &E::State, omitempty),
                           field("outcome", &E::Outcome, omitempty), field("failureCode", &E::FailureCode, omitempty),
                           field("queueDurationMs", &E::QueueDurationMS, omitempty),
                           field("reasonCodes", &E::ReasonCodes, omitempty), field("snapshot", &E::Snapshot, omitempty),
                           field("observedAt", &E::ObservedAt));
  }
};

using EventQueue = eventring::Queue<InferenceEvent>;
using Subscription = eventring::Subscription<InferenceEvent>;
using EventRing = eventring::Ring<InferenceEvent>;
using RingOptions = eventring::Options;

// A ring holding defaultRingCapacity events unless the options say otherwise.
std::shared_ptr<EventRing> NewEventRing(RingOptions options = {});

}  // namespace halyx::inferencetrace
