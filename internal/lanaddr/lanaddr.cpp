#include "internal/lanaddr/lanaddr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "internal/textfmt/textfmt.h"

namespace halyx::lanaddr {

namespace {

// Leading ones of a mask's bytes; -1 when a one follows a zero.
int mask_ones(const uint8_t* bytes, int n) {
  int ones = 0;
  bool zero_seen = false;
  for (int i = 0; i < n; i++) {
    for (int bit = 7; bit >= 0; bit--) {
      bool set = (bytes[i] >> bit) & 1;
      if (set && zero_seen) return -1;
      if (set) {
        ones++;
      } else {
        zero_seen = true;
      }
    }
  }
  return ones;
}

std::optional<InterfaceAddress> from_ifaddr(const ifaddrs& ifa) {
  if (!ifa.ifa_addr) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  InterfaceAddress out;
  if (ifa.ifa_addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(ifa.ifa_addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    if (ifa.ifa_netmask) {
      const auto* m = reinterpret_cast<const sockaddr_in*>(ifa.ifa_netmask);
      out.Mask = Mask{mask_ones(reinterpret_cast<const uint8_t*>(&m->sin_addr), 4), 32};
    }
  } else if (ifa.ifa_addr->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(ifa.ifa_addr);
    inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    if (ifa.ifa_netmask) {
      const auto* m = reinterpret_cast<const sockaddr_in6*>(ifa.ifa_netmask);
      out.Mask = Mask{mask_ones(reinterpret_cast<const uint8_t*>(&m->sin6_addr), 16), 128};
    }
  } else {
    return std::nullopt;
  }
  auto ip = netutil::IP::parse(text);
  if (!ip) return std::nullopt;
  out.IP = *ip;
  return out;
}

}  // namespace

errs::Result<std::vector<InterfaceAddress>> SystemInterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return errs::fail(errs::errorf("list interface addresses: {}", std::strerror(errno)));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (auto addr = from_ifaddr(*a)) out.push_back(std::move(*addr));
  }
  freeifaddrs(list);
  return out;
}

bool IsLinkAddress(const netutil::IP& ip, const Mask& mask) {
  if (mask.Bits != 32 || mask.Ones != 30 || !ip.is_v4()) return false;
  static const netutil::IP block = *netutil::IP::parse("192.168.0.0");
  return ip.in_prefix(block, 24);
}

std::vector<std::string> HostCandidates(const std::vector<InterfaceAddress>& addrs) {
  static const netutil::IP linkLocal = *netutil::IP::parse("169.254.0.0");
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    if (!a.Mask || !a.IP.is_v4()) continue;
    if (a.IP.is_loopback() || a.IP.in_prefix(linkLocal, 16) || IsLinkAddress(a.IP, *a.Mask)) continue;
    out.push_back(a.IP.to_string());
  }
  return out;
}

std::vector<std::string> NodeHostCandidates(const InterfaceAddrSource& source) {
  if (!source) return {};
  auto addrs = source();
  if (!addrs) return {};
  return HostCandidates(*addrs);
}

bool ListensBeyondLoopback(std::string_view bind_host) {
  std::string_view host = textfmt::trim_space(bind_host);
  if (host.empty()) host = "127.0.0.1";
  auto ip = netutil::IP::parse(host);
  if (!ip) return true;
  return !ip->is_loopback();
}

}  // namespace halyx::lanaddr
