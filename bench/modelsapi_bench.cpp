// Models API hot spot: GET /v1/models over 2,000 stored models carrying
// 4,000 aliases, each id and alias resolved through the gateway router.
#include <filesystem>

#include <benchmark/benchmark.h>

#include "internal/gateway/router.h"
#include "internal/gateway/sqlite_router_store.h"
#include "internal/http/fakes.h"
#include "internal/modelsapi/models_api.h"
#include "internal/httpapi/server.h"
#include "internal/store/store.h"

namespace {

using namespace halyx;

void BM_ListModels2000With4000Aliases(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("models-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), (dir / "halyx.db").string());
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  auto st = std::make_shared<store::SQLiteStore>(std::move(*opened));
  for (std::string kind : {"ollama", "openai"}) {
    domain::Provider p;
    p.ID = kind;
    p.Name = kind;
    p.Kind = kind;
    p.Scope = "local";
    p.Enabled = true;
    (void)st->PutProvider(ctx::background(), p);
  }
  for (int i = 0; i < 2000; i++) {
    domain::Model m;
    std::string provider = i % 2 ? "openai" : "ollama";
    m.ID = provider + "/model-" + std::to_string(10000 + i);
    m.ProviderID = provider;
    m.Name = "Model " + std::to_string(i);
    m.Scope = "local";
    m.EndpointFamilies = {"openai.chat_completions"};
    m.Aliases = {"alias-a-" + std::to_string(i), "team/alias-b-" + std::to_string(i)};
    m.Metadata["upstreamModelId"] = "model-" + std::to_string(10000 + i);
    m.Metadata["contextLength"] = 32768;
    (void)st->PutModel(ctx::background(), m);
  }
  auto server = httpapi::Server::NewServer(httpapi::ServerConfig{}, st);
  modelsapi::ModelsDeps deps;
  deps.Store = st;
  deps.Router = gateway::NewRouterWithOptions(gateway::NewSQLiteRouterStore(st), {});
  modelsapi::ModelsAPI api(*server, deps);
  for (auto _ : state) {
    http::RecordingWriter w;
    http::Request r = http::RequestBuilder("GET", "/v1/models").build();
    api.listModels(w, r);
    if (w.code() != 200) state.SkipWithError("list failed");
  }
  (void)server->Close(ctx::background());
  (void)st->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ListModels2000With4000Aliases)->Unit(benchmark::kMillisecond);

}  // namespace
