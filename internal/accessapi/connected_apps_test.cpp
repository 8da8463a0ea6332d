// Connected apps over HTTP: the test plays the app (tokenless pairing, polls,
// calls with its credential) and the administrator, against the real store,
// the real frame and a clock it moves by hand.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/accessapi/fixture_test.h"
#include "internal/hashing/hashing.h"
#include "internal/http/fakes.h"
#include "internal/telemetrystore/usage_events.h"
#include "testing/fakefleet/fakefleet.h"

namespace halyx::accessapi::testing {
namespace {

const timex::Time kStart = timex::Time::from_unix(1'800'000'000);

// The real connected-app records, whose audited transactions can be made to
// fail after all their writes ran, so the test sees what a rollback keeps.
class FailingApps : public store::ConnectedAppStore {
 public:
  explicit FailingApps(std::shared_ptr<store::SQLiteStore> st) : st_(std::move(st)) {}
  std::atomic<bool> fail{false};

  errs::Status CreateAppPairing(const ctx::Context& c, const domain::ConnectedApp& app, int64_t n) override {
    return st_->CreateAppPairing(c, app, n);
  }
  errs::Result<std::optional<domain::AppCredential>> FindAppCredentialByHash(const ctx::Context& c,
                                                                             std::string_view h) override {
    return st_->FindAppCredentialByHash(c, h);
  }
  errs::Result<std::optional<domain::ConnectedApp>> FindConnectedApp(const ctx::Context& c, std::string_view id) override {
    return st_->FindConnectedApp(c, id);
  }
  errs::Result<std::vector<domain::AppCredential>> ListAppCredentials(const ctx::Context& c,
                                                                      std::string_view id) override {
    return st_->ListAppCredentials(c, id);
  }
  errs::Result<std::vector<domain::ConnectedApp>> ListConnectedApps(const ctx::Context& c) override {
    return st_->ListConnectedApps(c);
  }
  errs::Status TouchConnectedApp(const ctx::Context& c, std::string_view id, timex::Time t, std::string_view v,
                                 const std::optional<domain::ConnectedAppReportedHealth>& h) override {
    return st_->TouchConnectedApp(c, id, t, v, h);
  }
  errs::Status WithConnectedAppAuditEvent(const ctx::Context& c, const domain::AuditEvent& event,
                                          store::ConnectedAppWriteFunc write) override {
    return st_->WithConnectedAppAuditEvent(c, event, [&](const ctx::Context& wc, store::ConnectedAppWriter& tx) {
      if (auto st = write(wc, tx); !st) return st;
      if (fail) return errs::Status(errs::fail("disk full"));
      return errs::Status{};
    });
  }

 private:
  std::shared_ptr<store::SQLiteStore> st_;
};

class ConnectedAppsTest : public AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    apps = std::make_shared<FailingApps>(st);
    start_service();
  }

  void start_service() {
    AccessDeps deps;
    deps.Apps = apps;
    deps.Identity = fleetgrant::connectorStateIdentity(dir.file("app-connector.json"));
    deps.SpentAccountGrantsPath = dir.file("spent-grants.json");
    httpapi::ServerConfig cfg;
    cfg.Clock = clock;
    start(std::move(deps), cfg);
  }
  // The service stops and starts again over the same database and files.
  void restart() {
    live.reset();
    api.reset();
    (void)server->Close(ctx::background());
    start_service();
  }
  void advance(std::chrono::nanoseconds d) { clock->set(clock->now() + d); }

  std::string pairing_body(std::string access = R"(["inference"])", std::string extra = "") {
    return fmt::format(R"({{"clientId":"com.example.notes","name":"Notes  server","instanceUrl":"HTTPS://notes.example:8443/base",)"
                       R"("version":"1.2.0","access":{}{}}})",
                       access, extra);
  }
  Reply pair(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return live->send("POST", "/v1/app-pairings", headers, body);
  }
  Reply poll(const std::string& id, const std::string& secret) {
    return live->send("POST", "/v1/app-pairings/" + id + "/poll", {},
                      json::serialize(json::object{{"pollSecret", secret}}));
  }
  struct Paired {
    std::string id;
    std::string secret;
  };
  Paired pending(std::string access = R"(["inference"])") {
    auto r = pair(pairing_body(access));
    EXPECT_EQ(r.status, 201) << r.body;
    auto j = r.json();
    return {std::string(j.at("id").as_string()), std::string(j.at("pollSecret").as_string())};
  }
  // A pending app approved with no body and collected: its credential token.
  std::string connected(Paired& p, std::string access = R"(["inference"])") {
    p = pending(access);
    EXPECT_EQ(call("POST", "/v1/apps/" + p.id + "/approve").status, 200);
    auto r = poll(p.id, p.secret);
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(r.json().at("credential").at("token").as_string());
  }
  std::string error_code(const Reply& r) {
    auto j = r.json();
    if (!j.is_object() || !j.as_object().contains("error")) return "";
    return std::string(j.at("error").at("code").as_string());
  }
  json::value details(const Reply& r) { return r.json().at("error").at("details"); }

  std::shared_ptr<timex::FakeClock> clock = std::make_shared<timex::FakeClock>(kStart);
  std::shared_ptr<FailingApps> apps;
};

TEST_F(ConnectedAppsTest, PairingApprovalAndOneCollection) {
  auto created = pair(pairing_body(R"(["web","inference","web"])"));
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.header.get("Cache-Control"), "no-store");
  auto j = created.json();
  EXPECT_EQ(j.at("object"), "quav.halyx.app_pairing");
  EXPECT_EQ(j.at("status"), "pending");
  EXPECT_EQ(j.at("interval"), 5);
  EXPECT_TRUE(RE2::FullMatch(std::string(j.at("userCode").as_string()), "[A-HJKMNP-Z2-9]{4}-[A-HJKMNP-Z2-9]{4}"));
  EXPECT_TRUE(RE2::FullMatch(std::string(j.at("pollSecret").as_string()), "quav_halyx_app_poll_[A-Za-z0-9_-]{43}"));
  std::string id(j.at("id").as_string());
  std::string secret(j.at("pollSecret").as_string());
  EXPECT_EQ(j.at("pollUrl"), json::value("/v1/app-pairings/" + id + "/poll"));

  auto list = call("GET", "/v1/apps");
  ASSERT_EQ(list.status, 200);
  auto app = list.json().at("data").at(0);
  EXPECT_EQ(app.at("name"), "Notes server");
  EXPECT_EQ(app.at("instanceUrl"), "https://notes.example:8443/base");
  EXPECT_EQ(app.at("requestedAccess"), json::parse(R"(["inference","web"])"));
  EXPECT_EQ(app.at("health").at("state"), "pairing");
  EXPECT_EQ(app.at("userCode"), j.at("userCode"));
  EXPECT_FALSE(list.json().as_object().contains("instance")) << "no fleet membership";
  EXPECT_EQ(list.body.find(secret), std::string::npos);

  auto waiting = poll(id, secret);
  EXPECT_EQ(waiting.status, 200);
  EXPECT_EQ(waiting.json().at("status"), "pending");

  auto approved = call("POST", "/v1/apps/" + id + "/approve");
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(approved.json().at("health").at("state"), "waiting");
  EXPECT_FALSE(approved.json().as_object().contains("userCode"));

  auto first = poll(id, secret);
  ASSERT_EQ(first.status, 200) << first.body;
  auto second = poll(id, secret);
  ASSERT_EQ(second.status, 200) << "a second collection before first use replaces the first";
  auto cred = second.json().at("credential");
  std::string token(cred.at("token").as_string());
  EXPECT_TRUE(RE2::FullMatch(token, "quav_hlx_[A-Za-z0-9_-]{43}"));
  EXPECT_EQ(cred.at("rotateAfter"), json::value(timex::format_rfc3339nano(kStart + std::chrono::hours(24))));
  EXPECT_EQ(second.json().at("app").at("object"), "quav.halyx.connected_app_self");
  EXPECT_EQ(second.json().at("app").at("halyx").at("object"), "quav.halyx.version");
  EXPECT_EQ(second.header.get("Cache-Control"), "no-store");

  std::string first_token(first.json().at("credential").at("token").as_string());
  auto old = call("GET", "/v1/apps/self", "", first_token);
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(error_code(old), "TOKEN_EXPIRED");

  auto self = call("GET", "/v1/apps/self", "", token);
  ASSERT_EQ(self.status, 200) << self.body;
  EXPECT_EQ(self.json().at("credential").at("tokenId"), cred.at("tokenId"));
  ASSERT_TRUE(server->awaitTokenLastUsedTouches(ctx::background()).has_value());
  auto again = poll(id, secret);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(error_code(again), "APP_PAIRING_ALREADY_COLLECTED");

  // No code or secret reaches the audit log.
  auto events = st->ListAuditEvents(ctx::background(), domain::AuditEventFilter{});
  ASSERT_TRUE(events.has_value());
  for (const auto& e : *events) {
    std::string meta = json::serialize(e.Metadata);
    EXPECT_EQ(meta.find(secret), std::string::npos);
    EXPECT_EQ(meta.find(token), std::string::npos);
  }
  EXPECT_EQ(audit_count("app.credential_issued"), 2);
}

TEST_F(ConnectedAppsTest, PairingRequestsAreCheckedBeforeAnythingIsStored) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string code;
    std::string field;
  };
  std::string long_body = pairing_body(R"(["inference"])", R"(,"instanceId":")" + std::string(8300, 'a') + "\"");
  std::vector<Case> cases = {
      {"origin header", pairing_body(), {{"Origin", "http://127.0.0.1:3939"}}, 403, "PAIRING_REQUEST_NOT_ALLOWED", ""},
      {"declared 8193 bytes", std::string(8193, ' '), {}, 413, "INVALID_REQUEST", ""},
      {"read above limit", long_body, {}, 413, "INVALID_REQUEST", ""},
      {"unknown key", pairing_body(R"(["inference"])", R"(,"extra":1)"), {}, 400, "INVALID_JSON", ""},
      {"two objects", pairing_body() + "{}", {}, 400, "INVALID_JSON", ""},
      {"empty body", "", {}, 400, "INVALID_JSON", ""},
      {"single label client", R"({"clientId":"notes","name":"n","instanceUrl":"http://a","access":["web"]})", {}, 400,
       "INVALID_REQUEST", "clientId"},
      {"bell in name", "{\"clientId\":\"a.b\",\"name\":\"n\\u0007\",\"instanceUrl\":\"http://a\",\"access\":[\"web\"]}",
       {}, 400, "INVALID_REQUEST", "name"},
      {"invalid utf-8 name", std::string("{\"clientId\":\"a.b\",\"name\":\"n\xff\",\"instanceUrl\":\"http://a\",\"access\":[\"web\"]}"),
       {}, 400, "INVALID_REQUEST", "name"},
      {"url with query", R"({"clientId":"a.b","name":"n","instanceUrl":"http://a/?q=1","access":["web"]})", {}, 400,
       "INVALID_REQUEST", "instanceUrl"},
      {"url with user", R"({"clientId":"a.b","name":"n","instanceUrl":"http://u@a/","access":["web"]})", {}, 400,
       "INVALID_REQUEST", "instanceUrl"},
      {"ftp url", R"({"clientId":"a.b","name":"n","instanceUrl":"ftp://a/","access":["web"]})", {}, 400,
       "INVALID_REQUEST", "instanceUrl"},
      {"bad version", R"({"clientId":"a.b","name":"n","instanceUrl":"http://a","version":"-1","access":["web"]})", {},
       400, "INVALID_REQUEST", "version"},
      {"no access", R"({"clientId":"a.b","name":"n","instanceUrl":"http://a","access":[]})", {}, 400,
       "INVALID_REQUEST", "access"},
      {"capitalised access", R"({"clientId":"a.b","name":"n","instanceUrl":"http://a","access":["Inference"]})", {},
       400, "INVALID_REQUEST", "access"},
  };
  for (const auto& tc : cases) {
    auto r = pair(tc.body, tc.headers);
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    if (!tc.code.empty()) {
      EXPECT_EQ(error_code(r), tc.code) << tc.name;
    }
    if (!tc.field.empty()) {
      EXPECT_EQ(details(r).at("field"), json::value(tc.field)) << tc.name;
    }
  }
  auto apps = st->ListConnectedApps(ctx::background());
  ASSERT_TRUE(apps.has_value());
  EXPECT_TRUE(apps->empty());
}

TEST_F(ConnectedAppsTest, PendingLimitWindowsAndPollSecrets) {
  Paired first = pending();
  for (int i = 1; i < 20; i++) pending();
  auto over = pair(pairing_body());
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(error_code(over), "APP_PAIRING_LIMIT_EXCEEDED");
  EXPECT_EQ(details(over), json::parse(R"({"limit":20})"));

  // Every wrong poll is the same 404.
  for (const auto& [id, secret] : std::vector<std::pair<std::string, std::string>>{
           {first.id, first.secret + "x"},
           {first.id, first.secret.substr(std::string("quav_halyx_app_poll_").size())},
           {"abc", first.secret},
           {"app_AAAAAAAAAAAAAAAAAAAAAA", first.secret}}) {
    auto r = poll(id, secret);
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(error_code(r), "APP_PAIRING_NOT_FOUND");
  }

  advance(domain::AppPairingTTL);
  auto expired = poll(first.id, first.secret);
  EXPECT_EQ(expired.status, 200);
  EXPECT_EQ(expired.json().at("status"), "expired");
  auto late = call("POST", "/v1/apps/" + first.id + "/approve");
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(details(late).at("status"), "expired");
  EXPECT_EQ(pair(pairing_body()).status, 201) << "expired windows no longer count";

  // A day after the windows ended the stale rows go at the next creation.
  advance(std::chrono::hours(24) + std::chrono::seconds(1));
  EXPECT_EQ(pair(pairing_body()).status, 201);
  EXPECT_EQ(call("GET", "/v1/apps/" + first.id).status, 404);
}

TEST_F(ConnectedAppsTest, FailedWritesLeaveEverythingAsItWas) {
  Paired approved;
  std::string token = connected(approved);
  Paired waiting = pending();
  size_t tokens_before = token_count();
  auto creds_before = st->ListAppCredentials(ctx::background(), approved.id);
  ASSERT_TRUE(creds_before.has_value());
  auto audit_before = st->ListAuditEvents(ctx::background(), domain::AuditEventFilter{});
  ASSERT_TRUE(audit_before.has_value());

  apps->fail = true;
  struct Case {
    std::string method, path, token, message;
  };
  for (const auto& tc : std::vector<Case>{
           {"POST", "/v1/apps/" + waiting.id + "/approve", kAdminToken, "Unable to approve the app."},
           {"POST", "/v1/apps/" + waiting.id + "/deny", kAdminToken, "Unable to deny the app."},
           {"DELETE", "/v1/apps/" + waiting.id, kAdminToken, "Unable to remove the app."},
           {"POST", "/v1/apps/" + approved.id + "/revoke", kAdminToken, "Unable to revoke the app."},
           {"POST", "/v1/apps/self/credentials/rotate", token, "Unable to rotate the app credential."},
           {"DELETE", "/v1/apps/self", token, "Unable to disconnect the app."},
       }) {
    auto r = call(tc.method, tc.path, "", tc.token);
    EXPECT_EQ(r.status, 500) << tc.path;
    EXPECT_EQ(r.json().at("error").at("message"), json::value(tc.message)) << tc.path;
  }
  apps->fail = false;

  EXPECT_EQ(call("GET", "/v1/apps/" + waiting.id).json().at("status"), "pending");
  EXPECT_EQ(call("GET", "/v1/apps/" + approved.id).json().at("status"), "approved");
  EXPECT_EQ(token_count(), tokens_before);
  auto creds_after = st->ListAppCredentials(ctx::background(), approved.id);
  ASSERT_TRUE(creds_after.has_value());
  EXPECT_EQ(*creds_after, *creds_before);
  auto audit_after = st->ListAuditEvents(ctx::background(), domain::AuditEventFilter{});
  ASSERT_TRUE(audit_after.has_value());
  EXPECT_EQ(audit_after->size(), audit_before->size());
  EXPECT_EQ(call("GET", "/v1/apps/self", "", token).status, 200);
}

TEST_F(ConnectedAppsTest, ApprovalGrantsAtMostWhatTheAppAskedFor) {
  struct Case {
    std::string name, access, body;
    int status;
    std::string want;  // a key of the approved view and its JSON, or the details of the refusal
  };
  std::vector<Case> cases = {
      {"no body", R"(["inference","tools"])", "", 200, R"({"grantedAccess":["inference","tools"],"toolAccess":[{"toolId":"*","policy":"allow"}]})"},
      {"empty rule list", R"(["tools"])", R"({"toolAccess":[]})", 200, R"({"grantedAccess":["tools"]})"},
      {"web drops the profile", R"(["web"])", R"({"toolProfileId":"unknown-profile"})", 200, R"({"grantedAccess":["web"]})"},
      {"not requested", R"(["inference"])", R"({"access":["tools"]})", 400, R"({"field":"access","access":"tools"})"},
      {"too many models", R"(["inference"])",
       [] {
         json::array models;
         for (int i = 0; i < 65; i++) models.emplace_back(fmt::format("m{}", i));
         return json::serialize(json::object{{"allowedModels", models}});
       }(),
       400, R"({"field":"allowedModels"})"},
      {"unknown key", R"(["inference"])", R"({"acess":["inference"]})", 400, ""},
  };
  for (const auto& tc : cases) {
    Paired p = pending(tc.access);
    auto r = call("POST", "/v1/apps/" + p.id + "/approve", tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    if (tc.want.empty() || r.status != tc.status) continue;
    auto want = json::parse(tc.want).as_object();
    if (tc.status == 200) {
      for (const auto& kv : want) EXPECT_EQ(r.json().at(kv.key()), kv.value()) << tc.name << " " << kv.key();
      if (!want.contains("toolAccess")) {
        EXPECT_FALSE(r.json().as_object().contains("toolAccess")) << tc.name;
      }
      EXPECT_FALSE(r.json().as_object().contains("toolProfileId")) << tc.name;
    } else {
      EXPECT_EQ(details(r), json::value(want)) << tc.name;
    }
  }
  Paired denied = pending();
  ASSERT_EQ(call("POST", "/v1/apps/" + denied.id + "/deny").status, 200);
  auto twice = call("POST", "/v1/apps/" + denied.id + "/approve");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(error_code(twice), "APP_STATE_CONFLICT");
  EXPECT_EQ(call("GET", "/v1/apps/abc").status, 400);
}

TEST_F(ConnectedAppsTest, AnAppReachesOnlyTheRoutesItWasGranted) {
  Paired p;
  std::string token = connected(p);
  struct Case {
    std::string method, path;
    int status;
    std::string code;
  };
  std::vector<Case> cases = {
      {"POST", "/v1/chat/completions", 501, "NOT_IMPLEMENTED"},
      {"GET", "/v1/models", 501, "NOT_IMPLEMENTED"},
      {"POST", "/v1/web/search", 403, "APP_ACCESS_NOT_GRANTED"},
      {"POST", "/mcp", 403, "APP_ACCESS_NOT_GRANTED"},
      {"GET", "/v1/tokens", 403, "FORBIDDEN"},
      {"GET", "/v1/apps", 403, "FORBIDDEN"},
  };
  for (const auto& tc : cases) {
    auto r = call(tc.method, tc.path, "{}", token);
    EXPECT_EQ(r.status, tc.status) << tc.path << ": " << r.body;
    EXPECT_EQ(error_code(r), tc.code) << tc.path;
  }
  auto web = call("POST", "/v1/web/search", "{}", token);
  EXPECT_EQ(details(web).at("requiredAccess"), "web");
}

TEST_F(ConnectedAppsTest, RotationGraceRevocationAndDeletion) {
  Paired p;
  std::string first = connected(p);
  advance(std::chrono::minutes(5));
  auto rotated = call("POST", "/v1/apps/self/credentials/rotate", "", first);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  EXPECT_EQ(rotated.header.get("Cache-Control"), "no-store");
  std::string second(rotated.json().at("token").as_string());

  advance(std::chrono::minutes(10) - std::chrono::seconds(1));
  EXPECT_EQ(call("GET", "/v1/apps/self", "", first).status, 200) << "the old token works through its grace";
  advance(std::chrono::seconds(1));
  auto ended = call("GET", "/v1/apps/self", "", first);
  EXPECT_EQ(ended.status, 401);
  EXPECT_EQ(error_code(ended), "TOKEN_EXPIRED");

  auto view = call("GET", "/v1/apps/" + p.id).json();
  EXPECT_EQ(view.at("credential").at("tokenId"), rotated.json().at("tokenId"));

  auto conflict = call("DELETE", "/v1/apps/" + p.id);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(details(conflict).at("status"), "approved");

  auto revoked = call("POST", "/v1/apps/" + p.id + "/revoke");
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(revoked.json().at("health").at("state"), "disconnected");
  EXPECT_FALSE(revoked.json().as_object().contains("credential"));
  for (const auto& t : {first, second}) {
    auto r = call("GET", "/v1/apps/self", "", t);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(error_code(r), "APP_REVOKED");
    EXPECT_EQ(details(r).at("revokedBy"), "admin");
  }
  EXPECT_EQ(call("POST", "/v1/apps/" + p.id + "/revoke").status, 409);
  auto creds = st->ListAppCredentials(ctx::background(), p.id);
  ASSERT_TRUE(creds.has_value());
  EXPECT_EQ(creds->size(), 2u) << "credential records stay after revocation";

  EXPECT_EQ(call("DELETE", "/v1/apps/" + p.id).status, 204);
  EXPECT_EQ(call("GET", "/v1/apps/" + p.id).status, 404);
  auto gone = call("GET", "/v1/apps/self", "", second);
  EXPECT_EQ(error_code(gone), "UNAUTHORIZED");
}

TEST_F(ConnectedAppsTest, DisconnectHeartbeatAndHealth) {
  Paired p;
  std::string token = connected(p);
  struct Case {
    std::string body;
    int status;
    std::string field;
  };
  for (const auto& tc : std::vector<Case>{{R"({"status":"OK"})", 400, "status"},
                                          {R"({"status":"ok","version":"-1"})", 400, "version"},
                                          {"", 400, ""},
                                          {R"({"status":"ok","extra":1})", 400, ""}}) {
    auto r = call("POST", "/v1/apps/self/heartbeat", tc.body, token);
    EXPECT_EQ(r.status, tc.status) << tc.body;
    if (!tc.field.empty()) {
      EXPECT_EQ(details(r).at("field"), json::value(tc.field));
    }
  }
  auto beat = call("POST", "/v1/apps/self/heartbeat", R"({"status":"degraded","version":"  2.1.0  "})", token);
  ASSERT_EQ(beat.status, 200) << beat.body;
  auto view = call("GET", "/v1/apps/" + p.id).json();
  EXPECT_EQ(view.at("version"), "2.1.0");
  EXPECT_EQ(view.at("health").at("state"), "online");
  EXPECT_EQ(view.at("health").at("reported").at("status"), "degraded");
  advance(domain::AppOnlineWindow);
  EXPECT_EQ(call("GET", "/v1/apps/" + p.id).json().at("health").at("state"), "online") << "the boundary counts";
  advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(call("GET", "/v1/apps/" + p.id).json().at("health").at("state"), "offline");

  EXPECT_EQ(call("DELETE", "/v1/apps/self", "", token).status, 204);
  auto after = call("GET", "/v1/apps/self", "", token);
  EXPECT_EQ(error_code(after), "APP_REVOKED");
  EXPECT_EQ(details(after).at("revokedBy"), "app");
}

TEST_F(ConnectedAppsTest, ConnectLinksApproveOnceWithTheirGrant) {
  auto made = call("POST", "/v1/app-invites");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.header.get("Cache-Control"), "no-store");
  std::string code(made.json().at("code").as_string());
  EXPECT_TRUE(RE2::FullMatch(code, "quav_halyx_connect_[A-Za-z0-9_-]{43}"));
  // Without a base the link starts with the address the request came to.
  std::string link(made.json().at("connectLink").as_string());
  EXPECT_TRUE(RE2::FullMatch(link, "http://127\\.0\\.0\\.1(:[0-9]+)?/#connect=" + code)) << link;
  EXPECT_EQ(made.json().at("access"), json::parse(R"(["inference","web","tools"])"));

  auto based = call("POST", "/v1/app-invites", R"({"baseUrl":"https://console.example//","access":["tools","inference"]})");
  ASSERT_EQ(based.status, 201) << based.body;
  EXPECT_TRUE(std::string(based.json().at("connectLink").as_string()).starts_with("https://console.example/#connect="));
  EXPECT_EQ(based.json().at("access"), json::parse(R"(["inference","tools"])"));
  EXPECT_EQ(call("POST", "/v1/app-invites", R"({"baseUrl":"ftp://x"})").status, 400);
  EXPECT_EQ(call("POST", "/v1/app-invites", R"({"access":["tool"]})").status, 400);

  auto paired = pair(pairing_body(R"(["inference","web"])", R"(,"inviteCode":")" + code + "\""));
  ASSERT_EQ(paired.status, 201) << paired.body;
  EXPECT_EQ(paired.json().at("status"), "approved");
  std::string id(paired.json().at("id").as_string());
  auto view = call("GET", "/v1/apps/" + id).json();
  EXPECT_EQ(view.at("viaInvite"), true);
  EXPECT_EQ(view.at("grantedAccess"), json::parse(R"(["inference","web"])"));

  auto reuse = pair(pairing_body(R"(["inference"])", R"(,"inviteCode":")" + code + "\""));
  EXPECT_EQ(reuse.status, 401);
  EXPECT_EQ(error_code(reuse), "APP_INVITE_INVALID");

  for (int open = 1; open < 16; open++) ASSERT_EQ(call("POST", "/v1/app-invites").status, 201) << open;
  auto full = call("POST", "/v1/app-invites");
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(error_code(full), "APP_PAIRING_LIMIT_EXCEEDED");
  advance(appInviteTTL);
  EXPECT_EQ(call("POST", "/v1/app-invites").status, 201) << "expired links no longer count";

  auto events = st->ListAuditEvents(ctx::background(), domain::AuditEventFilter{});
  ASSERT_TRUE(events.has_value());
  for (const auto& e : *events) EXPECT_EQ(json::serialize(e.Metadata).find("quav_halyx_connect_"), std::string::npos);
}

TEST_F(ConnectedAppsTest, AccountGrantsApproveOnceEvenAcrossRestarts) {
  halyx::testing::Ed25519Key org;
  halyx::testing::Ed25519Key instance;
  auto grant = [&](std::string token_id, int64_t issued_ahead, std::string org_id = "org-1") {
    int64_t now = clock->now().unix();
    return halyx::testing::signGrant(
        org, fmt::format(R"({{"version":1,"keyId":"k1","tokenId":"{}","organizationId":"{}","instanceId":"inst-1",)"
                         R"("subject":"ada","permission":"app.pair","issuedAt":{},"expiresAt":{}}})",
                         token_id, org_id, now + issued_ahead, now + 600));
  };
  auto with_grant = [&](const std::string& g) { return pair(pairing_body(R"(["tools"])", R"(,"accountGrant":")" + g + "\"")); };

  EXPECT_EQ(with_grant(grant("g-0", 0)).status, 401) << "no fleet membership";
  dir.write("app-connector.json",
            halyx::testing::connectorStateJSON("inst-1", "org-1", org.public_pem(), instance.public_pem()));

  auto ok = with_grant(grant("g-1", 0));
  ASSERT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(ok.json().at("status"), "approved");
  auto view = call("GET", "/v1/apps/" + std::string(ok.json().at("id").as_string())).json();
  EXPECT_EQ(view.at("viaAccount"), true);
  EXPECT_EQ(view.at("toolAccess"), json::parse(R"([{"toolId":"*","policy":"allow"}])"));

  auto again = with_grant(grant("g-1", 0));
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(error_code(again), "APP_ACCOUNT_GRANT_INVALID");
  EXPECT_EQ(with_grant(grant("g-2", 31)).status, 401) << "issued 31 s ahead";
  EXPECT_EQ(with_grant(grant("g-3", 30)).status, 201) << "issued 30 s ahead";
  EXPECT_EQ(with_grant(grant("g-4", 0, "org-2")).status, 401) << "another organisation";

  restart();
  EXPECT_EQ(with_grant(grant("g-1", 0)).status, 401) << "spent before the restart";
  EXPECT_EQ(with_grant(grant("g-5", 0)).status, 201);

  auto list = call("GET", "/v1/apps").json();
  ASSERT_TRUE(list.as_object().contains("instance"));
  EXPECT_EQ(list.at("instance").at("id"), "inst-1");
  EXPECT_EQ(list.at("instance").at("fingerprint"), json::value(hashing::sha256_hex(instance.public_der())));
}

TEST_F(ConnectedAppsTest, UsageCoversEveryCredentialAndOnlyThem) {
  Paired p;
  std::string first = connected(p);
  auto rotated = call("POST", "/v1/apps/self/credentials/rotate", "", first);
  ASSERT_EQ(rotated.status, 200);
  std::string second(rotated.json().at("token").as_string());
  auto creds = st->ListAppCredentials(ctx::background(), p.id);
  ASSERT_TRUE(creds.has_value());
  ASSERT_EQ(creds->size(), 2u);

  auto event = [&](std::string id, std::string request, std::string token_id, int64_t tokens) {
    domain::UsageEvent e;
    e.ID = std::move(id);
    e.RequestID = std::move(request);
    e.Endpoint = "openai.chat_completions";
    e.CreatedAt = clock->now();
    e.Success = true;
    e.UsageRecorded = true;
    e.Status = 200;
    e.ProviderID = "ollama";
    e.ResolvedModelID = "llama3";
    e.TokenID = std::move(token_id);
    e.TotalTokens = tokens;
    e.InputTokens = tokens;
    ASSERT_TRUE(telemetrystore::PutUsageEvent(*st, ctx::background(), e).has_value());
  };
  event("u1", "req-1", (*creds)[0].TokenID, 10);
  event("u2", "req-2", (*creds)[1].TokenID, 20);
  event("u3", "req-3", "tok_someone_else", 400);

  auto usage = call("GET", "/v1/apps/self/usage?tokenId=tok_someone_else", "", second);
  ASSERT_EQ(usage.status, 200) << usage.body;
  EXPECT_EQ(usage.json().at("groupBy"), "endUser");
  auto rows = usage.json().at("data").as_array();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("totalTokens"), 30) << "rotated-out credentials count, others never";

  EXPECT_EQ(call("GET", "/v1/apps/self/usage?groupBy=provider", "", second).status, 400);
  EXPECT_EQ(call("GET", "/v1/apps/self/usage?limit=501", "", second).status, 400);
  EXPECT_EQ(call("GET", "/v1/apps/self/usage?limit=500", "", second).status, 200);

  auto one = call("GET", "/v1/apps/self/usage/requests/req-1", "", second);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.json().at("object"), "quav.halyx.request_usage");
  EXPECT_EQ(one.json().at("totalTokens"), 10);
  auto other = call("GET", "/v1/apps/self/usage/requests/req-3", "", second);
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(error_code(other), "USAGE_REQUEST_NOT_FOUND");
  EXPECT_EQ(call("GET", "/v1/apps/self/usage/requests/" + std::string(129, 'r'), "", second).status, 400);

  EXPECT_EQ(call("GET", "/v1/apps/" + p.id).json().at("usage").at("requests"), 2);

  // The analytics filter: a pending app's id selects nothing.
  Paired waiting = pending();
  struct Case {
    std::string query;
    bool ok;
    std::optional<size_t> set;
  };
  for (const auto& tc : std::vector<Case>{{"", true, std::nullopt},
                                          {"appId=%20" + waiting.id + "%20", true, 0u},
                                          {"appId=" + p.id, true, 2u},
                                          {"appId=app_x", false, std::nullopt}}) {
    http::Request r;
    r.raw_query = tc.query;
    r.context = ctx::background();
    http::RecordingWriter w;
    domain::UsageEventFilter f;
    EXPECT_EQ(api->applyAppUsageFilter(w, r, f), tc.ok) << tc.query;
    if (tc.set) {
      ASSERT_TRUE(f.TokenIDSet.has_value()) << tc.query;
      EXPECT_EQ(f.TokenIDSet->size(), *tc.set) << tc.query;
    } else if (tc.ok) {
      EXPECT_FALSE(f.TokenIDSet.has_value());
    }
  }
}

}  // namespace
}  // namespace halyx::accessapi::testing
