#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/accessapi/fixture_test.h"
#include "internal/tokens/tokens.h"

namespace halyx::accessapi::testing {
namespace {

class TokenRoutes : public AccessFixture {
 protected:
  // A new client token; its id and plaintext.
  std::pair<std::string, std::string> create(const std::string& body) {
    auto r = call("POST", "/v1/tokens", body);
    EXPECT_EQ(r.status, 201) << r.body;
    auto v = r.json();
    return {std::string(v.at("record").at("id").as_string()), std::string(v.at("token").as_string())};
  }
};

TEST_F(TokenRoutes, CreateNormalisesRestrictionsAndShowsThePlaintextOnce) {
  start();
  auto r = call("POST", "/v1/tokens",
                R"({"name":" ci ","role":"inference","allowedModels":[" m1 ","m1"],"labels":["Ops","ops"]})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.header.get("Cache-Control"), "no-store");
  auto v = r.json();
  const auto& rec = v.at("record").as_object();
  EXPECT_EQ(rec.at("name"), "ci");
  EXPECT_EQ(rec.at("role"), "inference");
  EXPECT_EQ(rec.at("allowedModels"), (json::array{"m1"}));
  EXPECT_EQ(rec.at("labels"), (json::array{"ops"}));
  EXPECT_FALSE(rec.contains("hash"));
  std::string plaintext(v.at("token").as_string());
  EXPECT_TRUE(plaintext.starts_with("quav_hlx_"));
  EXPECT_EQ(plaintext.size(), 9u + 43u);
  EXPECT_EQ(rec.at("tokenPrefix").as_string(), plaintext.substr(0, 17));
  EXPECT_EQ(audit_count("token.created"), 1);

  // Listing and reading never show the plaintext or the hash.
  auto got = call("GET", "/v1/tokens/" + std::string(rec.at("id").as_string()));
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body.find(plaintext), std::string::npos);
  EXPECT_FALSE(got.json().as_object().contains("hash"));
  auto listed = call("GET", "/v1/tokens");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.json().at("data").as_array().size(), 1u);
}

TEST_F(TokenRoutes, InvalidBodiesAreRefusedAndStoreNothing) {
  start();
  struct Case {
    std::string body;
    std::string code;
    json::value details;  // null: not checked
  };
  std::string many_models = R"({"name":"x","allowedModels":[)";
  for (int i = 0; i < 65; i++) many_models += std::string(i ? "," : "") + "\"m\"";  // counted before de-dup
  many_models += "]}";
  const Case cases[] = {
      {R"({"name":"x","role":"app"})", "INVALID_REQUEST", json::object{{"field", "role"}, {"role", "app"}}},
      {R"({"name":"x","limits":{"maxConcurrentRequests":1025}})", "INVALID_REQUEST", json::object{{"field", "limits"}}},
      {R"({"name":"x","limits":{"monthlyTokenLimit":30000000001}})", "INVALID_REQUEST",
       json::object{{"field", "limits"}}},
      {many_models, "INVALID_REQUEST", json::object{{"field", "allowedModels"}}},
      {R"({"name":"x","labels":["no spaces allowed"]})", "INVALID_REQUEST", json::object{{"field", "labels"}}},
      {R"({"name":"x","toolAccess":[{"toolId":"a","policy":"allow"},{"toolId":" a ","policy":"block"}]})",
       "INVALID_REQUEST", json::object{{"field", "toolAccess"}}},
      {R"({"name":"x","toolAccess":[{"toolId":"*","policy":"sometimes"}]})", "INVALID_REQUEST",
       json::object{{"field", "toolAccess"}}},
      {R"({"name":"   "})", "INVALID_REQUEST", nullptr},
      {R"({"name":"x","limits":{"maxConcurrentRequests":1,"burst":2}})", "INVALID_JSON", nullptr},
      {R"({"name":"x","unknown":true})", "INVALID_JSON", nullptr},
      {R"({"name":"x"} {"name":"y"})", "INVALID_JSON", nullptr},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/v1/tokens", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    auto err = r.json().at("error").as_object();
    EXPECT_EQ(err.at("code").as_string(), c.code) << c.body;
    if (!c.details.is_null()) {
      EXPECT_EQ(err.at("details"), c.details) << c.body;
      EXPECT_EQ(err.at("param"), c.details.at("field")) << c.body;
    }
  }
  EXPECT_EQ(token_count(), 0u);
  EXPECT_EQ(audit_count("token.created"), 0);
}

TEST_F(TokenRoutes, PatchChecksEverythingBeforeItLoadsAndNeverTouchesTheSecret) {
  start();
  auto [id, plaintext] = create(R"({"name":"ci","labels":["a"]})");
  // An invalid field of an unknown token is answered as invalid, not missing.
  EXPECT_EQ(call("PATCH", "/v1/tokens/tok_doesnotexist0", R"({"labels":["Not Valid"]})").status, 400);
  EXPECT_EQ(call("PATCH", "/v1/tokens/bad-id", R"({"name":"x"})").status, 400);
  EXPECT_EQ(call("PATCH", "/v1/tokens/tok_doesnotexist0", R"({"name":"x"})").status, 404);
  EXPECT_EQ(call("PATCH", "/v1/tokens/" + id, R"({})").status, 400);

  auto before = *st->FindTokenByID(ctx::background(), id);
  auto r = call("PATCH", "/v1/tokens/" + id, R"({"name":" renamed ","role":"inference","labels":["B"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("name"), "renamed");
  EXPECT_EQ(r.json().at("labels"), (json::array{"b"}));
  auto after = *st->FindTokenByID(ctx::background(), id);
  EXPECT_EQ(after->Hash, before->Hash);
  EXPECT_EQ(after->TokenPrefix, before->TokenPrefix);
  EXPECT_EQ(call("GET", "/v1/tokens", "", plaintext).status, 403);  // inference role now
}

TEST_F(TokenRoutes, RotationEndsTheOldSecretAndOnlyInternalTokensStayHidden) {
  start();
  auto [id, old_secret] = create(R"({"name":"ci"})");
  EXPECT_EQ(call("GET", "/v1/tokens", "", old_secret).status, 200);
  auto rotated = call("POST", "/v1/tokens/" + id + "/rotate");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  EXPECT_EQ(rotated.header.get("Cache-Control"), "no-store");
  std::string fresh(rotated.json().at("token").as_string());
  EXPECT_EQ(rotated.json().at("record").at("id").as_string(), id);
  EXPECT_EQ(call("GET", "/v1/tokens", "", old_secret).status, 401);
  EXPECT_EQ(call("GET", "/v1/tokens", "", fresh).status, 200);
  EXPECT_EQ(audit_count("token.rotated"), 1);

  // Tokens of other roles do not exist for these routes.
  domain::Token internal;
  internal.ID = "tok_internalnode01";
  internal.Name = "node";
  internal.Role = "internal";
  internal.Hash = tokens::Hash("x");
  internal.CreatedAt = timex::now();
  ASSERT_TRUE(st->PutToken(ctx::background(), internal));
  for (auto [method, suffix] : {std::pair{"GET", ""}, {"DELETE", ""}, {"POST", "/rotate"}}) {
    auto r = call(method, "/v1/tokens/tok_internalnode01" + std::string(suffix));
    EXPECT_EQ(r.status, 404) << method << suffix;
    EXPECT_EQ(r.json().at("error").at("code"), "TOKEN_NOT_FOUND");
  }
  EXPECT_EQ(call("GET", "/v1/tokens").json().at("data").as_array().size(), 1u);

  ASSERT_EQ(call("DELETE", "/v1/tokens/" + id).status, 204);
  EXPECT_EQ(call("GET", "/v1/tokens", "", fresh).status, 401);
  EXPECT_EQ(call("GET", "/v1/tokens/" + id).status, 404);
}

// Every change takes the one lock and writes only its own columns, so a
// PATCH that read the token before a rotation cannot write an old hash back.
TEST_F(TokenRoutes, PatchesRacingRotationsNeverReviveAnOldSecret) {
  start();
  auto [id, first] = create(R"({"name":"ci"})");
  std::vector<std::string> secrets{first};
  std::atomic<bool> done{false};
  std::thread patcher([&, id = id] {
    int n = 0;
    while (!done.load()) {
      auto r = call("PATCH", "/v1/tokens/" + id, R"({"name":"patch-)" + std::to_string(n++) + R"("})");
      EXPECT_EQ(r.status, 200) << r.body;
    }
  });
  for (int i = 0; i < 50; i++) {
    auto r = call("POST", "/v1/tokens/" + id + "/rotate");
    ASSERT_EQ(r.status, 200) << r.body;
    secrets.emplace_back(r.json().at("token").as_string());
  }
  done = true;
  patcher.join();
  auto stored = *st->FindTokenByID(ctx::background(), id);
  EXPECT_EQ(stored->Hash, tokens::Hash(secrets.back()));
  for (size_t i = 0; i + 1 < secrets.size(); i += 7) {
    EXPECT_EQ(call("GET", "/v1/tokens", "", secrets[i]).status, 401) << i;
  }
  EXPECT_EQ(call("GET", "/v1/tokens", "", secrets[secrets.size() - 2]).status, 401);
  EXPECT_EQ(call("GET", "/v1/tokens", "", secrets.back()).status, 200);
}

class ChatSessionRoutes : public AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    httpapi::ServerConfig cfg;
    cfg.Clock = clock;
    start({}, cfg);
    auto r = call("POST", "/v1/tokens", R"({"name":"app","role":"inference"})");
    ASSERT_EQ(r.status, 201);
    id = std::string(r.json().at("record").at("id").as_string());
  }
  std::string open(const std::string& kind) {
    auto r = call("POST", "/v1/tokens/" + id + "/" + kind);
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.header.get("Cache-Control"), "no-store");
    return std::string(r.json().at("token").as_string());
  }
  // Authenticated requests reach the routes, which answer 501 here: the
  // inference routes are not registered by this fixture.
  int status(const std::string& method, const std::string& path, const std::string& secret) {
    return call(method, path, method == "POST" ? "{}" : "", secret).status;
  }

  std::shared_ptr<timex::FakeClock> clock =
      std::make_shared<timex::FakeClock>(*timex::parse_rfc3339("2026-05-01T10:00:00Z"));
  std::string id;
};

TEST_F(ChatSessionRoutes, ASessionStandsForItsParentOnItsEndpointsOnly) {
  std::string chat = open("chat-session");
  EXPECT_TRUE(chat.starts_with("quav_chat_"));
  EXPECT_EQ(chat.size(), 10u + 43u);
  EXPECT_NE(status("POST", "/v1/chat/completions", chat), 401);
  EXPECT_NE(status("GET", "/v1/models", chat), 401);
  EXPECT_EQ(status("POST", "/v1/images/generations", chat), 401);
  EXPECT_EQ(status("GET", "/v1/tokens", chat), 401);

  std::string image = open("image-session");
  EXPECT_NE(status("POST", "/v1/images/generations", image), 401);
  EXPECT_NE(status("POST", "/v1/images/edits", image), 401);
  EXPECT_EQ(status("POST", "/v1/chat/completions", image), 401);

  // Fifteen minutes, then nothing.
  clock->advance(std::chrono::minutes(15));
  EXPECT_EQ(status("POST", "/v1/chat/completions", chat), 401);
}

TEST_F(ChatSessionRoutes, RotatingOrDeletingTheParentEndsItsSessions) {
  std::string chat = open("chat-session");
  ASSERT_EQ(call("POST", "/v1/tokens/" + id + "/rotate").status, 200);
  EXPECT_EQ(status("POST", "/v1/chat/completions", chat), 401);
  std::string again = open("chat-session");
  EXPECT_NE(status("POST", "/v1/chat/completions", again), 401);
  ASSERT_EQ(call("DELETE", "/v1/tokens/" + id).status, 204);
  EXPECT_EQ(status("POST", "/v1/chat/completions", again), 401);
  auto gone = call("POST", "/v1/tokens/" + id + "/chat-session");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.header.get("Cache-Control"), "no-store");
}

TEST_F(ChatSessionRoutes, AtMost1024LiveSessions) {
  for (int i = 0; i < 1024; i++) {
    ASSERT_EQ(call("POST", "/v1/tokens/" + id + "/chat-session").status, 201) << i;
  }
  auto refused = call("POST", "/v1/tokens/" + id + "/chat-session");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header.get("Cache-Control"), "no-store");
  EXPECT_EQ(refused.json().at("error").at("code"), "INVALID_REQUEST");
  EXPECT_EQ(refused.json().at("error").at("type"), "rate_limit_error");
  // Expired sessions make room.
  clock->advance(std::chrono::minutes(15));
  EXPECT_EQ(call("POST", "/v1/tokens/" + id + "/image-session").status, 201);
}

}  // namespace
}  // namespace halyx::accessapi::testing

namespace halyx::accessapi::testing {
namespace {

// A tool gateway that records calls and fails the sign-in removal of one
// integration.
class RecordingTools : public ToolGateway {
 public:
  bool HasSignInStore() const override { return true; }
  errs::Result<std::vector<std::string>> ListTokenSignIns(const ctx::Context&, std::string_view) override {
    return std::vector<std::string>{"github", "linear", "notion"};
  }
  errs::Status DeleteTokenSignIn(const ctx::Context&, std::string_view integration, std::string_view) override {
    std::lock_guard lock(mu);
    calls.push_back("delete " + std::string(integration));
    if (integration == failing) return errs::fail("vault is locked");
    return {};
  }
  void CancelSignInFlows(std::string_view) override { record("cancel"); }
  void ForgetIntegration(std::string_view id) override { record("forget " + std::string(id)); }
  void ForgetToken(std::string_view) override { record("forget token"); }
  void NotifyToolListChanged() override { record("notify"); }
  void CloseToolListSubscribersForActor(std::string_view) override { record("close subscribers"); }
  errs::Result<bool> ToolProfileExists(const ctx::Context&, std::string_view) override { return false; }

  void record(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::string failing = "linear";
};

class TokenDeletion : public AccessFixture {};

TEST_F(TokenDeletion, SignInsGoFirstInOrderAndTheFirstFailureKeepsTheToken) {
  auto tools = std::make_shared<RecordingTools>();
  AccessDeps deps;
  deps.Tools = tools;
  start(std::move(deps));
  auto created = call("POST", "/v1/tokens", R"({"name":"ci"})");
  ASSERT_EQ(created.status, 201);
  std::string id(created.json().at("record").at("id").as_string());
  std::string secret(created.json().at("token").as_string());

  auto failed = call("DELETE", "/v1/tokens/" + id);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body.find("vault is locked"), std::string::npos);
  EXPECT_EQ(tools->take(), (std::vector<std::string>{"cancel", "delete github", "delete linear", "forget github"}));
  EXPECT_EQ(call("GET", "/v1/tokens", "", secret).status, 200);

  tools->failing.clear();
  ASSERT_EQ(call("DELETE", "/v1/tokens/" + id).status, 204);
  EXPECT_EQ(tools->take(), (std::vector<std::string>{"cancel", "delete github", "delete linear", "delete notion",
                                                     "forget github", "forget linear", "forget notion",
                                                     "forget token", "close subscribers"}));
  EXPECT_EQ(call("GET", "/v1/tokens", "", secret).status, 401);
  // An unknown tool profile is refused before anything is stored.
  EXPECT_EQ(call("POST", "/v1/tokens", R"({"name":"x","toolProfileId":"tpf_0123456789abcdef0123456789abcdef"})")
                .json().at("error").at("details"),
            (json::object{{"field", "toolProfileId"}}));
}

}  // namespace
}  // namespace halyx::accessapi::testing
