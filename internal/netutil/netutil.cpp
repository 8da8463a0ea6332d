#include "internal/netutil/netutil.h"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace halyx::netutil {

errs::Result<std::pair<std::string, std::string>> split_host_port(std::string_view hp) {
  auto fail = [&](std::string_view why) { return errs::fail(fmt::format("address {}: {}", hp, why)); };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  // Where a stray bracket is looked for: after the opening one, and after the closing one.
  size_t open_from = 0, close_from = 0;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail(kMissingPort);
    if (end + 1 != colon) return fail(hp[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hp.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hp.substr(open_from).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(close_from).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>{std::string(host), std::string(hp.substr(colon + 1))};
}

std::string join_host_port(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string join_host_port(std::string_view host, int port) { return join_host_port(host, std::to_string(port)); }

std::optional<IP> IP::parse(std::string_view text) {
  std::string s(text);
  IP ip;
  unsigned char buf[16];
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), buf) != 1) return std::nullopt;
    ip.b_ = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, buf[0], buf[1], buf[2], buf[3]};
    ip.v4_ = true;
    return ip;
  }
  // A zone ("fe80::1%eth0") is not part of the address.
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return std::nullopt;
  std::copy(buf, buf + 16, ip.b_.begin());
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped = mapped && ip.b_[i] == 0;
  ip.v4_ = mapped && ip.b_[10] == 0xff && ip.b_[11] == 0xff;
  return ip;
}

bool IP::is_loopback() const {
  if (v4_) return b_[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (b_[i]) return false;
  return b_[15] == 1;
}

bool IP::is_unspecified() const {
  if (v4_) return b_[12] == 0 && b_[13] == 0 && b_[14] == 0 && b_[15] == 0;
  for (auto x : b_)
    if (x) return false;
  return true;
}

bool IP::is_private() const {
  if (v4_) return b_[12] == 10 || (b_[12] == 172 && (b_[13] & 0xf0) == 16) || (b_[12] == 192 && b_[13] == 168);
  return (b_[0] & 0xfe) == 0xfc;
}

bool IP::is_link_local_unicast() const {
  if (v4_) return b_[12] == 169 && b_[13] == 254;
  return b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

bool IP::is_multicast() const {
  if (v4_) return (b_[12] & 0xf0) == 0xe0;
  return b_[0] == 0xff;
}

bool IP::in_prefix(const IP& prefix, int bits) const {
  if (v4_ != prefix.v4_) return false;
  int offset = v4_ ? 12 : 0;
  int total = bits;
  for (int i = 0; total > 0; ++i, total -= 8) {
    uint8_t mask = total >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - total));
    if ((b_[offset + i] & mask) != (prefix.b_[offset + i] & mask)) return false;
  }
  return true;
}

std::string IP::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  if (v4_) {
    inet_ntop(AF_INET, b_.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
  }
  return buf;
}

}  // namespace halyx::netutil
