// The id of the HTTP request that a piece of work runs for, carried in the
// request's context so that audit events and outgoing calls can name it.
#pragma once

#include <string>
#include <utility>

#include "internal/ctx/ctx.h"

namespace halyx::requestid {

inline const ctx::Key<std::string> kContextKey{"request-id"};

// A child context that carries the id.
inline ctx::Context WithRequestID(const ctx::Context& parent, std::string id) {
  return ctx::with_value(parent, kContextKey, std::move(id));
}

// The id stored in the context, or "" when there is none.
inline std::string FromContext(const ctx::Context& c) {
  const std::string* id = c.value(kContextKey);
  return id ? *id : std::string();
}

}  // namespace halyx::requestid
