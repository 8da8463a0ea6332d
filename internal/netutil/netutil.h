// Host and port texts and IP address classes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errs/errs.h"

namespace halyx::netutil {

// "host:port", "[v6]:port" → host (without brackets) and port. Fails like
// "address 127.0.0.1: missing port in address" or "too many colons in address".
errs::Result<std::pair<std::string, std::string>> split_host_port(std::string_view hostport);
// host and port → "host:port", with brackets when the host holds a colon.
std::string join_host_port(std::string_view host, std::string_view port);
std::string join_host_port(std::string_view host, int port);

// An IPv4 or IPv6 address; IPv4 is kept in its 4-byte form, an IPv4-mapped
// IPv6 address ("::ffff:1.2.3.4") reads as IPv4.
class IP {
 public:
  static std::optional<IP> parse(std::string_view text);

  bool is_v4() const { return v4_; }
  // The 16-byte form (IPv4 as ::ffff:a.b.c.d).
  const std::array<uint8_t, 16>& bytes16() const { return b_; }

  bool is_loopback() const;         // 127/8, ::1
  bool is_unspecified() const;      // 0.0.0.0, ::
  bool is_private() const;          // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool is_link_local_unicast() const;  // 169.254/16, fe80::/10
  bool is_multicast() const;
  // Inside prefix/bits of the same family.
  bool in_prefix(const IP& prefix, int bits) const;

  std::string to_string() const;
  friend bool operator==(const IP&, const IP&) = default;

 private:
  std::array<uint8_t, 16> b_{};
  bool v4_ = false;
};

}  // namespace halyx::netutil
