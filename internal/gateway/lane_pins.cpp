#include "internal/gateway/lane_pins.h"

namespace halyx::gateway {

LanePins::LanePins(timex::Duration ttl, int capacity, std::shared_ptr<timex::Clock> clock)
    : secret_(random_bytes(32)),
      ttl_(ttl.count() <= 0 ? defaultLanePinIdleTTL : ttl),
      capacity_(static_cast<size_t>(capacity <= 0 ? defaultLanePinCapacity : capacity)),
      clock_(clock ? std::move(clock) : timex::system_clock()) {}

Digest32 LanePins::key(std::string_view scope, std::string_view conversation_key) const {
  return hmac_parts(secret_, {scope, conversation_key});
}

std::optional<LanePins::Order::iterator> LanePins::live(const Digest32& d, timex::Time now) {
  auto it = entries_.find(d);
  if (it == entries_.end()) return std::nullopt;
  if (now - it->second->lastUsed > ttl_) {
    order_.erase(it->second);
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

std::optional<std::string> LanePins::lookup(std::string_view scope, std::string_view conversation_key) {
  if (conversation_key.empty()) return std::nullopt;
  const Digest32 d = key(scope, conversation_key);
  const timex::Time now = clock_->now();
  std::lock_guard lock(mu_);
  auto pin = live(d, now);
  if (!pin) return std::nullopt;
  (*pin)->lastUsed = now;
  order_.splice(order_.begin(), order_, *pin);
  return (*pin)->routeID;
}

bool LanePins::swap(std::string_view scope, std::string_view conversation_key, std::string_view previous,
                    std::string_view next) {
  if (conversation_key.empty()) return false;
  const Digest32 d = key(scope, conversation_key);
  const timex::Time now = clock_->now();
  std::lock_guard lock(mu_);
  auto pin = live(d, now);
  std::string_view current = pin ? std::string_view((*pin)->routeID) : std::string_view();
  if (current != previous) return false;
  if (!next.empty()) {
    set(d, scope, next, now);
  } else if (pin) {
    entries_.erase(d);
    order_.erase(*pin);
  }
  return true;
}

void LanePins::set(const Digest32& d, std::string_view scope, std::string_view value, timex::Time now) {
  if (auto it = entries_.find(d); it != entries_.end()) {
    it->second->routeID = std::string(value);
    it->second->lastUsed = now;
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  while (!order_.empty() && order_.size() >= capacity_) {
    entries_.erase(order_.back().key);
    order_.pop_back();
  }
  order_.push_front(Pin{d, std::string(value), now, std::string(scope)});
  entries_.emplace(d, order_.begin());
}

void LanePins::forgetScopes(std::string_view prefix) {
  std::lock_guard lock(mu_);
  for (auto it = order_.begin(); it != order_.end();) {
    if (std::string_view(it->scope).starts_with(prefix)) {
      entries_.erase(it->key);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t LanePins::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace halyx::gateway
