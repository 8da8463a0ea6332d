// The most recent inference events of the process, numbered and fanned out to
// live subscribers. A subscriber that comes back with the id of the last event
// it saw gets what it missed, or is told to reload a snapshot when the ring can
// no longer fill the gap. A subscriber that cannot keep up is cut off rather
// than slowing the publishers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/ctx/ctx.h"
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

// A subscriber's queue: the ring puts events in without waiting and alone
// closes it; the subscriber receives on its own task.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity) : capacity_(capacity) {}
  // The next event; nullopt once the queue is closed and empty, or when c
  // ends first.
  std::optional<InferenceEvent> Receive(const ctx::Context& c = ctx::background());
  std::optional<InferenceEvent> TryReceive();
  bool closed() const;

 private:
  friend class EventRing;
  bool tryPush(const InferenceEvent& e);
  void close();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<InferenceEvent> events_;
  size_t capacity_;
  bool closed_ = false;
};

struct Subscription {
  // Events missed since the cursor, oldest first.
  std::vector<InferenceEvent> Replay;
  std::shared_ptr<EventQueue> Events;
  // The ring cannot fill the gap: the client must load a snapshot.
  bool SnapshotRequired = false;
  // Removes the subscriber and closes its queue; safe to call more than once.
  void Close();

  std::function<void()> cancel;
  std::once_flag once;
};

struct RingOptions {
  // 0 or less: defaultRingCapacity.
  int Capacity = 0;
  // 0 or less: defaultSubscriberBuffer.
  int SubscriberBuffer = 0;
  std::function<timex::Time()> Now;
};

class EventRing : public std::enable_shared_from_this<EventRing> {
 public:
  explicit EventRing(RingOptions options = {});
  EventRing(const EventRing&) = delete;
  EventRing& operator=(const EventRing&) = delete;

  // Numbers, stores and fans out one event; returns it as stored.
  InferenceEvent Publish(InferenceEvent event);
  // lastEventID: the client's last event id, or "" for a new client.
  std::shared_ptr<Subscription> Subscribe(std::string_view lastEventID);

 private:
  void removeSubscriber(uint64_t id);

  std::mutex mu_;
  size_t capacity_;
  size_t subscriberBuffer_;
  std::function<timex::Time()> now_;
  uint64_t nextID_ = 0;
  std::vector<InferenceEvent> events_;
  size_t start_ = 0;
  size_t length_ = 0;
  std::map<uint64_t, std::shared_ptr<EventQueue>> subscribers_;
  uint64_t nextSubscriberID_ = 0;
};

std::shared_ptr<EventRing> NewEventRing(RingOptions options = {});

}  // namespace halyx::inferencetrace
