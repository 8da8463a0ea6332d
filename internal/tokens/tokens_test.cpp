#include "internal/tokens/tokens.h"

#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "internal/entropy/entropy.h"
#include "internal/tokens/restrictions.h"

namespace halyx::tokens {
namespace {

const timex::Time kNow = timex::Time::from_unix(1'780'000'000, 123);

// Restores the system source when the test ends.
struct EntropyGuard {
  ~EntropyGuard() { entropy::set_reader(nullptr); }
};

bool url_alphabet(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

TEST(New, FormatsOfIdPlaintextPrefixAndHash) {
  std::set<std::string> ids, secrets;
  for (int i = 0; i < 50; i++) {
    auto m = New("ci", "team", kNow);
    ASSERT_TRUE(m) << m.error().message();
    const domain::Token& t = m->Record;
    EXPECT_EQ(m->Plaintext.size(), 52u);
    EXPECT_TRUE(m->Plaintext.starts_with("quav_hlx_"));
    EXPECT_TRUE(url_alphabet(m->Plaintext.substr(9)));
    EXPECT_EQ(t.ID.size(), 26u);
    EXPECT_TRUE(validTokenID(t.ID)) << t.ID;
    EXPECT_EQ(t.TokenPrefix, m->Plaintext.substr(0, 17));
    EXPECT_EQ(t.Hash, Hash(m->Plaintext));
    EXPECT_EQ(t.Name, "ci");
    EXPECT_EQ(t.Scope, "team");
    EXPECT_EQ(t.Role, "admin");
    EXPECT_EQ(t.Limits, domain::TokenLimits{});
    EXPECT_FALSE(t.ExpiresAt);
    EXPECT_FALSE(t.LastUsedAt);
    EXPECT_EQ(t.CreatedAt, kNow);
    ids.insert(t.ID);
    secrets.insert(m->Plaintext);
  }
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_EQ(secrets.size(), 50u);
}

TEST(Hash, LowerHexSHA256) {
  EXPECT_EQ(Hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(New, AFailingRandomSourceNamesTheDraw) {
  EntropyGuard guard;
  for (int fail_at : {1, 2}) {
    int calls = 0;
    entropy::set_reader([&](unsigned char* out, size_t n) {
      if (++calls == fail_at) return false;
      std::memset(out, 7, n);
      return true;
    });
    auto m = New("x", "local", kNow);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), fail_at == 1 ? "generate token id: random source returned too few bytes"
                                                : "generate token secret: random source returned too few bytes");
  }
  entropy::set_reader([](unsigned char* out, size_t n) {
    std::memset(out, 0xFF, n);
    return true;
  });
  auto s = randomURLString(16);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "_____________________w");
  EXPECT_EQ(randomURLString(32)->size(), 43u);
}

}  // namespace
}  // namespace halyx::tokens
