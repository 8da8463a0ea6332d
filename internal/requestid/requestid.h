// The id of the HTTP request that a piece of work runs for: made by the
// service for every request (never taken from the caller), carried in the
// request's context, and named on every reply and on outgoing provider calls.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/ctx/ctx.h"
#include "internal/http/header.h"

namespace halyx::requestid {

inline constexpr std::string_view Prefix = "hlx_req_";
inline constexpr std::string_view FallbackPrefix = "hlx_req_fallback_";
// Random bytes behind one id; 22 base64url characters after the prefix.
inline constexpr size_t randomBytes = 16;

inline constexpr std::string_view HeaderHalyx = "X-Quav-Halyx-Request-Id";
inline constexpr std::string_view HeaderRequestID = "X-Request-Id";
inline constexpr std::string_view HeaderRequestIDShort = "Request-Id";

// A new request id: "hlx_req_" and 16 random bytes in unpadded base64url.
// When the random source fails, "hlx_req_fallback_<unix ns>_<n>" with n the
// process's count of fallback ids.
std::string New();

inline const ctx::Key<std::string> kContextKey{"request-id"};

// A child context that carries the id; an empty id gives the context back.
inline ctx::Context WithContext(const ctx::Context& parent, std::string id) {
  if (id.empty()) return parent;
  return ctx::with_value(parent, kContextKey, std::move(id));
}
inline ctx::Context WithRequestID(const ctx::Context& parent, std::string id) {
  return WithContext(parent, std::move(id));
}

// The id stored in the context, or "" when there is none.
inline std::string FromContext(const ctx::Context& c) {
  const std::string* id = c.value(kContextKey);
  return id ? *id : std::string();
}

// The id when the context holds a non-empty one; nullopt otherwise.
inline std::optional<std::string> PointerFromContext(const ctx::Context& c) {
  const std::string* id = c.value(kContextKey);
  if (!id || id->empty()) return std::nullopt;
  return *id;
}

// Sets X-Quav-Halyx-Request-Id (outgoing provider calls); nothing for a
// missing header map or an empty id.
void SetHeader(http::Header* header, std::string_view id);
// Sets X-Quav-Halyx-Request-Id, X-Request-Id and Request-Id (replies);
// nothing for a missing header map or an empty id.
void SetResponseHeaders(http::Header* header, std::string_view id);

}  // namespace halyx::requestid
