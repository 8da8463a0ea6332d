#include "internal/lanaddr/lanaddr.h"

#include <gtest/gtest.h>

namespace halyx::lanaddr {
namespace {

InterfaceAddress v4(std::string_view ip, int ones) { return {*netutil::IP::parse(ip), Mask{ones, 32}}; }

TEST(HostCandidates, KeepsReachableIPv4InSystemOrder) {
  InterfaceAddress no_mask{*netutil::IP::parse("10.9.9.9"), std::nullopt};
  InterfaceAddress v6{*netutil::IP::parse("fd00::5"), Mask{64, 128}};
  InterfaceAddress mapped{*netutil::IP::parse("::ffff:10.1.2.3"), Mask{120, 128}};
  std::vector<InterfaceAddress> addrs = {
      v4("127.0.0.1", 8),    v4("192.168.0.5", 24), v4("169.254.10.1", 16), v4("192.168.0.5", 30),
      v4("10.0.0.2", 8),     no_mask,               v6,                     mapped,
      v4("192.168.1.5", 30), v4("10.0.0.2", 8),
  };
  EXPECT_EQ(HostCandidates(addrs),
            (std::vector<std::string>{"192.168.0.5", "10.0.0.2", "10.1.2.3", "192.168.1.5", "10.0.0.2"}));
  EXPECT_TRUE(HostCandidates({v4("127.0.0.1", 8)}).empty());
}

TEST(HostCandidates, AnUnreadableListGivesNone) {
  auto failing = []() -> errs::Result<std::vector<InterfaceAddress>> { return errs::fail("no interfaces"); };
  EXPECT_TRUE(NodeHostCandidates(failing).empty());
  // The system's own list reads, whatever it holds.
  EXPECT_TRUE(SystemInterfaceAddrs().has_value());
}

TEST(IsLinkAddress, OnlySlash30InsideTheClusterBlock) {
  EXPECT_TRUE(IsLinkAddress(*netutil::IP::parse("192.168.0.5"), {30, 32}));
  EXPECT_TRUE(IsLinkAddress(*netutil::IP::parse("::ffff:192.168.0.6"), {30, 32}));
  EXPECT_FALSE(IsLinkAddress(*netutil::IP::parse("192.168.1.5"), {30, 32}));
  EXPECT_FALSE(IsLinkAddress(*netutil::IP::parse("192.168.0.5"), {24, 32}));
  EXPECT_FALSE(IsLinkAddress(*netutil::IP::parse("192.168.0.5"), {30, 128}));
  EXPECT_FALSE(IsLinkAddress(*netutil::IP::parse("fe80::1"), {30, 32}));
}

TEST(ListensBeyondLoopback, LoopbackLiteralsOnly) {
  for (std::string_view h : {"", "  ", "127.0.0.1", "::1", "127.8.8.8"}) EXPECT_FALSE(ListensBeyondLoopback(h)) << h;
  for (std::string_view h : {"0.0.0.0", "192.168.1.20", "localhost", "my-host.lan", "::"})
    EXPECT_TRUE(ListensBeyondLoopback(h)) << h;
}

}  // namespace
}  // namespace halyx::lanaddr
