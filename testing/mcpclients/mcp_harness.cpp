// Runs the official MCP client against /mcp:
//   halyx_mcp_harness <dir>
// starts the API server with the MCP routes on a loopback port, a client
// token allowed every tool, and the reference "everything" server of
// <dir>/node_modules as a local stdio integration; then runs
// `node <dir>/run.mjs`, which connects over streamable HTTP, lists the tools
// and calls the echo tool. Exit 77 when Node.js is missing.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "internal/credentials/credentials.h"
#include "internal/fileio/fileio.h"
#include "internal/httpapi/auth.h"
#include "internal/httpapi/server.h"
#include "internal/mcpapi/mcp_api.h"
#include "internal/store/store.h"
#include "internal/toolgateway/toolgateway.h"
#include "internal/toolstore/toolstore.h"
#include "testing/loopback/loopback.h"
#include "testing/tempdir/tempdir.h"

extern char** environ;

namespace {

using namespace halyx;

constexpr int kSkip = 77;
const std::string kServiceToken = "hlx_mcp_harness_service_token_9d1e";
const std::string kClientToken = "hlx_mcp_harness_client_token_4b7a";

int fail(const std::string& what) {
  std::cerr << "FAIL " << what << "\n";
  return 1;
}

int run_node(const std::string& node, const std::string& script, const std::string& url) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back("HALYX_BASE_URL=" + url);
  env_text.push_back("HALYX_TOKEN=" + kClientToken);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = node, arg1 = script;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, node.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run(const std::string& dir) {
  const char* path = std::getenv("PATH");
  auto node = fileio::find_on_search_path("node", path ? path : "");
  if (!node) {
    std::cout << "SKIP: node is not installed; the MCP client test needs Node.js\n";
    return kSkip;
  }
  std::string server = dir + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  if (!std::filesystem::exists(server) ||
      !std::filesystem::exists(dir + "/node_modules/@modelcontextprotocol/sdk/package.json")) {
    return fail("the MCP packages are not installed in " + dir + "/node_modules: run `npm ci` there (./dev test does)");
  }
  auto bg = ctx::background();
  testing::TempDir tmp{"halyx-mcp-harness"};
  auto opened = store::SQLiteStore::OpenSQLite(bg, tmp.file("halyx.db"));
  if (!opened) return fail(opened.error().message());
  auto st = std::make_shared<store::SQLiteStore>(std::move(*opened));
  auto tools = std::make_shared<toolstore::SQLiteToolStore>(*st);

  domain::Token token;
  token.ID = "tok_mcpharness01";
  token.Name = "mcp harness";
  token.Scope = std::string(domain::ScopeLocal);
  token.ToolAccess = {domain::ToolAccessRule{.ToolID = "*", .Policy = "allow"}};
  token.TokenPrefix = kClientToken.substr(0, 12);
  token.Hash = httpapi::tokenHash(kClientToken);
  token.CreatedAt = timex::now();
  if (auto s = st->PutToken(bg, token); !s) return fail(s.error().message());

  domain::ToolIntegration everything;
  everything.ID = "everything";
  everything.Name = "Everything";
  everything.Transport = std::string(domain::ToolTransportStdio);
  everything.Command = *node;
  everything.Args = std::vector<std::string>{server, "stdio"};
  everything.Enabled = true;
  everything.CreatedAt = everything.UpdatedAt = timex::now();
  if (auto s = tools->PutToolIntegration(bg, everything); !s) return fail(s.error().message());

  httpapi::ServerConfig cfg;
  cfg.AuthToken = kServiceToken;
  auto vault = credentials::NewMemoryVault();
  auto api = httpapi::Server::NewServer(cfg, st, vault);
  auto manager = std::make_shared<toolgateway::Manager>(tools, vault);
  auto mcp = mcpapi::MCPAPI::New(mcpapi::Deps{.Store = tools, .Manager = manager});
  if (!mcp) return fail(mcp.error().message());
  if (auto s = api->registerRoutes("mcp", mcpapi::routes(*mcp)); !s) return fail(s.error().message());
  int rc = 0;
  {
    testing::LoopbackServer http(api->Handler());
    if (http.base_url().empty()) return fail("the server did not start");
    rc = run_node(*node, dir + "/run.mjs", http.base_url());
  }
  (void)manager->Close(bg);
  (void)api->Close(bg);
  if (rc != 0) return fail("node run.mjs exited with " + std::to_string(rc));
  std::cout << "PASS\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: halyx_mcp_harness <dir>\n";
    return 2;
  }
  return run(argv[1]);
}
