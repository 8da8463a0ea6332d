#include "internal/accessapi/chat_sessions.h"

#include "internal/tokens/tokens.h"

namespace halyx::accessapi {

errs::Result<ChatSessions::Opened> ChatSessions::open(std::string_view endpoint, std::string token_id,
                                                      std::string token_hash) {
  auto random = tokens::randomURLString(tokens::secretRandomBytes);
  if (!random) return errs::fail(random.error());
  Opened out{std::string(chatSessionPrefix) + *random, {}};
  timex::Time now = clock_->now();
  out.ExpiresAt = now + chatSessionTTL;
  std::lock_guard lock(mu_);
  std::erase_if(sessions_, [&](const auto& kv) { return !kv.second.expiresAt.after(now); });
  if (sessions_.size() >= maxChatSessions) return errs::fail(errTooManyChatSessions);
  sessions_[tokens::Hash(out.Secret)] =
      entry{std::string(endpoint), std::move(token_id), std::move(token_hash), out.ExpiresAt};
  return out;
}

std::optional<httpapi::chatSessionParent> ChatSessions::resolve(std::string_view method, std::string_view path,
                                                                std::string_view secret_hash) const {
  bool models = method == "GET" && path == "/v1/models";
  bool post = method == "POST" &&
              (path == chatSessionEndpoint || path == imageSessionEndpoint || path == imageEditsEndpoint);
  if (!models && !post) return std::nullopt;
  entry found;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(std::string(secret_hash));
    if (it == sessions_.end()) return std::nullopt;
    found = it->second;
  }
  // An expired entry stays until the next opening prunes it.
  if (!found.expiresAt.after(clock_->now())) return std::nullopt;
  if (post && path != found.endpoint && !(found.endpoint == imageSessionEndpoint && path == imageEditsEndpoint)) {
    return std::nullopt;
  }
  return httpapi::chatSessionParent{std::move(found.tokenID), std::move(found.tokenHash)};
}

}  // namespace halyx::accessapi
