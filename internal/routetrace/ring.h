// The ring of recent Smart Route events (decisions and changes of in-flight
// activity): numbered from "1", bounded, and handed to live subscribers. A
// subscriber that falls a full queue behind is dropped, so publishing never
// waits; a reconnecting subscriber gets exactly the events after its last id,
// or is told that it must reload.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::routetrace {

inline constexpr int defaultRingCapacity = 1024;
inline constexpr int defaultSubscriberBuffer = 128;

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
  // The live status of a "snapshot" event, as encoded JSON.
  jsonx::Raw Snapshot;
  timex::Time ObservedAt;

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
        field("snapshot", &E::Snapshot, omitempty), field("observedAt", &E::ObservedAt));
  }
};

// The bounded queue of one subscriber. Only the ring puts events in and
// closes it; its reader takes them out.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity) : capacity_(capacity) {}
  enum class Wait { Event, Closed, Timeout, Done };
  // The next event, waiting until one arrives, the queue ends (after its
  // last event), the deadline passes or c ends.
  Wait Pop(const ctx::Context& c, ctx::Clock::time_point deadline, RouteDecisionEvent& out);

 private:
  friend class EventRing;
  // False when the queue is full.
  bool tryPush(const RouteDecisionEvent& e);
  void close();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<RouteDecisionEvent> items_;
  size_t capacity_;
  bool closed_ = false;
};

struct RingOptions {
  int Capacity = defaultRingCapacity;
  int SubscriberBuffer = defaultSubscriberBuffer;
  std::shared_ptr<timex::Clock> Now;
};

class EventRing;

class Subscription {
 public:
  ~Subscription() { Close(); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  // Events to send first, oldest first.
  std::vector<RouteDecisionEvent> Replay;
  std::shared_ptr<EventQueue> Events;
  bool SnapshotRequired = false;
  // Unregisters the subscriber; only the first call acts.
  void Close();

 private:
  friend class EventRing;
  Subscription() = default;
  std::weak_ptr<EventRing> ring_;
  uint64_t id_ = 0;
  std::once_flag once_;
};

class EventRing : public std::enable_shared_from_this<EventRing> {
 public:
  static std::shared_ptr<EventRing> New(RingOptions options = {});

  // Stores the event with the next id (and the time when it has none) and
  // offers it to every subscriber.
  RouteDecisionEvent Publish(RouteDecisionEvent event);
  // "decision" events observed at or after since, newest first, at most limit.
  std::vector<RouteDecisionEvent> Recent(timex::Time since, int limit);
  // A cursor that is not a number, older than the oldest event held or
  // beyond the newest asks for a snapshot; otherwise the events after it
  // are replayed.
  std::unique_ptr<Subscription> Subscribe(std::string_view last_event_id);

 private:
  friend class Subscription;
  explicit EventRing(RingOptions options);
  void removeSubscriber(uint64_t id);

  std::mutex mu_;
  size_t capacity_;
  size_t subscriberBuffer_;
  std::shared_ptr<timex::Clock> now_;
  uint64_t nextID_ = 0;
  std::vector<RouteDecisionEvent> events_;
  size_t start_ = 0;
  size_t length_ = 0;
  std::map<uint64_t, std::shared_ptr<EventQueue>> subscribers_;
  uint64_t nextSubscriberID_ = 0;
};

}  // namespace halyx::routetrace
