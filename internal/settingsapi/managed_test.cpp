#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/fileio/fileio.h"
#include "internal/settingsapi/fixture_test.h"

namespace halyx::settingsapi {
namespace {

using namespace testing;

class ManagedSettings : public SettingsFixture {
 protected:
  Reply install(const json::object& payload) {
    return call("POST", "/v1/managed-settings/policy", install_body(payload));
  }
  int64_t file_mtime() {
    struct stat st {};
    return ::stat(policy_path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
  }
};

TEST_F(ManagedSettings, InstallEnforceAndInstallAgainWithoutWriting) {
  start();
  auto empty = call("GET", "/v1/managed-settings/policy");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"object":"quav.halyx.managed_settings_policy_status","state":"NOT_CONFIGURED"})" "\n");

  auto payload = policy_payload(3, {}, json::object{{"networkAccess", "LOCAL_ONLY"}});
  auto reply = install(payload);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto status = reply.json().as_object();
  EXPECT_EQ(status.at("state"), "CURRENT");
  EXPECT_EQ(status.at("organizationId"), "org-1");
  EXPECT_EQ(status.at("teamId"), "team-1");
  EXPECT_EQ(status.at("policyVersion"), 3);
  EXPECT_EQ(json::serialize(status.at("modes")), R"({"networkAccess":"ENFORCED"})");
  EXPECT_FALSE(status.contains("restartRequired"));

  auto events = audit_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ResourceID, "managed");
  EXPECT_EQ(json::serialize(events[0].Metadata),
            R"({"organizationId":"org-1","policyVersion":3,"source":"organization","teamId":"team-1"})");

  // The enforced value refuses a local change the other way.
  auto refused = call("PATCH", "/v1/settings", R"({"bind":{"networkExposed":true}})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json().at("error").at("details").at("field"), "bind.networkExposed");

  // The same envelope again is accepted and leaves the file alone.
  utimbuf old{1000, 1000};
  ASSERT_EQ(::utime(policy_path.c_str(), &old), 0);
  EXPECT_EQ(install(payload).status, 200);
  EXPECT_EQ(file_mtime(), 1000);
}

TEST_F(ManagedSettings, RefusedEnvelopesWriteNothing) {
  SettingsDeps deps;
  deps.ExpectedOrganizationID = "org-1";
  start("127.0.0.1", std::move(deps));
  ASSERT_EQ(install(policy_payload(5, json::object{{"gauge", true}}, {})).status, 200);
  ASSERT_EQ(::utime(policy_path.c_str(), nullptr), 0);
  utimbuf old{1000, 1000};
  ASSERT_EQ(::utime(policy_path.c_str(), &old), 0);

  auto conflict = install(policy_payload(5, json::object{{"gauge", false}}, {}));
  EXPECT_EQ(conflict.status, 400);
  EXPECT_EQ(conflict.json().at("error").at("code"), "ADMIN_GUARD_POLICY_INVALID");
  EXPECT_EQ(json::serialize(conflict.json().at("error").at("details")), R"({"reason":"version_conflict"})");

  const std::string invalid = "The organization settings are not valid or are not signed by this machine's control plane.";
  auto older = policy_payload(4, {}, {});
  older["issuedAt"] = ts(timex::now() - std::chrono::hours(2));
  std::string forged = install_body(policy_payload(6, {}, {}));
  forged.replace(forged.find("\"signature\":\"") + 13, 4, "AAAA");
  for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
           {"older version", install_body(older)},
           {"foreign organisation", install_body(policy_payload(6, {}, {}, "org-2"))},
           {"bad signature", forged},
       }) {
    SCOPED_TRACE(name);
    auto reply = call("POST", "/v1/managed-settings/policy", body);
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(reply.json().at("error").at("code"), "ADMIN_GUARD_POLICY_INVALID");
    EXPECT_EQ(reply.json().at("error").at("message"), invalid.c_str());
    EXPECT_FALSE(reply.json().at("error").as_object().contains("details"));
  }
  EXPECT_EQ(file_mtime(), 1000);
  EXPECT_EQ(call("GET", "/v1/managed-settings/policy").json().at("policyVersion"), 5);

  auto empty = call("POST", "/v1/managed-settings/policy", R"({"policy":{"payload":"","signature":"x"}})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.json().at("error").at("message"), "policy.payload and policy.signature are required.");
  EXPECT_EQ(call("POST", "/v1/managed-settings/policy", R"({"policy":{},"x":1})").json().at("error").at("code"),
            "INVALID_JSON");
  EXPECT_EQ(audit_events().size(), 1u);
}

TEST_F(ManagedSettings, StatesOfAPolicyOutsideItsTime) {
  // A policy file whose not-before time is still ahead, found at start.
  auto later = policy_payload(1, json::object{{"usageRetentionDays", 30}}, {});
  // Issued no earlier than it becomes active, within the allowed clock skew.
  later["notBefore"] = ts(timex::now() + std::chrono::minutes(2));
  later["issuedAt"] = later["notBefore"];
  ASSERT_TRUE(fileio::replace_file(policy_path, envelope(later), {.mode = 0600}));
  load_installation();
  start();
  auto status = call("GET", "/v1/managed-settings/policy").json();
  EXPECT_EQ(status.at("state"), "INVALID");
  EXPECT_EQ(status.at("problem"), "Managed settings are not active yet");
  EXPECT_FALSE(call("GET", "/v1/settings").json().as_object().contains("management"));
  EXPECT_EQ(call("GET", "/v1/settings").json().at("usage").at("retentionDays"), 365);
}

TEST_F(ManagedSettings, AnExpiredPolicyIsInvalidYetStillApplies) {
  start();
  ASSERT_EQ(install(policy_payload(1, json::object{{"usageRetentionDays", 30}}, {})).status, 200);
  // Read again a day and a half later: the same file, now expired.
  api.reset();
  SettingsDeps deps;
  deps.Store = state;
  deps.ManagedSettings = installation;
  deps.Clock = std::make_shared<timex::FakeClock>(timex::now() + std::chrono::hours(36));
  api = std::make_shared<SettingsAPI>(*server, std::move(deps));
  auto status = api->managedSettingsPolicyStatus(ctx::background(), timex::now() + std::chrono::hours(36));
  EXPECT_EQ(status.State, "INVALID");
  EXPECT_EQ(status.Problem, "Managed settings have expired");
  auto doc = api->settingsWithOverride(ctx::background(), false, {});
  ASSERT_TRUE(doc.Management.has_value());
  EXPECT_EQ(doc.Management->Defaults.UsageRetentionDays, 30);
}

TEST_F(ManagedSettings, RemovalAndTheBindHostItMoved) {
  // The service runs exposed and the local row chose exposure; the policy
  // forces local-only: a restart is needed, and again after the removal.
  domain::SettingsOverride row;
  row.BindHost = "0.0.0.0";
  ASSERT_TRUE(raw->PutSettingsOverride(ctx::background(), row));
  start("0.0.0.0");
  auto installed = install(policy_payload(1, {}, json::object{{"networkAccess", "LOCAL_ONLY"}}));
  ASSERT_EQ(installed.status, 200);
  EXPECT_EQ(installed.json().at("restartRequired"), true);
  EXPECT_EQ(call("GET", "/v1/settings").json().at("bind").at("pendingHost"), "127.0.0.1");

  auto removed = call("DELETE", "/v1/managed-settings/policy");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.json().at("state"), "NOT_CONFIGURED");
  EXPECT_EQ(removed.json().at("restartRequired"), true);
  EXPECT_FALSE(std::filesystem::exists(policy_path));
  EXPECT_FALSE(call("GET", "/v1/settings").json().at("bind").as_object().contains("pendingHost"));
  auto events = audit_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json::serialize(events[0].Metadata), R"({"source":"organization","state":"cleared"})");

  // A policy with tool controls stays until another signed policy replaces it.
  auto with_tools = policy_payload(2, {}, {});
  with_tools["policy"].as_object()["tools"] = json::object{{"localCommands", json::object{{"mode", "off"}}}};
  ASSERT_EQ(install(with_tools).status, 200) << install(with_tools).body;
  auto forbidden = call("DELETE", "/v1/managed-settings/policy");
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(forbidden.json().at("error").at("message"), "Team tool controls must be removed by a signed team policy.");
  EXPECT_TRUE(std::filesystem::exists(policy_path));
}

TEST_F(ManagedSettings, WithoutAnInstallation) {
  SettingsDeps deps;
  start("127.0.0.1", std::move(deps));
  api.reset();
  SettingsDeps none;
  none.Store = state;
  api = std::make_shared<SettingsAPI>(*server, std::move(none));
  auto status = api->managedSettingsPolicyStatus(ctx::background(), timex::now());
  EXPECT_EQ(status.State, "NOT_CONFIGURED");
  EXPECT_EQ(status.Problem, "Organization settings are unavailable");
}

}  // namespace
}  // namespace halyx::settingsapi
