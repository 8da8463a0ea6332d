#include "internal/requestid/requestid.h"

#include <set>

#include <gtest/gtest.h>

#include "internal/entropy/entropy.h"

namespace halyx::requestid {
namespace {

bool base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

TEST(RequestID, NewIsPrefixAnd22Base64URLCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; i++) {
    std::string id = New();
    ASSERT_EQ(id.size(), 30u) << id;
    ASSERT_EQ(id.substr(0, 8), "hlx_req_");
    for (char c : id.substr(8)) ASSERT_TRUE(base64url_char(c)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(RequestID, FailingRandomSourceGivesCountedFallbackIDs) {
  auto old = entropy::set_reader([](unsigned char*, size_t) { return false; });
  std::string a = New();
  std::string b = New();
  entropy::set_reader(old);
  ASSERT_TRUE(a.starts_with("hlx_req_fallback_")) << a;
  auto counter = [](const std::string& id) { return std::stoull(id.substr(id.rfind('_') + 1)); };
  auto stamp = [](const std::string& id) {
    std::string rest = id.substr(17);
    return std::stoll(rest.substr(0, rest.find('_')));
  };
  EXPECT_EQ(counter(b), counter(a) + 1);
  EXPECT_GT(stamp(a), 1'600'000'000'000'000'000LL);
  EXPECT_EQ(New().size(), 30u);
}

TEST(RequestID, CarriedByContext) {
  auto bg = ctx::background();
  EXPECT_EQ(FromContext(bg), "");
  EXPECT_FALSE(PointerFromContext(bg).has_value());
  EXPECT_EQ(WithContext(bg, "").state(), bg.state());
  auto c = WithContext(bg, "hlx_req_abc");
  EXPECT_EQ(FromContext(c), "hlx_req_abc");
  EXPECT_EQ(PointerFromContext(c).value_or(""), "hlx_req_abc");
  auto [child, cancel] = ctx::with_cancel(c);
  ctx::CancelGuard g(cancel);
  EXPECT_EQ(FromContext(child), "hlx_req_abc");
}

TEST(RequestID, HeaderSetters) {
  http::Header h;
  SetResponseHeaders(&h, "");
  SetResponseHeaders(nullptr, "x");
  EXPECT_TRUE(h.empty());
  h.add("x-request-id", "caller");
  SetResponseHeaders(&h, "hlx_req_1");
  EXPECT_EQ(h.values("X-Request-Id"), std::vector<std::string>{"hlx_req_1"});
  EXPECT_EQ(h.get("X-Quav-Halyx-Request-Id"), "hlx_req_1");
  EXPECT_EQ(h.get("request-id"), "hlx_req_1");
  http::Header out;
  SetHeader(&out, "hlx_req_2");
  EXPECT_EQ(out.keys(), std::vector<std::string>{"X-Quav-Halyx-Request-Id"});
}

}  // namespace
}  // namespace halyx::requestid
