// Tokens each conversation has used on a Smart Route, kept in memory so that
// a rule can move long conversations elsewhere. A conversation is the pack's
// slug with the request affinity's owner and key; a total expires 30 minutes
// after its last addition, and the table is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <map>

#include "internal/timex/timex.h"

namespace halyx::routebudget {

inline constexpr std::chrono::minutes DefaultConversationTTL{30};
inline constexpr size_t defaultConversationLimit = 50000;

class ConversationTokens {
 public:
  // ttl and limit of 0 take the defaults; an absent clock is the system's.
  ConversationTokens(std::chrono::nanoseconds ttl, size_t limit, std::shared_ptr<timex::Clock> clock);

  // Adds a finished request's tokens; nothing without a slug or key or for 0 or fewer tokens.
  void Add(std::string_view slug, std::string_view owner, std::string_view key, int64_t tokens);
  // The conversation's total; 0 when unknown or expired. Reading does not refresh it.
  int64_t Tokens(std::string_view slug, std::string_view owner, std::string_view key);
  size_t Size();

 private:
  using ID = std::tuple<std::string, std::string, std::string>;
  struct Tally {
    int64_t tokens = 0;
    timex::Time lastSeen;
  };
  bool expired(const Tally& t, timex::Time now) const { return now - t.lastSeen > ttl_; }
  void evictLocked(timex::Time now);

  const std::chrono::nanoseconds ttl_;
  const size_t limit_;
  const std::shared_ptr<timex::Clock> now_;
  std::mutex mu_;
  std::map<ID, Tally, std::less<>> entries_;
};

}  // namespace halyx::routebudget
