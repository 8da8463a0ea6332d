// A body over shared bytes, read in place: a large body read again (a
// replayed request, a provider call retried) is never copied.
#pragma once

#include <memory>
#include <string>

#include "internal/http/body.h"

namespace halyx::http {

// Empty when data is null.
std::shared_ptr<Body> shared_string_body(std::shared_ptr<const std::string> data);

}  // namespace halyx::http
