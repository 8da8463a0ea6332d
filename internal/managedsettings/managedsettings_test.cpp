#include "internal/managedsettings/managedsettings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base64/base64.h"
#include "testing/signedfeed/signedfeed.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::managedsettings {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;

// An Ed25519 key pair made for the test.
class SigningKey {
 public:
  TrustedKey trusted(std::string id) const { return TrustedKey{std::move(id), signer_.public_key()}; }
  std::string sign(std::string_view msg) const { return signer_.sign(msg); }

 private:
  testing_support::FeedSigner signer_;
};

const timex::Time kNow = timex::Time::from_unix(1'780'000'000);  // 2026-05-28

std::string ts(timex::Time t) { return timex::format_rfc3339nano(t); }

json::object payload(int64_t version = 1, std::string org = "org-1") {
  return json::object{
      {"object", "quav.halyx.managed_settings_policy"},
      {"version", 1},
      {"organizationId", org},
      {"teamId", "team-1"},
      {"policyVersion", version},
      {"policy", json::object{{"defaults", json::object{}}, {"enforced", json::object{{"networkAccess", "LOCAL_NETWORK"}}}}},
      {"notBefore", ts(kNow - std::chrono::hours(1))},
      {"expiresAt", ts(kNow + std::chrono::hours(24))},
      {"issuedAt", ts(kNow - std::chrono::hours(1))},
      {"keyId", "k1"},
  };
}

std::string envelope(const SigningKey& key, std::string_view payload_text, std::string_view extra = "") {
  auto sig = key.sign(payload_text);
  return fmt::format(R"({{"payload":"{}","signature":"{}"{}}})", base64::encode(payload_text, base64::Form::RawURL),
                     base64::encode(sig, base64::Form::RawURL), extra);
}

std::string envelope(const SigningKey& key, const json::object& p) { return envelope(key, json::serialize(p)); }

class Verify : public ::testing::Test {
 protected:
  SigningKey key;
  std::vector<TrustedKey> keys{key.trusted("k1")};

  std::string error_of(const std::string& env, bool allow_expired = false) {
    auto r = verify(env, keys, kNow, allow_expired);
    return r ? std::string("ok") : r.error().message();
  }
  std::string with(std::function<void(json::object&)> change) {
    auto p = payload();
    change(p);
    return error_of(envelope(key, p));
  }
};

TEST_F(Verify, EnvelopeShape) {
  EXPECT_EQ(error_of(""), "managed settings envelope size is invalid");
  EXPECT_EQ(error_of(std::string(65537, ' ')), "managed settings envelope size is invalid");
  auto good = envelope(key, payload());
  EXPECT_EQ(error_of(good), "ok");
  EXPECT_EQ(error_of(envelope(key, json::serialize(payload()), R"(,"note":"x")")),
            "decode managed settings envelope: json: unknown field \"note\"");
  EXPECT_EQ(error_of(good + good), "decode managed settings envelope: unexpected trailing JSON");
  EXPECT_THAT(error_of(good + " x"), ::testing::StartsWith("decode managed settings envelope: "));
  EXPECT_EQ(error_of(R"({"payload":"","signature":""})"), "managed settings payload is invalid");
  auto p = base64::encode(json::serialize(payload()), base64::Form::RawURL);
  EXPECT_EQ(error_of(fmt::format(R"({{"payload":"{}","signature":"{}"}})", p,
                                 base64::encode(std::string(63, 'x'), base64::Form::RawURL))),
            "managed settings signature is invalid");
  EXPECT_EQ(error_of(fmt::format(R"({{"payload":"{}=","signature":""}})", p)), "managed settings payload is invalid");
}

TEST_F(Verify, SignatureAndKeys) {
  EXPECT_EQ(with([](auto& p) { p["keyId"] = "other"; }), "managed settings signature is not trusted");
  SigningKey stranger;
  EXPECT_EQ(error_of(envelope(stranger, payload())), "managed settings signature is not trusted");
  keys.clear();
  EXPECT_EQ(error_of(envelope(key, payload())), "managed settings signature is not trusted");
  keys = {key.trusted("k1")};
  EXPECT_EQ(with([](auto& p) { p["extra"] = 1; }), "decode managed settings payload: json: unknown field \"extra\"");
  EXPECT_EQ(with([](auto& p) { p["policy"].as_object()["defaults"].as_object()["colour"] = "red"; }),
            "decode managed settings payload: json: unknown field \"colour\"");
}

TEST_F(Verify, PayloadRulesInOrder) {
  using std::chrono::hours, std::chrono::minutes, std::chrono::seconds;
  struct Case {
    std::function<void(json::object&)> change;
    std::string want;
  };
  std::vector<Case> cases = {
      {[](auto& p) { p["version"] = 2; }, "managed settings schema is not supported"},
      {[](auto& p) { p["organizationId"] = "  "; }, "managed settings identity is invalid"},
      {[](auto& p) { p["teamId"] = std::string(129, 't'); }, "managed settings identity is invalid"},
      {[](auto& p) { p["policyVersion"] = 0; }, "managed settings identity is invalid"},
      {[](auto& p) { p["issuedAt"] = "yesterday"; }, "managed settings issuedAt is invalid"},
      {[](auto& p) { p["notBefore"] = ""; }, "managed settings notBefore is invalid"},
      {[](auto& p) { p["notBefore"] = ts(kNow - hours(1) + seconds(1)); }, "managed settings lifetime is invalid"},
      {[](auto& p) { p["expiresAt"] = ts(kNow - hours(1)); }, "managed settings lifetime is invalid"},
      {[](auto& p) { p["expiresAt"] = ts(kNow - hours(1) + hours(24 * 30)); }, "ok"},
      {[](auto& p) { p["expiresAt"] = ts(kNow - hours(1) + hours(24 * 30) + seconds(1)); },
       "managed settings lifetime is invalid"},
      {[](auto& p) { p["issuedAt"] = p["notBefore"] = ts(kNow + minutes(4)); }, "ok"},
      {[](auto& p) { p["issuedAt"] = p["notBefore"] = ts(kNow + minutes(6)); }, "managed settings lifetime is invalid"},
      {[](auto& p) { p["expiresAt"] = ts(kNow); }, "managed settings have expired"},
      {[](auto& p) { p["policy"].as_object()["defaults"].as_object()["gauge"] = true;
                     p["policy"].as_object()["enforced"].as_object()["gauge"] = false; },
       "managed settings cannot be both default and enforced"},
      {[](auto& p) { p["policy"].as_object()["defaults"].as_object()["usageRetentionDays"] = 0; },
       "managed settings usage retention is invalid"},
      {[](auto& p) { p["policy"].as_object()["enforced"].as_object()["usageRetentionDays"] = 3651; },
       "managed settings usage retention is invalid"},
      {[](auto& p) { p["policy"].as_object()["defaults"].as_object()["usageRetentionDays"] = 1;
                     p["policy"].as_object()["defaults"].as_object()["gaugeRetentionDays"] = 3650; },
       "ok"},
      {[](auto& p) { p["policy"].as_object()["defaults"].as_object()["gaugeRetentionDays"] = -1; },
       "managed settings gauge retention is invalid"},
      {[](auto& p) { p["policy"].as_object()["enforced"].as_object()["networkAccess"] = "EVERYWHERE"; },
       "managed settings network access is invalid"},
      {[](auto& p) { p["policy"].as_object()["tools"] = json::object{{"profiles", json::array{}}}; },
       "managed tool controls are invalid"},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(with(cases[i].change), cases[i].want) << "case " << i;

  auto expired = payload();
  expired["expiresAt"] = ts(kNow);
  EXPECT_EQ(error_of(envelope(key, expired), true), "ok") << "an expired policy still loads";
}

TEST_F(Verify, ToolControls) {
  auto profile = [](std::string id, json::array rules) {
    return json::object{{"id", id}, {"name", "Team tools"}, {"toolAccess", rules}};
  };
  auto tools = [&](json::array profiles, std::string mode, json::array approved = {}) {
    return [=](json::object& p) {
      p["policy"].as_object()["tools"] =
          json::object{{"profiles", profiles}, {"localCommands", json::object{{"mode", mode}, {"approved", approved}}}};
    };
  };
  std::string id(32, 'a');
  auto rule = [](std::string tool, std::string policy = "allow") {
    return json::object{{"toolId", tool}, {"policy", policy}};
  };
  EXPECT_EQ(with(tools({profile("tpm_" + id, {rule("*"), rule("github.*"), rule("github.create_issue")})},
                       "approved_only", {json::object{{"command", "npx"}, {"args", json::array{"-y", "tool"}}}})),
            "ok");
  const std::string bad = "managed tool controls are invalid";
  EXPECT_EQ(with(tools({profile("tpm_" + std::string(32, 'A'), {})}, "off")), bad);
  EXPECT_EQ(with(tools({profile("tpm_" + id, {}), profile("tpm_" + id, {})}, "off")), bad);
  EXPECT_EQ(with(tools({profile("tpm_" + id, {rule("x"), rule("x")})}, "off")), bad);
  EXPECT_EQ(with(tools({profile("tpm_" + id, {rule("x", "sometimes")})}, "off")), bad);
  EXPECT_EQ(with(tools({profile("tpm_" + id, {rule("Git.*")})}, "off")), bad);
  EXPECT_EQ(with(tools({}, "sometimes")), bad);
  EXPECT_EQ(with(tools({}, "allowed", {json::object{{"command", " npx"}}})), bad);
  EXPECT_EQ(with(tools({}, "allowed", {json::object{{"command", ""}}})), bad);
}

TEST(Allows, LocalCommandsFollowTheMode) {
  ToolControls controls;
  controls.LocalCommands = LocalCommands{"approved_only", std::vector<ApprovedCommand>{
                                                              {"npx", std::vector<std::string>{"-y", "tool"}}}};
  EXPECT_TRUE(controls.Allows("stdio", "npx", {"-y", "tool"}, {}));
  EXPECT_FALSE(controls.Allows("stdio", "npx", {"-y", "tool", "more"}, {}));
  EXPECT_FALSE(controls.Allows("stdio", "npx", {"-y", "tool"}, {"TOKEN"}));
  EXPECT_TRUE(controls.Allows("streamable_http", "", {}, {}));
  controls.LocalCommands->Mode = "off";
  EXPECT_FALSE(controls.Allows("stdio", "npx", {"-y", "tool"}, {}));
  controls.LocalCommands->Mode = "allowed";
  EXPECT_TRUE(controls.Allows("stdio", "anything", {}, {"X"}));
  EXPECT_TRUE(Allows(nullptr, "stdio", "anything", {}, {}));
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir + "/state/" + std::string(PolicyFileName);
    inst = LoadInstallation(path, [this] { return std::vector<TrustedKey>{key.trusted("k1")}; }, kNow);
  }

  std::string file() { return halyx::testing::read_file(path); }
  int mode(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
  std::string install(const json::object& p) {
    auto r = inst->InstallForOrganization(envelope(key, p), kNow);
    return r ? std::string("ok") : r.error().message();
  }

  halyx::testing::TempDir tmp{"halyx-ms"};
  SigningKey key;
  std::string dir = tmp.path();
  std::string path;
  std::shared_ptr<Installation> inst;
};

TEST_F(Install, WritesOwnerOnlyAndKeepsTheSameEnvelopeUntouched) {
  auto env = envelope(key, payload(5));
  auto r = inst->InstallForOrganization(env, kNow);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(file(), env);
  EXPECT_EQ(mode(path), 0600);
  EXPECT_EQ(mode(dir + "/state"), 0700);
  struct stat before {};
  ::stat(path.c_str(), &before);
  auto again = inst->InstallForOrganization(env, kNow);
  ASSERT_TRUE(again);
  struct stat after {};
  ::stat(path.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "the same envelope is not written again";
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  auto [current, message] = inst->GetManager()->Current(kNow);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->Payload.PolicyVersion, 5);
  EXPECT_EQ(message, "");
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/state"))
    EXPECT_EQ(entry.path().filename(), PolicyFileName) << "no temporary file is left";
}

TEST_F(Install, VersionOrderOfOneOrganisationAndTeam) {
  ASSERT_EQ(install(payload(5)), "ok");
  std::string v5 = file();
  auto older = payload(3);
  EXPECT_EQ(install(older), "managed settings version 3 (issued 2026-05-28T19:26:40Z) is older than the installed "
                            "version 5 (issued 2026-05-28T19:26:40Z)");
  EXPECT_EQ(file(), v5) << "a refused install leaves the file as it was";
  EXPECT_EQ(inst->GetManager()->Installed()->Payload.PolicyVersion, 5);

  auto conflicting = payload(5);
  conflicting["policy"].as_object()["enforced"].as_object()["networkAccess"] = "LOCAL_ONLY";
  auto st = inst->InstallForOrganization(envelope(key, conflicting), kNow);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrPolicyVersionConflict);

  auto renewal = payload(5);
  renewal["expiresAt"] = ts(kNow + std::chrono::hours(48));
  EXPECT_EQ(install(renewal), "ok");
  EXPECT_NE(file(), v5);

  auto later_but_lower = payload(3);
  later_but_lower["issuedAt"] = later_but_lower["notBefore"] = ts(kNow);
  EXPECT_EQ(install(later_but_lower), "ok") << "a lower version issued later is accepted";
  EXPECT_EQ(inst->GetManager()->Installed()->Payload.PolicyVersion, 3);

  EXPECT_EQ(install(payload(1, "org-2")), "ok") << "another organisation replaces it whatever its version";

  auto expired = payload(9);
  expired["expiresAt"] = ts(kNow);
  EXPECT_EQ(install(expired), "managed settings have expired");
}

TEST_F(Install, ExpectedOrganisationRefusesAForeignPolicyBeforeWriting) {
  auto foreign = inst->InstallForOrganization(envelope(key, payload(1, "org-2")), " org-1 ", kNow);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "managed settings were issued to another organization");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(inst->GetManager()->Installed());
  EXPECT_TRUE(inst->InstallForOrganization(envelope(key, payload(1, "org-1")), " org-1 ", kNow));
  EXPECT_TRUE(inst->InstallForOrganization(envelope(key, payload(1, "org-2")), "  ", kNow))
      << "without an expected organisation any is accepted";
}

TEST_F(Install, LoadClearAndStates) {
  ASSERT_EQ(install(payload(2)), "ok");
  // Loaded again later, after it expired: reported expired, still applied.
  auto later = kNow + std::chrono::hours(25);
  auto loaded = LoadInstallation(path, [this] { return std::vector<TrustedKey>{key.trusted("k1")}; }, later);
  auto [current, message] = loaded->GetManager()->Current(later);
  EXPECT_FALSE(current);
  EXPECT_EQ(message, "Managed settings have expired");
  EXPECT_TRUE(loaded->GetManager()->Effective(later));

  // Without a key source nothing verifies.
  auto keyless = LoadInstallation(path, nullptr, kNow);
  EXPECT_EQ(keyless->GetManager()->Current(kNow).second, "managed settings signature is not trusted");
  EXPECT_FALSE(keyless->GetManager()->Effective(kNow));

  auto early = kNow - std::chrono::hours(2);
  EXPECT_EQ(inst->GetManager()->Current(early).second, "Managed settings are not active yet");
  EXPECT_FALSE(inst->GetManager()->Effective(early));

  ASSERT_TRUE(inst->Clear());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(inst->GetManager()->Installed());
  ASSERT_TRUE(inst->Clear()) << "clearing twice is no error";

  auto missing = LoadInstallation(path, nullptr, kNow);
  EXPECT_EQ(missing->GetManager()->Current(kNow).second, "");
  EXPECT_EQ(Current(nullptr, kNow).second, "Managed settings are not configured");
  Installation none("  ", nullptr, nullptr);
  EXPECT_EQ(none.InstallForOrganization("{}", kNow).error().message(), "this Runtime cannot install managed settings");
}

TEST(PolicyPath, BesideTheDatabase) {
  EXPECT_EQ(PolicyPath("/var/lib/halyx/halyx.db"), "/var/lib/halyx/managed-settings-policy.json");
  EXPECT_EQ(PolicyPath("halyx.db"), "managed-settings-policy.json");
}

}  // namespace
}  // namespace halyx::managedsettings
