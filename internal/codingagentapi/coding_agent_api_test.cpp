// The coding-agent routes over the real store and HTTP server, and the bash
// setup script run for real (bash and curl under a temporary home against
// the loopback server), linted by shellcheck, its Codex configuration read
// by Python's TOML reader.
#include "internal/codingagentapi/coding_agent_api.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "internal/httpapi/testutil_test.h"
#include "internal/shellquote/shellquote.h"
#include "internal/tokens/tokens.h"

namespace halyx::codingagentapi {
namespace {

namespace json = boost::json;
using namespace httpapi::testing;

const std::string kAgentAdminToken = "agent-admin-secret";

// Runs a shell command; its exit status and combined output.
std::pair<int, std::string> run(const std::string& command) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, ""};
  std::string out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

bool have(const std::string& tool) { return run("command -v " + tool).first == 0; }

class CodingAgents : public ::testing::Test {
 protected:
  void SetUp() override {
    st = open_store(dir);
    domain::Provider provider;
    provider.ID = "p";
    provider.Name = "p";
    provider.Kind = "openai";
    provider.Scope = "local";
    provider.Enabled = true;
    ASSERT_TRUE(st->PutProvider(ctx::background(), provider).has_value());
    put_model("p/coder", {"coder", "coder-2"}, {"openai.responses", "openai.chat_completions"}, 32768);
    put_model("p/claude", {}, {"anthropic.messages"}, 0);
    put_model("p/other", {}, {"openai.responses"}, 0);
    httpapi::ServerConfig cfg;
    cfg.AuthToken = kAgentAdminToken;
    server = httpapi::Server::NewServer(cfg, st);
    Deps deps;
    deps.Broker = broker;
    deps.ResolveModel = [this](const ctx::Context& c, std::string_view id) -> errs::Result<std::optional<domain::Model>> {
      auto all = st->ListModels(c);
      if (!all) return errs::fail(all.error());
      for (auto& m : *all) {
        if (m.ID == id || std::find(m.Aliases.begin(), m.Aliases.end(), id) != m.Aliases.end()) return std::optional(m);
      }
      return std::optional<domain::Model>();
    };
    deps.CatalogModels = [this](const ctx::Context& c) { return st->ListModels(c); };
    auto registered = server->registerRoutes("agents", routes(std::make_shared<CodingAgentAPI>(*server, deps)));
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    live = std::make_unique<LiveServer>(server->Handler());
  }
  void TearDown() override {
    live.reset();
    if (server) (void)server->Close(ctx::background());
    if (st) (void)st->Close();
  }
  void put_model(const std::string& id, std::vector<std::string> aliases, std::vector<std::string> families,
                 int64_t context) {
    domain::Model m;
    m.ID = id;
    m.ProviderID = "p";
    m.Name = id;
    m.Scope = "local";
    m.Aliases = std::move(aliases);
    m.EndpointFamilies = std::move(families);
    if (context) m.Metadata["contextLength"] = context;
    auto put = st->PutModel(ctx::background(), m);
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  // Requests name the server by its address and port, as an agent's machine would.
  Reply admin(const std::string& method, const std::string& target, const std::string& body = "") {
    return live->send(method, target, {{"Authorization", "Bearer " + kAgentAdminToken}, {"Host", host()}}, body);
  }
  Reply open(const std::string& method, const std::string& target, const std::string& body = "",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    if (headers.empty()) headers.emplace_back("Host", host());
    return live->send(method, target, headers, body);
  }
  std::string host() { return "127.0.0.1:" + std::to_string(live->port()); }
  std::string base() { return "http://127.0.0.1:" + std::to_string(live->port()); }

  TempDir dir;
  std::shared_ptr<store::SQLiteStore> st;
  std::shared_ptr<httpapi::Server> server;
  std::unique_ptr<LiveServer> live;
  std::shared_ptr<codingagents::Broker> broker = std::make_shared<codingagents::Broker>();
};

TEST_F(CodingAgents, EnrolmentChecksAgentModelAndAllowedModels) {
  struct Case {
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  for (const auto& tc : std::vector<Case>{
           {R"({"agent":"codex","model":"coder","x":1})", 400, "INVALID_JSON",
            "Request body must be a valid coding agent enrollment object."},
           {R"({"agent":"Codex","model":"coder"})", 400, "INVALID_REQUEST", "Coding agent is not supported."},
           {R"({"agent":"codex","model":"  "})", 400, "INVALID_REQUEST", "A model id or alias is required."},
           {R"({"agent":"codex","model":"nope"})", 404, "MODEL_NOT_FOUND", "Model was not found."},
           {R"({"agent":"codex","model":"p/claude"})", 400, "MODEL_ENDPOINT_NOT_SUPPORTED",
            "Codex CLI needs a model that supports the openai.responses endpoint family."},
           {R"({"agent":"codex","model":"coder","allowedModels":["p/claude"]})", 400, "MODEL_ENDPOINT_NOT_SUPPORTED",
            "Codex CLI needs models that support the openai.responses endpoint family."},
           {R"({"agent":"codex","model":"coder","allowedModels":[" "]})", 400, "INVALID_REQUEST",
            "Allowed models must be up to 64 non-empty model ids or aliases."},
       }) {
    auto r = admin("POST", "/v1/coding-agents/enrollments", tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body << " " << r.body;
    auto doc = r.json();
    EXPECT_EQ(doc.at("error").at("code").as_string(), tc.code) << tc.body;
    EXPECT_EQ(doc.at("error").at("message").as_string(), tc.message) << tc.body;
  }
  struct Named {
    std::string model;
    std::string want;
  };
  for (const auto& tc : std::vector<Named>{{"p/coder", "coder"}, {"coder-2", "coder-2"}, {"p/other", "p/other"}}) {
    auto r = admin("POST", "/v1/coding-agents/enrollments", R"({"agent":"codex","model":")" + tc.model + R"("})");
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.json().at("model").as_string(), tc.want);
  }
  auto r = admin("POST", "/v1/coding-agents/enrollments",
                 R"({"agent":"codex-app","model":"coder","allowedModels":["p/other"]})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto doc = r.json();
  EXPECT_EQ(r.header.get("Cache-Control"), "no-store");
  EXPECT_EQ(doc.at("allowedModels"), json::parse(R"(["coder","p/other"])"));
  EXPECT_EQ(doc.at("contextLength").as_int64(), 32768);
  std::string code(doc.at("code").as_string());
  EXPECT_EQ(doc.at("setupUrl").as_string(), base() + "/v1/coding-agents/setup.sh?code=" + code);
  EXPECT_EQ(doc.at("setupCommand").as_string(), "curl -fsSL '" + base() + "/v1/coding-agents/setup.sh?code=" + code + "' | bash");
  EXPECT_TRUE(std::string(doc.at("setupCommandWindows").as_string()).starts_with(
      "powershell.exe -NoProfile -ExecutionPolicy Bypass -Command \"try { Invoke-WebRequest -UseBasicParsing -Uri '"));
}

TEST_F(CodingAgents, HostHeaderMustBeAPlainHostAndPort) {
  for (std::string host : {"evil.example/x", "a b", "h:99999", "h:", "[::1", "user@h"}) {
    auto r = open("POST", "/v1/coding-agents/enrollments", R"({"agent":"codex","model":"coder"})",
                  {{"Authorization", "Bearer " + kAgentAdminToken}, {"Host", host}});
    EXPECT_EQ(r.status, 400) << host << " " << r.body;
  }
  for (std::string host : {"127.0.0.1:3939", "[::1]:80", "my-box.tail.ts.net"}) {
    auto r = open("POST", "/v1/coding-agents/enrollments", R"({"agent":"codex","model":"coder"})",
                  {{"Authorization", "Bearer " + kAgentAdminToken}, {"Host", host}});
    EXPECT_EQ(r.status, 201) << host << " " << r.body;
    EXPECT_TRUE(std::string(r.json().at("setupUrl").as_string()).starts_with("http://" + host + "/")) << host;
  }
}

TEST_F(CodingAgents, RedeemSpendsTheCodeOnceAndMintsAnInferenceToken) {
  auto enrol = admin("POST", "/v1/coding-agents/enrollments", R"({"agent":"claude-code","model":"p/claude"})");
  ASSERT_EQ(enrol.status, 201) << enrol.body;
  std::string code(enrol.json().at("code").as_string());
  EXPECT_EQ(open("POST", "/v1/coding-agents/enrollments/redeem", std::string(9000, ' ')).status, 413);
  EXPECT_EQ(open("POST", "/v1/coding-agents/enrollments/redeem", R"({"code":"x","extra":1})").status, 400);
  auto r = open("POST", "/v1/coding-agents/enrollments/redeem",
                R"({"code":" )" + code + R"( ","machineName":")" + std::string(100, 'm') + R"("})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto doc = r.json();
  EXPECT_EQ(r.header.get("Cache-Control"), "no-store");
  EXPECT_FALSE(doc.as_object().contains("catalogUrl"));
  std::string token(doc.at("halyxToken").as_string());
  EXPECT_NE(std::string(doc.at("files").at(0).at("content").as_string()).find(token), std::string::npos);
  auto stored = st->FindTokenByHash(ctx::background(), tokens::Hash(token));
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->ID, doc.at("tokenId").as_string());
  EXPECT_EQ((*stored)->Role, "inference");
  EXPECT_EQ((*stored)->Name, "Claude Code \u2014 " + std::string(64, 'm'));
  auto again = open("POST", "/v1/coding-agents/enrollments/redeem", R"({"code":")" + code + R"("})");
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.json().at("error").at("code").as_string(), "CODING_AGENT_ENROLLMENT_INVALID");
  EXPECT_EQ(open("GET", "/v1/coding-agents/setup.sh?code=" + code).status, 401);
}

TEST_F(CodingAgents, SeventeenthPendingEnrolmentIsRefused) {
  for (int i = 0; i < 16; i++) {
    ASSERT_EQ(admin("POST", "/v1/coding-agents/enrollments", R"({"agent":"codex","model":"coder"})").status, 201);
  }
  auto r = admin("POST", "/v1/coding-agents/enrollments", R"({"agent":"codex","model":"coder"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("error").at("code").as_string(), "CODING_AGENT_ENROLLMENT_LIMIT_EXCEEDED");
}

TEST_F(CodingAgents, SetupScriptRunsAndWritesTheCodexFiles) {
  if (!have("bash") || !have("curl") || !have("base64")) GTEST_SKIP() << "bash, curl and base64 are needed";
  // A model name that would break naive quoting in TOML, JSON and bash.
  put_model("p/odd", {"o'd\"d\\ name"}, {"openai.responses"}, 0);
  auto enrol = admin("POST", "/v1/coding-agents/enrollments", R"({"agent":"codex","model":"o'd\"d\\ name"})");
  ASSERT_EQ(enrol.status, 201) << enrol.body;
  std::string code(enrol.json().at("code").as_string());
  auto first = open("GET", "/v1/coding-agents/setup.sh?code=" + code);
  auto script = open("GET", "/v1/coding-agents/setup.sh?code=" + code);
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(script.status, 200);
  EXPECT_EQ(script.header.get("Content-Type"), "text/x-shellscript; charset=utf-8");
  EXPECT_EQ(script.header.get("Cache-Control"), "no-store");
  std::string home = dir.path() + "/home";
  std::filesystem::create_directories(home);
  std::string path = dir.path() + "/setup.sh";
  std::ofstream(path) << script.body;
  if (have("shellcheck")) {
    auto [lint, out] = run("shellcheck -S warning " + shellquote::Arg(path));
    EXPECT_EQ(lint, 0) << out;
  }
  auto [status, out] = run("env -i PATH=/usr/bin:/bin HOME=" + shellquote::Arg(home) + " bash " + shellquote::Arg(path));
  ASSERT_EQ(status, 0) << out;
  std::string agents = home + "/.halyx-agents/codex";
  struct stat sb;
  ASSERT_EQ(::stat((agents + "/halyx-token").c_str(), &sb), 0) << out;
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((agents + "/config.toml").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  auto catalog = json::parse(std::string((std::istreambuf_iterator<char>(std::ifstream(agents + "/catalog.json").rdbuf())),
                                         std::istreambuf_iterator<char>()));
  EXPECT_EQ(catalog.at("models").at(0).at("slug").as_string(), "coder");
  ASSERT_EQ(::stat((agents + "/refresh-catalog.sh").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home + "/.halyx-agents/bin/codex-halyx").c_str(), &sb), 0);
  if (run("python3 -c 'import tomllib'").first == 0) {
    auto [py, parsed] = run("python3 -c 'import sys, tomllib; c = tomllib.load(open(sys.argv[1], \"rb\")); "
                            "print(c[\"model\"]); print(c[\"model_catalog_json\"]); print(c[\"model_providers\"][\"halyx\"][\"base_url\"])' " +
                            shellquote::Arg(agents + "/config.toml"));
    ASSERT_EQ(py, 0) << parsed;
    EXPECT_EQ(parsed, "o'd\"d\\ name\n" + home + "/.halyx-agents/codex/catalog.json\n" + base() + "/v1\n");
  }
  // The code was spent by the script.
  EXPECT_EQ(open("POST", "/v1/coding-agents/enrollments/redeem", R"({"code":")" + code + R"("})").status, 401);
}

}  // namespace
}  // namespace halyx::codingagentapi
