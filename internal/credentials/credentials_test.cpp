#include "internal/credentials/credentials.h"

#include <gtest/gtest.h>

namespace halyx::credentials {
namespace {

TEST(ValidRef, Grammar) {
  struct Case {
    std::string ref;
    bool want;
  };
  std::string long_ok = "credential://a/" + std::string(512 - std::string("credential://a/").size(), 'b');
  for (const auto& c : std::vector<Case>{
           {"credential://a", false},
           {"credential://a/b", true},
           {"credential://a/b/c/d", true},
           {"credential://service:cliproxy/api-key", true},
           {"credential://a//b", false},
           {"credential://a/b/", false},
           {"credential://a/../b", false},
           {"credential://./b", false},
           {"credential://a/b c", false},
           {long_ok, true},
           {long_ok + "b", false},
           {"credential://tool-integration/x/token/y/oauth", true},
           {"credential://tool-integration/x/token/y/other", false},
           {"credential://other/x/token/y/oauth", false},
           {"credential://a/b/c/d/e/f", false},
           {"a/b", false},
           {"Credential://a/b", false},
       }) {
    EXPECT_EQ(ValidRef(c.ref), c.want) << c.ref;
  }
  EXPECT_EQ(long_ok.size(), 512u);
}

TEST(Refs, BuildersAndFixedList) {
  EXPECT_EQ(ProviderRef("openai"), "credential://openai/default");
  EXPECT_EQ(GaugeRef("g1"), "credential://gauge/g1");
  EXPECT_EQ(SearchProviderRef("brave"), "credential://search-provider/brave/default");
  auto fixed = ManagedFixedRefs();
  ASSERT_EQ(fixed.size(), 13u);
  EXPECT_EQ(fixed.front(), "credential://runtime/default/admin-token");
  EXPECT_EQ(fixed[6], "credential://service:cliproxy/api-key");
  EXPECT_EQ(fixed.back(), "credential://tool-activity/log-token-next");
  for (const auto& r : fixed) EXPECT_TRUE(ValidRef(r)) << r;
}

TEST(Secret, NeverShowsItself) {
  auto s = NewSecret("  key  ");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Value(), "  key  ");
  EXPECT_EQ(s->Redacted(), "********");
  EXPECT_EQ(jsonx::encode(*s), "\"********\"");
  EXPECT_EQ(Secret{}.Redacted(), "");
  EXPECT_EQ(jsonx::encode(Secret{}), "\"\"");
  for (std::string empty : {"", "   ", "\t\n"}) {
    auto e = NewSecret(empty);
    ASSERT_FALSE(e);
    EXPECT_TRUE(errs::is(e.error(), ErrEmptySecret));
  }
}

TEST(MemoryVault, KeepsWhatItIsGiven) {
  auto v = NewMemoryVault();
  auto c = ctx::background();
  EXPECT_TRUE(IsNotFound(v->Resolve(c, "credential://a/b").error()));
  ASSERT_TRUE(v->Store(c, "credential://a/b", Secret{}));
  auto got = v->Resolve(c, "credential://a/b");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Value(), "");
  EXPECT_TRUE(v->Delete(c, "credential://a/b"));
  EXPECT_TRUE(v->Delete(c, "credential://a/b"));
  EXPECT_TRUE(IsNotFound(v->Resolve(c, "credential://a/b").error()));
}

// An in-memory keyring that can be told to fail.
class FakeKeyring : public KeyringBackend {
 public:
  errs::Status set(std::string_view service, std::string_view account, std::string_view secret) override {
    if (fail) return errs::fail(fail);
    items[std::string(service) + "|" + std::string(account)] = std::string(secret);
    return {};
  }
  errs::Result<std::string> get(std::string_view service, std::string_view account) override {
    if (fail) return errs::fail(fail);
    auto it = items.find(std::string(service) + "|" + std::string(account));
    if (it == items.end()) return errs::fail(ErrNotFound);
    return it->second;
  }
  errs::Status remove(std::string_view service, std::string_view account) override {
    if (fail) return errs::fail(fail);
    if (items.erase(std::string(service) + "|" + std::string(account)) == 0) return errs::fail(ErrNotFound);
    return {};
  }
  std::map<std::string, std::string> items;
  errs::Error fail;
};

TEST(KeyringVault, Operations) {
  auto backend = std::make_shared<FakeKeyring>();
  auto v = NewKeyringVault("", backend);
  EXPECT_EQ(v->service(), "quav-halyx");
  auto c = ctx::background();
  ASSERT_TRUE(v->Store(c, "credential://a/b", *NewSecret(" s ")));
  EXPECT_EQ(backend->items.at("quav-halyx|credential://a/b"), " s ");
  EXPECT_EQ(v->Resolve(c, "credential://a/b")->Value(), " s ");

  backend->items["quav-halyx|credential://a/empty"] = "  ";
  EXPECT_TRUE(errs::is(v->Resolve(c, "credential://a/empty").error(), ErrEmptySecret));
  EXPECT_TRUE(IsNotFound(v->Resolve(c, "credential://a/none").error()));
  EXPECT_TRUE(v->Delete(c, "credential://a/none"));
  EXPECT_TRUE(v->Delete(c, "credential://a/b"));
  EXPECT_TRUE(backend->items.count("quav-halyx|credential://a/b") == 0);
}

TEST(KeyringVault, AccessRefusalOnlyForKeychainStatuses) {
  auto backend = std::make_shared<FakeKeyring>();
  auto v = NewKeyringVault("svc", backend);
  auto c = ctx::background();
  for (int status : {51, 36}) {
    backend->fail = errs::typed(KeychainCommandError{status, "exit status " + std::to_string(status)});
    auto got = v->Resolve(c, "credential://a/b");
    ASSERT_FALSE(got);
    EXPECT_TRUE(errs::is(got.error(), ErrAccessDenied));
    EXPECT_TRUE(errs::is(got.error(), backend->fail));
    EXPECT_EQ(got.error().message(), "credential store denied access: exit status " + std::to_string(status));
  }
  backend->fail = errs::typed(KeychainCommandError{44, "exit status 44"});
  EXPECT_FALSE(errs::is(v->Resolve(c, "credential://a/b").error(), ErrAccessDenied));
  backend->fail = errs::New("dbus failure");
  auto got = v->Resolve(c, "credential://a/b");
  EXPECT_EQ(got.error(), backend->fail);
  EXPECT_EQ(v->Delete(c, "credential://a/b").error(), backend->fail);
}

TEST(KeyringVault, NoBackendOnThisMachineFailsClearly) {
  auto v = NewKeyringVault("");
  auto got = v->Resolve(ctx::background(), "credential://a/b");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errs::is(got.error(), ErrKeyringUnavailable));
}

}  // namespace
}  // namespace halyx::credentials
