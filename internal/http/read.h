// Reading a body when only its head matters: limits on what an answer may
// cost to read, where the rest is simply not read.
#pragma once

#include <cstddef>
#include <string>

#include "internal/errs/errs.h"
#include "internal/http/body.h"

namespace halyx::http {

// At most limit bytes of the body; what lies beyond is left unread (unlike
// read_all, a longer body is no error). Read errors are returned as they are.
errs::Result<std::string> read_at_most(Body& body, size_t limit);

}  // namespace halyx::http
