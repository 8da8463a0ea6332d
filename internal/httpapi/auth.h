// Authentication of the API's callers: where a request's secret comes from,
// the caller put into the request context, which token roles each access
// class admits and the app access kinds of connected apps.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/http/request.h"

namespace halyx::httpapi {

// The authenticated caller, put into the request context by the route wrapper.
struct auditActor {
  domain::AuditActorType Type;
  std::string ID;
  std::string Name;
  domain::TokenRole Role;
  domain::TokenLimits Limits;
  // Lower-case hex SHA-256 of the presented secret (empty for the service token).
  std::string CredentialHash;
  std::vector<std::string> AllowedModels;
  std::vector<domain::ToolAccessRule> ToolAccess;
  std::string ToolProfileID;
  std::vector<std::string> Labels;
  std::string AppID;
  std::vector<domain::AppAccess> AppAccess;

  friend bool operator==(const auditActor&, const auditActor&) = default;
};

// The context with the actor; unchanged for an actor without type.
ctx::Context contextWithAuditActor(const ctx::Context& c, const auditActor& actor);
// The actor in the context, or the zero actor.
auditActor auditActorFromContext(const ctx::Context& c);

inline const errs::Error& errUnauthorized = errs::sentinel("unauthorized");
inline const errs::Error& errTokenExpired = errs::sentinel("halyx token expired");
inline const errs::Error& errAppRevoked = errs::sentinel("connected app revoked");

// The credential of a revoked connected app; unwraps to errAppRevoked.
struct appRevokedError {
  std::string revokedBy;
  std::string Error() const { return errAppRevoked.message(); }
};
errs::Error newAppRevokedError(std::string revokedBy);

// The presented secret: the bearer value of Authorization, else
// X-Quav-Halyx-Token, else x-api-key; "" when none.
std::string requestHalyxToken(const http::Request& r);
// The second of exactly two white-space separated words when the first is
// "Bearer" in any case; else "".
std::string bearerToken(std::string_view value);
// A chat-session secret: longer than 9 bytes and beginning with "quav_chat_".
bool isChatSession(std::string_view token);

// The client token a chat or image session was opened on, and that token's
// hash when the session was opened: a session ends when the token is
// rotated or deleted, because no stored token has that hash any more.
struct chatSessionParent {
  std::string TokenID;
  std::string TokenHash;
};
// The parent of a session secret, given by its hash (tokens::Hash), when the
// session is live and covers the request; nullopt otherwise. Called on every
// request that presents a session secret.
using ChatSessionResolver =
    std::function<std::optional<chatSessionParent>(const http::Request& r, std::string_view secret_hash)>;
// Why a presented secret that matches no stored token failed, given its hash:
// errUnauthorized, errTokenExpired or an appRevokedError. Called on every
// request whose secret is unknown; store errors must come back as
// errUnauthorized.
using UnknownCredentialExplainer = std::function<errs::Error(const ctx::Context& c, std::string_view hash)>;
// Whether a role (empty: "admin") may use a route of the class.
bool tokenRoleAllowed(std::string_view role, std::string_view access);
// "admin" for the empty class, otherwise the class.
std::string effectiveRouteAccess(std::string_view access);
// True for callers whose role is not "app", for routes without kind, and for
// app callers granted the kind.
bool appAccessAllowed(std::string_view kind, const auditActor& caller);
// Lower-case hex SHA-256 of a secret (tokens::Hash).
std::string tokenHash(std::string_view secret);
// The host of the request's remote address (no port, brackets trimmed).
std::string accessRejectedSourceHost(const http::Request& r);

inline constexpr std::chrono::seconds tokenLastUsedWriteInterval{60};
inline constexpr std::chrono::seconds tokenLastUsedWriteTimeout{5};
inline constexpr std::chrono::seconds tokenTouchSettle{1};
inline constexpr size_t tokenTouchSweepThreshold = 1024;
// Authentication records kept in memory, by credential hash; the cache starts
// afresh when it is full.
inline constexpr size_t tokenAuthCacheLimit = 4096;
inline constexpr std::chrono::seconds accessRejectedAggregateWindow{60};
inline constexpr size_t accessRejectedTrackedSources = 4096;
inline constexpr std::chrono::hours accessRejectedPruneInterval{1};
inline constexpr std::chrono::seconds accessRejectedPruneTimeout{10};
inline constexpr std::chrono::hours accessRejectedAuditRetention{30 * 24};

}  // namespace halyx::httpapi
