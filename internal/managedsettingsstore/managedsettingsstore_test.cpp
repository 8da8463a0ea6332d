#include "internal/managedsettingsstore/managedsettingsstore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base64/base64.h"
#include "testing/signedfeed/signedfeed.h"

namespace halyx::managedsettingsstore {
namespace {

namespace json = boost::json;
using managedsettings::Policy;
using managedsettings::Values;

const ctx::Context bg = ctx::background();

struct Case {
  std::string name;
  std::optional<domain::SettingsOverride> row;
  Policy policy;
  std::function<void(const domain::SettingsOverride&)> check;
};

domain::SettingsOverride row_with(std::function<void(domain::SettingsOverride&)> f) {
  domain::SettingsOverride s;
  f(s);
  return s;
}

TEST(Apply, DefaultsFillUnchosenSettingsAndEnforcedValuesWin) {
  std::vector<Case> cases = {
      {"no row, default retention", std::nullopt, Policy{{}, Values{.UsageRetentionDays = 90}, {}},
       [](auto& s) { EXPECT_EQ(s.UsageRetentionDays, 90); }},
      {"row choice beats default", row_with([](auto& s) { s.UsageRetentionDays = 30; }),
       Policy{{}, Values{.UsageRetentionDays = 90}, {}}, [](auto& s) { EXPECT_EQ(s.UsageRetentionDays, 30); }},
      {"enforced beats row", row_with([](auto& s) { s.UsageRetentionDays = 30; }),
       Policy{{}, {}, Values{.UsageRetentionDays = 90}}, [](auto& s) { EXPECT_EQ(s.UsageRetentionDays, 90); }},
      {"logging default without a choice", row_with([](auto&) {}),
       Policy{{}, Values{.GatewayRequestLogging = true}, {}},
       [](auto& s) { EXPECT_TRUE(s.GatewayRequestLoggingEnabled); }},
      {"logging default with a choice", row_with([](auto& s) { s.GatewayRequestLoggingSet = true; }),
       Policy{{}, Values{.GatewayRequestLogging = true}, {}}, [](auto& s) {
         EXPECT_FALSE(s.GatewayRequestLoggingEnabled);
         EXPECT_TRUE(s.GatewayRequestLoggingSet);
       }},
      {"enforced network over a chosen host", row_with([](auto& s) { s.BindHost = "127.0.0.1"; }),
       Policy{{}, {}, Values{.NetworkAccess = "LOCAL_NETWORK"}}, [](auto& s) { EXPECT_EQ(s.BindHost, "0.0.0.0"); }},
      {"default network over a chosen host", row_with([](auto& s) { s.BindHost = "127.0.0.1"; }),
       Policy{{}, Values{.NetworkAccess = "LOCAL_NETWORK"}, {}}, [](auto& s) { EXPECT_EQ(s.BindHost, "127.0.0.1"); }},
      {"default network over an empty host", row_with([](auto&) {}),
       Policy{{}, Values{.NetworkAccess = "LOCAL_NETWORK"}, {}}, [](auto& s) { EXPECT_EQ(s.BindHost, "0.0.0.0"); }},
      {"enforced local only", row_with([](auto& s) { s.BindHost = "0.0.0.0"; }),
       Policy{{}, {}, Values{.NetworkAccess = "LOCAL_ONLY"}}, [](auto& s) { EXPECT_EQ(s.BindHost, "127.0.0.1"); }},
      {"enforced tracking off", row_with([](auto& s) { s.UsageTrackingSet = true; }),
       Policy{{}, {}, Values{.UsageTracking = false}}, [](auto& s) { EXPECT_TRUE(s.UsageTrackingDisabled); }},
      {"gauge defaults", row_with([](auto& s) { s.GaugeRetentionDays = 10; }),
       Policy{{}, Values{.Gauge = true, .GaugeRetentionDays = 400}, {}}, [](auto& s) {
         EXPECT_TRUE(s.GaugeEnabled);
         EXPECT_EQ(s.GaugeRetentionDays, 10);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Apply(c.row.value_or(domain::SettingsOverride{}), c.row.has_value(), c.policy);
    c.check(out);
  }
  // Fields outside the six are never touched.
  auto row = row_with([](auto& s) {
    s.ModelsDirectory = "/models";
    s.NotificationsSuppressed = true;
  });
  auto out = Apply(row, true, Policy{{}, {}, Values{.Gauge = true, .NetworkAccess = "LOCAL_NETWORK"}});
  EXPECT_EQ(out.ModelsDirectory, "/models");
  EXPECT_TRUE(out.NotificationsSuppressed);
}

// An Ed25519 key pair made for the test, signing policies into their envelope.
class SigningKey {
 public:
  managedsettings::TrustedKey trusted(std::string id) const {
    return managedsettings::TrustedKey{std::move(id), signer_.public_key()};
  }
  std::string envelope(std::string_view payload) const {
    return fmt::format(R"({{"payload":"{}","signature":"{}"}})", base64::encode(payload, base64::Form::RawURL),
                       base64::encode(signer_.sign(payload), base64::Form::RawURL));
  }

 private:
  testing_support::FeedSigner signer_;
};

class ManagedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halyx-mss-XXXXXX";
    dir = mkdtemp(tmpl);
    db_path = dir + "/data/halyx.db";
    auto s = store::SQLiteStore::OpenSQLite(bg, db_path);
    ASSERT_TRUE(s) << s.error().message();
    sqlite = *s;
    policy_path = managedsettings::PolicyPath(db_path);
    inst = managedsettings::LoadInstallation(
        policy_path, [this] { return std::vector<managedsettings::TrustedKey>{key.trusted("org-key")}; },
        timex::now());
    managed = New(sqlite, inst->GetManager());
  }
  void TearDown() override {
    (void)sqlite.Close();
    std::filesystem::remove_all(dir);
  }
  std::string enforcing_network() {
    auto now = timex::now();
    json::object p{
        {"object", "quav.halyx.managed_settings_policy"},
        {"version", 1},
        {"organizationId", "org"},
        {"teamId", "team"},
        {"policyVersion", 1},
        {"policy", json::object{{"defaults", json::object{{"usageRetentionDays", 90}}},
                                {"enforced", json::object{{"networkAccess", "LOCAL_NETWORK"}}}}},
        {"notBefore", timex::format_rfc3339(now - std::chrono::minutes(1))},
        {"expiresAt", timex::format_rfc3339(now + std::chrono::hours(24))},
        {"issuedAt", timex::format_rfc3339(now - std::chrono::minutes(1))},
        {"keyId", "org-key"},
    };
    return key.envelope(json::serialize(p));
  }

  SigningKey key;
  std::string dir, db_path, policy_path;
  store::SQLiteStore sqlite;
  std::shared_ptr<managedsettings::Installation> inst;
  std::shared_ptr<Store> managed;
};

TEST_F(ManagedStore, SignedPolicyShapesTheRowItDoesNotChange) {
  domain::SettingsOverride local;
  local.BindHost = "127.0.0.1";
  local.ModelsDirectory = "/models";
  ASSERT_TRUE(sqlite.PutSettingsOverride(bg, local));

  auto env = enforcing_network();
  ASSERT_TRUE(inst->InstallForOrganization(env, timex::now()));
  struct stat st {};
  ASSERT_EQ(::stat(policy_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Reached as the narrow settings view of the one store object.
  std::shared_ptr<store::Store> wide = managed;
  auto* reader = store::as<store::SettingsReader>(wide.get());
  ASSERT_NE(reader, nullptr);
  auto applied = reader->GetSettingsOverride(bg);
  ASSERT_TRUE(applied && *applied);
  EXPECT_EQ((*applied)->BindHost, "0.0.0.0");
  EXPECT_EQ((*applied)->UsageRetentionDays, 90);
  EXPECT_EQ((*applied)->ModelsDirectory, "/models");

  auto* local_view = store::as<LocalSettingsStore>(reader);
  ASSERT_NE(local_view, nullptr);
  auto stored = local_view->GetLocalSettingsOverride(bg);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->BindHost, "127.0.0.1");
  EXPECT_EQ((*stored)->UsageRetentionDays, 0);

  auto* effective = store::as<EffectiveSettingsStore>(reader);
  ASSERT_NE(effective, nullptr);
  EXPECT_EQ(effective->EffectiveSettingsOverride(**stored, true).BindHost, "0.0.0.0");

  // Installing the same envelope again leaves the file as it was.
  struct stat before {};
  ::stat(policy_path.c_str(), &before);
  ASSERT_TRUE(inst->InstallForOrganization(env, timex::now()));
  struct stat after {};
  ::stat(policy_path.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // Cleared, the row applies as stored, on the very next read.
  ASSERT_TRUE(inst->Clear());
  auto plain = managed->GetSettingsOverride(bg);
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->BindHost, "127.0.0.1");
}

TEST_F(ManagedStore, FoundOnlyWhenARowOrAPolicyIsThere) {
  auto none = managed->GetSettingsOverride(bg);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(inst->InstallForOrganization(enforcing_network(), timex::now()));
  auto some = managed->GetSettingsOverride(bg);
  ASSERT_TRUE(some && *some);
  EXPECT_EQ((*some)->UsageRetentionDays, 90);
}

TEST_F(ManagedStore, WritesKeepTheLocalChoicesOfTheGovernedSettings) {
  // With no row stored yet the governed fields are stored empty.
  domain::SettingsOverride first;
  first.BindHost = "0.0.0.0";
  first.ModelsDirectory = "/a";
  first.UsageRetentionDays = 30;
  ASSERT_TRUE(managed->PutSettingsOverride(bg, first));
  auto stored = managed->GetLocalSettingsOverride(bg);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->BindHost, "");
  EXPECT_EQ((*stored)->UsageRetentionDays, 0);
  EXPECT_EQ((*stored)->ModelsDirectory, "/a");

  // The audited writer stores the whole row, local choices included.
  domain::AuditEvent event{"e1", "settings.updated", "settings", "local", "local_token", "", "",
                           timex::now(), {}};
  auto chosen = **stored;
  chosen.BindHost = "127.0.0.1";
  chosen.GaugeEnabled = true;
  chosen.GaugeEnabledSet = true;
  ASSERT_TRUE(managed->WithAuditEvent(bg, event, [&](const ctx::Context& c, store::Writer& w) {
    return w.PutSettingsOverride(c, chosen);
  }));

  // A later write from the managed view changes the rest and keeps the choices.
  ASSERT_TRUE(inst->InstallForOrganization(enforcing_network(), timex::now()));
  auto view = managed->GetSettingsOverride(bg);
  ASSERT_TRUE(view && *view);
  auto edited = **view;
  edited.ModelsDirectory = "/b";
  ASSERT_TRUE(managed->PutSettingsOverride(bg, edited));
  stored = managed->GetLocalSettingsOverride(bg);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->ModelsDirectory, "/b");
  EXPECT_EQ((*stored)->BindHost, "127.0.0.1") << "the managed value is not stored over the local choice";
  EXPECT_EQ((*stored)->UsageRetentionDays, 0);
  EXPECT_TRUE((*stored)->GaugeEnabledSet);
}

TEST(ManagedStoreWithoutManager, NoPolicyEverApplies) {
  auto s = store::SQLiteStore::OpenSQLite(bg, ":memory:");
  ASSERT_TRUE(s);
  Store managed(*s, nullptr);
  auto r = managed.GetSettingsOverride(bg);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  domain::SettingsOverride row;
  row.BindHost = "10.0.0.1";
  EXPECT_EQ(managed.EffectiveSettingsOverride(row, true).BindHost, "10.0.0.1");
  ASSERT_TRUE(s->Close());
}

}  // namespace
}  // namespace halyx::managedsettingsstore
