#include "internal/routetrace/ring.h"

#include <charconv>

namespace halyx::routetrace {

EventQueue::Wait EventQueue::Pop(const ctx::Context& c, ctx::Clock::time_point deadline, RouteDecisionEvent& out) {
  // The context's end wakes the reader; the registration ends with this call.
  ctx::Registration woken = c.on_done([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_ || c.done(); });
  if (!items_.empty()) {
    out = std::move(items_.front());
    items_.pop_front();
    return Wait::Event;
  }
  if (closed_) return Wait::Closed;
  if (c.done()) return Wait::Done;
  return Wait::Timeout;
}

bool EventQueue::tryPush(const RouteDecisionEvent& e) {
  std::lock_guard lock(mu_);
  if (items_.size() >= capacity_) return false;
  items_.push_back(e);
  cv_.notify_all();
  return true;
}

void EventQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void Subscription::Close() {
  std::call_once(once_, [this] {
    if (auto ring = ring_.lock()) ring->removeSubscriber(id_);
  });
}

std::shared_ptr<EventRing> EventRing::New(RingOptions options) {
  return std::shared_ptr<EventRing>(new EventRing(std::move(options)));
}

EventRing::EventRing(RingOptions options)
    : capacity_(options.Capacity > 0 ? static_cast<size_t>(options.Capacity) : defaultRingCapacity),
      subscriberBuffer_(options.SubscriberBuffer > 0 ? static_cast<size_t>(options.SubscriberBuffer)
                                                     : defaultSubscriberBuffer),
      now_(options.Now ? std::move(options.Now) : timex::system_clock()),
      events_(capacity_) {}

RouteDecisionEvent EventRing::Publish(RouteDecisionEvent event) {
  std::lock_guard lock(mu_);
  event.ID = std::to_string(++nextID_);
  if (event.ObservedAt.is_zero()) event.ObservedAt = now_->now();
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

std::vector<RouteDecisionEvent> EventRing::Recent(timex::Time since, int limit) {
  std::vector<RouteDecisionEvent> out;
  if (limit <= 0) return out;
  std::lock_guard lock(mu_);
  for (size_t i = length_; i > 0 && out.size() < static_cast<size_t>(limit); --i) {
    const auto& e = events_[(start_ + i - 1) % capacity_];
    if (e.ObservedAt < since) break;
    if (e.Type == "decision") out.push_back(e);
  }
  return out;
}

std::unique_ptr<Subscription> EventRing::Subscribe(std::string_view last_event_id) {
  std::unique_ptr<Subscription> sub(new Subscription());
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
      // The oldest held id; compared as "cursor < oldest - 1" so that a
      // cursor at the largest value cannot overflow.
      uint64_t oldest = nextID_ - length_ + 1;
      sub->SnapshotRequired = *cursor < oldest - 1 || *cursor > nextID_;
    } else {
      sub->SnapshotRequired = *cursor != nextID_;
    }
    if (!sub->SnapshotRequired) {
      for (size_t i = 0; i < length_; ++i) {
        const auto& e = events_[(start_ + i) % capacity_];
        uint64_t id = nextID_ - length_ + 1 + i;
        if (id > *cursor) sub->Replay.push_back(e);
      }
    }
  }
  sub->id_ = ++nextSubscriberID_;
  sub->Events = std::make_shared<EventQueue>(subscriberBuffer_);
  subscribers_.emplace(sub->id_, sub->Events);
  sub->ring_ = weak_from_this();
  return sub;
}

void EventRing::removeSubscriber(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = subscribers_.find(id);
  if (it == subscribers_.end()) return;
  it->second->close();
  subscribers_.erase(it);
}

}  // namespace halyx::routetrace
