// The wait a caller of a local service makes while that service is starting.
#pragma once

#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"

namespace halyx::providers {

// Waits while a start of the service is in progress (returns at once when
// none is); the context's error when it ends first.
class ServiceStartWaiter {
 public:
  virtual ~ServiceStartWaiter() = default;
  virtual errs::Status Wait(const ctx::Context& c, std::string_view serviceID) = 0;
};

}  // namespace halyx::providers
