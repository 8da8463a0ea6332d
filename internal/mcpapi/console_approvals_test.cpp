#include <gtest/gtest.h>

#include <thread>

#include "internal/http/fakes.h"
#include "internal/httpapi/auth.h"
#include "internal/mcpapi/mcp_api.h"
#include "internal/toolstore/fixture_test.h"

namespace halyx::mcpapi {
namespace {

using namespace std::chrono_literals;
using toolstore::testutil::bg;

constexpr std::string_view echoCall =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"hlx_fake__echo","arguments":{"text":"hi"}}})";

class ConsoleApprovalTest : public ::testing::Test {
 protected:
  toolstore::testutil::ToolTestStore db;
  std::shared_ptr<toolstore::SQLiteToolStore> store = std::make_shared<toolstore::SQLiteToolStore>(db.tools);
  std::shared_ptr<toolgateway::Manager> manager =
      std::make_shared<toolgateway::Manager>(store, credentials::NewMemoryVault());
  Timers timers;
  // The caller as the frame would find it again after the approval.
  std::optional<httpapi::auditActor> reauthorized;
  std::vector<std::string> audits;
  std::unique_ptr<MCPAPI> api;
  httpapi::auditActor caller;

  void SetUp() override {
    domain::ToolIntegration i;
    i.ID = "fake";
    i.Name = "Fake";
    i.Transport = std::string(domain::ToolTransportStdio);
    i.Command = HALYX_FAKE_MCP_STDIO;
    i.Enabled = true;
    i.CreatedAt = i.UpdatedAt = timex::Time::from_unix(1700000000);
    ASSERT_TRUE(store->PutToolIntegration(bg, i));
    caller.Type = "token";
    caller.ID = "tok_caller";
    caller.Name = "caller";
    caller.Role = "admin";
    domain::ToolAccessRule rule;
    rule.ToolID = "fake.echo";
    rule.Policy = std::string(domain::ToolPolicyAdminApproves);
    caller.ToolAccess = {rule};
    build();
  }
  void build() {
    Deps d{.Store = store, .Manager = manager, .Timers = timers};
    d.Reauthorize = [this](http::Request& r) -> errs::Result<httpapi::auditActor> {
      return reauthorized ? *reauthorized : httpapi::auditActorFromContext(r.context);
    };
    d.RecordAudit = [this](const http::Request&, std::string_view action, std::string_view, std::string_view id,
                           boost::json::object) { audits.push_back(std::string(action) + " " + std::string(id)); };
    api = std::make_unique<MCPAPI>(std::move(d), std::string(32, 'k'));
  }

  struct Call {
    http::RecordingWriter w;
    ctx::CancelFunc cancel;
    std::thread t;
    ~Call() {
      if (cancel) cancel();
      if (t.joinable()) t.join();
    }
  };
  std::unique_ptr<Call> call() {
    auto c = std::make_unique<Call>();
    auto [cx, cancel] = ctx::with_cancel(httpapi::contextWithAuditActor(bg, caller));
    c->cancel = cancel;
    auto req = std::make_shared<http::Request>(
        http::RequestBuilder("POST", "/mcp").body(std::string(echoCall)).context(cx).build());
    c->t = std::thread([this, req, w = &c->w] { api->handleMCP(*w, *req); });
    return c;
  }
  // The newest record: the call writes its first line feed only after it
  // queued the record.
  std::string pending() {
    auto list = store->ListToolExecutions(bg, {});
    EXPECT_TRUE(list && !list->empty());
    return list && !list->empty() ? list->front().ID : std::string();
  }
  domain::ToolExecution record(const std::string& id) {
    auto found = store->FindToolExecution(bg, id);
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : domain::ToolExecution{};
  }
  struct Decided {
    int status;
    std::string body;
    int code() const { return status; }
  };
  Decided decide(const std::string& id, std::string_view body, std::string decider = "tok_admin2") {
    httpapi::auditActor admin;
    admin.Type = "token";
    admin.ID = std::move(decider);
    admin.Role = "admin";
    http::RecordingWriter w;
    auto r = http::RequestBuilder("POST", "/v1/tool-executions/" + id + "/approval")
                 .path_value("id", id)
                 .body(std::string(body))
                 .context(httpapi::contextWithAuditActor(bg, admin))
                 .build();
    api->decideConsoleToolApproval(w, r);
    return {w.code(), w.body()};
  }
};

// With the service's own intervals: the decision reaches the waiting call.
TEST_F(ConsoleApprovalTest, AnotherAdministratorApprovesAndTheCallReturnsTheResult) {
  auto c = call();
  ASSERT_TRUE(c->w.wait_body(1, 5s));
  EXPECT_EQ(c->w.body(), "\n");
  std::string id = pending();
  EXPECT_EQ(record(id).Status, "awaiting_approval");
  EXPECT_TRUE(record(id).ApprovalRequired);

  auto self = decide(id, R"({"decision":"approve"})", "tok_caller");
  EXPECT_EQ(self.code(), 403);
  EXPECT_NE(self.body.find("A different administrator must approve this call."), std::string::npos);

  auto ok = decide(id, R"({"decision":"approve"})");
  ASSERT_EQ(ok.code(), 200) << ok.body;
  EXPECT_NE(ok.body.find(R"("status":"approved")"), std::string::npos) << ok.body;
  EXPECT_NE(ok.body.find(R"("approved":true)"), std::string::npos) << ok.body;
  EXPECT_EQ(audits, std::vector<std::string>{"tool_integration.approval_decided fake"});

  c->t.join();
  std::string body = c->w.body();
  EXPECT_TRUE(body.starts_with("\n{")) << body;
  EXPECT_NE(body.find(R"("result":{"content":[{"text":"hi","type":"text"}],"resultType":"complete"})"),
            std::string::npos)
      << body;
  EXPECT_EQ(record(id).Status, "succeeded");

  auto again = decide(id, R"({"decision":"decline"})");
  EXPECT_EQ(again.code(), 409);
  EXPECT_NE(again.body.find("This approval was already answered or expired."), std::string::npos);
}

TEST_F(ConsoleApprovalTest, DecisionRouteRefusals) {
  domain::ToolExecution allow;
  allow.ID = "tex_allow";
  allow.IntegrationID = "fake";
  allow.ToolID = "fake.echo";
  allow.ToolName = "echo";
  allow.TokenID = "tok_caller";
  allow.Policy = "allow";
  allow.Status = "succeeded";
  allow.CreatedAt = timex::now();
  ASSERT_TRUE(store->PutToolExecution(bg, allow));
  struct Case {
    std::string id, body;
    int status;
    std::string want;
  } cases[] = {
      {"tex_allow", R"({"decision":"Approve"})", 400, "Choose approve or decline."},
      {"tex_allow", R"({"decision":"approve","note":1})", 400, "Choose approve or decline."},
      {"tex_allow", R"({"decision":"approve"} {})", 400, "Choose approve or decline."},
      {"tex_allow", R"({"decision":"approve"})", 404, "Console approval not found."},
      {"tex_none", R"({"decision":"decline"})", 404, R"("code":"ROUTE_NOT_FOUND")"},
  };
  for (const auto& c : cases) {
    auto w = decide(c.id, c.body);
    EXPECT_EQ(w.code(), c.status) << c.body;
    EXPECT_NE(w.body.find(c.want), std::string::npos) << w.body;
  }
}

TEST_F(ConsoleApprovalTest, DeclineKeepaliveAndDeadline) {
  timers.ApprovalPoll = 10ms;
  timers.ApprovalKeepalive = 15ms;
  build();
  // Declined: the line feeds so far, then the console error result.
  {
    auto c = call();
    ASSERT_TRUE(c->w.wait_body(3, 5s));  // the first line feed and two keep-alives
    std::string id = pending();
    ASSERT_EQ(decide(id, R"({"decision":"decline"})").code(), 200);
    c->t.join();
    std::string body = c->w.body();
    auto json = body.find('{');
    ASSERT_NE(json, std::string::npos) << body;
    EXPECT_EQ(body.substr(0, json), std::string(json, '\n'));
    EXPECT_EQ(body.substr(json),
              R"({"id":3,"jsonrpc":"2.0","result":{"_meta":{"quav.halyx/errorCode":"TOOL_APPROVAL_DENIED"},"content":[{"text":"The tool call was declined or expired. The tool did not run.","type":"text"}],"isError":true,"resultType":"complete"}})"
              "\n");
    auto e = record(id);
    EXPECT_EQ(e.Status, "denied");
    EXPECT_EQ(e.ErrorCode, "TOOL_APPROVAL_DENIED");
    EXPECT_FALSE(e.Approved);
    EXPECT_TRUE(e.CompletedAt.has_value());
    ASSERT_TRUE(store->PruneToolExecutions(bg, timex::now().add(1h)));
  }
  // Nobody decides: the deadline denies it as expired.
  timers.ApprovalTTL = 60ms;
  build();
  auto c = call();
  c->t.join();
  EXPECT_NE(c->w.body().find(R"("quav.halyx/errorCode":"TOOL_APPROVAL_EXPIRED")"), std::string::npos);
  EXPECT_NE(c->w.body().find("The Console approval expired. The tool did not run."), std::string::npos);
  auto list = store->ListToolExecutions(bg, {});
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ(list->front().Status, "denied");
  EXPECT_EQ(list->front().ErrorCode, "TOOL_APPROVAL_EXPIRED");
}

TEST_F(ConsoleApprovalTest, AClientThatLeavesCancelsAndLimitsAndAccessChangesRefuse) {
  // The client goes away while waiting.
  {
    auto c = call();
    ASSERT_TRUE(c->w.wait_body(1, 5s));
    std::string id = pending();
    c->cancel();
    c->t.join();
    EXPECT_EQ(c->w.body(), "\n");
    EXPECT_EQ(record(id).ErrorCode, "TOOL_APPROVAL_CANCELLED");
    EXPECT_EQ(decide(id, R"({"decision":"approve"})").code(), 409);
    ASSERT_TRUE(store->PruneToolExecutions(bg, timex::now().add(1h)));
  }
  // The key's pending limit is full: refused before any line feed.
  {
    caller.Limits.MaxPendingRequests = 1;
    domain::ToolExecution held;
    held.ID = "tex_held";
    held.IntegrationID = "fake";
    held.ToolID = "fake.echo";
    held.ToolName = "echo";
    held.TokenID = caller.ID;
    held.Policy = "admin_approves";
    held.Status = "awaiting_approval";
    held.ApprovalRequired = true;
    held.CreatedAt = timex::now();
    auto queued = store->PutToolApprovalIfBelowLimit(bg, held, 1);
    ASSERT_TRUE(queued && *queued);
    auto c = call();
    c->t.join();
    EXPECT_EQ(c->w.body(),
              R"({"error":{"code":-32003,"message":"Unable to queue this approval; check the pending request limit"},"id":3,"jsonrpc":"2.0"})"
              "\n");
    ASSERT_TRUE(store->PruneToolExecutions(bg, timex::now().add(1h)));
    caller.Limits.MaxPendingRequests = 0;
  }
  // Approved, but meanwhile the key's rule blocks the tool.
  auto c = call();
  ASSERT_TRUE(c->w.wait_body(1, 5s));
  std::string id = pending();
  reauthorized = caller;
  reauthorized->ToolAccess.front().Policy = std::string(domain::ToolPolicyBlock);
  ASSERT_EQ(decide(id, R"({"decision":"approve"})").code(), 200);
  c->t.join();
  EXPECT_NE(c->w.body().find("Access changed while approval was pending. The tool did not run."), std::string::npos)
      << c->w.body();
  EXPECT_EQ(record(id).Status, "denied");
  EXPECT_EQ(record(id).ErrorCode, "TOOL_ACCESS_BLOCKED");
}

}  // namespace
}  // namespace halyx::mcpapi
