// Chat and image sessions: short-lived secrets with which an administrator
// tries a client token, whose plaintext the service no longer knows, in
// chat or image generation. A session stands for its parent token on the
// few requests its endpoint covers, for 15 minutes, and ends early when the
// parent is rotated or deleted. Sessions live in memory only.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/errs/errs.h"
#include "internal/httpapi/auth.h"
#include "internal/timex/timex.h"

namespace halyx::accessapi {

inline constexpr std::string_view chatSessionPrefix = "quav_chat_";
inline constexpr std::chrono::minutes chatSessionTTL{15};
inline constexpr size_t maxChatSessions = 1024;
inline constexpr std::string_view chatSessionEndpoint = "/v1/chat/completions";
inline constexpr std::string_view imageSessionEndpoint = "/v1/images/generations";
inline constexpr std::string_view imageEditsEndpoint = "/v1/images/edits";

inline const errs::Error& errTooManyChatSessions = errs::sentinel("too many active previews");

class ChatSessions {
 public:
  explicit ChatSessions(std::shared_ptr<timex::Clock> clock) : clock_(std::move(clock)) {}

  struct Opened {
    std::string Secret;
    timex::Time ExpiresAt;
  };
  // A new session on the token for the endpoint. Expired sessions are
  // dropped first; with 1024 live ones it fails with errTooManyChatSessions.
  // A random-source failure is returned as it is.
  errs::Result<Opened> open(std::string_view endpoint, std::string token_id, std::string token_hash);

  // The parent of a live session that covers the request: GET /v1/models for
  // both kinds, POST of its endpoint (and /v1/images/edits for an image
  // session); nullopt for anything else.
  // The secret is given by its hash (tokens::Hash).
  std::optional<httpapi::chatSessionParent> resolve(std::string_view method, std::string_view path,
                                                    std::string_view secret_hash) const;

 private:
  struct entry {
    std::string endpoint;
    std::string tokenID;
    std::string tokenHash;
    timex::Time expiresAt;
  };
  std::shared_ptr<timex::Clock> clock_;
  mutable std::mutex mu_;
  // By the hash of the secret; the secret itself is never kept.
  std::unordered_map<std::string, entry> sessions_;
};

}  // namespace halyx::accessapi
