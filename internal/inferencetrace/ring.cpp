#include "internal/inferencetrace/ring.h"

#include <charconv>

namespace halyx::inferencetrace {

std::optional<InferenceEvent> EventQueue::Receive(const ctx::Context& c) {
  ctx::Registration reg = c.on_done([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !events_.empty() || closed_ || c.done(); });
  if (events_.empty()) return std::nullopt;
  InferenceEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<InferenceEvent> EventQueue::TryReceive() {
  std::lock_guard lock(mu_);
  if (events_.empty()) return std::nullopt;
  InferenceEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

bool EventQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool EventQueue::tryPush(const InferenceEvent& e) {
  std::lock_guard lock(mu_);
  if (closed_ || events_.size() >= capacity_) return false;
  events_.push_back(e);
  cv_.notify_all();
  return true;
}

void EventQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void Subscription::Close() {
  std::call_once(once, [this] {
    if (cancel) cancel();
  });
}

EventRing::EventRing(RingOptions o)
    : capacity_(o.Capacity > 0 ? static_cast<size_t>(o.Capacity) : defaultRingCapacity),
      subscriberBuffer_(o.SubscriberBuffer > 0 ? static_cast<size_t>(o.SubscriberBuffer) : defaultSubscriberBuffer),
      now_(o.Now ? o.Now : std::function<timex::Time()>([] { return timex::now(); })),
      events_(capacity_) {}

std::shared_ptr<EventRing> NewEventRing(RingOptions options) { return std::make_shared<EventRing>(std::move(options)); }

InferenceEvent EventRing::Publish(InferenceEvent event) {
  std::lock_guard lock(mu_);
  ++nextID_;
  event.ID = std::to_string(nextID_);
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
    // A subscriber that cannot keep up is cut off; its reader sees the end.
    it->second->close();
    it = subscribers_.erase(it);
  }
  return event;
}

std::shared_ptr<Subscription> EventRing::Subscribe(std::string_view lastEventID) {
  auto sub = std::make_shared<Subscription>();
  std::lock_guard lock(mu_);
  std::optional<uint64_t> cursor;
  if (!lastEventID.empty()) {
    uint64_t c = 0;
    auto [p, ec] = std::from_chars(lastEventID.data(), lastEventID.data() + lastEventID.size(), c);
    if (ec == std::errc() && p == lastEventID.data() + lastEventID.size()) {
      cursor = c;
    } else {
      sub->SnapshotRequired = true;
    }
  }
  if (cursor) {
    uint64_t c = *cursor;
    if (length_ == 0) {
      sub->SnapshotRequired = c != nextID_;
    } else {
      uint64_t oldest = nextID_ - length_ + 1;
      sub->SnapshotRequired = (c < UINT64_MAX && oldest > c + 1) || nextID_ < c;
    }
    if (!sub->SnapshotRequired) {
      for (size_t i = 0; i < length_; ++i) {
        const InferenceEvent& e = events_[(start_ + i) % capacity_];
        if (nextID_ - length_ + 1 + i > c) sub->Replay.push_back(e);
      }
    }
  }
  uint64_t id = ++nextSubscriberID_;
  auto queue = std::make_shared<EventQueue>(subscriberBuffer_);
  subscribers_[id] = queue;
  sub->Events = queue;
  std::weak_ptr<EventRing> ring = weak_from_this();
  sub->cancel = [ring, id] {
    if (auto r = ring.lock()) r->removeSubscriber(id);
  };
  return sub;
}

void EventRing::removeSubscriber(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = subscribers_.find(id);
  if (it == subscribers_.end()) return;
  it->second->close();
  subscribers_.erase(it);
}

}  // namespace halyx::inferencetrace
