#include "internal/fleetgrant/fleetgrant.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base64/base64.h"
#include "internal/hashing/hashing.h"
#include "testing/fakefleet/fakefleet.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::fleetgrant {
namespace {

using halyx::testing::Ed25519Key;
using halyx::testing::signGrant;

const timex::Time kNow = timex::Time::from_unix(1'800'000'000);

std::string claims(std::string_view extra = "", int64_t issued = 1'800'000'000, int64_t expires = 1'800'000'300,
                   std::string_view permission = "app.pair", std::string_view instance = "inst-1") {
  return fmt::format(
      R"({{"version":1,"keyId":"k1","tokenId":"gt-1","organizationId":"org-1","instanceId":"{}","subject":"ada",)"
      R"("permission":"{}","issuedAt":{},"expiresAt":{}{}}})",
      instance, permission, issued, expires, extra);
}

std::string code_of(const errs::Error& err) {
  const auto* g = errs::as<GrantError>(err);
  return g ? g->Code : "";
}

TEST(VerifyGrant, AcceptsOnlyGrantsThatPassEveryCheck) {
  Ed25519Key org;
  Ed25519Key other;
  std::string pem = org.public_pem();
  struct Case {
    std::string name;
    std::string grant;
    std::string key;
    std::string want;  // "" accepted
  };
  std::string good = claims();
  std::string good_grant = signGrant(org, good);
  std::string tampered = good_grant;
  tampered[tampered.find('.') - 2] ^= 1;
  std::vector<Case> cases = {
      {"valid", good_grant, pem, ""},
      {"issued 30 s ahead", signGrant(org, claims("", 1'800'000'030)), pem, ""},
      {"issued 31 s ahead", signGrant(org, claims("", 1'800'000'031)), pem, "GRANT_EXPIRED"},
      {"expires now", signGrant(org, claims("", 1'799'999'000, 1'800'000'000)), pem, "GRANT_EXPIRED"},
      {"other signer", signGrant(other, good), pem, "GRANT_INVALID"},
      {"tampered claims", tampered, pem, "GRANT_INVALID"},
      {"three parts", good_grant + ".x", pem, "GRANT_INVALID"},
      {"padded signature", good_grant + "=", pem, "GRANT_INVALID"},
      {"unknown key", signGrant(org, claims(R"(,"extra":1)")), pem, "GRANT_INVALID"},
      {"version 2", signGrant(org, [&] { auto c = good; c.replace(c.find("1"), 1, "2"); return c; }()), pem,
       "GRANT_INVALID"},
      {"areas on app.pair", signGrant(org, claims(R"(,"areas":["models"])")), pem, "GRANT_INVALID"},
      {"unknown permission", signGrant(org, claims("", 1'800'000'000, 1'800'000'300, "app.own")), pem,
       "GRANT_INVALID"},
      {"other instance", signGrant(org, claims("", 1'800'000'000, 1'800'000'300, "app.pair", "inst-2")), pem,
       "GRANT_INSTANCE_MISMATCH"},
      {"other permission", signGrant(org, claims("", 1'800'000'000, 1'800'000'300, "logs.read")), pem,
       "GRANT_PERMISSION_MISMATCH"},
      {"key with trailing block", good_grant, pem + pem, "GRANT_KEY_INVALID"},
      {"not a key", good_grant, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", "GRANT_KEY_INVALID"},
      {"empty key", good_grant, "", "GRANT_KEY_INVALID"},
  };
  for (const auto& tc : cases) {
    auto got = VerifyGrant(tc.grant, tc.key, "inst-1", "app.pair", kNow);
    if (tc.want.empty()) {
      ASSERT_TRUE(got.has_value()) << tc.name << ": " << got.error().message();
      EXPECT_EQ(got->TokenID, "gt-1") << tc.name;
      EXPECT_EQ(got->OrganizationID, "org-1") << tc.name;
    } else {
      ASSERT_FALSE(got.has_value()) << tc.name;
      EXPECT_EQ(code_of(got.error()), tc.want) << tc.name;
    }
  }
}

TEST(ConnectorState, IdentityIsReadFromTheFileAtEveryCall) {
  halyx::testing::TempDir dir;
  Ed25519Key org;
  Ed25519Key instance;
  std::string path = dir.file("app-connector.json");
  auto provider = connectorStateIdentity(path);
  EXPECT_FALSE(provider(ctx::background()).has_value()) << "no file: no identity";

  dir.write("app-connector.json",
            halyx::testing::connectorStateJSON("inst-1", "org-1", org.public_pem(), instance.public_pem()));
  auto id = provider(ctx::background());
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(id->InstanceID, "inst-1");
  EXPECT_EQ(id->OrganizationID, "org-1");
  EXPECT_EQ(id->GrantVerificationKey, org.public_pem());
  EXPECT_EQ(id->InstancePublicKey, instance.public_pem());
  auto der = firstPEMBlock(id->InstancePublicKey);
  ASSERT_TRUE(der.has_value());
  EXPECT_EQ(*der, instance.public_der());

  dir.write("app-connector.json", "{not json");
  EXPECT_FALSE(provider(ctx::background()).has_value());

  EXPECT_EQ(connectorStatePath("", "/data/halyx.db"), "/data/app-connector.json");
  EXPECT_EQ(connectorStatePath(" /etc/c.json ", "/data/halyx.db"), "/etc/c.json");
}

}  // namespace
}  // namespace halyx::fleetgrant
