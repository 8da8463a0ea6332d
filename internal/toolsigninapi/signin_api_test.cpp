#include "internal/toolsigninapi/signin_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "internal/http/fakes.h"
#include "internal/httpapi/auth.h"
#include "internal/toolstore/fixture_test.h"
#include "testing/fakemcpoauth/fakemcpoauth.h"

namespace halyx::toolsigninapi {
namespace {

using toolstore::testutil::bg;
namespace json = boost::json;

struct Reply {
  int status;
  std::string body;
  http::Header header;
  json::value doc() const {
    boost::system::error_code ec;
    auto v = json::parse(body, ec);
    return ec ? json::value() : v;
  }
};

class SignInTest : public ::testing::Test {
 protected:
  toolstore::testutil::ToolTestStore db;
  std::shared_ptr<toolstore::SQLiteToolStore> store = std::make_shared<toolstore::SQLiteToolStore>(db.tools);
  std::shared_ptr<credentials::MemoryVault> vault = credentials::NewMemoryVault();
  std::unique_ptr<testing::FakeMCPOAuth> fake = std::make_unique<testing::FakeMCPOAuth>(testing::FakeMCPOAuth::Options{});
  std::shared_ptr<toolgateway::Manager> manager = std::make_shared<toolgateway::Manager>(store, vault);
  std::mutex mu;
  std::condition_variable cv;
  int connected = 0;
  std::atomic<int> notified{0};
  timex::FakeClock clock{timex::now()};
  std::shared_ptr<Broker> broker;
  std::unique_ptr<ToolSignInAPI> api;

  void SetUp() override {
    Broker::Options o;
    o.OnConnected = [this](const std::string& id) {
      manager->ForgetIntegration(id);
      notified++;
      std::lock_guard lock(mu);
      ++connected;
      cv.notify_all();
    };
    o.Now = [this] { return clock.now(); };
    broker = std::make_shared<Broker>(managerAccounts(manager), o);
    Deps d;
    d.Store = store;
    d.Manager = manager;
    d.Broker = broker;
    d.FindToken = [this](const ctx::Context& c, std::string_view id) { return db.store.FindTokenByID(c, id); };
    d.NotifyToolListChanged = [this] { notified++; };
    api = std::make_unique<ToolSignInAPI>(d);
    putIntegration("remote", fake->url(), "per_token", true);
    putToken("tok_alice_0001", "app");
    putToken("tok_admin_001", "admin");
    putToken("tok_infer_001", "inference");
  }
  void TearDown() override { broker->close(); }

  void putIntegration(const std::string& id, const std::string& url, const std::string& mode, bool enabled) {
    domain::ToolIntegration i;
    i.ID = id;
    i.Name = id;
    i.Transport = std::string(domain::ToolTransportStreamableHTTP);
    i.URL = url;
    i.AuthMode = mode;
    i.Enabled = enabled;
    i.CreatedAt = i.UpdatedAt = timex::Time::from_unix(1700000000);
    ASSERT_TRUE(store->PutToolIntegration(bg, i).has_value());
  }
  void putToken(const std::string& id, const std::string& role) {
    domain::Token t;
    t.ID = id;
    t.Name = id;
    t.Role = role;
    t.TokenPrefix = "hlx_" + id;
    t.Hash = httpapi::tokenHash("secret-" + id);
    t.CreatedAt = timex::now();
    ASSERT_TRUE(db.store.PutToken(bg, t).has_value());
  }

  Reply call(void (ToolSignInAPI::*handler)(http::ResponseWriter&, http::Request&), std::string method,
             std::string target, std::map<std::string, std::string> path, std::string caller = "tok_alice_0001",
             std::string body = "") {
    httpapi::auditActor actor;
    actor.Type = "token";
    actor.ID = caller;
    actor.Name = caller;
    http::RecordingWriter w;
    http::RequestBuilder b(std::move(method), std::move(target));
    b.context(httpapi::contextWithAuditActor(bg, actor));
    if (!body.empty()) b.body(body);
    for (const auto& [k, v] : path) b.path_value(k, v);
    auto r = b.build();
    ((*api).*handler)(w, r);
    return {w.code(), w.body(), w.sent_header()};
  }
  Reply startOwn(const std::string& id, const std::string& caller = "tok_alice_0001") {
    return call(&ToolSignInAPI::startToolTokenSignIn, "POST", "/v1/tool-integrations/" + id + "/sign-ins",
                {{"id", id}}, caller);
  }
  Reply getOwn(const std::string& id, const std::string& login, const std::string& caller = "tok_alice_0001") {
    return call(&ToolSignInAPI::getToolTokenSignIn, "GET", "/v1/tool-integrations/" + id + "/sign-ins/" + login,
                {{"id", id}, {"loginId", login}}, caller);
  }
  Reply callback(const std::string& redirect) {
    auto u = boost::urls::parse_uri(redirect);
    return call(&ToolSignInAPI::receiveToolOAuthCallback, "GET",
                "/v1/tool-oauth/callback" + (u->has_query() ? "?" + std::string(u->encoded_query()) : ""), {}, "");
  }
  bool waitConnected(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return connected >= n; });
  }
  // The status once the session has left "pending".
  std::string settledStatus(const std::string& login) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      auto s = broker->get(login, "tok_alice_0001", "remote");
      if (!s || s->Status != statusPending) return s ? s->Status + "|" + s->Error : "gone";
      std::this_thread::yield();
    }
    return "pending";
  }
};

TEST_F(SignInTest, SignInConnectsThroughThePublicCallback) {
  auto started = startOwn("remote");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.header.get("Cache-Control"), "no-store");
  auto doc = started.doc().as_object();
  std::string login(doc["loginId"].as_string());
  EXPECT_TRUE(login.starts_with("toauth_") && login.size() == 39) << login;
  EXPECT_EQ(doc["integrationId"].as_string(), "remote");
  EXPECT_EQ(doc["status"].as_string(), "pending");
  EXPECT_FALSE(doc.contains("error"));
  std::string url(doc["url"].as_string());
  auto q = http::parse_query(boost::urls::parse_uri(url)->encoded_query()).values;
  EXPECT_EQ(q.get("code_challenge_method"), "S256");
  EXPECT_EQ(q.get("code_challenge").size(), 43u);
  EXPECT_FALSE(q.get("state").empty());
  EXPECT_EQ(q.get("resource"), fake->url());
  EXPECT_EQ(q.get("redirect_uri"), "http://localhost:3939/v1/tool-oauth/callback");

  auto back = callback(fake->approve(url));
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body, "Sign-in received. You can return to Quav Halyx.");
  EXPECT_EQ(back.header.get("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_TRUE(waitConnected(1));

  auto read = getOwn("remote", login);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.doc().as_object()["status"].as_string(), "connected");
  EXPECT_FALSE(read.doc().as_object().contains("error"));
  // Another key does not see it.
  EXPECT_EQ(getOwn("remote", login, "tok_admin_001").status, 404);

  auto listed = call(&ToolSignInAPI::listTokenToolSignIns, "GET", "/v1/tokens/tok_alice_0001/tool-sign-ins",
                     {{"id", "tok_alice_0001"}}, "tok_admin_001");
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto data = listed.doc().as_object()["data"].as_array();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].as_object()["integrationId"].as_string(), "remote");
  EXPECT_TRUE(data[0].as_object().contains("connectedAt"));
  for (const auto& text : {started.body, read.body, listed.body}) {
    EXPECT_EQ(text.find("credential://"), std::string::npos);
    EXPECT_EQ(text.find("at-"), std::string::npos);
    EXPECT_EQ(text.find("secret-1"), std::string::npos);
  }

  // The tool gateway now calls the integration as this key.
  auto integration = *store->FindToolIntegration(bg, "remote");
  integration->CallerTokenID = "tok_alice_0001";
  auto result = manager->Call(bg, *integration, "whoami", "{}");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_NE(rawjson::write(*result).find("token at-"), std::string::npos);

  // Removal ends it and announces a tool-list change.
  int before = notified;
  auto removed = call(&ToolSignInAPI::disconnectOwnToolSignIn, "DELETE", "/v1/tool-integrations/remote/sign-in",
                      {{"id", "remote"}});
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(notified, before + 1);
  EXPECT_FALSE((*store->FindToolTokenSignIn(bg, "remote", "tok_alice_0001")).has_value());
  EXPECT_FALSE(manager->Call(bg, *integration, "whoami", "{}").has_value());
}

TEST_F(SignInTest, ManagedSignInIsReadableByTheKeyAndCompletesByCopiedAddress) {
  auto started = call(&ToolSignInAPI::startManagedToolSignIn, "POST",
                      "/v1/tokens/tok_infer_001/tool-sign-ins/remote/sessions",
                      {{"id", "tok_infer_001"}, {"integrationId", "remote"}}, "tok_admin_001");
  ASSERT_EQ(started.status, 200) << started.body;
  auto doc = started.doc().as_object();
  std::string login(doc["loginId"].as_string());
  // The key reads it through its own route.
  EXPECT_EQ(getOwn("remote", login, "tok_infer_001").status, 200);

  auto path = std::map<std::string, std::string>{
      {"id", "tok_infer_001"}, {"integrationId", "remote"}, {"loginId", login}};
  auto target = "/v1/tokens/tok_infer_001/tool-sign-ins/remote/sessions/" + login + "/callback";
  struct Case {
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {R"({"redirectUrl":"x","extra":1})", 400, "INVALID_JSON"},
      {R"({"redirectUrl":"x"} {})", 400, "INVALID_JSON"},
      {R"({"redirectUrl":""})", 400, "INVALID_REQUEST"},
      {R"({"redirectUrl":"http://evil.example/v1/tool-oauth/callback?state=a&code=b"})", 400, "INVALID_REQUEST"},
  };
  for (const auto& c : cases) {
    auto r = call(&ToolSignInAPI::completeManagedToolSignIn, "POST", target, path, "tok_admin_001", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_NE(r.body.find(c.code), std::string::npos) << r.body;
  }
  // A copied address with LOCALHOST and a port is accepted.
  std::string redirect = fake->approve(std::string(doc["url"].as_string()));
  auto pos = redirect.find("localhost");
  redirect.replace(pos, 9, "LOCALHOST");
  json::object body{{"redirectUrl", redirect}};
  auto done = call(&ToolSignInAPI::completeManagedToolSignIn, "POST", target, path, "tok_admin_001",
                   json::serialize(body));
  EXPECT_EQ(done.status, 204) << done.body;
  ASSERT_TRUE(waitConnected(1));
  auto read = call(&ToolSignInAPI::getManagedToolSignIn, "GET",
                   "/v1/tokens/tok_infer_001/tool-sign-ins/remote/sessions/" + login, path, "tok_admin_001");
  EXPECT_EQ(read.doc().as_object()["status"].as_string(), "connected");
  // A second hand-over is refused.
  auto again = call(&ToolSignInAPI::completeManagedToolSignIn, "POST", target, path, "tok_admin_001",
                    json::serialize(body));
  EXPECT_EQ(again.status, 400);
}

TEST_F(SignInTest, RefusalsAnswerTheirFixedReplies) {
  putIntegration("disabled", fake->url(), "per_token", false);
  putIntegration("shared", fake->url(), "shared", true);
  testing::FakeMCPOAuth open({.challenge_status = 200});
  putIntegration("open", open.url(), "per_token", true);
  struct Case {
    std::string name;
    Reply reply;
    int status;
    std::string fragment;
  } cases[] = {
      {"disabled", startOwn("disabled"), 400, "This integration does not use per-token sign-in."},
      {"shared", startOwn("shared"), 400, "This integration does not use per-token sign-in."},
      {"bad id", startOwn("Bad_Id"), 400, "Tool integration ID is invalid."},
      {"missing", startOwn("missing"), 404, "Tool integration was not found."},
      {"no challenge", startOwn("open"), 502, R"("details":{"integrationId":"open"})"},
      {"unknown login", getOwn("remote", "toauth_00000000000000000000000000000000"), 404,
       "Tool sign-in was not found."},
      {"managed app key",
       call(&ToolSignInAPI::startManagedToolSignIn, "POST", "/v1/tokens/tok_alice_0001/tool-sign-ins/remote/sessions",
            {{"id", "tok_alice_0001"}, {"integrationId", "remote"}}, "tok_admin_001"),
       404, "TOKEN_NOT_FOUND"},
      {"managed bad token", call(&ToolSignInAPI::startManagedToolSignIn, "POST", "/v1/tokens/x/tool-sign-ins/remote/sessions",
                                 {{"id", "x"}, {"integrationId", "remote"}}, "tok_admin_001"),
       400, "Token ID is invalid."},
      {"app key list", call(&ToolSignInAPI::listTokenToolSignIns, "GET", "/v1/tokens/tok_alice_0001/tool-sign-ins",
                            {{"id", "tok_alice_0001"}}, "tok_admin_001"),
       200, R"({"data":[]})"},
      {"unknown key list", call(&ToolSignInAPI::listTokenToolSignIns, "GET", "/v1/tokens/nope/tool-sign-ins",
                                {{"id", "nope"}}, "tok_admin_001"),
       404, "Client API key was not found."},
      {"remove bad integration", call(&ToolSignInAPI::disconnectTokenToolSignIn, "DELETE",
                                      "/v1/tokens/tok_alice_0001/tool-sign-ins/Bad",
                                      {{"id", "tok_alice_0001"}, {"integrationId", "Bad"}}, "tok_admin_001"),
       400, "Tool integration ID is invalid."},
      {"remove nothing", call(&ToolSignInAPI::disconnectTokenToolSignIn, "DELETE",
                              "/v1/tokens/tok_alice_0001/tool-sign-ins/gone",
                              {{"id", "tok_alice_0001"}, {"integrationId", "gone"}}, "tok_admin_001"),
       204, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.name << ": " << c.reply.body;
    EXPECT_NE(c.reply.body.find(c.fragment), std::string::npos) << c.name << ": " << c.reply.body;
  }
  EXPECT_FALSE(cases[4].reply.body.contains("did not request"));
  EXPECT_EQ(notified, 1);

  auto ended = callback("http://localhost:3939/v1/tool-oauth/callback?state=unknown&code=x");
  EXPECT_EQ(ended.status, 400);
  EXPECT_EQ(ended.body, "This tool sign-in has ended. Return to Halyx and start again.\n");
  EXPECT_EQ(ended.header.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(ended.header.get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(SignInTest, ProviderRefusalFailsTheSessionWithoutItsText) {
  auto started = startOwn("remote");
  ASSERT_EQ(started.status, 200);
  auto doc = started.doc().as_object();
  std::string login(doc["loginId"].as_string());
  auto q = http::parse_query(boost::urls::parse_uri(std::string(doc["url"].as_string()))->encoded_query()).values;
  std::string state = q.get("state");
  // No code and no error: refused, the session stays pending.
  struct Case {
    std::string url;
    const errs::Error* want;
  } cases[] = {
      {"http://127.0.0.1:3939/v1/tool-oauth/callback?state=" + state, &errNoCode},
      {"http://127.0.0.1:3939/cb?state=other&code=c", &errStateMismatch},
      {"https://example.com/cb?code=c&state=" + state, &errRedirectNotLocal},
      {"not a url", &errInvalidRedirect},
      {"http://localhost:3939/cb?code=c", &errInvalidRedirect},
  };
  for (const auto& c : cases) {
    auto st = broker->submit(login, "tok_alice_0001", "remote", c.url);
    ASSERT_FALSE(st.has_value()) << c.url;
    EXPECT_TRUE(errs::is(st.error(), *c.want)) << c.url << ": " << st.error().message();
  }
  EXPECT_EQ(broker->get(login, "tok_alice_0001", "remote")->Status, "pending");

  auto back = callback("http://localhost:3939/v1/tool-oauth/callback?state=" + state +
                       "&error=access_denied&error_description=secret+detail");
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(settledStatus(login), "failed|Unable to complete sign-in.");
  EXPECT_EQ(getOwn("remote", login).body.find("access_denied"), std::string::npos);
  EXPECT_EQ(fake->codeExchanges(), 0);
}

TEST_F(SignInTest, SessionsEndAfterTenMinutesOrWhenCancelled) {
  auto a = startOwn("remote");
  auto b = startOwn("remote", "tok_infer_001");
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(b.status, 200);
  std::string la(a.doc().as_object()["loginId"].as_string());
  std::string lb(b.doc().as_object()["loginId"].as_string());
  clock.advance(std::chrono::minutes(10));
  EXPECT_TRUE(broker->get(la, "tok_alice_0001", "remote").has_value());
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(broker->get(la, "tok_alice_0001", "remote").has_value());
  EXPECT_FALSE(broker->get(lb, "tok_infer_001", "remote").has_value());

  auto c = startOwn("remote");
  auto d = startOwn("remote", "tok_infer_001");
  std::string lc(c.doc().as_object()["loginId"].as_string());
  std::string ld(d.doc().as_object()["loginId"].as_string());
  broker->cancel("tok_alice_0001", "");
  EXPECT_FALSE(broker->get(lc, "tok_alice_0001", "remote").has_value());
  EXPECT_TRUE(broker->get(ld, "tok_infer_001", "remote").has_value());
  broker->cancel("", "");
  EXPECT_FALSE(broker->get(ld, "tok_infer_001", "remote").has_value());
}

// An administrator sees and accepts an integration's tools as the key of the
// path discovers them, once the key and the integration are checked.
TEST_F(SignInTest, AKeysToolsAreListedAndAcceptedUnderThatKey) {
  std::vector<std::string> seen;
  Deps d;
  d.Store = store;
  d.Manager = manager;
  d.Broker = broker;
  d.FindToken = [this](const ctx::Context& c, std::string_view id) { return db.store.FindTokenByID(c, id); };
  d.ListToolsForToken = [&](http::ResponseWriter& w, http::Request&, domain::ToolIntegration i) {
    seen.push_back("list " + i.ID + " " + i.CallerTokenID);
    w.write_header(200);
  };
  d.AcceptToolsForToken = [&](http::ResponseWriter& w, http::Request&, const domain::ToolIntegration& i) {
    seen.push_back("accept " + i.ID + " " + i.CallerTokenID);
    w.write_header(200);
  };
  api = std::make_unique<ToolSignInAPI>(d);
  auto tools = [&](auto handler, const std::string& token, const std::string& integration) {
    return call(handler, "GET", "/v1/tokens/" + token + "/tool-sign-ins/" + integration + "/tools",
                {{"id", token}, {"integrationId", integration}}, "tok_admin_001");
  };
  EXPECT_EQ(tools(&ToolSignInAPI::listTokenSignInTools, "tok_infer_001", "remote").status, 200);
  EXPECT_EQ(tools(&ToolSignInAPI::acceptTokenSignInTools, "tok_admin_001", "remote").status, 200);
  EXPECT_EQ(tools(&ToolSignInAPI::listTokenSignInTools, "x", "remote").status, 400);
  EXPECT_EQ(tools(&ToolSignInAPI::listTokenSignInTools, "tok_alice_0001", "remote").status, 404);
  EXPECT_EQ(tools(&ToolSignInAPI::acceptTokenSignInTools, "tok_infer_001", "missing").status, 404);
  EXPECT_EQ(seen, (std::vector<std::string>{"list remote tok_infer_001", "accept remote tok_admin_001"}));
}

TEST(ProbeTest, TheInitializeProbeIsExact) {
  EXPECT_EQ(probeBody.size(), 155u);
  std::mutex mu;
  std::string seen_body, seen_accept, seen_type;
  testing::LoopbackServer server([&](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lock(mu);
    seen_body = *http::read_all(*r.body, 1 << 16);
    seen_accept = r.header.get("Accept");
    seen_type = r.header.get("Content-Type");
    w.write_header(200);
  });
  Broker broker(nullptr, {});
  domain::ToolIntegration i;
  i.ID = "probe";
  i.Transport = std::string(domain::ToolTransportStreamableHTTP);
  i.AuthMode = std::string(domain::ToolAuthModePerToken);
  i.URL = server.base_url() + "/mcp";
  auto got = broker.start(bg, "tok_alice_0001", "http://localhost:3939/v1/tool-oauth/callback", i);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errs::is(got.error(), errNoOAuthRequested));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen_body, probeBody);
  EXPECT_EQ(seen_accept, "application/json, text/event-stream");
  EXPECT_EQ(seen_type, "application/json");
  // Stdio or shared integrations open nothing.
  i.AuthMode = "shared";
  EXPECT_TRUE(errs::is(broker.start(bg, "t", "r", i).error(), errNotPerToken));
}

}  // namespace
}  // namespace halyx::toolsigninapi
