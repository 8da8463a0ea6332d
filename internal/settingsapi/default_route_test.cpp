#include "internal/settingsapi/default_route.h"

#include <gtest/gtest.h>

namespace halyx::settingsapi {
namespace {

std::optional<netutil::IP> ip(std::string_view text) { return netutil::IP::parse(text); }

TEST(DefaultRoute, UsableAndSameFamily) {
  for (const char* good : {"192.168.1.5", "10.0.0.2", "203.0.113.9", "2001:db8::5", "fd00::1"}) {
    EXPECT_TRUE(Usable(ip(good))) << good;
  }
  for (const char* bad : {"0.0.0.0", "::", "127.0.0.1", "::1", "169.254.1.1", "fe80::1", "224.0.0.1", "ff02::1"}) {
    EXPECT_FALSE(Usable(ip(bad))) << bad;
  }
  EXPECT_FALSE(Usable(std::nullopt));
  EXPECT_TRUE(SameFamily(ip("10.0.0.1"), ip("::ffff:192.0.2.1")));
  EXPECT_FALSE(SameFamily(ip("10.0.0.1"), ip("2001:db8::1")));
  EXPECT_FALSE(SameFamily(ip("10.0.0.1"), std::nullopt));
}

TEST(DefaultRoute, RankingPrefersPrivateThenIPv4) {
  auto best = [](std::vector<const char*> texts) {
    std::vector<netutil::IP> list;
    for (const char* t : texts) list.push_back(*netutil::IP::parse(t));
    auto b = bestSourceAddress(list);
    return b ? b->to_string() : std::string("none");
  };
  EXPECT_EQ(best({"203.0.113.9", "192.168.1.5"}), "192.168.1.5");
  EXPECT_EQ(best({"2001:db8::5", "203.0.113.9"}), "203.0.113.9");
  EXPECT_EQ(best({"2001:db8::5", "fd00::7"}), "fd00::7");
  EXPECT_EQ(best({"127.0.0.1", "169.254.3.3"}), "none");
  EXPECT_EQ(best({}), "none");
}

}  // namespace
}  // namespace halyx::settingsapi
