// /mcp as a client meets it: tools/list over a full listing of 2048 tools
// (eight local integrations of 256 tools each, answered from the discovery
// cache), and tools/call of an echo tool over a pooled local server.
#include <benchmark/benchmark.h>

#include "internal/credentials/credentials.h"
#include "internal/http/fakes.h"
#include "internal/httpapi/auth.h"
#include "internal/mcpapi/mcp_api.h"
#include "internal/store/store.h"
#include "internal/toolstore/toolstore.h"
#include "testing/tempdir/tempdir.h"

namespace {

using namespace halyx;

struct Fixture {
  testing::TempDir dir{"halyx-mcp-bench"};
  std::shared_ptr<toolstore::SQLiteToolStore> tools;
  std::shared_ptr<toolgateway::Manager> manager;
  std::shared_ptr<mcpapi::MCPAPI> api;
  httpapi::auditActor actor;

  Fixture() {
    auto bg = ctx::background();
    auto st = store::SQLiteStore::OpenSQLite(bg, dir.file("halyx.db"));
    if (!st) std::abort();
    tools = std::make_shared<toolstore::SQLiteToolStore>(*st);
    for (int i = 0; i < 8; ++i) {
      domain::ToolIntegration in;
      in.ID = "int" + std::to_string(i);
      in.Name = in.ID;
      in.Transport = "stdio";
      in.Command = HALYX_FAKE_MCP_STDIO;
      in.Args = std::vector<std::string>{"--tools", "250"};
      in.Enabled = true;
      in.CreatedAt = in.UpdatedAt = timex::now();
      if (!tools->PutToolIntegration(bg, in)) std::abort();
    }
    manager = std::make_shared<toolgateway::Manager>(tools, credentials::NewMemoryVault());
    api = std::make_shared<mcpapi::MCPAPI>(mcpapi::Deps{.Store = tools, .Manager = manager}, std::string(32, 'b'));
    actor.Type = "token";
    actor.ID = "tok_benchmark01";
    actor.ToolAccess = {domain::ToolAccessRule{.ToolID = "*", .Policy = "allow"}};
  }
  ~Fixture() { (void)manager->Close(ctx::background()); }

  std::string post(const std::string& body) {
    http::RecordingWriter w;
    auto r = http::RequestBuilder("POST", "/mcp")
                 .body(body)
                 .context(httpapi::contextWithAuditActor(ctx::background(), actor))
                 .build();
    api->handleMCP(w, r);
    return w.body();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ToolsList2048(benchmark::State& state) {
  auto& f = fixture();
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  if (f.post(body).find("hlx_int7__t249") == std::string::npos) {
    state.SkipWithError("the listing is not complete");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto reply = f.post(body);
    bytes = reply.size();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ToolsList2048)->Unit(benchmark::kMillisecond);

void BM_ToolsCallEcho(benchmark::State& state) {
  auto& f = fixture();
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"int0.echo","arguments":{"text":"hello"}}})";
  if (f.post(body).find(R"("text":"hello")") == std::string::npos) {
    state.SkipWithError("the echo call failed");
    return;
  }
  for (auto _ : state) {
    auto reply = f.post(body);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ToolsCallEcho)->Unit(benchmark::kMicrosecond);

}  // namespace
