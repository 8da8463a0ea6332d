// The address by which other machines of the local network reach this one:
// the source address the default route of a family would use, and the tests
// of which addresses can be offered to other machines at all (the settings
// document's advertised URL).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/netutil/netutil.h"

namespace halyx::settingsapi {

// The local source address of the default route of one family, found by
// connecting UDP sockets (no packet is sent) to well-known outside addresses
// and ranking the usable answers: a private address before a public one. Fails
// with "default route has no usable source address", or the last error of a
// socket that could not be connected when none answered.
errs::Result<netutil::IP> DefaultRouteSourceIPForFamily(const ctx::Context& c, bool ipv4);

// Both present and of one family (an IPv4-mapped IPv6 address counts as IPv4).
bool SameFamily(const std::optional<netutil::IP>& a, const std::optional<netutil::IP>& b);

// Present, and not unspecified, loopback, link-local unicast or multicast.
bool Usable(const std::optional<netutil::IP>& ip);

// The ranking of DefaultRouteSourceIPForFamily over answers already known.
std::optional<netutil::IP> bestSourceAddress(const std::vector<netutil::IP>& candidates);

}  // namespace halyx::settingsapi
