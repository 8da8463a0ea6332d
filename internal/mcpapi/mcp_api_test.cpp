#include "internal/mcpapi/mcp_api.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "internal/http/fakes.h"
#include "internal/httpapi/auth.h"
#include "internal/toolstore/fixture_test.h"

namespace halyx::mcpapi {
namespace {

using toolstore::testutil::bg;

domain::ToolAccessRule rule(std::string id, std::string policy) {
  domain::ToolAccessRule r;
  r.ToolID = std::move(id);
  r.Policy = std::move(policy);
  return r;
}

class MCPTest : public ::testing::Test {
 protected:
  toolstore::testutil::ToolTestStore db;
  std::shared_ptr<toolstore::SQLiteToolStore> store = std::make_shared<toolstore::SQLiteToolStore>(db.tools);
  std::shared_ptr<toolgateway::Manager> manager =
      std::make_shared<toolgateway::Manager>(store, credentials::NewMemoryVault());
  MCPAPI api{Deps{.Store = store, .Manager = manager}, std::string(32, 'k')};
  domain::ToolIntegration integration;
  httpapi::auditActor actor;

  void SetUp() override {
    integration.ID = "fake";
    integration.Name = "Fake";
    integration.Transport = std::string(domain::ToolTransportStdio);
    integration.Command = HALYX_FAKE_MCP_STDIO;
    integration.Enabled = true;
    integration.CreatedAt = integration.UpdatedAt = timex::Time::from_unix(1700000000);
    ASSERT_TRUE(store->PutToolIntegration(bg, integration).has_value());
    actor.Type = "token";
    actor.ID = "tok_client01";
    actor.Name = "client";
    actor.ToolAccess = {rule("*", "block"), rule("fake.echo", "allow"), rule("fake.hold", "allow"),
                        rule("fake.env", "ask")};
  }

  struct Reply {
    int status;
    std::string body;
    http::Header header;
  };
  Reply post(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::RecordingWriter w;
    http::RequestBuilder b("POST", "/mcp");
    b.body(body).context(httpapi::contextWithAuditActor(bg, actor));
    for (const auto& [k, v] : headers) b.header(k, v);
    auto r = b.build();
    api.handleMCP(w, r);
    return {w.code(), w.body(), w.sent_header()};
  }
  std::vector<domain::ToolExecution> executions() {
    auto list = store->ListToolExecutions(bg, {});
    EXPECT_TRUE(list.has_value());
    return list ? *list : std::vector<domain::ToolExecution>{};
  }
};

TEST_F(MCPTest, FramingAndProtocolRevisions) {
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string want;  // a fragment of the reply
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","extra":1})", {}, 400,
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"", {}, 400, R"("code":-32700)"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"} {"jsonrpc":"2.0"})", {}, 400,
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping"})", {}, 400, R"("id":"a")"},
      {R"({"JSONRPC":"2.0","id":2,"method":"ping"})", {}, 200, R"({"id":2,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":9007199254740993,"method":"ping"})", {}, 200, R"("id":9007199254740992)"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", {}, 200, R"("code":-32601)"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})", {}, 200,
       R"("protocolVersion":"2024-11-05")"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2026-07-28"}})", {}, 200,
       R"({"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2025-11-25","serverInfo":{"name":"quav-halyx")"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18"}}})",
       {{"Mcp-Protocol-Version", "2025-11-25"}}, 400, R"("data":{"reason":"protocol version mismatch"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {{"Mcp-Protocol-Version", "2027-01-01"}}, 400,
       R"("reason":"unsupported protocol version")"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a","_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})",
       {{"Mcp-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "b"}}, 400,
       R"("reason":"name mismatch")"},
  };
  for (const auto& c : cases) {
    auto reply = post(c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_NE(reply.body.find(c.want), std::string::npos) << c.body << "\n" << reply.body;
    if (!reply.body.empty()) EXPECT_EQ(reply.header.get("Cache-Control"), "no-store");
  }
  auto init = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  EXPECT_TRUE(init.header.get("Mcp-Session-Id").starts_with("hlx_req_")) << init.header.get("Mcp-Session-Id");
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status, 202);
}

TEST_F(MCPTest, ListsOnlyTheToolsTheRulesGrant) {
  auto reply = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_EQ(reply.status, 200);
  // "ask" tools are hidden from clients that cannot answer approvals.
  EXPECT_NE(reply.body.find(R"("name":"hlx_fake__echo")"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find(R"("name":"hlx_fake__hold")"), std::string::npos) << reply.body;
  EXPECT_EQ(reply.body.find("hlx_fake__env"), std::string::npos) << reply.body;
  EXPECT_EQ(reply.body.find("hlx_fake__fail"), std::string::npos) << reply.body;

  // An invalid rule list grants nothing; the environment token gets the notice.
  actor.ToolAccess = {rule("*", "allow"), rule("*", "allow")};
  actor.ID = "bootstrap";
  auto none = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_NE(none.body.find(R"("tools":[])"), std::string::npos) << none.body;
  EXPECT_NE(none.body.find(R"("notice":"Environment tokens cannot)"), std::string::npos) << none.body;
}

TEST_F(MCPTest, ListsReviewedToolsWithSchemasNarrowedToInputRules) {
  std::string describe = ::testing::TempDir() + "/mcp-describe-" + std::to_string(::getpid());
  std::remove(describe.c_str());
  integration.Args = std::vector<std::string>{"--describe", describe};
  ASSERT_TRUE(store->PutToolIntegration(bg, integration).has_value());
  domain::ToolInputRule limited;
  limited.AllowedValues = std::vector<std::string>{R"("hi")", R"("ho")"};
  actor.ToolAccess = {rule("*", "block"), rule("fake.echo", "allow"), rule("fake.env", "allow")};
  actor.ToolAccess[1].Inputs = {{"text", limited}};
  actor.ToolAccess[2].Inputs = {{"name", domain::ToolInputRule{.FixedValue = R"("HOME")"}}};
  auto reply = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(R"("inputSchema":{"properties":{"text":{"enum":["hi","ho"],"type":"string"}},"required":["text"],"type":"object"},"name":"hlx_fake__echo")"),
            std::string::npos)
      << reply.body;
  EXPECT_NE(reply.body.find(R"("inputSchema":{"properties":{},"required":[],"type":"object"},"name":"hlx_fake__env")"),
            std::string::npos)
      << reply.body;
  // The first listing settled the integration; its tools were accepted as found.
  auto accepted = store->ListAcceptedTools(bg, "fake");
  ASSERT_TRUE(accepted.has_value());
  EXPECT_GT(accepted->size(), 2u);

  // A changed definition is no longer offered, and its call is refused for review.
  { std::ofstream(describe) << "changed"; }
  manager->ForgetIntegration("fake");
  auto changed = post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(changed.body.find("hlx_fake__echo"), std::string::npos) << changed.body;
  auto call = post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"hlx_fake__echo","arguments":{"text":"hi"}}})");
  EXPECT_NE(call.body.find(R"("code":-32003,"message":"This tool is new or changed and waits for an admin to review it")"),
            std::string::npos)
      << call.body;
  std::remove(describe.c_str());
}

TEST_F(MCPTest, RecordingIntegrationsHandOverTheInputsOfEveryCall) {
  integration.RecordInputs = true;
  ASSERT_TRUE(store->PutToolIntegration(bg, integration).has_value());
  std::vector<std::pair<std::string, std::string>> recorded;
  MCPAPI recording{Deps{.Store = store,
                        .Manager = manager,
                        .RecordInputs = [&](std::string_view id, std::string_view raw) {
                          recorded.emplace_back(id, raw);
                        }},
                   std::string(32, 'k')};
  domain::ToolInputRule fixed_text{.FixedValue = R"("fixed")"};
  actor.ToolAccess = {rule("*", "block"), rule("fake.echo", "allow")};
  actor.ToolAccess[1].Inputs = {{"text", fixed_text}};
  auto send = [&](const std::string& params) {
    http::RecordingWriter w;
    http::RequestBuilder b("POST", "/mcp");
    b.body(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}")
        .context(httpapi::contextWithAuditActor(bg, actor));
    auto r = b.build();
    recording.handleMCP(w, r);
    return w.body();
  };
  // A call that ran: the arguments it was sent with, once.
  EXPECT_NE(send(R"({"name":"fake.echo","arguments":{"z":1,"text":"mine"}})").find(R"("text":"fixed")"),
            std::string::npos);
  // A refused call hands over its record's id too; one without a record, nothing.
  send(R"({"name":"fake.fail","arguments":{"a":1}})");
  send(R"({"name":"nope.echo"})");
  auto list = executions();
  ASSERT_EQ(list.size(), 2u);
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0], (std::pair<std::string, std::string>{list[1].ID, R"({"text":"fixed","z":1})"}));
  EXPECT_EQ(recorded[1].first, list[0].ID);
  EXPECT_EQ(list[0].Status, "blocked");
}

TEST_F(MCPTest, CallsRunTheToolAndLeaveOneRecordEach) {
  struct Case {
    std::string params;
    std::string want;
    std::string status;  // of the record left, empty for none
    std::string code;
  } cases[] = {
      {R"({"name":"hlx_fake__echo","arguments":{"text":"hi <b>"}})",
       R"("result":{"content":[{"text":"hi \u003cb\u003e","type":"text"}],"resultType":"complete"})", "succeeded", ""},
      {R"({"name":"fake.fail"})", R"("code":-32003,"message":"This client API key cannot use this tool")", "blocked",
       "TOOL_ACCESS_BLOCKED"},
      {R"({"name":"fake.env"})", "This tool requires approval, but the client does not support approval requests.",
       "denied", "CLIENT_APPROVAL_UNSUPPORTED"},
      {R"({"name":"fake.echo","arguments":null})", "Tool arguments must be a JSON object", "", ""},
      {R"({"name":"bad name"})", R"("message":"Unknown tool")", "", ""},
      {R"({"name":"nope.echo"})", R"("message":"Unknown tool")", "", ""},
  };
  for (const auto& c : cases) {
    auto before = executions().size();
    auto reply = post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":)" + c.params + "}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find(c.want), std::string::npos) << c.params << "\n" << reply.body;
    auto after = executions();
    if (c.status.empty()) {
      EXPECT_EQ(after.size(), before) << c.params;
      continue;
    }
    ASSERT_EQ(after.size(), before + 1) << c.params;
    EXPECT_EQ(after.front().Status, c.status) << c.params;
    EXPECT_EQ(after.front().ErrorCode, c.code) << c.params;
    EXPECT_EQ(after.front().TokenID, "tok_client01");
    EXPECT_TRUE(after.front().ID.starts_with("tex_") && after.front().ID.size() == 36);
  }
}

TEST_F(MCPTest, HourlyLimitCountsTheCallsOfOneTokenAndTool) {
  actor.ToolAccess = {domain::ToolAccessRule{.ToolID = "fake.echo", .Policy = "allow", .MaxCallsPerHour = 1}};
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"fake.echo"}})";
  EXPECT_NE(post(call).body.find(R"("resultType":"complete")"), std::string::npos);
  auto second = post(call);
  EXPECT_NE(second.body.find("This client API key reached its hourly limit for this tool. Try again later."),
            std::string::npos)
      << second.body;
  EXPECT_EQ(executions().front().Status, domain::ToolExecutionBlocked);
  EXPECT_EQ(executions().front().ErrorCode, "TOOL_RATE_LIMITED");
  actor.ID = "tok_other001";
  EXPECT_EQ(post(call).body.find("hourly limit"), std::string::npos);
}

TEST_F(MCPTest, SeventeenthConcurrentCallOfATokenIsBusy) {
  std::vector<std::thread> held;
  for (int i = 0; i < 16; ++i) {
    held.emplace_back([this] {
      auto reply = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"fake.hold"}})");
      EXPECT_NE(reply.body.find("released"), std::string::npos) << reply.body;
    });
  }
  // Wait until all sixteen are recorded as running.
  auto running = [&] {
    int n = 0;
    for (const auto& e : executions()) n += e.Status == domain::ToolExecutionRunning;
    return n;
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (running() < 16 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(running(), 16);
  auto busy = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"fake.echo"}})");
  EXPECT_NE(busy.body.find("The tools gateway is busy. Try this call again."), std::string::npos) << busy.body;
  EXPECT_EQ(executions().front().ErrorCode, "TOOL_GATEWAY_BUSY");
  // Another token is not held up by this one's calls.
  auto other = actor;
  actor.ID = "tok_other001";
  EXPECT_NE(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"fake.echo"}})").body.find(
                R"("resultType":"complete")"),
            std::string::npos);
  actor = other;
  auto call_as = integration;
  call_as.CallerTokenID = actor.ID;
  ASSERT_TRUE(manager->Call(bg, call_as, "release", R"({"count":16})").has_value());
  for (auto& t : held) t.join();
}

// The revision and metadata of a client that can answer approval requests.
const std::vector<std::pair<std::string, std::string>> modernHeaders = {
    {"Mcp-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "fake.env"}};
const std::string modernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{"elicitation":{}}})";

std::string callEnv(const std::string& arguments, const std::string& extra = "") {
  return R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"fake.env","arguments":)" + arguments +
         "," + modernMeta + extra + "}}";
}

std::string stateOf(const std::string& body) {
  auto v = rawjson::parse(body);
  if (!v) return "";
  const auto* result = v->find("result");
  const auto* state = result ? result->find("requestState") : nullptr;
  return state ? state->text() : "";
}

TEST_F(MCPTest, ClientApprovalRunsTheCallOnceAfterAnAcceptedAnswer) {
  const std::string args = R"({"name":"HOME"})";
  auto asked = post(callEnv(args), modernHeaders);
  ASSERT_NE(asked.body.find(R"("resultType":"input_required")"), std::string::npos) << asked.body;
  EXPECT_NE(asked.body.find(R"("message":"Allow Fake to run env for this call?")"), std::string::npos);
  std::string state = stateOf(asked.body);
  ASSERT_FALSE(state.empty());
  EXPECT_EQ(executions().front().Status, domain::ToolExecutionAwaitingApproval);

  auto answer = [&](const std::string& arguments, const std::string& st, const std::string& confirm) {
    return post(callEnv(arguments, R"(,"requestState":")" + st +
                                       R"(","inputResponses":{"approval":{"action":"accept","content":{"confirm":)" +
                                       confirm + "}}}"),
                modernHeaders);
  };
  struct Case {
    std::string arguments, state, confirm, want;
  } refused[] = {
      {R"({"name":"PATH"})", state, "true", "Approval state is invalid or expired"},
      {args, state + "x", "true", "Approval state is invalid or expired"},
      {args, "garbage", "true", "Approval state is invalid or expired"},
  };
  for (const auto& c : refused) {
    auto reply = answer(c.arguments, c.state, c.confirm);
    EXPECT_NE(reply.body.find(c.want), std::string::npos) << reply.body;
  }
  auto ran = answer(args, state, "true");
  EXPECT_NE(ran.body.find(R"("resultType":"complete")"), std::string::npos) << ran.body;
  EXPECT_EQ(ran.body.find("isError"), std::string::npos) << ran.body;
  auto list = executions();
  EXPECT_EQ(list.front().Status, domain::ToolExecutionSucceeded);
  EXPECT_TRUE(list.front().Approved);
  auto again = answer(args, state, "true");
  EXPECT_NE(again.body.find(R"("code":-32602,"message":"Approval request is no longer available")"), std::string::npos)
      << again.body;

  // "true" as text is a refusal; another token cannot use the state.
  auto second = stateOf(post(callEnv(args), modernHeaders).body);
  auto other = actor;
  actor.ID = "tok_other001";
  EXPECT_NE(answer(args, second, "true").body.find("Approval state is invalid or expired"), std::string::npos);
  actor = other;
  EXPECT_NE(answer(args, second, R"("true")").body.find("The tool call was declined."), std::string::npos);
  EXPECT_EQ(executions().front().ErrorCode, "TOOL_APPROVAL_DENIED");

  // An older client cannot answer: refused while nothing waits, and told
  // of the waiting request otherwise.
  auto old_client = post(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"fake.env"}})");
  EXPECT_NE(old_client.body.find("does not support approval requests"), std::string::npos) << old_client.body;
  (void)post(callEnv(args), modernHeaders);
  auto waiting = post(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"fake.env"}})");
  EXPECT_NE(waiting.body.find("is already pending"), std::string::npos) << waiting.body;
}

// A scanner that finds nothing itself: the pattern detectors of the policy
// still find card numbers and the like.
class QuietProcessor : public dataprotection::Processor {
 public:
  errs::Result<dataprotection::RedactionResult> Redact(const ctx::Context&, std::string_view) override {
    return dataprotection::RedactionResult{};
  }
};

class CountingStats : public dataprotection::StatsRecorder {
 public:
  void Record(domain::DataProtectionStatEvent event) override {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  }
  std::mutex mu;
  std::vector<domain::DataProtectionStatEvent> events;
};

TEST_F(MCPTest, ProtectedIntegrationsHaveTheirArgumentsAndResultsChecked) {
  auto stats = std::make_shared<CountingStats>();
  bool processor = true;
  auto protectedAPI = [&] {
    Deps d{.Store = store, .Manager = manager};
    if (processor) d.Processor = std::make_shared<QuietProcessor>();
    d.Policy = [](const ctx::Context&) -> errs::Result<dataprotection::Policy> { return dataprotection::Policy{}; };
    d.Stats = stats;
    return std::make_shared<MCPAPI>(std::move(d), std::string(32, 'k'));
  };
  integration.DataProtection = true;
  integration.UpdatedAt = timex::Time::from_unix(1700000050);
  ASSERT_TRUE(store->PutToolIntegration(bg, integration).has_value());
  auto call = [&](MCPAPI& a, const std::string& arguments) {
    http::RecordingWriter w;
    auto r = http::RequestBuilder("POST", "/mcp")
                 .body(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"fake.echo","arguments":)" +
                       arguments + "}}")
                 .context(httpapi::contextWithAuditActor(bg, actor))
                 .build();
    a.handleMCP(w, r);
    return w.body();
  };
  struct Case {
    bool processor;
    std::string arguments;
    std::string want;
    std::string status, code, outcome;
  } cases[] = {
      {true, R"({"text":"card 4111 1111 1111 1111"})",
       R"("error":{"code":-32003,"data":{"categories":["payment"],"code":"TOOL_INPUT_DATA_PROTECTION_BLOCKED","stage":"input"},"message":"Data Protection blocked the tool input. The tool did not run."})",
       "blocked", "TOOL_INPUT_DATA_PROTECTION_BLOCKED", "blocked"},
      {true, R"({"text":"hello"})", R"("text":"hello")", "succeeded", "", "clean"},
      {false, R"({"text":"hello"})", R"("code":"TOOL_DATA_PROTECTION_UNAVAILABLE","stage":"input")", "blocked",
       "TOOL_DATA_PROTECTION_UNAVAILABLE", "incomplete"},
  };
  for (const auto& c : cases) {
    processor = c.processor;
    auto a = protectedAPI();
    auto body = call(*a, c.arguments);
    EXPECT_NE(body.find(c.want), std::string::npos) << c.arguments << "\n" << body;
    auto e = executions().front();
    EXPECT_EQ(e.Status, c.status) << c.arguments;
    EXPECT_EQ(e.ErrorCode, c.code) << c.arguments;
    ASSERT_TRUE(e.DataProtection.has_value());
    std::lock_guard lock(stats->mu);
    ASSERT_FALSE(stats->events.empty());
    EXPECT_EQ(stats->events.back().Outcome, c.outcome) << c.arguments;
    EXPECT_TRUE(stats->events.back().ToolCall);
    stats->events.clear();
  }
}

TEST(ApprovalSigner, StatesExpireAndBindTheirCaller) {
  ApprovalSigner signer(std::string(32, 's'));
  toolApprovalState s{"tex_1", "tok_a", "x.y", toolArgumentsDigest("{}"), "", 1000};
  auto signed_state = signer.sign(s);
  ASSERT_TRUE(signed_state.has_value());
  struct Case {
    std::string actor, tool;
    int64_t now;
    const errs::Error* want;
  } cases[] = {{"tok_a", "x.y", 1000, nullptr},
               {"tok_a", "x.y", 1001, &errToolApprovalExpired},
               {"tok_b", "x.y", 1000, &errInvalidApprovalBinding},
               {"tok_a", "x.z", 1000, &errInvalidApprovalBinding}};
  for (const auto& c : cases) {
    auto v = signer.verify(*signed_state, c.actor, c.tool, "{}", c.now);
    if (c.want == nullptr) {
      EXPECT_TRUE(v.has_value()) << c.actor << c.tool << c.now;
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_TRUE(errs::is(v.error(), *c.want)) << v.error().message();
    }
  }
  ApprovalSigner other(std::string(32, 't'));
  auto forged = other.verify(*signed_state, "tok_a", "x.y", "{}", 0);
  ASSERT_FALSE(forged.has_value());
  EXPECT_TRUE(errs::is(forged.error(), errInvalidApprovalSignature));
  // Key order and spacing of the arguments do not change the digest.
  EXPECT_EQ(toolArgumentsDigest(R"({"b":1,"a":[1,2]})"), toolArgumentsDigest(R"({ "a":[1,2], "b":1 })"));
}

TEST_F(MCPTest, TheBuiltinIntegrationIsListedCalledAndRecorded) {
  BuiltinIntegration web;
  web.Integration.ID = "web";
  web.Integration.Name = "Web";
  web.Integration.Transport = std::string(builtinTransport);
  web.Integration.Enabled = true;
  domain::GatewayTool search;
  search.ID = "web.search";
  search.IntegrationID = "web";
  search.Name = "search";
  search.Title = "Web search";
  search.InputSchema = R"({"type":"object"})";
  web.Tools = {search};
  std::vector<std::string> calls;
  web.Call = [&](const ctx::Context&, std::string_view tool, std::string_view args) -> errs::Result<rawjson::Value> {
    calls.push_back(std::string(tool) + " " + std::string(args));
    return *rawjson::parse(R"({"content":[{"type":"text","text":"Web search is turned off on this machine."}],"isError":true})");
  };
  MCPAPI with_web{Deps{.Store = store, .Builtin = web, .Manager = manager}, std::string(32, 'k')};
  auto send = [&](const std::string& body) {
    http::RecordingWriter w;
    http::RequestBuilder b("POST", "/mcp");
    b.body(body).context(httpapi::contextWithAuditActor(bg, actor));
    auto r = b.build();
    with_web.handleMCP(w, r);
    return w.body();
  };
  actor.ToolAccess = {rule("*", "block"), rule("web.*", "allow")};
  auto listed = send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_NE(listed.find(R"("name":"hlx_web__search")"), std::string::npos) << listed;
  auto called = send(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"hlx_web__search","arguments":{"query":"q"}}})");
  EXPECT_NE(called.find(R"("text":"Web search is turned off on this machine.")"), std::string::npos) << called;
  EXPECT_NE(called.find(R"("isError":true)"), std::string::npos) << called;
  EXPECT_EQ(calls, std::vector<std::string>{R"(search {"query":"q"})"});
  auto recorded = executions();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].ToolID, "web.search");
  EXPECT_EQ(recorded[0].Status, domain::ToolExecutionFailed);
  EXPECT_EQ(recorded[0].ErrorCode, "TOOL_EXECUTION_ERROR");

  // A stored integration with the id "web" takes the built-in one's place.
  domain::ToolIntegration stored = integration;
  stored.ID = "web";
  ASSERT_TRUE(store->PutToolIntegration(bg, stored).has_value());
  actor.ToolAccess = {rule("*", "allow")};
  listed = send(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  EXPECT_EQ(listed.find(R"("title":"Web search")"), std::string::npos) << listed;
  (void)send(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"hlx_web__echo","arguments":{}}})");
  EXPECT_EQ(calls.size(), 1u);
}

}  // namespace
}  // namespace halyx::mcpapi
