// The addresses under which peers on the local network can reach this
// machine: its interface addresses without loopback, link-local and cluster
// link addresses, and whether a bind host listens beyond the loopback
// interface. Shared by the node access, model and runtime copy offers, the
// cluster and central analytics.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/netutil/netutil.h"

namespace halyx::lanaddr {

// A network mask: its length in bits (32 or 128) and its number of leading
// ones, or -1 for a mask that is not a prefix.
struct Mask {
  int Ones = 0;
  int Bits = 0;
};

// One address of a network interface; Mask is absent when the system gave none.
struct InterfaceAddress {
  netutil::IP IP;
  std::optional<lanaddr::Mask> Mask;
};

// The interface addresses in the order the operating system lists them.
using InterfaceAddrSource = std::function<errs::Result<std::vector<InterfaceAddress>>()>;
errs::Result<std::vector<InterfaceAddress>> SystemInterfaceAddrs();

// A cluster link address: IPv4 (also IPv4-mapped) inside 192.168.0.0/24 with
// a 32-bit mask of exactly 30 ones.
bool IsLinkAddress(const netutil::IP& ip, const Mask& mask);

// The IPv4 addresses (dotted) of the given interface addresses that carry a
// mask, in order, leaving out 127/8, 169.254/16 and cluster link addresses;
// IPv6 addresses never count. Nothing is de-duplicated or sorted.
std::vector<std::string> HostCandidates(const std::vector<InterfaceAddress>& addrs);
// HostCandidates of the source (the system's list by default); empty when
// the list cannot be read.
std::vector<std::string> NodeHostCandidates(const InterfaceAddrSource& source = SystemInterfaceAddrs);

// False for an empty host (taken as 127.0.0.1) and for loopback IP literals;
// true for other IP literals and for host names.
bool ListensBeyondLoopback(std::string_view bind_host);

}  // namespace halyx::lanaddr
