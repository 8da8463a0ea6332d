#include "internal/httpapi/server.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/httpapi/server_fixture_test.h"
#include "internal/httpapi/testutil_test.h"
#include "internal/requestid/requestid.h"
#include "internal/telemetrystore/usage_events.h"

namespace halyx::httpapi {
namespace {

using namespace std::chrono_literals;
using testing::LiveServer;
using testing::Reply;
using testing::ServerTest;
using testing::TempDir;

TEST_F(ServerTest, FallbackRepliesUseTheEnvelopeAndTheRequestID) {
  start();
  Reply r = live->send("GET", "/nope", {{"X-Request-Id", "caller-chosen"}});
  EXPECT_EQ(r.status, 404);
  std::string id = r.header.get("X-Quav-Halyx-Request-Id");
  EXPECT_EQ(id.size(), 30u);
  EXPECT_EQ(r.header.get("X-Request-Id"), id);
  EXPECT_EQ(r.header.get("Request-Id"), id);
  auto env = r.json();
  EXPECT_EQ(env.at("request_id").as_string(), id);
  EXPECT_EQ(env.at("error").at("code").as_string(), "ROUTE_NOT_FOUND");
  EXPECT_EQ(env.at("error").at("messageKey").as_string(), "error.route.not.found");
  EXPECT_EQ(env.at("error").at("message").as_string(), "This Quav Halyx Runtime does not serve that path.");

  Reply second = live->send("GET", "/nope");
  EXPECT_NE(second.header.get("X-Quav-Halyx-Request-Id"), id);

  for (auto [path, allow] : {std::pair("/v1/settings", "GET, HEAD, PATCH"), std::pair("/health", "GET, HEAD")}) {
    Reply m = live->send("DELETE", path);
    EXPECT_EQ(m.status, 405);
    EXPECT_EQ(m.header.get("Allow"), allow);
    EXPECT_EQ(m.json().at("error").at("code").as_string(), "METHOD_NOT_ALLOWED");
  }

  Reply redirect = live->send("GET", "//health");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header.get("Location"), "/health");
}

TEST_F(ServerTest, HealthAndVersionNeedNoToken) {
  start();
  Reply h = live->send("GET", "/health", {{"Authorization", "Bearer wrong"}});
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "{\"status\":\"ok\"}\n");
  Reply head = live->send("HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  Reply v = live->send("GET", "/version");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.json().at("object").as_string(), "quav.halyx.version");
  EXPECT_EQ(v.json().at("name").as_string(), "quav-halyx");
}

TEST_F(ServerTest, SecretsFromTheThreeHeaders) {
  start();
  std::string secret = token("t1", "admin");
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string reason;
  };
  const Case cases[] = {
      {{{"Authorization", "bearer " + secret}}, 501, ""},
      {{{"Authorization", "Bearer a b"}, {"X-Quav-Halyx-Token", secret}}, 501, ""},
      {{{"Authorization", "Basic " + secret}, {"x-api-key", secret}}, 501, ""},
      {{{"X-Quav-Halyx-Token", ""}}, 401, "missing_key"},
      {{{"Authorization", "Bearer"}}, 401, "missing_key"},
      {{{"X-Quav-Halyx-Token", "nope"}}, 401, "invalid_key"},
  };
  for (const auto& c : cases) {
    Reply r = live->send("GET", "/v1/jobs", c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers[0].second;
    if (!c.reason.empty()) {
      EXPECT_EQ(r.json().at("error").at("code").as_string(), "UNAUTHORIZED");
      EXPECT_EQ(r.json().at("error").at("details").at("reason").as_string(), c.reason);
      EXPECT_EQ(r.json().at("error").at("type").as_string(), "authentication_error");
    }
  }
}

TEST_F(ServerTest, EndedAndBrokenTokens) {
  start();
  std::string expired = token("t-exp", "admin", {}, clock->now());
  std::string owner = token("t-owner", "owner");
  Reply e = call("GET", "/v1/jobs", expired);
  EXPECT_EQ(e.status, 401);
  EXPECT_EQ(e.json().at("error").at("code").as_string(), "TOKEN_EXPIRED");
  EXPECT_EQ(e.json().at("error").at("details").at("reason").as_string(), "token_expired");
  Reply o = call("GET", "/v1/jobs", owner);
  EXPECT_EQ(o.status, 500);
  EXPECT_EQ(o.json().at("error").at("code").as_string(), "INTERNAL_ERROR");
  EXPECT_EQ(o.json().at("error").at("message").as_string(), "Unable to authenticate request.");
  // A chat-session secret is never cached by the browser, refused or not.
  Reply chat = call("GET", "/v1/jobs", "quav_chat_unknown");
  EXPECT_EQ(chat.status, 401);
  EXPECT_EQ(chat.header.get("Cache-Control"), "no-store");
}

TEST_F(ServerTest, OneRefusalRecordPerSourceReasonAndMinute) {
  start();
  // An old refusal record that the first prune removes.
  domain::AuditEvent old;
  old.ID = "audit-old";
  old.Action = "access.rejected";
  old.ResourceType = "access";
  old.ResourceID = "GET";
  old.ActorType = "system";
  old.CreatedAt = clock->now() - std::chrono::hours(24 * 40);
  ASSERT_TRUE(st->PutAuditEvent(ctx::background(), old).has_value());

  for (int i = 0; i < 5; i++) EXPECT_EQ(call("GET", "/v1/jobs", "bad-key").status, 401);
  EXPECT_TRUE(server->awaitAccessRejectedPrune(ctx::background()).has_value());
  auto first = rejections();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].ActorType, "system");
  EXPECT_EQ(first[0].ResourceType, "access");
  EXPECT_EQ(first[0].ResourceID, "GET");
  EXPECT_EQ(first[0].Metadata.at("reason").as_string(), "invalid_key");
  EXPECT_EQ(first[0].Metadata.at("statusCode").to_number<int64_t>(), 401);
  EXPECT_FALSE(first[0].Metadata.contains("repeatedRejections"));
  EXPECT_EQ(first[0].RequestID.size(), 30u);

  clock->advance(61s);
  EXPECT_EQ(call("GET", "/v1/jobs", "bad-key").status, 401);
  // Another reason is another key.
  EXPECT_EQ(call("GET", "/v1/jobs", "").status, 401);
  auto all = rejections();
  ASSERT_EQ(all.size(), 3u);
  int with_count = 0;
  for (const auto& e : all) {
    if (e.Metadata.contains("repeatedRejections")) {
      with_count++;
      EXPECT_EQ(e.Metadata.at("repeatedRejections").to_number<int64_t>(), 4);
      EXPECT_EQ(e.Metadata.at("reason").as_string(), "invalid_key");
    }
  }
  EXPECT_EQ(with_count, 1);
}

TEST_F(ServerTest, RefusalAfterAuthenticationCarriesTheToken) {
  start();
  std::string inference = token("t-inf", "inference");
  EXPECT_EQ(call("GET", "/v1/settings", inference).status, 403);
  auto events = rejections();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ActorType, "local_token");
  EXPECT_EQ(events[0].ActorID, "t-inf");
  EXPECT_EQ(events[0].Metadata.at("reason").as_string(), "insufficient_role");
}

TEST_F(ServerTest, LastUsedIsWrittenAtMostOncePerMinute) {
  start();
  std::string secret = token("t1", "admin");
  EXPECT_EQ(call("GET", "/v1/jobs", secret).status, 501);
  EXPECT_EQ(call("GET", "/v1/jobs", secret).status, 501);
  for (int i = 0; i < 200 && st->touches.load() < 1; i++) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(st->touches.load(), 1);

  clock->advance(30s);
  EXPECT_EQ(call("GET", "/v1/jobs", secret).status, 501);
  clock->advance(31s);
  EXPECT_EQ(call("GET", "/v1/jobs", secret).status, 501);
  EXPECT_TRUE(server->awaitTokenLastUsedTouches(ctx::background()).has_value());
  EXPECT_EQ(st->touches.load(), 2);
  auto t = st->FindTokenByID(ctx::background(), "t1");
  ASSERT_TRUE(t.has_value() && t->has_value());
  ASSERT_TRUE((*t)->LastUsedAt.has_value());
  EXPECT_EQ(*(*t)->LastUsedAt, clock->now());
  // The service token is never looked up or touched.
  EXPECT_EQ(call("GET", "/v1/jobs", "service-secret").status, 501);
  EXPECT_EQ(st->touches.load(), 2);
}

TEST_F(ServerTest, BrowserOrigins) {
  ServerConfig cfg;
  cfg.CORSAllowedOrigins = {"https://app.example"};
  start(cfg);
  Reply ok = live->send("GET", "/health", {{"Origin", "https://app.example"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header.get("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(ok.header.get("Vary"), "Origin");
  EXPECT_EQ(ok.header.get("Access-Control-Max-Age"), "600");
  EXPECT_FALSE(ok.header.has("Access-Control-Allow-Credentials"));

  for (std::string origin : {"https://APP.example", "https://app.example/", "https://evil.example"}) {
    Reply bad = live->send("GET", "/health", {{"Origin", origin}});
    EXPECT_EQ(bad.status, 403);
    EXPECT_EQ(bad.json().at("error").at("code").as_string(), "CORS_ORIGIN_NOT_ALLOWED");
    EXPECT_EQ(bad.json().at("error").at("details").at("origin").as_string(), origin);
    EXPECT_FALSE(bad.header.has("Access-Control-Allow-Origin"));
  }

  Reply pre = live->send("OPTIONS", "/no/such/path",
                         {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.header.get("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(pre.header.get("X-Quav-Halyx-Request-Id").size(), 30u);

  Reply not_pre = live->send("OPTIONS", "/health", {{"Origin", "https://app.example"}});
  EXPECT_EQ(not_pre.status, 405);
  EXPECT_EQ(not_pre.header.get("Access-Control-Allow-Origin"), "https://app.example");

  Reply no_origin = live->send("GET", "/health");
  EXPECT_FALSE(no_origin.header.has("Vary"));

  server->setCORSAllowedOrigins({});
  Reply open = live->send("GET", "/health", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(open.status, 200);
  EXPECT_FALSE(open.header.has("Access-Control-Allow-Origin"));

  server->setCORSAllowedOrigins({"*"});
  EXPECT_EQ(live->send("GET", "/health", {{"Origin", "https://x.example"}}).header.get("Access-Control-Allow-Origin"),
            "*");
}

TEST_F(ServerTest, ConstructionDefaults) {
  start();
  EXPECT_EQ(server->bindHost(), "127.0.0.1");
  EXPECT_EQ(server->bindPort(), 3939);
  EXPECT_EQ(server->jobEventInterval(), 500ms);
  EXPECT_EQ(server->pairing().lifetime, 5min);
  EXPECT_EQ(server->pairing().limit, 32);
  EXPECT_EQ(server->inferenceTraceRetentionDays(), 7);
  EXPECT_EQ(server->startedAt(), clock->now());
  EXPECT_EQ(server->mux().size(), 390u);
}

TEST_F(ServerTest, TraceRetentionFromTheSettingsRow) {
  for (auto [days, want] : {std::pair<int64_t, int64_t>(90, 30), {-5, 0}, {12, 12}}) {
    domain::SettingsOverride row;
    row.InferenceTraceRetentionDays = days;
    row.InferenceTraceRetentionDaysSet = true;
    ASSERT_TRUE(st->PutSettingsOverride(ctx::background(), row).has_value());
    auto s = Server::NewServer(ServerConfig{}, st);
    EXPECT_EQ(s->inferenceTraceRetentionDays(), want) << days;
    EXPECT_EQ(s->inferenceTrace()->RetentionDays(), want) << days;
    EXPECT_TRUE(s->Close(ctx::background()).has_value());
  }
}

TEST_F(ServerTest, OwnedUsageRecorderIsWrittenOutAtClose) {
  start();
  domain::UsageEvent e;
  e.ID = "usage-1";
  e.Endpoint = "/v1/chat/completions";
  e.CreatedAt = clock->now();
  server->usageRecorder()->Record(e);
  ASSERT_TRUE(server->Close(ctx::background()).has_value());
  // Everything queued reached the store before Close returned.
  auto pruned = telemetrystore::PruneUsageEvents(*st, ctx::background(), clock->now() + 1h);
  ASSERT_TRUE(pruned.has_value()) << pruned.error().message();
  EXPECT_EQ(*pruned, 1);

  // A recorder the caller gives is used as it is and left to the caller.
  ServerConfig cfg;
  auto mine = std::make_shared<usage::NopRecorder>();
  cfg.UsageRecorder = mine;
  auto s2 = Server::NewServer(cfg, st);
  EXPECT_EQ(s2->usageRecorder(), mine);
  EXPECT_TRUE(s2->Close(ctx::background()).has_value());
}

}  // namespace
}  // namespace halyx::httpapi
