// Fixture of the settings route tests: the real store in a temporary folder
// behind the managed-settings layer, a policy installation beside it trusting
// a key made for the test, the real server frame and the settings handlers
// behind the real HTTP server on a loopback port.
#pragma once

#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/base64/base64.h"
#include "internal/httpapi/testutil_test.h"
#include "internal/managedsettingsstore/managedsettingsstore.h"
#include "internal/settingsapi/settings_api.h"
#include "testing/signedfeed/signedfeed.h"

namespace halyx::settingsapi::testing {

using namespace httpapi::testing;
namespace json = boost::json;

inline const std::string kAdminToken = "settings-service-secret";

inline std::string ts(timex::Time t) { return timex::format_rfc3339nano(t); }

// A policy payload of organisation org and team "team-1", issued an hour ago
// and valid for a day, with the given defaults and enforced values.
inline json::object policy_payload(int64_t version, json::object defaults, json::object enforced,
                                   std::string org = "org-1") {
  timex::Time now = timex::now();
  return json::object{
      {"object", "quav.halyx.managed_settings_policy"},
      {"version", 1},
      {"organizationId", org},
      {"teamId", "team-1"},
      {"policyVersion", version},
      {"policy", json::object{{"defaults", std::move(defaults)}, {"enforced", std::move(enforced)}}},
      {"notBefore", ts(now - std::chrono::hours(1))},
      {"expiresAt", ts(now + std::chrono::hours(24))},
      {"issuedAt", ts(now - std::chrono::hours(1))},
      {"keyId", "org-key"},
  };
}

class SettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    raw = open_store(dir);
    policy_path = dir.path() + "/" + std::string(managedsettings::PolicyFileName);
    load_installation();
  }
  // Reads the policy file (if any) as the service does at start.
  void load_installation() {
    std::string key = *base64::decode(signer.public_key_base64(), base64::Form::Std);
    managedsettings::TrustedKey trusted{"org-key", {}};
    std::copy(key.begin(), key.end(), trusted.PublicKey.begin());
    installation = managedsettings::LoadInstallation(
        policy_path, [trusted] { return std::vector<managedsettings::TrustedKey>{trusted}; }, timex::now());
    state = managedsettingsstore::New(*raw, installation->GetManager());
  }
  void TearDown() override {
    live.reset();
    api.reset();
    if (server) (void)server->Close(ctx::background());
    if (raw) (void)raw->Close();
  }

  // Builds the server listening (as far as the document knows) on host and
  // the settings family over the managed store, and serves it.
  void start(std::string host = "127.0.0.1", SettingsDeps deps = {}) {
    httpapi::ServerConfig cfg;
    cfg.AuthToken = kAdminToken;
    cfg.BindHost = std::move(host);
    cfg.BindPort = 3939;
    cfg.RuntimeDir = dir.path() + "/runtimes";
    cfg.ModelCacheDir = dir.path();
    server = httpapi::Server::NewServer(cfg, state);
    if (!deps.Store) deps.Store = state;
    if (!deps.ManagedSettings) deps.ManagedSettings = installation;
    if (!deps.DefaultRouteSourceIP) {
      deps.DefaultRouteSourceIP = [](const ctx::Context&, bool ipv4) -> errs::Result<netutil::IP> {
        return *netutil::IP::parse(ipv4 ? "192.0.2.10" : "2001:db8::10");
      };
    }
    api = std::make_shared<SettingsAPI>(*server, std::move(deps));
    auto registered = server->registerRoutes("settings", routes(api));
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    live = std::make_unique<LiveServer>(server->Handler());
  }

  Reply call(const std::string& method, const std::string& target, const std::string& body = "") {
    return live->send(method, target, {{"Authorization", "Bearer " + kAdminToken}}, body);
  }

  // The signed envelope of a payload, as the install route takes it.
  std::string install_body(const json::object& payload) {
    std::string text = json::serialize(payload);
    return json::serialize(json::object{
        {"policy", json::object{{"payload", base64::encode(text, base64::Form::RawURL)},
                                {"signature", base64::encode(signer.sign(text), base64::Form::RawURL)}}}});
  }

  // The signed envelope alone, as the policy file holds it.
  std::string envelope(const json::object& payload) {
    return json::serialize(json::parse(install_body(payload)).at("policy"));
  }

  std::optional<domain::SettingsOverride> stored_row() {
    auto row = raw->GetSettingsOverride(ctx::background());
    EXPECT_TRUE(row.has_value());
    return row ? *row : std::nullopt;
  }

  std::vector<domain::AuditEvent> audit_events(std::string_view action = "settings.updated") {
    domain::AuditEventFilter f;
    f.Action = std::string(action);
    auto events = raw->ListAuditEvents(ctx::background(), f);
    EXPECT_TRUE(events.has_value());
    return events ? *events : std::vector<domain::AuditEvent>{};
  }

  TempDir dir;
  std::string policy_path;
  testing_support::FeedSigner signer;
  std::shared_ptr<store::SQLiteStore> raw;
  std::shared_ptr<managedsettings::Installation> installation;
  std::shared_ptr<managedsettingsstore::Store> state;
  std::shared_ptr<httpapi::Server> server;
  std::shared_ptr<SettingsAPI> api;
  std::unique_ptr<LiveServer> live;
};

}  // namespace halyx::settingsapi::testing
