#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <fstream>
#include <set>

#include <fmt/format.h>

#include "internal/base64/base64.h"
#include "internal/http/fakes.h"
#include "internal/textfmt/textfmt.h"
#include "internal/httpapi/auth.h"
#include "internal/httpapi/testutil_test.h"
#include "internal/mcpapi/mcp_api.h"
#include "internal/toolintegrationapi/toolintegration_api.h"
#include "internal/toolstore/toolstore.h"

namespace halyx::toolintegrationapi {
namespace {

using namespace httpapi::testing;
namespace json = boost::json;

const std::string kToken = "tools-secret";
const ctx::Context bg = ctx::background();

class ToolRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    raw = open_store(dir);
    tools = std::make_shared<toolstore::SQLiteToolStore>(*raw);
    manager = std::make_shared<toolgateway::Manager>(tools, vault);
    activity = std::make_shared<toolactivity::Service>(toolactivity::Config{.Store = tools, .Vault = vault});
    httpapi::ServerConfig cfg;
    cfg.AuthToken = kToken;
    server = httpapi::Server::NewServer(cfg, raw, vault);
    Deps d;
    d.Store = tools;
    d.AuditWriter = tools;
    d.Activity = tools;
    d.ActivityService = activity;
    d.Manager = manager;
    d.Vault = vault;
    d.NotifyToolListChanged = [this] { ++notified; };
    d.BuiltinWebTools = [this] { return builtin_tools; };
    api = std::make_shared<ToolIntegrationAPI>(*server, std::move(d));
    auto registered = server->registerRoutes("tool integrations", routes(api));
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    live = std::make_unique<LiveServer>(server->Handler());
  }
  void TearDown() override {
    live.reset();
    (void)activity->Close(bg);
    (void)manager->Close(bg);
    if (server) (void)server->Close(bg);
  }
  Reply call(const std::string& method, const std::string& target, const std::string& body = "") {
    return live->send(method, target, {{"Authorization", "Bearer " + kToken}, {"Content-Type", "application/json"}},
                      body);
  }
  std::vector<domain::AuditEvent> audits(const std::string& action) {
    domain::AuditEventFilter f;
    f.Action = action;
    auto list = raw->ListAuditEvents(bg, f);
    EXPECT_TRUE(list.has_value());
    return list ? *list : std::vector<domain::AuditEvent>{};
  }
  std::string localIntegration(const std::string& id, const std::string& describe_file) {
    json::object body{{"id", id},
                      {"name", "Local " + id},
                      {"transport", "stdio"},
                      {"command", HALYX_FAKE_MCP_STDIO},
                      {"args", json::array{"--describe", describe_file}},
                      {"environment", json::object{{"API_KEY", "local-secret"}}}};
    return json::serialize(body);
  }

  TempDir dir;
  std::shared_ptr<credentials::Vault> vault = credentials::NewMemoryVault();
  std::shared_ptr<store::SQLiteStore> raw;
  std::shared_ptr<toolstore::SQLiteToolStore> tools;
  std::shared_ptr<toolgateway::Manager> manager;
  std::shared_ptr<toolactivity::Service> activity;
  std::shared_ptr<httpapi::Server> server;
  std::shared_ptr<ToolIntegrationAPI> api;
  std::unique_ptr<LiveServer> live;
  int notified = 0;
  std::vector<domain::GatewayTool> builtin_tools;
};

TEST(IntegrationRules, ValidationOrderAndMessages) {
  auto remote = [] {
    domain::ToolIntegration i;
    i.ID = "remote-one";
    i.Name = "Remote";
    i.Transport = "streamable_http";
    i.URL = "https://tools.example:8443/mcp";
    return i;
  };
  struct Case {
    std::string name;
    std::function<void(domain::ToolIntegration&)> change;
    std::string want;  // "" passes
  } cases[] = {
      {"valid remote", [](auto&) {}, ""},
      {"upper-case scheme", [](auto& i) { i.URL = "HTTPS://tools.example/mcp"; }, ""},
      {"remote with args", [](auto& i) { i.Args = std::vector<std::string>{"a"}; }, ""},
      {"id Web", [](auto& i) { i.ID = "Web"; }, "Tool integration ID must use lowercase letters, numbers, and hyphens."},
      {"id of one letter", [](auto& i) { i.ID = "a"; }, "Tool integration ID must use lowercase letters, numbers, and hyphens."},
      {"id of 49", [](auto& i) { i.ID = "a" + std::string(48, 'b'); }, "Tool integration ID must use lowercase letters, numbers, and hyphens."},
      {"name of 101 bytes", [](auto& i) { i.Name = std::string(101, 'n'); }, "Tool integration name is required and must be 100 characters or fewer."},
      {"name of 51 two-byte characters", [](auto& i) {
         i.Name.clear();
         for (int k = 0; k < 51; ++k) i.Name += "\xc3\xa9";
       }, "Tool integration name is required and must be 100 characters or fewer."},
      {"transport", [](auto& i) { i.Transport = "sse"; }, "Tool integration transport is not supported."},
      {"unknown mode before stdio rule", [](auto& i) { i.Transport = "stdio"; i.AuthMode = "oauth"; }, "Tool integration authentication mode is not supported."},
      {"per_token stdio", [](auto& i) { i.Transport = "stdio"; i.AuthMode = "per_token"; }, "Each-token sign-in is available only for remote tool integrations."},
      {"65 args", [](auto& i) { i.Args = std::vector<std::string>(65, "a"); }, "Tool integration supports at most 64 command arguments."},
      {"4097-byte arg", [](auto& i) { i.Args = std::vector<std::string>{std::string(4097, 'a')}; }, "Tool integration command arguments are invalid."},
      {"user info", [](auto& i) { i.URL = "https://u:p@tools.example/mcp"; }, "Remote tool integration URL must be an http or https MCP endpoint without credentials, query parameters, or fragments."},
      {"query", [](auto& i) { i.URL = "https://tools.example/mcp?a=1"; }, "Remote tool integration URL must be an http or https MCP endpoint without credentials, query parameters, or fragments."},
      {"fragment", [](auto& i) { i.URL = "https://tools.example/mcp#x"; }, "Remote tool integration URL must be an http or https MCP endpoint without credentials, query parameters, or fragments."},
      {"ftp", [](auto& i) { i.URL = "ftp://tools.example/mcp"; }, "Remote tool integration URL must be an http or https MCP endpoint without credentials, query parameters, or fragments."},
      {"no host", [](auto& i) { i.URL = "https:///mcp"; }, "Remote tool integration URL must be an http or https MCP endpoint without credentials, query parameters, or fragments."},
      {"remote command", [](auto& i) { i.Command = "x"; }, "Remote tool integrations cannot include a command."},
      {"remote env", [](auto& i) { i.EnvironmentNames = std::vector<std::string>{"A"}; }, "Remote tool integrations cannot include environment values."},
      {"local blank command", [](auto& i) { i.Transport = "stdio"; i.URL = ""; }, "Local tool integrations require a valid command."},
      {"local url", [](auto& i) { i.Transport = "stdio"; i.Command = "x"; }, "Local tool integrations cannot include a URL."},
      {"local headers", [](auto& i) { i.Transport = "stdio"; i.URL = ""; i.Command = "x"; i.HeaderNames = std::vector<std::string>{"A"}; }, "Local tool integrations cannot include HTTP headers."},
  };
  for (const auto& c : cases) {
    auto i = remote();
    c.change(i);
    auto st = validateToolIntegrationInput(i);
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.name;
  }
}

TEST(IntegrationRules, SecretsAndGeneratedIDs) {
  using M = std::map<std::string, std::string>;
  const std::string invalid_header = "Tool integration headers contain an invalid name or value.";
  const std::string invalid_env = "Tool integration environment contains an invalid name or value.";
  struct Case {
    M headers, env;
    std::string want;
  } cases[] = {
      {{{"x-api-key", "a"}, {"X-API-KEY", "b"}}, {}, "Tool integration headers contain duplicate names."},
      {{{"Host", "a"}}, {}, invalid_header},
      {{{"Mcp-Session-Id", "a"}}, {}, invalid_header},
      {{{"mcp-param-region", "a"}}, {}, invalid_header},
      {{{"X-Key", "   "}}, {}, invalid_header},
      {{{"X-Key", "a\nb"}}, {}, invalid_header},
      {{{"X Key", "a"}}, {}, invalid_header},
      {{}, {{"1ABC", "v"}}, invalid_env},
      {{}, {{"A-B", "v"}}, invalid_env},
      {{}, {{std::string(129, 'A'), "v"}}, invalid_env},
      {{}, {{"A", std::string("a\0b", 3)}}, invalid_env},
      {{{"X", std::string(65535, 'v')}}, {}, ""},
      {{{"X", std::string(65535, 'v')}}, {{"Y", ""}}, "Tool integration credentials are too large."},
  };
  for (const auto& c : cases) {
    auto out = normalizeToolIntegrationSecrets(c.headers, c.env);
    EXPECT_EQ(out ? "" : out.error().message(), c.want);
  }
  auto ok = normalizeToolIntegrationSecrets({{" x-api-key ", "k"}, {"authorization", "Bearer t"}}, {{"B", "1"}, {"A", ""}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Names.Headers, (std::vector<std::string>{"Authorization", "X-Api-Key"}));
  EXPECT_EQ(ok->Names.Environment, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(ok->Config.Headers.at("X-Api-Key"), "k");

  struct IDCase {
    std::string name, prefix;
  } ids[] = {{"GitHub Issues!", "github-issues-"}, {"42 tools", "tool-"}, {"!!!", "tool-"},
             {"\xc3\xa9t\xc3\xa9", "t-"}, {std::string(40, 'a'), std::string(32, 'a') + "-"}};
  for (const auto& c : ids) {
    auto id = generatedToolIntegrationID(c.name);
    EXPECT_TRUE(id.starts_with(c.prefix)) << c.name << " -> " << id;
    EXPECT_EQ(id.size(), c.prefix.size() + 8) << id;
    EXPECT_TRUE(validToolIntegrationID(id)) << id;
  }
  EXPECT_TRUE(resolveToolSecret(bg, *credentials::NewMemoryVault(), "")->Headers.empty());
}

TEST_F(ToolRoutes, CreateKeepsSecretsInTheVaultOnly) {
  auto created = call("POST", "/v1/tool-integrations",
                      R"({"id":"  remote-api  ","name":" Remote ","transport":"streamable_http","url":"https://tools.example/mcp","headers":{"x-api-key":"header-secret"}})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.body.find("header-secret"), std::string::npos);
  EXPECT_EQ(created.body.find("credential://"), std::string::npos);
  auto v = created.json().as_object();
  EXPECT_EQ(v.at("id"), "remote-api");
  EXPECT_EQ(v.at("name"), "Remote");
  EXPECT_EQ(v.at("headerNames"), (json::array{"X-Api-Key"}));
  EXPECT_EQ(v.at("authMode"), "shared");
  EXPECT_EQ(v.at("enabled"), true);
  EXPECT_FALSE(v.contains("environmentNames"));
  EXPECT_FALSE(v.contains("blockedByTeam"));
  std::vector<std::string> keys;
  for (const auto& m : v) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "transport", "url", "commandConfigured", "argumentCount",
                                            "headerNames", "authMode", "dataProtection", "enabled", "recordInputs",
                                            "createdAt", "updatedAt"}));
  auto secret = vault->Resolve(bg, "credential://tool-integration/remote-api/config");
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->Value(), R"({"headers":{"X-Api-Key":"header-secret"}})");
  EXPECT_EQ(notified, 1);
  auto events = audits("tool_integration.created");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::serialize(events[0].Metadata),
            R"({"dataProtection":false,"enabled":true,"environmentCount":0,"headerCount":1,"recordInputs":false,"transport":"streamable_http"})");

  struct Refusal {
    std::string method, target, body;
    int status;
    std::string code, message;
  } refusals[] = {
      {"POST", "/v1/tool-integrations", R"({"id":"remote-api","name":"Again","transport":"streamable_http","url":"https://x.example/mcp"})", 409, "RESOURCE_IN_USE", "A tool integration with this ID already exists."},
      {"POST", "/v1/tool-integrations", R"({"id":"web","name":"Web","transport":"streamable_http","url":"https://x.example/mcp"})", 409, "RESOURCE_IN_USE", "This tool integration ID is reserved for the built-in web tools."},
      {"POST", "/v1/tool-integrations", R"({"id":"Web","name":"Web","transport":"streamable_http","url":"https://x.example/mcp"})", 400, "INVALID_REQUEST", "Tool integration ID must use lowercase letters, numbers, and hyphens."},
      {"POST", "/v1/tool-integrations", R"({"id":"dup","name":"D","transport":"streamable_http","url":"https://x.example/mcp","headers":{"x-api-key":"a","X-API-KEY":"b"}})", 400, "INVALID_REQUEST", "Tool integration headers contain duplicate names."},
      {"POST", "/v1/tool-integrations", R"({"id":"env","name":"E","transport":"streamable_http","url":"https://x.example/mcp","environment":{"A":"b"}})", 400, "INVALID_REQUEST", "Remote tool integrations cannot include environment values."},
      {"POST", "/v1/tool-integrations", R"({"id":"pt","name":"P","transport":"stdio","command":"x","authMode":"per_token","environment":{"A":"b"}})", 400, "INVALID_REQUEST", "Each-token sign-in cannot use shared credentials."},
      {"POST", "/v1/tool-integrations", R"({"id":"pt","name":"P","transport":"stdio","command":"x","authMode":"per_token"})", 400, "INVALID_REQUEST", "Each-token sign-in is available only for remote tool integrations."},
      {"POST", "/v1/tool-integrations", R"({"id":"x1","name":"X","transport":"stdio","command":"x","extra":1})", 400, "INVALID_JSON", "Request body must be a valid tool integration."},
      {"POST", "/v1/tool-integrations", R"({"id":"x1","name":"X","transport":"stdio","command":"x"} {})", 400, "INVALID_JSON", "Request body must be a valid tool integration."},
      {"PATCH", "/v1/tool-integrations/remote-api", R"({})", 400, "INVALID_REQUEST", "Tool integration update has no changes."},
      {"PATCH", "/v1/tool-integrations/remote-api", R"({"id":"other"})", 400, "INVALID_JSON", "Request body must be a valid tool integration update."},
      {"GET", "/v1/tool-integrations/Remote_API", "", 400, "INVALID_REQUEST", "Tool integration ID is invalid."},
      {"GET", "/v1/tool-integrations/missing", "", 404, "TOOL_INTEGRATION_NOT_FOUND", "Tool integration was not found."},
  };
  for (const auto& c : refusals) {
    auto reply = call(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << reply.body;
    EXPECT_EQ(reply.json().at("error").at("code"), c.code.c_str()) << c.body;
    EXPECT_EQ(reply.json().at("error").at("message"), c.message.c_str()) << c.body;
  }
  // Refusals leave no vault entry and no audit event behind.
  EXPECT_FALSE(vault->Resolve(bg, "credential://tool-integration/dup/config").has_value());
  EXPECT_EQ(audits("tool_integration.created").size(), 1u);
  EXPECT_EQ(notified, 1);

  auto generated = call("POST", "/v1/tool-integrations", R"({"name":"!!!","transport":"streamable_http","url":"https://x.example/mcp"})");
  ASSERT_EQ(generated.status, 201) << generated.body;
  EXPECT_TRUE(std::string(generated.json().at("id").as_string()).starts_with("tool-"));
  auto list = call("GET", "/v1/tool-integrations");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.json().at("data").as_array().size(), 2u);
}

TEST_F(ToolRoutes, UpdateFactsAndDeletion) {
  std::string describe = dir.path() + "/describe";
  ASSERT_EQ(call("POST", "/v1/tool-integrations", localIntegration("local", describe)).status, 201);
  auto before = call("GET", "/v1/tool-integrations/local").json();
  EXPECT_EQ(before.at("environmentNames"), (json::array{"API_KEY"}));
  EXPECT_EQ(before.at("commandConfigured"), true);
  EXPECT_EQ(before.at("argumentCount"), 2);
  EXPECT_EQ(notified, 1);

  // Recording only: the time stays, no notification, still one audit event.
  auto recording = call("PATCH", "/v1/tool-integrations/local", R"({"recordInputs":true})");
  ASSERT_EQ(recording.status, 200) << recording.body;
  EXPECT_EQ(recording.json().at("recordInputs"), true);
  EXPECT_EQ(recording.json().at("updatedAt"), before.at("updatedAt"));
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(audits("tool_integration.updated").size(), 1u);

  // Repeating the name is a change: new time, notification.
  auto renamed = call("PATCH", "/v1/tool-integrations/local", R"({"name":"Local local"})");
  ASSERT_EQ(renamed.status, 200);
  EXPECT_NE(renamed.json().at("updatedAt"), before.at("updatedAt"));
  EXPECT_EQ(notified, 2);

  // Headers sent to a local integration are dropped without an error; the
  // environment stays.
  auto headers = call("PATCH", "/v1/tool-integrations/local", R"({"headers":{"X-A":"b"}})");
  ASSERT_EQ(headers.status, 200) << headers.body;
  EXPECT_FALSE(headers.json().as_object().contains("headerNames"));
  EXPECT_EQ(vault->Resolve(bg, "credential://tool-integration/local/config")->Value(),
            R"({"environment":{"API_KEY":"local-secret"}})");

  // Turning it into a remote integration without headers leaves no secret.
  auto remote = call("PATCH", "/v1/tool-integrations/local",
                     R"({"transport":"streamable_http","url":"https://tools.example/mcp","command":"","args":[]})");
  ASSERT_EQ(remote.status, 200) << remote.body;
  EXPECT_FALSE(remote.json().as_object().contains("environmentNames"));
  EXPECT_FALSE(vault->Resolve(bg, "credential://tool-integration/local/config").has_value());
  EXPECT_EQ((*tools->FindToolIntegration(bg, "local"))->CredentialRef, "");

  // A lost secret is recovered by sending new headers; other changes need none.
  ASSERT_EQ(call("PATCH", "/v1/tool-integrations/local", R"({"headers":{"X-A":"one"}})").status, 200);
  ASSERT_TRUE(vault->Delete(bg, "credential://tool-integration/local/config").has_value());
  EXPECT_EQ(call("PATCH", "/v1/tool-integrations/local", R"({"enabled":false})").status, 200);
  auto stuck = call("PATCH", "/v1/tool-integrations/local", R"({"authMode":"shared","environment":{}})");
  EXPECT_EQ(stuck.status, 500) << stuck.body;
  auto recovered = call("PATCH", "/v1/tool-integrations/local", R"({"headers":{"X-A":"two"}})");
  ASSERT_EQ(recovered.status, 200) << recovered.body;
  EXPECT_EQ(vault->Resolve(bg, "credential://tool-integration/local/config")->Value(), R"({"headers":{"X-A":"two"}})");

  // Changing the URL ends every token's sign-in.
  domain::ToolTokenSignIn s{.IntegrationID = "local", .TokenID = "tok_a",
                            .CredentialRef = "credential://tool-integration/local/tok_a/oauth-1",
                            .CreatedAt = timex::now(), .UpdatedAt = timex::now()};
  auto put = tools->PutToolTokenSignIn(bg, s);
  ASSERT_TRUE(put.has_value()) << put.error().message();
  ASSERT_EQ(call("PATCH", "/v1/tool-integrations/local", R"({"url":"https://other.example/mcp"})").status, 200);
  EXPECT_TRUE(tools->ListToolTokenSignIns(bg, "")->empty());

  int before_delete = notified;
  auto deleted = call("DELETE", "/v1/tool-integrations/local");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(notified, before_delete + 1);
  EXPECT_EQ(call("GET", "/v1/tool-integrations/local").status, 404);
  EXPECT_EQ(audits("tool_integration.deleted").size(), 1u);
}

TEST_F(ToolRoutes, IntegrationLimit) {
  for (int i = 0; i < 64; ++i) {
    auto r = call("POST", "/v1/tool-integrations",
                  R"({"id":"t)" + std::to_string(i) + R"(","name":"T","transport":"streamable_http","url":"https://x.example/mcp"})");
    ASSERT_EQ(r.status, 201) << r.body;
  }
  auto over = call("POST", "/v1/tool-integrations", R"({"id":"over","name":"T","transport":"streamable_http","url":"https://x.example/mcp"})");
  EXPECT_EQ(over.status, 409);
  EXPECT_EQ(over.json().at("error").at("details").at("limit"), 64);
}

// The service's own web tools close the catalogue, accepted without a
// fingerprint, until a configured integration takes their id.
TEST_F(ToolRoutes, CatalogueEndsWithTheBuiltinWebTools) {
  for (std::string name : {"search", "fetch"}) {
    domain::GatewayTool tool;
    tool.ID = "web." + name;
    tool.IntegrationID = "web";
    tool.Name = name;
    tool.InputSchema = R"({"type":"object"})";
    builtin_tools.push_back(tool);
  }
  auto listed = call("GET", "/v1/tool-integrations/tools");
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto data = listed.json().at("data").as_array();
  ASSERT_EQ(data.size(), 2u) << listed.body;
  EXPECT_EQ(data[0].at("id"), "web.search");
  EXPECT_EQ(data[1].at("id"), "web.fetch");
  for (const auto& tool : data) {
    EXPECT_EQ(tool.at("reviewState"), "accepted");
    EXPECT_EQ(tool.at("fingerprint"), "");
  }

  domain::ToolIntegration own;
  own.ID = "web";
  own.Name = "Web";
  own.Transport = std::string(domain::ToolTransportStreamableHTTP);
  own.URL = "https://x.example/mcp";
  own.Enabled = false;
  own.CreatedAt = own.UpdatedAt = timex::now();
  ASSERT_TRUE(tools->PutToolIntegration(bg, own).has_value());
  listed = call("GET", "/v1/tool-integrations/tools");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_TRUE(listed.json().at("data").as_array().empty()) << listed.body;
}

// The catalogue baselines, a changed description waits for review, the MCP
// call is refused until the admin accepts the current fingerprint.
TEST_F(ToolRoutes, ReviewsGateToolCalls) {
  auto empty = call("GET", "/v1/tool-integrations/tools");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body,
            R"({"data":[],"unavailableIntegrationIds":[],"skippedToolCounts":{},"authenticationRequiredIntegrationIds":[]})"
            "\n");

  std::string describe = dir.path() + "/describe";
  ASSERT_EQ(call("POST", "/v1/tool-integrations", localIntegration("local", describe)).status, 201);
  auto listed = call("GET", "/v1/tool-integrations/local/tools");
  ASSERT_EQ(listed.status, 200) << listed.body;
  json::object echo;
  auto listed_json = listed.json();
  for (const auto& t : listed_json.at("data").as_array()) {
    EXPECT_EQ(t.at("reviewState"), "accepted") << t;
    if (t.at("id") == "local.echo") echo = t.as_object();
  }
  ASSERT_FALSE(echo.empty());
  std::string old_fp(echo.at("fingerprint").as_string());
  EXPECT_EQ(old_fp.size(), 64u);

  std::ofstream(describe) << "now with a new meaning";
  manager->ForgetIntegration("local");
  auto catalogue = call("GET", "/v1/tool-integrations/tools");
  ASSERT_EQ(catalogue.status, 200) << catalogue.body;
  std::string new_fp;
  auto catalogue_json = catalogue.json();
  for (const auto& t : catalogue_json.at("data").as_array()) {
    EXPECT_EQ(t.at("reviewState"), "changed") << t;
    if (t.at("id") == "local.echo") new_fp = t.at("fingerprint").as_string();
  }
  ASSERT_NE(new_fp, old_fp);

  // The MCP call now waits for review and leaves a blocked execution.
  auto mcp = mcpapi::MCPAPI::New(mcpapi::Deps{.Store = tools, .Manager = manager});
  ASSERT_TRUE(mcp.has_value());
  httpapi::auditActor actor;
  actor.Type = "token";
  actor.ID = "tok_client01";
  actor.Name = "client";
  actor.ToolAccess = {domain::ToolAccessRule{.ToolID = "local.*", .Policy = "allow"}};
  auto mcp_call = [&] {
    http::RecordingWriter w;
    http::RequestBuilder b("POST", "/mcp");
    b.body(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"hlx_local__echo","arguments":{"text":"hi"}}})")
        .context(httpapi::contextWithAuditActor(bg, actor));
    auto r = b.build();
    (*mcp)->handleMCP(w, r);
    return w.body();
  };
  EXPECT_EQ(mcp_call(),
            R"({"error":{"code":-32003,"message":"This tool is new or changed and waits for an admin to review it"},"id":5,"jsonrpc":"2.0"})"
            "\n");
  auto blocked = tools->ListToolExecutions(bg, {});
  ASSERT_EQ(blocked->size(), 1u);
  EXPECT_EQ((*blocked)[0].Status, "blocked");
  EXPECT_EQ((*blocked)[0].ErrorCode, "TOOL_REVIEW_REQUIRED");

  struct Refusal {
    std::string body;
    int status;
    std::string code;
  } refusals[] = {
      {R"({"tools":[]})", 400, "INVALID_REQUEST"},
      {R"({"tools":"x"})", 400, "INVALID_JSON"},
      {R"({"tools":[{"id":"local.echo","fingerprint":")" + new_fp + R"("},{"id":"local.nope","fingerprint":"x"}]})", 404, "TOOL_NOT_FOUND"},
      {R"({"tools":[{"id":"local.echo","fingerprint":")" + textfmt::ascii_upper(new_fp) + R"("}]})", 409, "TOOL_CHANGED"},
      {R"({"tools":[{"id":"local.echo","fingerprint":")" + old_fp + R"("}]})", 409, "TOOL_CHANGED"},
  };
  for (const auto& c : refusals) {
    auto reply = call("POST", "/v1/tool-integrations/local/tools/accept", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.json().at("error").at("code"), c.code.c_str()) << reply.body;
  }
  std::string many = R"({"tools":[)";
  for (int i = 0; i < 257; ++i) many += std::string(i ? "," : "") + R"({"id":"local.echo","fingerprint":")" + new_fp + R"("})";
  auto too_many = call("POST", "/v1/tool-integrations/local/tools/accept", many + "]}");
  EXPECT_EQ(too_many.json().at("error").at("details").at("field"), "tools");
  EXPECT_EQ(audits("tool_integration.tools_accepted").size(), 0u);

  int before = notified;
  auto accepted = call("POST", "/v1/tool-integrations/local/tools/accept",
                       R"({"tools":[{"id":"local.echo","fingerprint":")" + new_fp + R"("},{"id":"local.echo","fingerprint":")" + new_fp + R"("}]})");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(notified, before + 1);
  auto accepted_json = accepted.json();
  for (const auto& t : accepted_json.at("data").as_array()) {
    EXPECT_EQ(t.at("reviewState"), t.at("id") == "local.echo" ? "accepted" : "changed") << t;
  }
  auto events = audits("tool_integration.tools_accepted");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Metadata.at("toolIds"), (json::array{"local.echo", "local.echo"}));
  EXPECT_EQ(events[0].Metadata.at("catalogTokenId"), "bootstrap");
  EXPECT_NE(mcp_call().find(R"("text":"hi")"), std::string::npos);
}

TEST_F(ToolRoutes, ExecutionPagesFiltersAndExpiry) {
  auto t0 = timex::now() - std::chrono::hours(1);
  for (int i = 0; i < 250; ++i) {
    domain::ToolExecution e;
    e.ID = fmt::format("tex_{:032}", i);
    e.IntegrationID = "local";
    e.IntegrationName = "Local";
    e.ToolID = i % 2 ? "local.echo" : "local.env";
    e.ToolName = "echo";
    e.TokenID = "tok_a";
    e.TokenName = "a";
    e.Policy = "allow";
    e.Status = "succeeded";
    // Pairs share a creation time: the id orders them.
    e.CreatedAt = t0 + std::chrono::seconds(i / 2);
    e.CompletedAt = e.CreatedAt;
    ASSERT_TRUE(tools->PutToolExecution(bg, e).has_value());
  }
  std::vector<std::string> seen;
  std::string cursor;
  std::vector<size_t> pages;
  for (int page = 0; page < 4; ++page) {
    auto reply = call("GET", "/v1/tool-executions?limit=100" + (cursor.empty() ? "" : "&cursor=" + cursor));
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto v = reply.json().as_object();
    pages.push_back(v.at("data").as_array().size());
    for (const auto& e : v.at("data").as_array()) seen.emplace_back(e.at("id").as_string());
    if (!v.at("hasMore").as_bool()) {
      EXPECT_FALSE(v.contains("nextCursor"));
      break;
    }
    cursor = v.at("nextCursor").as_string();
  }
  EXPECT_EQ(pages, (std::vector<size_t>{100, 100, 50}));
  ASSERT_EQ(seen.size(), 250u);
  EXPECT_EQ(seen.front(), fmt::format("tex_{:032}", 249));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 250u);

  auto filtered = call("GET", "/v1/tool-executions?toolId=local.echo&limit=&status=succeeded");
  EXPECT_EQ(filtered.json().at("data").as_array().size(), 100u);
  EXPECT_EQ(filtered.json().at("hasMore"), true);

  // An approval past its life is denied as expired by the read.
  domain::ToolExecution waiting;
  waiting.ID = "tex_waiting";
  waiting.IntegrationID = "local";
  waiting.ToolID = "local.echo";
  waiting.ToolName = "echo";
  waiting.TokenID = "tok_a";
  waiting.Policy = "admin_approves";
  waiting.Status = "awaiting_approval";
  waiting.ApprovalRequired = true;
  waiting.CreatedAt = timex::now() - std::chrono::seconds(601);
  ASSERT_TRUE(tools->PutToolExecution(bg, waiting).has_value());
  auto denied = call("GET", "/v1/tool-executions?policy=admin_approves");
  ASSERT_EQ(denied.json().at("data").as_array().size(), 1u);
  EXPECT_EQ(denied.json().at("data").at(0).at("status"), "denied");
  EXPECT_EQ(denied.json().at("data").at(0).at("errorCode"), "TOOL_APPROVAL_EXPIRED");
  auto summary = call("GET", "/v1/tool-executions/summary?integrationId=local");
  ASSERT_EQ(summary.status, 200) << summary.body;
  EXPECT_EQ(summary.json().at("calls"), 251);
  EXPECT_EQ(summary.json().at("denied"), 1);
  EXPECT_EQ(summary.json().at("succeeded"), 250);

  auto long_cursor = std::string(1025, 'a');
  struct Bad {
    std::string query, message;
  } bad[] = {
      {"policy=never", "Tool execution policy is invalid."},
      {"status=done", "Tool execution status is invalid."},
      {"limit=0", "Tool execution limit must be between 1 and 500."},
      {"limit=501", "Tool execution limit must be between 1 and 500."},
      {"limit=5x", "Tool execution limit must be between 1 and 500."},
      {"createdAfter=yesterday", "createdAfter must be an RFC 3339 timestamp."},
      {"createdBefore=1", "createdBefore must be an RFC 3339 timestamp."},
      {"createdAfter=2026-01-01T00:00:00Z&createdBefore=2026-01-01T00:00:00Z", "createdAfter must be before createdBefore."},
      {"cursor=" + long_cursor, "Tool execution cursor is invalid."},
      {"cursor=***", "Tool execution cursor is invalid."},
      {"cursor=" + base64::encode(R"({"id":"x"})", base64::Form::RawURL), "Tool execution cursor is invalid."},
      {"cursor=" + base64::encode(R"({"createdAt":"2026-01-01T00:00:00Z","id":""})", base64::Form::RawURL), "Tool execution cursor is invalid."},
      {"cursor=" + base64::encode(R"({"createdAt":"2026-01-01T00:00:00Z","id":")" + std::string(129, 'i') + R"("})", base64::Form::RawURL), "Tool execution cursor is invalid."},
  };
  for (const auto& c : bad) {
    auto reply = call("GET", "/v1/tool-executions?" + c.query);
    EXPECT_EQ(reply.status, 400) << c.query;
    EXPECT_EQ(reply.json().at("error").at("message"), c.message.c_str()) << c.query;
  }
  EXPECT_EQ(call("GET", "/v1/tool-executions/summary?limit=0").status, 400);
  EXPECT_EQ(call("GET", "/v1/tool-executions/summary?cursor=***").status, 200);
  EXPECT_EQ(call("GET", "/v1/tool-executions?limit=500&status=approved").status, 200);
}

TEST_F(ToolRoutes, RecordedInputsAndActivityLog) {
  domain::ToolExecution e;
  e.ID = "tex_one";
  e.IntegrationID = "local";
  e.ToolID = "local.echo";
  e.ToolName = "echo";
  e.TokenID = "tok_a";
  e.Policy = "allow";
  e.Status = "succeeded";
  e.CreatedAt = timex::now();
  ASSERT_TRUE(tools->PutToolExecution(bg, e).has_value());
  auto inputs = call("GET", "/v1/tool-executions/tex_one/inputs");
  ASSERT_EQ(inputs.status, 200) << inputs.body;
  EXPECT_EQ(inputs.body, "{\"status\":\"not_recorded\"}\n");
  EXPECT_EQ(inputs.header.get("Cache-Control"), "no-store");
  EXPECT_EQ(inputs.header.get("X-Content-Type-Options"), "nosniff");
  auto missing = call("GET", "/v1/tool-executions/tex_none/inputs");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json().at("error").at("code"), "TOOL_EXECUTION_NOT_FOUND");

  auto none = call("GET", "/v1/tool-activity-log");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"endpoint":"","credentialConfigured":false,"pending":0,"dropped":0})" "\n");
  EXPECT_EQ(none.header.get("Cache-Control"), "no-store");

  const std::string refused = "Use an HTTPS endpoint without URL credentials or query parameters. Re-enter the token when changing the endpoint.";
  struct Bad {
    std::string body;
    std::string code, message;
  } bad[] = {
      {R"({"endpoint":"http://logs.example/in"})", "INVALID_REQUEST", refused},
      {R"({"endpoint":"https://u:p@logs.example/in"})", "INVALID_REQUEST", refused},
      {R"({"endpoint":"https://logs.example/in?x=1"})", "INVALID_REQUEST", refused},
      {R"({"endpoint":""})", "INVALID_REQUEST", "Provide an HTTPS endpoint, or remove the setting."},
      {R"({"endpoint":"https://logs.example/in","other":1})", "INVALID_JSON", "Provide a valid company log destination."},
  };
  for (const auto& c : bad) {
    auto reply = call("PUT", "/v1/tool-activity-log", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.json().at("error").at("code"), c.code.c_str()) << c.body;
    EXPECT_EQ(reply.json().at("error").at("message"), c.message.c_str()) << c.body;
  }
  EXPECT_TRUE(audits("settings.updated").empty());

  auto set = call("PUT", "/v1/tool-activity-log", R"({"endpoint":"https://logs.example/in","bearerToken":"log-secret"})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.json().at("endpoint"), "https://logs.example/in");
  EXPECT_EQ(set.json().at("credentialConfigured"), true);
  EXPECT_EQ(set.body.find("log-secret"), std::string::npos);
  EXPECT_EQ(set.body.find("credential://"), std::string::npos);
  // A new endpoint without the token again is refused.
  EXPECT_EQ(call("PUT", "/v1/tool-activity-log", R"({"endpoint":"https://other.example/in"})").status, 400);
  auto same = call("PUT", "/v1/tool-activity-log", R"({"endpoint":"https://logs.example/in","bearerToken":null})");
  EXPECT_EQ(same.json().at("credentialConfigured"), true);
  auto cleared = call("PUT", "/v1/tool-activity-log", R"({"endpoint":"https://logs.example/in","bearerToken":""})");
  EXPECT_EQ(cleared.json().at("credentialConfigured"), false);
  EXPECT_EQ(call("DELETE", "/v1/tool-activity-log").status, 204);
  EXPECT_EQ(call("GET", "/v1/tool-activity-log").json().at("endpoint"), "");
  auto events = audits("settings.updated");
  ASSERT_EQ(events.size(), 4u);
  for (const auto& ev : events) {
    EXPECT_EQ(ev.ResourceID, "tool-activity-log");
    EXPECT_EQ(json::serialize(ev.Metadata).find("log-secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace halyx::toolintegrationapi
