// The data protection routes over the real store in a temporary folder, the
// real server frame and HTTP server on loopback, and a controller fake.
#include "internal/dataprotectionapi/data_protection_api.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "internal/httpapi/testutil_test.h"
#include "internal/managedsettingsstore/managedsettingsstore.h"
#include "internal/telemetrystore/data_protection_stats.h"

namespace halyx::dataprotectionapi {
namespace {

using namespace httpapi::testing;
namespace json = boost::json;

const std::string kToken = "dp-service-secret";

class FakeController : public protectionmanager::Controller {
 public:
  domain::DataProtectionStatus Status() override { return status(); }
  std::pair<domain::DataProtectionStatus, bool> Prepare() override { return {status(), accept}; }
  std::pair<domain::DataProtectionStatus, bool> Cancel() override { return {status(), accept}; }
  std::pair<domain::DataProtectionStatus, bool> Remove() override { return {status(), accept}; }
  bool accept = true;

 private:
  static domain::DataProtectionStatus status() {
    domain::DataProtectionStatus s;
    s.Object = domain::DataProtectionStatusObject;
    s.State = domain::DataProtectionStateMissing;
    s.ModelID = "openai/privacy-filter";
    s.Variant = "q4f16";
    s.Revision = "rev-1";
    return s;
  }
};

class DataProtectionRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    raw = open_store(dir);
    state = managedsettingsstore::New(*raw, nullptr);
  }
  void TearDown() override {
    live.reset();
    api.reset();
    if (server) (void)server->Close(ctx::background());
    if (raw) (void)raw->Close();
  }
  void start(bool with_controller = true) {
    httpapi::ServerConfig cfg;
    cfg.AuthToken = kToken;
    cfg.RuntimeDir = dir.path() + "/runtimes";
    cfg.ModelCacheDir = dir.path();
    server = httpapi::Server::NewServer(cfg, state);
    Deps deps;
    deps.Store = state;
    if (with_controller) deps.Controller = controller;
    deps.Stats = [db = raw](const ctx::Context& c, std::string_view from, std::string_view to) {
      return telemetrystore::DataProtectionStats(*db, c, from, to);
    };
    deps.Clock = clock;
    api = std::make_shared<DataProtectionAPI>(*server, std::move(deps));
    auto registered = server->registerRoutes("data protection", routes(api));
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    live = std::make_unique<LiveServer>(server->Handler());
  }
  Reply call(const std::string& method, const std::string& target, const std::string& body = "") {
    return live->send(method, target, {{"Authorization", "Bearer " + kToken}}, body);
  }
  std::vector<domain::AuditEvent> audit(std::string_view action) {
    domain::AuditEventFilter f;
    f.Action = std::string(action);
    auto events = raw->ListAuditEvents(ctx::background(), f);
    EXPECT_TRUE(events.has_value());
    return events ? *events : std::vector<domain::AuditEvent>{};
  }
  std::optional<domain::SettingsOverride> row() {
    auto got = raw->GetSettingsOverride(ctx::background());
    EXPECT_TRUE(got.has_value());
    return got ? *got : std::nullopt;
  }

  TempDir dir;
  std::shared_ptr<store::SQLiteStore> raw;
  std::shared_ptr<managedsettingsstore::Store> state;
  std::shared_ptr<FakeController> controller = std::make_shared<FakeController>();
  std::shared_ptr<timex::FakeClock> clock =
      std::make_shared<timex::FakeClock>(*timex::parse_rfc3339("2026-03-10T23:30:00Z"));
  std::shared_ptr<httpapi::Server> server;
  std::shared_ptr<DataProtectionAPI> api;
  std::unique_ptr<LiveServer> live;
};

const char* kBuiltInPolicy =
    R"({"object":"quav.halyx.data_protection_policy","categories":{"address":"redact","age":"ignore",)"
    R"("credentials":"block","date-of-birth":"redact","email":"redact","government-id":"block","health":"redact",)"
    R"("ip":"redact","name":"redact","organization":"ignore","other":"redact","payment":"block","phone":"redact",)"
    R"("place":"ignore","time":"ignore","username":"redact","vehicle":"redact","web":"ignore"},)"
    R"("minimumConfidence":0.5,"rules":[],"redaction":{"style":"placeholder","restoreInResponses":false}})";

TEST_F(DataProtectionRoutes, FreshDatabaseAnswersTheBuiltInPolicy) {
  start();
  auto got = call("GET", "/v1/data-protection/policy");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.json(), json::parse(kBuiltInPolicy));
}

TEST_F(DataProtectionRoutes, RefusedPoliciesChangeNothing) {
  start();
  struct Case {
    std::string body;
    std::string code;
    std::string field;  // empty: no field detail
  } cases[] = {
      {R"({"categories":{"email":"ignore"},"minimumConfidence":0.2})", "INVALID_REQUEST", "redaction.style"},
      {R"({"redaction":{"style":"placeholder","restoreInResponses":true}})", "INVALID_REQUEST",
       "redaction.restoreInResponses"},
      {R"({"minimumConfidence":1.1,"redaction":{"style":"placeholder"}})", "INVALID_REQUEST", "minimumConfidence"},
      {R"({"categories":{"email":"hide"},"redaction":{"style":"placeholder"}})", "INVALID_REQUEST",
       "categories.email"},
      {R"({"redaction":{"style":"placeholder"},"extra":1})", "INVALID_JSON", ""},
      {R"({"redaction":{"style":"placeholder"}} {})", "INVALID_JSON", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = call("PUT", "/v1/data-protection/policy", c.body);
    EXPECT_EQ(got.status, 400);
    auto err = got.json().at("error").as_object();
    EXPECT_EQ(err.at("code"), json::value(c.code));
    if (!c.field.empty()) EXPECT_EQ(err.at("details").at("field"), json::value(c.field));
  }
  EXPECT_FALSE(row().has_value());
  EXPECT_TRUE(audit("data_protection.policy_updated").empty());
  EXPECT_EQ(call("GET", "/v1/data-protection/policy").json(), json::parse(kBuiltInPolicy));
}

TEST_F(DataProtectionRoutes, PutNormalisesAuditsAndPublishesThePolicy) {
  start();
  auto got = call("PUT", "/v1/data-protection/policy",
                  R"({"categories":{"email":"ignore"},"minimumConfidence":1.0000000005,)"
                  R"("redaction":{"style":"placeholder"}})");
  ASSERT_EQ(got.status, 200) << got.body;
  auto policy = got.json().as_object();
  EXPECT_EQ(policy.at("categories").at("email"), "ignore");
  EXPECT_EQ(policy.at("categories").at("payment"), "block");
  EXPECT_EQ(policy.at("categories").as_object().size(), 18u);
  EXPECT_EQ(policy.at("minimumConfidence").to_number<double>(), 1.0);
  EXPECT_EQ(call("GET", "/v1/data-protection/policy").json(), got.json());

  auto events = audit("data_protection.policy_updated");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ResourceID, "policy");
  EXPECT_EQ(events[0].Metadata.at("redactionStyle"), "placeholder");
  EXPECT_EQ(events[0].Metadata.at("rules").to_number<int64_t>(), 0);
  EXPECT_EQ(events[0].Metadata.at("blockedCategories"), json::parse(R"(["credentials","payment","government-id"])"));
  EXPECT_EQ(events[0].Metadata.at("ignoredCategories"),
            json::parse(R"(["email","web","place","organization","age","time"])"));

  // The next gateway request sees the new policy without reading the store.
  auto effective = api->requestDataProtectionPolicy(ctx::background(), nullptr);
  EXPECT_EQ(effective.DataProtectionPolicy.Categories.at("email"), "ignore");
  EXPECT_TRUE(effective.PseudonymSecret.empty());
}

TEST_F(DataProtectionRoutes, FirstPseudonymPolicyMakesAKeyThatNoReplyOrAuditShows) {
  start();
  const std::string body = R"({"redaction":{"style":"pseudonym","restoreInResponses":true}})";
  auto first = call("PUT", "/v1/data-protection/policy", body);
  ASSERT_EQ(first.status, 200) << first.body;
  auto stored = row();
  ASSERT_TRUE(stored.has_value());
  const std::string key = stored->DataProtectionPseudonymSecret;
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto second = call("PUT", "/v1/data-protection/policy", body);
  ASSERT_EQ(second.status, 200);
  auto placeholder = call("PUT", "/v1/data-protection/policy", R"({"redaction":{"style":"placeholder"}})");
  ASSERT_EQ(placeholder.status, 200);
  EXPECT_EQ(row()->DataProtectionPseudonymSecret, key);

  for (const auto* reply : {&first, &second, &placeholder}) EXPECT_EQ(reply->body.find(key), std::string::npos);
  EXPECT_EQ(call("GET", "/v1/data-protection/policy").body.find(key), std::string::npos);
  for (const auto& e : audit("data_protection.policy_updated")) {
    EXPECT_EQ(json::serialize(e.Metadata).find(key), std::string::npos);
  }
  // Restoring needs the pseudonym style: the placeholder policy drops it.
  EXPECT_FALSE(api->requestDataProtectionPolicy(ctx::background(), nullptr)
                   .DataProtectionPolicy.Redaction.RestoreInResponses);
}

TEST(EffectivePolicy, RoutePackOverrideAndKeyDecoding) {
  domain::SettingsOverride row;
  row.DataProtectionPolicy = domain::DefaultDataProtectionPolicy();
  row.DataProtectionPolicy->MinimumConfidence = 0.7;
  domain::RoutePack pack;
  pack.DataProtection.emplace();
  pack.DataProtection->Policy.emplace();
  pack.DataProtection->Policy->Categories["payment"] = "redact";
  pack.DataProtection->Policy->Redaction = domain::DataProtectionRedaction{"pseudonym", true};

  struct Case {
    std::string stored_key;
    std::string want_key;
  } cases[] = {
      {"", ""},
      {"not-hex", ""},
      {"abc", ""},
      {"00ff", std::string("\x00\xff", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored_key);
    row.DataProtectionPseudonymSecret = c.stored_key;
    auto p = effectiveDataProtectionPolicy(row, &pack);
    EXPECT_EQ(p.PseudonymSecret, c.want_key);
    EXPECT_EQ(p.DataProtectionPolicy.Categories.at("payment"), "redact");
    EXPECT_EQ(p.DataProtectionPolicy.MinimumConfidence, 0.7);
    EXPECT_TRUE(p.DataProtectionPolicy.Redaction.RestoreInResponses);
  }
  // No settings row: the built-in policy.
  EXPECT_EQ(effectiveDataProtectionPolicy(std::nullopt, nullptr).DataProtectionPolicy,
            domain::DefaultDataProtectionPolicy());
}

TEST(StatsRange, DefaultsAndLimits) {
  auto now = *timex::parse_rfc3339("2026-03-10T23:30:00Z");
  struct Case {
    std::string from, to;
    bool ok;
    std::string want_from, want_to;
    size_t rows;
  } cases[] = {
      {"", "", true, "2026-02-09", "2026-03-10", 30},
      {" 2024-02-01 ", " 2024-02-01", true, "2024-02-01", "2024-02-01", 1},
      {"2023-03-01", "2024-02-29", true, "2023-03-01", "2024-02-29", 366},
      {"2023-02-28", "2024-02-29", false, "", "", 0},
      {"2024-02-02", "2024-02-01", false, "", "", 0},
      {"2024-2-1", "2024-02-01", false, "", "", 0},
      {"", "2024-02-30", false, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + ".." + c.to);
    auto got = dataProtectionStatsRange(c.from, c.to, now);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->first, c.want_from);
    EXPECT_EQ(got->second, c.want_to);
    EXPECT_EQ(denseDataProtectionDaily({}, got->first, got->second).size(), c.rows);
  }
}

TEST_F(DataProtectionRoutes, StatsAnswerOneRowPerDay) {
  start();
  domain::DataProtectionStatEvent e;
  e.Outcome = "redacted_forwarded";
  e.Redactions = 2;
  e.Categories = {"email"};
  e.CreatedAt = *timex::parse_rfc3339("2026-03-08T10:00:00Z");
  ASSERT_TRUE(telemetrystore::RecordDataProtectionStat(*raw, ctx::background(), e).has_value());

  auto got = call("GET", "/v1/data-protection/stats");
  ASSERT_EQ(got.status, 200) << got.body;
  auto doc = got.json().as_object();
  EXPECT_EQ(doc.at("from"), "2026-02-09");
  EXPECT_EQ(doc.at("to"), "2026-03-10");
  EXPECT_EQ(doc.at("redactions").to_number<int64_t>(), 2);
  const auto& daily = doc.at("daily").as_array();
  ASSERT_EQ(daily.size(), 30u);
  EXPECT_EQ(daily[27].at("day"), "2026-03-08");
  EXPECT_EQ(daily[27].at("redactions").to_number<int64_t>(), 2);
  EXPECT_EQ(daily[28].at("redactions").to_number<int64_t>(), 0);

  auto bad = call("GET", "/v1/data-protection/stats?from=2026-03-11&to=2026-03-10");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json().at("error").at("message"), "Data Protection statistics dates must be valid YYYY-MM-DD values.");
}

TEST_F(DataProtectionRoutes, ActionsCheckTheNameFirstAndAuditOnlyAcceptedOnes) {
  start(false);
  // The name is checked before the missing controller.
  auto wrong = call("POST", "/v1/data-protection/actions", R"({"action":"Prepare"})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.json().at("error").at("details"), json::parse(R"({"action":"Prepare"})"));
  EXPECT_EQ(call("POST", "/v1/data-protection/actions", R"({"action":"prepare"})").status, 503);
  EXPECT_EQ(call("GET", "/v1/data-protection/status").status, 503);
  EXPECT_EQ(call("POST", "/v1/data-protection/actions", R"({"action":"prepare","x":1})").json().at("error").at("code"),
            "INVALID_JSON");
}

TEST_F(DataProtectionRoutes, AcceptedActionsAnswer202RefusedOnes200) {
  start();
  struct Case {
    std::string action;
    bool accept;
    int status;
    std::string audit_action;
  } cases[] = {
      {"prepare", true, 202, "data_protection.prepare_requested"},
      {"cancel", true, 202, "data_protection.cancel_requested"},
      {"remove", false, 200, "data_protection.remove_requested"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    controller->accept = c.accept;
    auto got = call("POST", "/v1/data-protection/actions", R"({"action":")" + c.action + R"("})");
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.json().at("accepted"), json::value(c.accept));
    EXPECT_EQ(got.json().at("status").at("modelId"), "openai/privacy-filter");
    auto events = audit(c.audit_action);
    ASSERT_EQ(events.size(), c.accept ? 1u : 0u);
    if (c.accept) EXPECT_EQ(events[0].Metadata.at("revision"), "rev-1");
  }
  EXPECT_EQ(call("GET", "/v1/data-protection/status").json().at("state"), "missing");
}

TEST_F(DataProtectionRoutes, RoutePackPseudonymOverrideMakesTheKeyOnce) {
  start();
  domain::RoutePack pack;
  EXPECT_FALSE(api->ensurePseudonymSecretForRoutePack(ctx::background(), pack)->has_value());
  pack.DataProtection.emplace();
  pack.DataProtection->Policy.emplace();
  pack.DataProtection->Policy->Redaction = domain::DataProtectionRedaction{"pseudonym", false};

  auto steps = api->ensurePseudonymSecretForRoutePack(ctx::background(), pack);
  ASSERT_TRUE(steps.has_value());
  ASSERT_TRUE(steps->has_value());
  // The route pack's own transaction runs the write step.
  domain::AuditEvent event;
  event.ID = "audit-route-pack";
  event.Action = "route_pack.updated";
  event.ResourceType = "route_pack";
  event.ResourceID = "private";
  event.ActorType = "system";
  event.CreatedAt = clock->now();
  ASSERT_TRUE(state->WithAuditEvent(ctx::background(), event, (*steps)->write).has_value());
  (*steps)->after();
  steps->reset();
  auto key = row()->DataProtectionPseudonymSecret;
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(api->requestDataProtectionPolicy(ctx::background(), &pack).PseudonymSecret.size(), 32u);
  EXPECT_FALSE(api->ensurePseudonymSecretForRoutePack(ctx::background(), pack)->has_value());
}

}  // namespace
}  // namespace halyx::dataprotectionapi
