// Per-conversation lane pins of Smart Routes: which lane a conversation was
// last routed to, so that follow-up turns can stay on it.
//
// A bounded least-recently-used map with an idle time-out checked at access.
// Conversation keys are never kept: entries are found by a keyed digest of the
// scope (pack slug, zero byte, endpoint family) and the key, under a secret
// drawn anew by every process.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/gateway/digest.h"
#include "internal/timex/timex.h"

namespace halyx::gateway {

inline constexpr timex::Duration defaultLanePinIdleTTL = std::chrono::minutes(30);
inline constexpr int defaultLanePinCapacity = 8192;

class LanePins {
 public:
  // A TTL or capacity of 0 or less takes the default.
  LanePins(timex::Duration ttl, int capacity, std::shared_ptr<timex::Clock> clock);

  Digest32 key(std::string_view scope, std::string_view conversation_key) const;
  // The pin of a conversation; refreshes it. Nothing for an empty key.
  std::optional<std::string> lookup(std::string_view scope, std::string_view conversation_key);
  // Compare-and-set: replaces the pin only while it still equals previous (an
  // absent pin equals ""); an empty next removes it. False when the stored
  // value had moved, or for an empty key.
  bool swap(std::string_view scope, std::string_view conversation_key, std::string_view previous,
            std::string_view next);
  // Removes every pin whose scope begins with prefix.
  void forgetScopes(std::string_view prefix);

  size_t size() const;

 private:
  struct Pin {
    Digest32 key;
    std::string routeID;
    timex::Time lastUsed;
    std::string scope;
  };
  struct DigestHash {
    size_t operator()(const Digest32& d) const noexcept {
      size_t h = 0;
      for (size_t i = 0; i < sizeof(size_t); ++i) h = (h << 8) | d[i];
      return h;
    }
  };
  using Order = std::list<Pin>;

  // Both with mu_ held.
  std::optional<Order::iterator> live(const Digest32& d, timex::Time now);
  void set(const Digest32& d, std::string_view scope, std::string_view value, timex::Time now);

  mutable std::mutex mu_;
  const std::string secret_;
  const timex::Duration ttl_;
  const size_t capacity_;
  const std::shared_ptr<timex::Clock> clock_;
  Order order_;
  std::unordered_map<Digest32, Order::iterator, DigestHash> entries_;
};

}  // namespace halyx::gateway
