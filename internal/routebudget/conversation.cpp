#include "internal/routebudget/conversation.h"

namespace halyx::routebudget {

namespace {

using IDView = std::tuple<std::string_view, std::string_view, std::string_view>;

}  // namespace

ConversationTokens::ConversationTokens(std::chrono::nanoseconds ttl, size_t limit, std::shared_ptr<timex::Clock> clock)
    : ttl_(ttl.count() > 0 ? ttl : std::chrono::nanoseconds(DefaultConversationTTL)),
      limit_(limit > 0 ? limit : defaultConversationLimit),
      now_(clock ? std::move(clock) : timex::system_clock()) {}

void ConversationTokens::Add(std::string_view slug, std::string_view owner, std::string_view key, int64_t tokens) {
  if (key.empty() || slug.empty() || tokens <= 0) return;
  const timex::Time now = now_->now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(IDView{slug, owner, key});
  if (it == entries_.end() || expired(it->second, now)) {
    if (it == entries_.end() && entries_.size() >= limit_) evictLocked(now);
    if (it == entries_.end()) {
      it = entries_.emplace(ID{std::string(slug), std::string(owner), std::string(key)}, Tally{}).first;
    } else {
      it->second = Tally{};
    }
  }
  it->second.tokens += tokens;
  it->second.lastSeen = now;
}

int64_t ConversationTokens::Tokens(std::string_view slug, std::string_view owner, std::string_view key) {
  if (key.empty()) return 0;
  const timex::Time now = now_->now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(IDView{slug, owner, key});
  if (it == entries_.end() || expired(it->second, now)) return 0;
  return it->second.tokens;
}

size_t ConversationTokens::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void ConversationTokens::evictLocked(timex::Time now) {
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (expired(it->second, now)) {
      it = entries_.erase(it);
      continue;
    }
    if (oldest == entries_.end() || it->second.lastSeen.before(oldest->second.lastSeen)) oldest = it;
    ++it;
  }
  if (entries_.size() >= limit_ && oldest != entries_.end()) entries_.erase(oldest);
}

}  // namespace halyx::routebudget
