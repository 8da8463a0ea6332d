#include "internal/netutil/netutil.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace halyx::netutil {
namespace {

TEST(HostPort, SplitAndJoin) {
  struct Case { std::string_view in, host, port; bool ok; };
  const Case cases[] = {
      {"127.0.0.1:3939", "127.0.0.1", "3939", true}, {"[::1]:80", "::1", "80", true},
      {"localhost:0", "localhost", "0", true},        {":3939", "", "3939", true},
      {"127.0.0.1", "", "", false},                   {"::1:80", "", "", false},
      {"[::1]", "", "", false},                       {"[::1]x:80", "", "", false},
  };
  for (const auto& c : cases) {
    auto r = split_host_port(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
  for (auto [in, why] : {std::pair<std::string_view, std::string_view>{"::1:80", "too many colons in address"},
                         {"[::1]", "missing port in address"},
                         {"[::1:80", "missing ']' in address"},
                         {"a[b:80", "unexpected '[' in address"},
                         {"[a]:8]0", "unexpected ']' in address"}}) {
    auto r = split_host_port(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message(), fmt::format("address {}: {}", in, why));
  }
  EXPECT_EQ(join_host_port("::", 3939), "[::]:3939");
  EXPECT_EQ(join_host_port("0.0.0.0", "1"), "0.0.0.0:1");
}

TEST(IP, Classes) {
  auto ip = [](std::string_view s) { return *IP::parse(s); };
  EXPECT_TRUE(ip("127.0.0.5").is_loopback());
  EXPECT_TRUE(ip("::1").is_loopback());
  EXPECT_TRUE(ip("::ffff:127.0.0.1").is_v4());
  EXPECT_TRUE(ip("::ffff:127.0.0.1").is_loopback());
  EXPECT_TRUE(ip("0.0.0.0").is_unspecified());
  EXPECT_TRUE(ip("::").is_unspecified());
  EXPECT_TRUE(ip("172.31.1.1").is_private());
  EXPECT_FALSE(ip("172.32.1.1").is_private());
  EXPECT_TRUE(ip("fd00::1").is_private());
  EXPECT_TRUE(ip("169.254.1.1").is_link_local_unicast());
  EXPECT_TRUE(ip("fe80::1%eth0").is_link_local_unicast());
  EXPECT_TRUE(ip("100.100.1.1").in_prefix(ip("100.64.0.0"), 10));
  EXPECT_FALSE(ip("100.128.1.1").in_prefix(ip("100.64.0.0"), 10));
  EXPECT_FALSE(IP::parse("localhost"));
  EXPECT_FALSE(IP::parse("1.2.3"));
  EXPECT_EQ(ip("::ffff:10.0.0.1").to_string(), "10.0.0.1");
}

}  // namespace
}  // namespace halyx::netutil
