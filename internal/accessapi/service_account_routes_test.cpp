#include <mutex>

#include "internal/accessapi/fixture_test.h"
#include "internal/actionjobs/queue.h"
#include "internal/cliproxy/cliproxy.h"
#include "testing/fakecliproxy/fakecliproxy.h"

namespace halyx::accessapi::testing {
namespace {

using halyx::testing::FakeCLIProxy;
using halyx::testing::FakeProxyAccount;

class ServiceAccountRoutes : public AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    auto keys = cliproxy::EnsureSecrets(ctx::background(), vault.get());
    ASSERT_TRUE(keys) << keys.error().message();
    proxy = std::make_unique<FakeCLIProxy>(keys->ManagementKey.Value());
    put_service("running");
    AccessDeps deps;
    deps.AccountsRuntimePort = [](std::string_view id) -> std::optional<int64_t> {
      if (id == "cliproxy") return 39490;
      return std::nullopt;
    };
    deps.ActionQueue = actionjobs::NewQueue(st);
    deps.StartModelSync = [this](const domain::Job& job, const domain::Service& service) {
      std::lock_guard lock(mu);
      started.push_back(job.ID + " " + service.ID);
    };
    start(std::move(deps));
  }
  void put_service(const std::string& state) {
    domain::Service s;
    s.ID = "cliproxy";
    s.Name = "CLI proxy";
    s.Kind = "cliproxy";
    s.State = state;
    s.BaseURL = proxy->base_url() + "/v1/";
    s.Managed = true;
    s.Enabled = true;
    ASSERT_TRUE(st->PutService(ctx::background(), s));
  }
  // A model of the proxy's provider, named by a preset.
  void preset_on(const std::string& model) {
    domain::Provider p;
    p.ID = "cliproxy";
    p.Name = "CLI proxy";
    p.Kind = "cliproxy";
    p.Enabled = true;
    ASSERT_TRUE(st->PutProvider(ctx::background(), p));
    domain::Model m;
    m.ID = "cliproxy/" + model;
    m.ProviderID = "cliproxy";
    m.Name = model;
    ASSERT_TRUE(st->PutModel(ctx::background(), m));
    domain::Preset preset;
    preset.ID = "preset-1";
    preset.Slug = "daily";
    preset.Name = "Daily";
    preset.ModelID = m.ID;
    ASSERT_TRUE(st->PutPreset(ctx::background(), preset));
  }
  size_t syncs() {
    std::lock_guard lock(mu);
    return started.size();
  }

  std::unique_ptr<FakeCLIProxy> proxy;
  std::mutex mu;
  std::vector<std::string> started;
};

TEST_F(ServiceAccountRoutes, TargetChecksComeFirst) {
  struct Case {
    std::string path;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"/v1/services/.hidden/accounts", 400, "INVALID_REQUEST"},
      {"/v1/services/ollama/accounts", 404, "SERVICE_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    auto r = call("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.json().at("error").at("code").as_string(), c.code) << c.path;
  }
  put_service("stopped");
  size_t before = proxy->requests().size();
  for (auto [method, path] : {std::pair{"GET", "/v1/services/cliproxy/accounts"},
                              {"DELETE", "/v1/services/cliproxy/accounts/a.json"},
                              {"POST", "/v1/services/cliproxy/accounts/logins"}}) {
    auto r = call(method, path, method == std::string("POST") ? R"({"provider":"claude"})" : "");
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(r.json().at("error").at("code"), "SERVICE_NOT_RUNNING");
  }
  EXPECT_EQ(proxy->requests().size(), before);
}

TEST_F(ServiceAccountRoutes, ListsAccountsThroughTheManagementKey) {
  proxy->add_account({"claude-me+work@example.com.json", "claude", false, {"claude-x"}});
  proxy->add_account({"codex-2.json", "codex", true, {}});
  auto r = call("GET", "/v1/services/cliproxy/accounts");
  ASSERT_EQ(r.status, 200) << r.body;
  auto listed = r.json();
  const auto& data = listed.at("data").as_array();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].at("object"), "quav.halyx.service_account");
  EXPECT_EQ(data[0].at("serviceId"), "cliproxy");
  EXPECT_EQ(data[0].at("status"), "active");
  EXPECT_EQ(data[1].at("status"), "disabled");
  // The base URL's "/v1/" ending is dropped before the management path.
  EXPECT_EQ(proxy->requests().back().path, "/v0/management/auth-files");

  // An id holding "+" reaches the proxy intact.
  auto patched = call("PATCH", "/v1/services/cliproxy/accounts/claude-me+work@example.com.json",
                      R"({"disabled":false})");
  EXPECT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.json().at("id"), "claude-me+work@example.com.json");
  EXPECT_EQ(call("PATCH", "/v1/services/cliproxy/accounts/missing.json", R"({"disabled":false})").status, 404);
  EXPECT_EQ(call("PATCH", "/v1/services/cliproxy/accounts/a.json", R"({})").status, 400);
  EXPECT_EQ(call("PATCH", "/v1/services/cliproxy/accounts/a.json", R"({"disabled":true,"x":1})")
                .json().at("error").at("code"),
            "INVALID_JSON");
}

TEST_F(ServiceAccountRoutes, ACompletedSignInCountsOnce) {
  auto started_login = call("POST", "/v1/services/cliproxy/accounts/logins", R"({"provider":"claude"})");
  ASSERT_EQ(started_login.status, 200) << started_login.body;
  EXPECT_EQ(started_login.json().at("status"), "pending");
  std::string login(started_login.json().at("loginId").as_string());
  EXPECT_EQ(call("POST", "/v1/services/cliproxy/accounts/logins", R"({"provider":" claude"})").status, 400);
  EXPECT_EQ(call("POST", "/v1/services/cliproxy/accounts/logins", R"({"provider":"Claude"})").status, 400);

  auto pending = call("GET", "/v1/services/cliproxy/accounts/logins/" + login);
  EXPECT_EQ(pending.json().at("status"), "pending");
  proxy->set_login_status(login, "ok");
  auto first = call("GET", "/v1/services/cliproxy/accounts/logins/" + login);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json().at("status"), "ok");
  EXPECT_TRUE(first.json().as_object().contains("syncJobId"));
  auto second = call("GET", "/v1/services/cliproxy/accounts/logins/" + login);
  EXPECT_EQ(second.json().at("status"), "ok");
  EXPECT_FALSE(second.json().as_object().contains("syncJobId"));
  EXPECT_EQ(audit_count("service.account_added"), 1);
  EXPECT_EQ(audit_count("job.queued"), 1);
  EXPECT_EQ(syncs(), 1u);

  proxy->set_login_status("other-login", "error", "denied by user");
  auto failed = call("GET", "/v1/services/cliproxy/accounts/logins/other-login");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.json().at("error"), "denied by user");
}

TEST_F(ServiceAccountRoutes, PastedRedirectsAreCheckedBeforeTheProxySeesThem) {
  const std::string path = "/v1/services/cliproxy/accounts/logins/login-1/callback";
  auto ok = call("POST", path, R"({"redirectUrl":"localhost:54545/callback?state=login-1&code=abc"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json().at("status"), "pending");
  auto sent = proxy->requests().back();
  EXPECT_EQ(sent.path, "/v0/management/oauth-callback");
  EXPECT_NE(sent.body.find("\"code\":\"abc\""), std::string::npos);

  auto wrong = call("POST", path, R"({"redirectUrl":"http://localhost/cb?state=login-2&code=abc"})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.json().at("error").at("details"),
            (json::object{{"serviceId", "cliproxy"}, {"reason", "redirect_login_mismatch"}}));

  proxy->set_callback_status(409);
  auto ended = call("POST", path, R"({"redirectUrl":"http://127.0.0.1/cb?state=login-1&error=access_denied"})");
  EXPECT_EQ(ended.status, 409);
  EXPECT_EQ(ended.json().at("error").at("code"), "SERVICE_ACCOUNT_LOGIN_ENDED");
  EXPECT_EQ(call("POST", path, std::string(R"({"redirectUrl":")") + std::string(8200, 'a') + "\"}").status, 400);
}

TEST(ServiceAccountRedirects, Reasons) {
  struct Case {
    std::string pasted;
    std::string reason;
  };
  const Case cases[] = {
      {"  ", "redirect_missing"},
      {"http://localhost/cb?" + std::string(4100, 'a'), "redirect_invalid"},
      {"ftp://localhost/cb?state=s&code=c", "redirect_invalid"},
      {"http://example.com/cb?state=s&code=c", "redirect_not_localhost"},
      {"http://[::1]:5/cb?state=s", "redirect_missing_code"},
      {"http://LOCALHOST:5/cb?state=t&code=c", "redirect_login_mismatch"},
      {"localhost:5/cb?state=s&error_description=no", ""},
      {"https://127.0.0.1/cb?state=s&code=c%2Bd", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseServiceAccountRedirect(c.pasted, "s").Reason, c.reason) << c.pasted;
  auto parsed = parseServiceAccountRedirect("https://127.0.0.1/cb?state=s&code=c%2Bd", "s");
  EXPECT_EQ(parsed.Code, "c+d");
  EXPECT_EQ(parseServiceAccountRedirect("localhost:5/cb?state=s&error_description=no", "s").Error, "no");
}

TEST(ServiceAccountHelpers, BaseURLAndTracker) {
  domain::Service s;
  EXPECT_EQ(serviceManagementBaseURL(s, 39490), "http://127.0.0.1:39490");
  s.BaseURL = " http://127.0.0.1:8317/v1/ ";
  EXPECT_EQ(serviceManagementBaseURL(s, 39490), "http://127.0.0.1:8317");
  s.BaseURL = "http://host/v1/v1";
  EXPECT_EQ(serviceManagementBaseURL(s, 39490), "http://host/v1");

  serviceAccountLoginTracker tracker;
  EXPECT_TRUE(tracker.markCompleted("first"));
  EXPECT_FALSE(tracker.markCompleted("first"));
  for (int i = 0; i < 256; i++) ASSERT_TRUE(tracker.markCompleted("id-" + std::to_string(i)));
  EXPECT_TRUE(tracker.markCompleted("first"));  // forgotten after 256 newer ones
  EXPECT_FALSE(tracker.markCompleted("id-255"));
}

TEST_F(ServiceAccountRoutes, ModelsStillInUseBlockDisablingTheirOnlyAccount) {
  proxy->add_account({"only.json", "claude", false, {"claude-x"}});
  preset_on("claude-x");
  auto refused = call("PATCH", "/v1/services/cliproxy/accounts/only.json", R"({"disabled":true})");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.json().at("error").at("code"), "RESOURCE_IN_USE");
  EXPECT_EQ(refused.json().at("error").at("details").at("presetSlugs"), (json::array{"daily"}));
  EXPECT_FALSE(proxy->accounts()[0].disabled);
  EXPECT_EQ(call("DELETE", "/v1/services/cliproxy/accounts/only.json").status, 409);

  // A second active account serving the same model makes it not exclusive.
  proxy->add_account({"second.json", "claude", false, {"claude-x"}});
  auto disabled = call("PATCH", "/v1/services/cliproxy/accounts/only.json", R"({"disabled":true})");
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_EQ(disabled.json().at("status"), "disabled");
  EXPECT_FALSE(disabled.header.get("X-Quav-Halyx-Sync-Job").empty());
  EXPECT_TRUE(proxy->accounts()[0].disabled);
  EXPECT_EQ(audit_count("service.account_updated"), 1);
  // Enabling is never refused.
  EXPECT_EQ(call("PATCH", "/v1/services/cliproxy/accounts/only.json", R"({"disabled":false})").status, 200);
}

TEST_F(ServiceAccountRoutes, RemovingTheLastAccountRemovesItsModels) {
  proxy->add_account({"a.json", "claude", false, {"claude-x"}});
  proxy->add_account({"b.json", "claude", false, {"claude-x"}});
  domain::Provider p;
  p.ID = "cliproxy";
  p.Name = "CLI proxy";
  p.Kind = "cliproxy";
  ASSERT_TRUE(st->PutProvider(ctx::background(), p));
  domain::Model m;
  m.ID = "cliproxy/claude-x";
  m.ProviderID = "cliproxy";
  m.Name = "claude-x";
  ASSERT_TRUE(st->PutModel(ctx::background(), m));

  auto one = call("DELETE", "/v1/services/cliproxy/accounts/a.json");
  EXPECT_EQ(one.status, 204);
  std::string job = one.header.get("X-Quav-Halyx-Sync-Job");
  EXPECT_FALSE(job.empty());
  EXPECT_TRUE(*st->FindModel(ctx::background(), "cliproxy/claude-x"));

  // The sync job of the first removal is still queued: no second job.
  auto last = call("DELETE", "/v1/services/cliproxy/accounts/b.json");
  EXPECT_EQ(last.status, 204);
  EXPECT_TRUE(last.header.get("X-Quav-Halyx-Sync-Job").empty());
  EXPECT_FALSE(*st->FindModel(ctx::background(), "cliproxy/claude-x"));
  EXPECT_EQ(audit_count("service.account_removed"), 2);
  EXPECT_EQ(syncs(), 1u);
}

}  // namespace
}  // namespace halyx::accessapi::testing
