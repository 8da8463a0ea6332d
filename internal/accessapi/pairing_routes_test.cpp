#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/json/serialize.hpp>

#include "internal/accessapi/fixture_test.h"
#include "internal/http/body.h"
#include "testing/loopback/loopback.h"

namespace halyx::accessapi::testing {
namespace {

TEST(NodeAccessHelpers, TokenNameAndHostCandidates) {
  EXPECT_EQ(nodeAccessTokenName("cluster", ""), "Cluster controller access");
  EXPECT_EQ(nodeAccessTokenName("inference", "  Studio  "), "Inference controller access (Studio)");
  EXPECT_EQ(nodeAccessTokenName("cluster", std::string(70, 'n')),
            "Cluster controller access (" + std::string(64, 'n') + ")");
}

class NodeAccessRoutes : public AccessFixture {};

TEST_F(NodeAccessRoutes, MintsAnInternalTokenThatDrivesThisMachine) {
  AccessDeps deps;
  deps.InterfaceAddrs = []() -> errs::Result<std::vector<lanaddr::InterfaceAddress>> {
    auto a = [](const char* ip, int ones, int bits) {
      return lanaddr::InterfaceAddress{*netutil::IP::parse(ip), lanaddr::Mask{ones, bits}};
    };
    return std::vector<lanaddr::InterfaceAddress>{a("127.0.0.1", 8, 32),     a("169.254.10.1", 16, 32),
                                                  a("192.168.0.5", 30, 32),  a("192.168.0.5", 24, 32),
                                                  a("fe80::1", 64, 128),     a("10.0.0.2", 8, 32),
                                                  a("::ffff:10.0.0.3", 104, 128)};
  };
  httpapi::ServerConfig cfg;
  cfg.BindPort = 4242;
  start(std::move(deps), cfg);

  EXPECT_EQ(call("POST", "/v1/node-access", "").json().at("error").at("code"), "INVALID_JSON");
  EXPECT_EQ(call("POST", "/v1/node-access", R"({"purpose":"cluster","extra":1})").json().at("error").at("code"),
            "INVALID_JSON");
  auto bad = call("POST", "/v1/node-access", R"({"purpose":"Cluster"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json().at("error").at("details"), (json::object{{"purpose", "Cluster"}}));
  EXPECT_EQ(token_count(), 0u);

  auto r = call("POST", "/v1/node-access", R"({"purpose":"inference","controllerName":" Desk "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.get("Cache-Control"), "no-store");
  auto v = r.json().as_object();
  EXPECT_EQ(v.at("object"), "quav.halyx.node_access");
  EXPECT_EQ(v.at("port"), 4242);
  EXPECT_EQ(v.at("hostCandidates"), (json::array{"192.168.0.5", "10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(v.at("listensBeyondLoopback"), false);
  std::string installation(v.at("installationId").as_string());
  EXPECT_FALSE(installation.empty());
  std::string token(v.at("token").as_string());
  std::string id(v.at("tokenId").as_string());
  auto stored = *st->FindTokenByID(ctx::background(), id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Role, "internal");
  EXPECT_EQ(stored->Name, "Inference controller access (Desk)");
  EXPECT_FALSE(stored->ExpiresAt);

  // The holder may call administrative routes, yet the token is no client token.
  EXPECT_EQ(call("GET", "/v1/pairing-requests", "", token).status, 200);
  EXPECT_EQ(call("GET", "/v1/tokens/" + id).status, 404);
  EXPECT_EQ(call("GET", "/v1/tokens").json().at("data").as_array().size(), 0u);

  // A second call mints another token under the same identity.
  auto again = call("POST", "/v1/node-access", R"({"purpose":"cluster"})");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.json().at("installationId").as_string(), installation);
  EXPECT_EQ(call("GET", "/v1/pairing-requests", "", token).status, 200);
  EXPECT_EQ(audit_count("token.created"), 2);
}

// A native client's loopback listener: answers with a scripted status and
// keeps what it was sent; with hold set, it waits before answering until
// released.
class CallbackListener {
 public:
  CallbackListener()
      : server_([this](http::ResponseWriter& w, http::Request& r) {
          auto body = http::read_all(*r.body, 1 << 16);
          std::unique_lock lock(mu_);
          bodies_.push_back(body ? *body : "");
          cv_.notify_all();
          cv_.wait(lock, [&] { return !hold_; });
          if (status_ >= 300 && status_ < 400) w.header().set("Location", "http://127.0.0.1:1/elsewhere");
          w.write_header(status_);
        }) {}
  ~CallbackListener() { release(); }
  std::string url() const { return server_.base_url() + "/pairing/callback?x=1"; }
  void set_status(int s) {
    std::lock_guard lock(mu_);
    status_ = s;
  }
  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  bool wait_for_call(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return bodies_.size() >= n; });
  }
  json::value last() {
    std::lock_guard lock(mu_);
    return bodies_.empty() ? json::value() : *jsonx::parse(bodies_.back());
  }
  size_t calls() {
    std::lock_guard lock(mu_);
    return bodies_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 200;
  bool hold_ = false;
  std::vector<std::string> bodies_;
  halyx::testing::LoopbackServer server_;
};

class PairingRoutes : public AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    httpapi::ServerConfig cfg;
    cfg.BindPort = 5151;
    start({}, cfg);
  }
  std::string body(const std::string& callback, const std::string& state = "state-0123456789abcdef") {
    return json::serialize(json::object{
        {"clientName", "  Code   Editor "}, {"clientId", "dev.editor"}, {"callbackUrl", callback}, {"state", state}});
  }
  // A new pending request's id.
  std::string create(const std::string& callback) {
    auto r = call("POST", "/v1/pairing-requests", body(callback), "");
    EXPECT_EQ(r.status, 202) << r.body;
    return std::string(r.json().at("id").as_string());
  }
  size_t listed() { return call("GET", "/v1/pairing-requests").json().at("data").as_array().size(); }

  CallbackListener listener;
};

TEST_F(PairingRoutes, CreateComesOnlyFromALocalNativeClient) {
  auto r = call("POST", "/v1/pairing-requests", body(listener.url()), "");
  ASSERT_EQ(r.status, 202) << r.body;
  auto v = r.json().as_object();
  EXPECT_EQ(v.at("object"), "quav.halyx.pairing_request");
  EXPECT_EQ(v.at("clientName"), "Code Editor");
  EXPECT_EQ(v.at("scope"), "local");
  EXPECT_EQ(v.at("callbackHost"), "127.0.0.1");
  EXPECT_EQ(v.at("id").as_string().size(), 27u);
  std::string code(v.at("code").as_string());
  ASSERT_EQ(code.size(), 7u);
  EXPECT_EQ(code[3], '-');
  EXPECT_EQ(r.body.find("state-0123456789abcdef"), std::string::npos);
  EXPECT_EQ(r.body.find("/pairing/callback"), std::string::npos);

  auto origin = call("POST", "/v1/pairing-requests", body(listener.url()), "", {{"Origin", "https://example.com"}});
  EXPECT_EQ(origin.status, 403);
  EXPECT_EQ(origin.json().at("error").at("code"), "PAIRING_REQUEST_NOT_ALLOWED");
  auto invalid = call("POST", "/v1/pairing-requests", body("http://localhost:9/cb"), "");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.json().at("error").at("details"), (json::object{{"field", "pairingRequest"}}));
  EXPECT_EQ(call("POST", "/v1/pairing-requests", R"({"clientName":"x","other":1})", "").json().at("error").at("code"),
            "INVALID_JSON");
  EXPECT_EQ(listed(), 1u);

  for (int i = 1; i < 32; i++) create(listener.url());
  auto full = call("POST", "/v1/pairing-requests", body(listener.url()), "");
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.json().at("error").at("details"), (json::object{{"limit", 32}}));
}

TEST_F(PairingRoutes, ApprovalDeliversTheTokenToTheClientOnly) {
  std::string id = create(listener.url());
  auto r = call("POST", "/v1/pairing-requests/" + id + "/approve");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = r.json().as_object();
  EXPECT_EQ(v.at("approved"), true);
  EXPECT_EQ(v.at("delivered"), true);
  EXPECT_EQ(v.at("record").at("role"), "internal");
  EXPECT_EQ(v.at("record").at("name"), "Code Editor");
  auto grant = listener.last().as_object();
  EXPECT_EQ(grant.at("object"), "quav.halyx.pairing_grant");
  EXPECT_EQ(grant.at("requestId").as_string(), id);
  EXPECT_EQ(grant.at("state"), "state-0123456789abcdef");
  EXPECT_EQ(grant.at("runtimeBaseUrl"), "http://127.0.0.1:5151");
  EXPECT_EQ(grant.at("tokenType"), "Bearer");
  std::string token(grant.at("token").as_string());
  EXPECT_EQ(r.body.find(token), std::string::npos);
  EXPECT_EQ(call("GET", "/v1/pairing-requests", "", token).status, 200);
  EXPECT_EQ(listed(), 0u);
  EXPECT_EQ(audit_count("pairing.approved"), 1);
  EXPECT_EQ(call("POST", "/v1/pairing-requests/" + id + "/approve").status, 404);
  EXPECT_EQ(call("POST", "/v1/pairing-requests/not-an-id/approve").status, 400);
}

// A grant that did not arrive takes its token back and leaves the request
// pending: an error status, a redirect (never followed) or no listener.
TEST_F(PairingRoutes, FailedDeliveryRemovesTheTokenAndKeepsTheRequest) {
  for (int status : {500, 307}) {
    listener.set_status(status);
    std::string id = create(listener.url());
    auto r = call("POST", "/v1/pairing-requests/" + id + "/approve");
    EXPECT_EQ(r.status, 502) << status;
    EXPECT_EQ(r.json().at("error").at("code"), "PAIRING_CALLBACK_FAILED");
    std::string token(listener.last().at("token").as_string());
    EXPECT_EQ(call("GET", "/v1/pairing-requests", "", token).status, 401);
    EXPECT_EQ(token_count(), 0u);
    EXPECT_EQ(listed(), 1u);
    ASSERT_EQ(call("POST", "/v1/pairing-requests/" + id + "/deny").status, 200);
  }
  std::string closed = "http://127.0.0.1:" + std::to_string(halyx::testing::unused_loopback_port()) + "/cb";
  std::string id = create(closed);
  EXPECT_EQ(call("POST", "/v1/pairing-requests/" + id + "/approve").status, 502);
  EXPECT_EQ(token_count(), 0u);
  EXPECT_EQ(audit_count("pairing.callback_failed"), 3);
  EXPECT_EQ(audit_count("pairing.approved"), 3);

  // Pending again: a working listener can still receive it.
  listener.set_status(200);
  auto deny = call("POST", "/v1/pairing-requests/" + id + "/deny");
  ASSERT_EQ(deny.status, 200);
  EXPECT_EQ(deny.json().at("delivered"), false);
  EXPECT_EQ(audit_count("pairing.denied"), 3);
}

TEST_F(PairingRoutes, AnApprovalUnderWayHoldsTheRequest) {
  std::string id = create(listener.url());
  listener.hold();
  auto first = std::async(std::launch::async, [&] { return call("POST", "/v1/pairing-requests/" + id + "/approve"); });
  ASSERT_TRUE(listener.wait_for_call(1));
  EXPECT_EQ(listed(), 0u);
  EXPECT_EQ(call("POST", "/v1/pairing-requests/" + id + "/approve").status, 404);
  EXPECT_EQ(call("POST", "/v1/pairing-requests/" + id + "/deny").status, 404);
  listener.release();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(listener.calls(), 1u);
}

TEST_F(PairingRoutes, DenialTellsTheClient) {
  std::string id = create(listener.url());
  auto r = call("POST", "/v1/pairing-requests/" + id + "/deny");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json().at("approved"), false);
  EXPECT_EQ(r.json().at("delivered"), true);
  EXPECT_FALSE(r.json().as_object().contains("record"));
  EXPECT_EQ(listener.last(), (json::object{{"object", "quav.halyx.pairing_decision"},
                                           {"requestId", id},
                                           {"state", "state-0123456789abcdef"},
                                           {"approved", false}}));
  EXPECT_EQ(token_count(), 0u);
  EXPECT_EQ(call("POST", "/v1/pairing-requests/" + id + "/deny").status, 404);
}

TEST(PairingValidation, CallbackURLsNamesAndStates) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8123/cb", true, "127.0.0.1"},
      {" http://[::1]:9/cb/path?q=1 ", true, "::1"},
      {"HTTP://127.1.2.3:65535", true, "127.1.2.3"},
      {"http://localhost:8123/cb", false, ""},
      {"https://127.0.0.1:8123/cb", false, ""},
      {"http://127.0.0.1/cb", false, ""},
      {"http://127.0.0.1:0/cb", false, ""},
      {"http://127.0.0.1:65536/cb", false, ""},
      {"http://user@127.0.0.1:8123/cb", false, ""},
      {"http://127.0.0.1:8123/cb#frag", false, ""},
      {"http://10.0.0.1:8123/cb", false, ""},
      {"not a url", false, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parsePairingCallbackURL(c.url);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.url;
    if (parsed) EXPECT_EQ(parsed->Host, c.host) << c.url;
  }

  EXPECT_EQ(cleanPairingDisplayName("  Code \t  Editor "), "Code Editor");
  EXPECT_FALSE(cleanPairingDisplayName("   "));
  EXPECT_FALSE(cleanPairingDisplayName(std::string(81, 'a')));
  EXPECT_TRUE(cleanPairingDisplayName(std::string(80, 'a')));
  EXPECT_FALSE(cleanPairingDisplayName("bad\x01name"));
  EXPECT_FALSE(cleanPairingDisplayName("bad\xc2\x85name"));

  auto with_state = [](const std::string& state, const std::string& scope = "") {
    return normalizePairingRequest("App", "", "http://127.0.0.1:9/cb", state, scope).has_value();
  };
  EXPECT_FALSE(with_state(std::string(15, 's')));
  EXPECT_TRUE(with_state(std::string(16, 's')));
  EXPECT_TRUE(with_state(std::string(256, 's')));
  EXPECT_FALSE(with_state(std::string(257, 's')));
  EXPECT_FALSE(with_state(std::string(16, 's'), "team"));
  EXPECT_FALSE(normalizePairingRequest("App", "-leading", "http://127.0.0.1:9/cb", std::string(16, 's'), ""));

  EXPECT_TRUE(isLoopbackRemote("127.0.0.1:5000"));
  EXPECT_TRUE(isLoopbackRemote("[::1]:5000"));
  EXPECT_FALSE(isLoopbackRemote("192.168.1.4:5000"));
}

TEST(PairingBrokerClock, ExpiryAtExactlyItsTime) {
  auto clock = std::make_shared<timex::FakeClock>(*timex::parse_rfc3339("2026-05-01T10:00:00Z"));
  PairingBroker broker(std::chrono::minutes(5), 1, clock);
  pairingRequestInput in;
  in.ClientName = "App";
  ASSERT_TRUE(broker.create(in));
  EXPECT_TRUE(errs::is(broker.create(in).error(), errPairingRequestLimitExceeded));
  clock->advance(std::chrono::minutes(5));
  EXPECT_TRUE(broker.list().empty());
  auto again = broker.create(in);
  ASSERT_TRUE(again);
  ASSERT_TRUE(broker.beginApproval(again->ID));
  clock->advance(std::chrono::minutes(5));
  broker.finishApproval(again->ID, false);  // expired meanwhile: dropped
  EXPECT_TRUE(broker.create(in));
}

}  // namespace
}  // namespace halyx::accessapi::testing
