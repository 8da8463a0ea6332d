// Interrupt and terminate handling for the service's life.
#pragma once

#include <functional>
#include <utility>

#include "internal/ctx/ctx.h"

namespace halyx::cmd {

// A context cancelled by the first SIGINT or SIGTERM. While the registration
// holds, further such signals are absorbed; the release function restores the
// default handling.
std::pair<ctx::Context, std::function<void()>> notify_signal_context(const ctx::Context& parent);

}  // namespace halyx::cmd
