#include "internal/domain/audit_actions.h"

#include <gtest/gtest.h>

#include <set>

namespace halyx::domain {
namespace {

TEST(AuditActions, ExactNamesOnly) {
  struct Case {
    std::string_view action;
    bool valid;
  };
  const Case cases[] = {
      {"token.created", true},
      {"gauge.account.created", true},
      {"access.rejected", true},
      {"tool_profile.updated", true},
      {"admin_guard.outbound_network.decision", true},
      {"Token.created", false},
      {" token.created", false},
      {"token.created ", false},
      {"token.*", false},
      {"token", false},
      {"token.", false},
      {"gauge.created", false},
      {"", false},
      {std::string_view("token.created\0", 14), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidAuditAction(c.action), c.valid) << c.action;
}

TEST(AuditActions, ListShape) {
  EXPECT_EQ(AuditActions.size(), 87u);
  std::set<std::string_view> families;
  for (auto a : AuditActions) {
    EXPECT_TRUE(IsValidAuditAction(a)) << a;
    auto dot = a.find('.');
    ASSERT_NE(dot, std::string_view::npos) << a;
    families.insert(a.substr(0, dot));
    for (char ch : a) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || ch == '_' || ch == '.') << a;
  }
  EXPECT_EQ(families.size(), 23u);
}

}  // namespace
}  // namespace halyx::domain
