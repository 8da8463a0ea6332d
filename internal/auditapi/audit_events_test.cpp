#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "internal/auditapi/audit_api.h"
#include "internal/httpapi/testutil_test.h"

namespace halyx::auditapi {
namespace {

using namespace httpapi::testing;
namespace json = boost::json;

const std::string kToken = "audit-secret";

class AuditRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    raw = open_store(dir);
    httpapi::ServerConfig cfg;
    cfg.AuthToken = kToken;
    server = httpapi::Server::NewServer(cfg, raw);
    api = std::make_shared<AuditAPI>(raw, clock);
    auto registered = server->registerRoutes("audit", routes(api));
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    live = std::make_unique<LiveServer>(server->Handler());
  }
  void TearDown() override {
    live.reset();
    (void)server->Close(ctx::background());
  }
  Reply get(const std::string& target) { return live->send("GET", target, {{"Authorization", "Bearer " + kToken}}); }

  void put(std::string id, std::string action, timex::Time at, json::object metadata = {}, std::string resource_id = "",
           std::string actor_type = "local_token", std::string actor_id = "tok-1") {
    domain::AuditEvent e;
    e.ID = std::move(id);
    e.Action = std::move(action);
    e.ResourceType = "provider";
    e.ResourceID = std::move(resource_id);
    e.ActorType = std::move(actor_type);
    e.ActorID = std::move(actor_id);
    e.CreatedAt = at;
    e.Metadata = std::move(metadata);
    ASSERT_TRUE(raw->PutAuditEvent(ctx::background(), e));
  }

  TempDir dir;
  timex::Time now = *timex::parse_rfc3339("2026-03-10T12:00:00Z");
  std::shared_ptr<timex::FakeClock> clock = std::make_shared<timex::FakeClock>(now);
  std::shared_ptr<store::SQLiteStore> raw;
  std::shared_ptr<httpapi::Server> server;
  std::shared_ptr<AuditAPI> api;
  std::unique_ptr<LiveServer> live;
};

TEST_F(AuditRoutes, QueryRefusals) {
  struct Case {
    std::string query;
    std::string message;  // "" when accepted
  };
  for (const auto& c : std::vector<Case>{
           {"limit=0", "Audit event limit must be between 1 and 500."},
           {"limit=501", "Audit event limit must be between 1 and 500."},
           {"limit=-1", "Audit event limit must be between 1 and 500."},
           {"limit=abc", "Audit event limit must be between 1 and 500."},
           {"limit=500", ""},
           {"limit=%207%20", ""},
           {"resourceType=Provider", "Audit resourceType is not supported."},
           {"resourceType=provider", ""},
           {"action=provider.exploded", "Audit action is not supported."},
           {"actorType=robot", "Audit actorType is not supported."},
           {"createdAfter=2026-03-01", "Audit event time filters must be RFC3339 timestamps."},
           {"createdAfter=2026-03-01T00:00:00Z&createdBefore=2026-03-01T00:00:00Z", ""},
           {"createdAfter=2026-03-01T00:00:00.000000001Z&createdBefore=2026-03-01T00:00:00Z",
            "createdAfter must be before or equal to createdBefore."},
       }) {
    SCOPED_TRACE(c.query);
    auto reply = get("/v1/audit-events?" + c.query);
    if (c.message.empty()) {
      EXPECT_EQ(reply.status, 200) << reply.body;
      continue;
    }
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json().at("error").at("message"), c.message.c_str());
  }
}

TEST_F(AuditRoutes, MetadataIsCutToPlainValuesOfListedKeys) {
  struct Case {
    std::string stored;
    std::string shown;  // "" when the event has no metadata member
  };
  const std::vector<Case> cases = {
      {R"({"limit":5,"used":3,"period":"daily"})", R"({"period":"daily"})"},
      {R"({"modelId":"ollama/smart-route-arch-router-q4_k_m","reason":"x"})", R"({"reason":"x"})"},
      {R"({"models":["mlx/mlx-community/Arch-Router-1.5B-mlx-8Bit"]})", ""},
      {R"({"models":["a","llamacpp/smart-route-arch-router-q4_k_m.gguf","b"]})", R"({"models":["a","b"]})"},
      {R"({"values":["a",1]})", ""},
      {R"({"values":["a","b"]})", R"({"values":["a","b"]})"},
      {R"({"reason":{"nested":true},"allowed":false,"statusCode":429})", R"({"allowed":false,"statusCode":429})"},
      {R"({"secretThing":"s"})", ""},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    put("audit-" + std::to_string(100 + i), "provider.updated", now - std::chrono::seconds(i),
        json::parse(cases[i].stored).as_object());
  }
  put("audit-router", "provider.updated", now, {}, "ollama/smart-route-arch-router-q4_k_m");

  auto reply = get("/v1/audit-events?limit=20");
  ASSERT_EQ(reply.status, 200);
  const json::array data = reply.json().at("data").as_array();
  ASSERT_EQ(data.size(), cases.size()) << "the router model's event is not listed";
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].stored);
    const auto& e = data[i].as_object();
    EXPECT_EQ(e.at("id"), ("audit-" + std::to_string(100 + i)).c_str());
    if (cases[i].shown.empty()) {
      EXPECT_FALSE(e.contains("metadata"));
    } else {
      EXPECT_EQ(json::serialize(e.at("metadata")), cases[i].shown);
    }
  }
  EXPECT_EQ(get("/v1/audit-events?action=settings.updated").body, "{\"data\":[]}\n");
}

TEST_F(AuditRoutes, SummaryCountsViolationsByRuleAndActor) {
  auto decision = [](std::string code, std::optional<bool> allowed) {
    json::object m;
    if (!code.empty()) m["code"] = code;
    if (allowed) m["allowed"] = *allowed;
    return m;
  };
  auto at = [&](int minutes_ago) { return now - std::chrono::minutes(minutes_ago); };
  put("audit-1", "admin_guard.decision", at(1), decision("BUDGET", std::nullopt), "", "local_token", "same");
  put("audit-2", "admin_guard.decision", at(2), decision("BUDGET", true), "", "system", "same");
  put("audit-3", "admin_guard.decision", at(3), decision("MODEL", false), "", "local_token", "tok-2");
  put("audit-4", "admin_guard.outbound_network.decision", at(4), decision("EGRESS", false), "", "system", "");
  put("audit-5", "admin_guard.decision", at(5), decision("", false));
  put("audit-6", "admin_guard.decision", at(6), json::object{{"allowed", true}});
  put("audit-old", "admin_guard.decision", now - std::chrono::hours(24 * 8), decision("BUDGET", false));

  auto reply = get("/v1/audit-events/admin-guard-summary");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body,
            R"({"createdAfter":"2026-03-03T12:00:00Z","total":4,"blocked":3,"wouldBe":1,)"
            R"("byRule":[{"key":"BUDGET","blocked":1,"wouldBe":1},{"key":"EGRESS","blocked":1,"wouldBe":0},)"
            R"({"key":"MODEL","blocked":1,"wouldBe":0}],)"
            R"("byActor":[{"key":"same","actorType":"local_token","blocked":1,"wouldBe":0},)"
            R"({"key":"same","actorType":"system","blocked":0,"wouldBe":1},)"
            R"({"key":"system","actorType":"system","blocked":1,"wouldBe":0},)"
            R"({"key":"tok-2","actorType":"local_token","blocked":1,"wouldBe":0}],"truncated":false})" "\n");

  // Only an end: the seven days before it, and the end is shown.
  auto ended = get("/v1/audit-events/admin-guard-summary?createdBefore=2026-03-10T11:58:30Z");
  EXPECT_EQ(ended.json().at("createdAfter"), "2026-03-03T11:58:30Z");
  EXPECT_EQ(ended.json().at("createdBefore"), "2026-03-10T11:58:30Z");
  EXPECT_EQ(ended.json().at("total"), 3);
  EXPECT_EQ(get("/v1/audit-events/admin-guard-summary?createdAfter=yesterday").status, 400);
}

TEST(AdminGuardSummary, CountsTheNewestTenThousand) {
  timex::Time base = *timex::parse_rfc3339("2026-03-10T12:00:00Z");
  auto events_of = [&](size_t n) {
    std::vector<domain::AuditEvent> events(n);
    for (size_t i = 0; i < n; i++) {
      events[i].ID = "audit-" + std::to_string(i);
      events[i].ActorType = "system";
      events[i].CreatedAt = base + std::chrono::seconds(i);
      // The oldest event would be the only would-be one.
      events[i].Metadata = {{"code", "R"}, {"allowed", i == 0}};
    }
    return events;
  };
  auto exact = summarizeAdminGuardDecisions(events_of(10000));
  EXPECT_FALSE(exact.Truncated);
  EXPECT_EQ(exact.WouldBe, 1);
  auto over = summarizeAdminGuardDecisions(events_of(10001));
  EXPECT_TRUE(over.Truncated);
  EXPECT_EQ(over.Blocked, 10000);
  EXPECT_EQ(over.WouldBe, 0) << "the oldest event fell outside the newest 10000";
}

}  // namespace
}  // namespace halyx::auditapi
