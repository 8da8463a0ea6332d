#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "internal/httpserver/listener_impl.h"
#include "internal/httpwire/socket.h"

namespace halyx::httpserver {

Listener::Impl::~Impl() {
  if (fd >= 0) ::close(fd);
}

int Listener::Impl::take(std::function<void()> on_close) {
  std::lock_guard lock(mu);
  if (closed || taken || fd < 0) return -1;
  taken = true;
  closer = std::move(on_close);
  int out = fd;
  fd = -1;
  return out;
}

std::string Listener::network() const { return impl_ ? impl_->network : std::string(); }
std::string Listener::address() const { return impl_ ? impl_->address : std::string(); }
int Listener::port() const { return impl_ ? impl_->port : 0; }

errs::Status Listener::close() {
  if (!impl_) return errs::fail(ErrNetClosed);
  std::function<void()> closer;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) {
      return errs::fail(errs::errorf("close {} {}: {}", impl_->network, impl_->address, ErrNetClosed));
    }
    impl_->closed = true;
    if (impl_->fd >= 0) {
      ::close(impl_->fd);
      impl_->fd = -1;
    }
    closer = std::move(impl_->closer);
  }
  if (closer) closer();
  return {};
}

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

errs::Result<HostPort> split_host_port(std::string_view addr) {
  auto bad = [&](std::string_view why) { return errs::fail(fmt::format("address {}: {}", addr, why)); };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  HostPort out;
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 != colon) return bad(end + 1 == addr.size() ? "missing port in address" : "too many colons in address");
    out.host = std::string(addr.substr(1, end - 1));
  } else {
    out.host = std::string(addr.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return bad("too many colons in address");
  }
  out.port = std::string(addr.substr(colon + 1));
  return out;
}

errs::Result<int> parse_port(const std::string& port, std::string_view network) {
  if (port.empty()) return 0;
  int v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (ec == std::errc() && p == port.data() + port.size()) {
    if (v < 0 || v > 65535) return errs::fail(fmt::format("address {}: invalid port", port));
    return v;
  }
  servent* se = getservbyname(port.c_str(), "tcp");
  if (!se) return errs::fail(fmt::format("lookup {}/{}: unknown port", network, port));
  return static_cast<int>(ntohs(static_cast<uint16_t>(se->s_port)));
}

}  // namespace

errs::Result<Listener> listen(std::string_view network, std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return errs::fail(fmt::format("listen {}: unknown network {}", network, network));
  }
  auto op_fail = [&](const errs::Error& e) { return errs::fail(errs::errorf("listen {}: {}", network, e)); };
  auto hp = split_host_port(address);
  if (!hp) return op_fail(hp.error());
  auto port = parse_port(hp->port, network);
  if (!port) return op_fail(port.error());

  sockaddr_storage ss{};
  socklen_t ss_len = 0;
  auto set_v4 = [&](const in_addr& a) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_addr = a;
    sin->sin_port = htons(static_cast<uint16_t>(*port));
    ss_len = sizeof(sockaddr_in);
  };
  auto set_v6 = [&](const in6_addr& a) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = a;
    sin6->sin6_port = htons(static_cast<uint16_t>(*port));
    ss_len = sizeof(sockaddr_in6);
  };

  const std::string& host = hp->host;
  in_addr a4{};
  in6_addr a6{};
  bool wildcard = host.empty();
  if (wildcard) {
    if (network == "tcp4") {
      a4.s_addr = htonl(INADDR_ANY);
      set_v4(a4);
    } else {
      set_v6(in6addr_any);
    }
  } else if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    if (network == "tcp6") {
      return op_fail(errs::New(fmt::format("address {}: no suitable address found", host)));
    }
    set_v4(a4);
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    if (network == "tcp4") {
      return op_fail(errs::New(fmt::format("address {}: non-IPv4 address", host)));
    }
    set_v6(a6);
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
      return op_fail(errs::New(fmt::format("lookup {}: no such host", host)));
    }
    const addrinfo* pick = res;
    for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
    if (pick->ai_family == AF_INET) {
      set_v4(reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr);
    } else {
      set_v6(reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr);
    }
    freeaddrinfo(res);
  }

  std::string wanted = wildcard ? fmt::format(":{}", *port) : httpwire::sockaddr_text(reinterpret_cast<const sockaddr*>(&ss));
  auto sys_fail = [&](int code, std::string_view op) {
    return errs::fail(errs::errorf("listen {} {}: {}", network, wanted, errs::from_errno(code, op)));
  };

  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sys_fail(errno, "socket");
  auto closer = [&](int code, std::string_view op) {
    ::close(fd);
    return sys_fail(code, op);
  };
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return closer(errno, "setsockopt");
  if (ss.ss_family == AF_INET6) {
    int v6only = network == "tcp6" ? 1 : 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
      return closer(errno, "setsockopt");
    }
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), ss_len) != 0) return closer(errno, "bind");
  if (::listen(fd, SOMAXCONN) != 0) return closer(errno, "listen");

  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) return closer(errno, "getsockname");

  auto impl = std::make_shared<Listener::Impl>();
  impl->network = std::string(network);
  impl->address = httpwire::sockaddr_text(reinterpret_cast<const sockaddr*>(&bound));
  impl->family = bound.ss_family;
  impl->port = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                          : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  impl->fd = fd;
  return Listener(std::move(impl));
}

}  // namespace halyx::httpserver
