// A bounded ring of recent live events, numbered from "1" in each process and
// fanned out to live subscribers. Publishing never waits: a subscriber whose
// queue is full is cut off (its reader sees the end). A subscriber that comes
// back with the id of the last event it saw gets exactly the events after it,
// or is told to reload a snapshot when the ring can no longer fill the gap.
//
// EventT is a record with a string ID and a timex::Time ObservedAt; the ring
// writes the ID and stamps ObservedAt when it is zero.
#pragma once

#include <charconv>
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
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/timex/timex.h"

namespace halyx::eventring {

inline constexpr int defaultCapacity = 1024;
inline constexpr int defaultSubscriberBuffer = 128;

template <class EventT>
class Ring;

// The bounded queue of one subscriber. Only the ring puts events in and
// closes it; its reader takes them out.
template <class EventT>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  enum class Wait { Event, Closed, Timeout, Done };
  // The next event, waiting until one arrives, the queue ends (after its last
  // event), the deadline passes or c ends.
  Wait Pop(const ctx::Context& c, ctx::Clock::time_point deadline, EventT& out) {
    ctx::Registration woken = wakeOnDone(c);
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_ || c.done(); });
    if (takeLocked(out)) return Wait::Event;
    if (closed_) return Wait::Closed;
    if (c.done()) return Wait::Done;
    return Wait::Timeout;
  }
  // The next event; nullopt once the queue is closed and empty, or when c
  // ends first.
  std::optional<EventT> Receive(const ctx::Context& c = ctx::background()) {
    ctx::Registration woken = wakeOnDone(c);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_ || c.done(); });
    EventT e;
    if (!takeLocked(e)) return std::nullopt;
    return e;
  }
  std::optional<EventT> TryReceive() {
    std::lock_guard lock(mu_);
    EventT e;
    if (!takeLocked(e)) return std::nullopt;
    return e;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  friend class Ring<EventT>;

  // The context's end wakes the reader; the registration ends with the call.
  ctx::Registration wakeOnDone(const ctx::Context& c) {
    return c.on_done([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }
  bool takeLocked(EventT& out) {
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
  }
  // False when the queue is full or closed.
  bool tryPush(const EventT& e) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(e);
    cv_.notify_all();
    return true;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<EventT> items_;
  size_t capacity_;
  bool closed_ = false;
};

template <class EventT>
class Subscription {
 public:
  ~Subscription() { Close(); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Events missed since the cursor, oldest first: send them first.
  std::vector<EventT> Replay;
  std::shared_ptr<Queue<EventT>> Events;
  // The ring cannot fill the gap: the client must load a snapshot.
  bool SnapshotRequired = false;
  // Unregisters the subscriber and closes its queue; only the first call acts.
  void Close() {
    std::call_once(once_, [this] {
      if (auto ring = ring_.lock()) ring->removeSubscriber(id_);
    });
  }

 private:
  friend class Ring<EventT>;
  Subscription() = default;
  std::weak_ptr<Ring<EventT>> ring_;
  uint64_t id_ = 0;
  std::once_flag once_;
};

struct Options {
  // 0 or less: defaultCapacity.
  int Capacity = 0;
  // 0 or less: defaultSubscriberBuffer.
  int SubscriberBuffer = 0;
  // The stamp of events published without one; null: the system clock.
  std::function<timex::Time()> Now;
};

template <class EventT>
class Ring : public std::enable_shared_from_this<Ring<EventT>> {
 public:
  static std::shared_ptr<Ring> New(Options options = {}) {
    return std::shared_ptr<Ring>(new Ring(std::move(options)));
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Stores the event with the next id (and the time when it has none) and
  // offers it to every subscriber; returns it as stored.
  EventT Publish(EventT event) {
    std::lock_guard lock(mu_);
    event.ID = std::to_string(++nextID_);
    if (event.ObservedAt.is_zero()) event.ObservedAt = now_();
    if (length_ < capacity_) {
      events_[(start_ + length_) % capacity_] = event;
      ++length_;
    } else {
      events_[start_] = event;
      start_ = (start_ + 1) % capacity_;
    }
    for (auto it = subscribers_.begin(); it != subscribers_.end();) {
      if (it->second->tryPush(event)) {
        ++it;
        continue;
      }
      it->second->close();
      it = subscribers_.erase(it);
    }
    return event;
  }

  // Events observed at or after since for which keep is true, newest first,
  // at most limit.
  template <class Keep>
  std::vector<EventT> NewestFirst(timex::Time since, int limit, Keep&& keep) {
    std::vector<EventT> out;
    if (limit <= 0) return out;
    std::lock_guard lock(mu_);
    for (size_t i = length_; i > 0 && out.size() < static_cast<size_t>(limit); --i) {
      const EventT& e = events_[(start_ + i - 1) % capacity_];
      if (e.ObservedAt < since) break;
      if (keep(e)) out.push_back(e);
    }
    return out;
  }

  // last_event_id: the client's last event id, or "" for a new client. A
  // cursor that is not a number, older than the oldest event held or beyond
  // the newest asks for a snapshot; otherwise the events after it are replayed.
  std::unique_ptr<Subscription<EventT>> Subscribe(std::string_view last_event_id) {
    std::unique_ptr<Subscription<EventT>> sub(new Subscription<EventT>());
    std::lock_guard lock(mu_);
    std::optional<uint64_t> cursor;
    if (!last_event_id.empty()) {
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(last_event_id.data(), last_event_id.data() + last_event_id.size(), v);
      if (ec == std::errc() && end == last_event_id.data() + last_event_id.size()) {
        cursor = v;
      } else {
        sub->SnapshotRequired = true;
      }
    }
    if (cursor) {
      if (length_ > 0) {
        // Compared as "cursor < oldest - 1" so that a cursor at the largest
        // value cannot overflow.
        uint64_t oldest = nextID_ - length_ + 1;
        sub->SnapshotRequired = *cursor < oldest - 1 || *cursor > nextID_;
      } else {
        sub->SnapshotRequired = *cursor != nextID_;
      }
      if (!sub->SnapshotRequired) {
        for (size_t i = 0; i < length_; ++i) {
          if (nextID_ - length_ + 1 + i > *cursor) sub->Replay.push_back(events_[(start_ + i) % capacity_]);
        }
      }
    }
    sub->id_ = ++nextSubscriberID_;
    sub->Events = std::make_shared<Queue<EventT>>(subscriberBuffer_);
    subscribers_.emplace(sub->id_, sub->Events);
    sub->ring_ = this->weak_from_this();
    return sub;
  }

 private:
  friend class Subscription<EventT>;
  explicit Ring(Options o)
      : capacity_(o.Capacity > 0 ? static_cast<size_t>(o.Capacity) : defaultCapacity),
        subscriberBuffer_(o.SubscriberBuffer > 0 ? static_cast<size_t>(o.SubscriberBuffer) : defaultSubscriberBuffer),
        now_(o.Now ? std::move(o.Now) : std::function<timex::Time()>([] { return timex::now(); })),
        events_(capacity_) {}

  void removeSubscriber(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = subscribers_.find(id);
    if (it == subscribers_.end()) return;
    it->second->close();
    subscribers_.erase(it);
  }

  std::mutex mu_;
  size_t capacity_;
  size_t subscriberBuffer_;
  std::function<timex::Time()> now_;
  uint64_t nextID_ = 0;
  std::vector<EventT> events_;
  size_t start_ = 0;
  size_t length_ = 0;
  std::map<uint64_t, std::shared_ptr<Queue<EventT>>> subscribers_;
  uint64_t nextSubscriberID_ = 0;
};

}  // namespace halyx::eventring
