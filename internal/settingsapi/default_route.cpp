#include "internal/settingsapi/default_route.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include <fmt/format.h>

namespace halyx::settingsapi {

namespace {

// Outside addresses whose routes lead through the default gateway; only the
// routing decision is asked for.
constexpr const char* kProbesV4[] = {"192.0.2.1", "198.51.100.1", "203.0.113.1"};
constexpr const char* kProbesV6[] = {"2001:db8::1", "2001:4860:4860::8888", "2606:4700:4700::1111"};
constexpr uint16_t kProbePort = 53;

// The source address the kernel picks for a datagram to the probe.
errs::Result<netutil::IP> source_for(const char* probe, bool ipv4) {
  int family = ipv4 ? AF_INET : AF_INET6;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errs::fail(errs::from_errno(errno, fmt::format("dial udp {}", probe)));
  sockaddr_storage dst{};
  socklen_t dst_len = 0;
  if (ipv4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&dst);
    a->sin_family = AF_INET;
    a->sin_port = htons(kProbePort);
    ::inet_pton(AF_INET, probe, &a->sin_addr);
    dst_len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&dst);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(kProbePort);
    ::inet_pton(AF_INET6, probe, &a->sin6_addr);
    dst_len = sizeof(sockaddr_in6);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), dst_len) != 0) {
    int e = errno;
    ::close(fd);
    return errs::fail(errs::from_errno(e, fmt::format("dial udp {}", probe)));
  }
  sockaddr_storage src{};
  socklen_t src_len = sizeof src;
  int rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&src), &src_len);
  int e = errno;
  ::close(fd);
  if (rc != 0) return errs::fail(errs::from_errno(e, "getsockname"));
  char text[INET6_ADDRSTRLEN] = {};
  if (src.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&src)->sin_addr, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&src)->sin6_addr, text, sizeof text);
  }
  auto ip = netutil::IP::parse(text);
  if (!ip) return errs::fail("default route has no usable source address");
  return *ip;
}

// Lower is better: private IPv4, public IPv4, private IPv6, public IPv6.
int rank(const netutil::IP& ip) { return (ip.is_v4() ? 0 : 2) + (ip.is_private() ? 0 : 1); }

}  // namespace

std::optional<netutil::IP> bestSourceAddress(const std::vector<netutil::IP>& candidates) {
  std::optional<netutil::IP> best;
  for (const auto& ip : candidates) {
    if (!Usable(ip)) continue;
    if (!best || rank(ip) < rank(*best)) best = ip;
  }
  return best;
}

errs::Result<netutil::IP> DefaultRouteSourceIPForFamily(const ctx::Context& c, bool ipv4) {
  std::vector<netutil::IP> answers;
  errs::Error last;
  for (const char* probe : ipv4 ? std::span<const char* const>(kProbesV4) : std::span<const char* const>(kProbesV6)) {
    if (auto e = c.err()) return errs::fail(e);
    auto ip = source_for(probe, ipv4);
    if (!ip) {
      last = ip.error();
      continue;
    }
    answers.push_back(*ip);
  }
  if (auto best = bestSourceAddress(answers)) return *best;
  if (answers.empty() && last) return errs::fail(last);
  return errs::fail("default route has no usable source address");
}

bool SameFamily(const std::optional<netutil::IP>& a, const std::optional<netutil::IP>& b) {
  return a && b && a->is_v4() == b->is_v4();
}

bool Usable(const std::optional<netutil::IP>& ip) {
  return ip && !ip->is_unspecified() && !ip->is_loopback() && !ip->is_link_local_unicast() && !ip->is_multicast();
}

}  // namespace halyx::settingsapi
