#include "internal/cliproxy/management.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "testing/fakeprovider/fakeprovider.h"

namespace halyx::cliproxy {
namespace management_test {

using halyx::testing::CannedReply;
using halyx::testing::FakeProvider;

const timex::Time kNow = timex::Time::from_unix_nano(1'800'000'000'000'000'000);

class ManagementTest : public ::testing::Test {
 protected:
  ManagementClient client() {
    ManagementClient m(server.base_url() + "/", *credentials::NewSecret("mgmt-key"));
    m.SetClock(std::make_shared<timex::FakeClock>(kNow));
    return m;
  }
  void answer(int status, std::string body) {
    CannedReply r;
    r.status = status;
    r.body = std::move(body);
    server.reply(std::move(r));
  }
  FakeProvider server;
  ctx::Context c = ctx::background();
};

TEST_F(ManagementTest, SignInsStartPollAndFinish) {
  auto unknown = client().StartLogin(c, "gemini\n");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "account provider \"gemini\\n\" is not supported");
  EXPECT_TRUE(server.requests().empty());

  answer(200, R"({"url":"https://login.example/x","state":"st-1"})");
  auto login = client().StartLogin(c, "claude");
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(login->URL, "https://login.example/x");
  EXPECT_EQ(login->State, "st-1");
  auto req = server.requests().back();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/v0/management/anthropic-auth-url");
  EXPECT_EQ(req.raw_query, "is_webui=1");
  EXPECT_EQ(req.header.get("Authorization"), "Bearer mgmt-key");
  EXPECT_EQ(req.header.get("Accept"), "application/json");

  answer(200, R"({"url":" ","state":"st-1"})");
  EXPECT_EQ(client().StartLogin(c, "codex").error().message(),
            "management login response did not include url and state");

  struct Poll {
    std::string body, status, message;
  };
  for (const auto& tc : std::vector<Poll>{
           {R"({"status":"WAIT"})", "pending", ""},
           {R"({"status":" Pending "})", "pending", ""},
           {R"({"status":"Success","error":"ignored"})", "ok", ""},
           {R"({"status":"denied","error":"  no consent "})", "error", "no consent"},
           {R"({})", "error", ""},
       }) {
    answer(200, tc.body);
    auto polled = client().PollLogin(c, "st 1");
    ASSERT_TRUE(polled) << polled.error().message();
    EXPECT_EQ(polled->Status, tc.status) << tc.body;
    EXPECT_EQ(polled->Message, tc.message) << tc.body;
  }
  EXPECT_EQ(server.requests().back().path, "/v0/management/get-auth-status");
  EXPECT_EQ(server.requests().back().raw_query, "state=st+1");

  answer(200, "");
  EXPECT_TRUE(client().SubmitLoginCallback(c, {"st-1", "code-1", ""}));
  req = server.requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(boost::json::parse(req.body), boost::json::parse(R"({"code":"code-1","error":"","state":"st-1"})"));
  EXPECT_EQ(req.header.get("Content-Type"), "application/json");
  answer(409, "");
  EXPECT_EQ(client().SubmitLoginCallback(c, {}).error(), ErrLoginNotPending);
  answer(404, "");
  EXPECT_EQ(client().SubmitLoginCallback(c, {}).error(), ErrLoginNotPending);
  answer(500, "");
  EXPECT_EQ(client().SubmitLoginCallback(c, {}).error().message(), "management API returned HTTP 500");
}

TEST_F(ManagementTest, AccountChangesMapNotFoundOnlyForThePatch) {
  answer(404, "{}");
  EXPECT_EQ(client().SetAccountDisabled(c, "a.json", true).error(), ErrAccountNotFound);
  auto patch = server.requests().back();
  EXPECT_EQ(patch.method, "PATCH");
  EXPECT_EQ(patch.path, "/v0/management/auth-files/status");
  EXPECT_EQ(boost::json::parse(patch.body), boost::json::parse(R"({"disabled":true,"name":"a.json"})"));

  auto deleted = client().DeleteAccount(c, "a b.json");
  ASSERT_FALSE(deleted);
  EXPECT_NE(deleted.error(), ErrAccountNotFound);
  EXPECT_EQ(deleted.error().message(), "management API returned HTTP 404");
  EXPECT_EQ(server.requests().back().method, "DELETE");
  EXPECT_EQ(server.requests().back().raw_query, "name=a+b.json");
  answer(204, "");
  EXPECT_TRUE(client().DeleteAccount(c, "a.json"));
  EXPECT_TRUE(client().SetAccountDisabled(c, "a.json", false));

  answer(200, R"({"models":[{"id":" m1 "},{"id":""},{"id":"m2"}]})");
  EXPECT_EQ(*client().AccountModels(c, "a.json"), (std::vector<std::string>{"m1", "m2"}));
  answer(200, R"({"models":[]})");
  EXPECT_TRUE(client().AccountModels(c, "a.json")->empty());
  answer(200, R"({"other":1})");
  EXPECT_EQ(client().AccountModels(c, "a.json").error().message(),
            "management account models response did not include models");
}

TEST_F(ManagementTest, ListAccountsMapsStatusProviderAndQuota) {
  std::string hour_ahead = timex::format_rfc3339nano(kNow.add(std::chrono::hours(1)));
  std::string hour_ago = timex::format_rfc3339nano(kNow.add(-std::chrono::hours(1)));
  std::string files = R"([
    "claude-me@example.json",
    {"name":"  "},
    {"name":"limited.json","provider":"anthropic","email":" me@x ","unavailable":true,"next_retry_after":")" +
                      hour_ahead + R"("},
    {"name":"past.json","provider":"claude","status":"ERROR","next_retry_after":")" + hour_ago + R"("},
    {"name":"bad-time.json","status":"error","next_retry_after":"soon"},
    {"name":"off.json","type":"OpenAI-OAuth","disabled":true,"label":" Work "},
    {"name":"gem.json","provider":" Gemini ","status":"Active"},
    {"name":"typed.json","type":"Vertex"},
    {"name":"plain.json","quota":{"observed_at":")" + hour_ago + R"("}},
    {"name":"quota.json","provider":"codex","quota":{"observed_at":")" + hour_ago + R"(","signals":{"primary":"90%"}}}
  ])";
  answer(200, R"({"files":)" + files + "}");
  auto wrapped = client().ListAccounts(c);
  ASSERT_TRUE(wrapped) << wrapped.error().message();
  answer(200, files);
  auto bare = client().ListAccounts(c);
  ASSERT_TRUE(bare);
  ASSERT_EQ(wrapped->size(), 9u);
  EXPECT_EQ(bare->size(), wrapped->size());

  struct Want {
    std::string id, provider, label, status;
  };
  std::vector<Want> want = {
      {"claude-me@example.json", "claude", "", "active"}, {"limited.json", "claude", "me@x", "limited"},
      {"past.json", "claude", "", "error"},               {"bad-time.json", "unknown", "", "error"},
      {"off.json", "codex", "Work", "disabled"},          {"gem.json", "gemini", "", "active"},
      {"typed.json", "vertex", "", "active"},             {"plain.json", "unknown", "", "active"},
      {"quota.json", "codex", "", "active"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& a = (*wrapped)[i];
    EXPECT_EQ(a.ID, want[i].id);
    EXPECT_EQ(a.Provider, want[i].provider) << a.ID;
    EXPECT_EQ(a.Label, want[i].label) << a.ID;
    EXPECT_EQ(a.Status, want[i].status) << a.ID;
    EXPECT_EQ(a.ServesModels(), want[i].status == "active") << a.ID;
    EXPECT_EQ((*bare)[i].ID, a.ID);
  }
  EXPECT_EQ((*wrapped)[1].RetryAt, kNow.add(std::chrono::hours(1)));
  EXPECT_TRUE((*wrapped)[2].RetryAt.is_zero());
  EXPECT_TRUE((*wrapped)[7].Quota.empty());
  EXPECT_EQ((*wrapped)[8].Quota.Signals, (std::map<std::string, std::string>{{"primary", "90%"}}));
  EXPECT_EQ((*wrapped)[8].Quota.ObservedAt, kNow.add(-std::chrono::hours(1)));

  answer(200, R"({"files":[]})");
  EXPECT_TRUE(client().ListAccounts(c)->empty());
  answer(200, R"({"items":[]})");
  EXPECT_EQ(client().ListAccounts(c).error().message(), "management auth-files response was not a recognizable list");
  answer(200, R"([{"name":"x","disabled":"yes"}])");
  EXPECT_EQ(client().ListAccounts(c).error().message(), "management auth-files entry was not a recognizable record");
}

TEST_F(ManagementTest, RepliesAreBoundedAndFailuresNamed) {
  answer(200, "[\"" + std::string(managementResponseMaxBytes + 10, 'a') + "\"]");
  auto big = client().ListAccounts(c);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().message().starts_with("management API response was not valid JSON: ")) << big.error().message();

  answer(503, "busy");
  EXPECT_EQ(client().ListAccounts(c).error().message(), "management API returned HTTP 503");
  answer(200, "");
  EXPECT_EQ(client().ListAccounts(c).error().message(), "management API response body was empty");

  ManagementClient empty("  ", *credentials::NewSecret("k"));
  EXPECT_EQ(empty.ListAccounts(c).error().message(), "management API base URL is required");
  ManagementClient closed("http://127.0.0.1:1", *credentials::NewSecret("k"));
  EXPECT_TRUE(closed.ListAccounts(c).error().message().starts_with("management API request failed: "));
}

}  // namespace management_test
}  // namespace halyx::cliproxy
