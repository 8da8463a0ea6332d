// Models API hot spots: GET /v1/models over 2,000 stored models carrying
// 4,000 aliases, each id and alias resolved through the gateway router; and
// over 20 auto-proxy providers of 200 discovered models each, warm cache.
#include <filesystem>

#include <benchmark/benchmark.h>

#include "internal/gateway/router.h"
#include "internal/gateway/sqlite_router_store.h"
#include "internal/http/fakes.h"
#include "internal/modelactions/executor.h"
#include "internal/modelsapi/models_api.h"
#include "internal/httpapi/server.h"
#include "internal/store/store.h"

namespace {

using namespace halyx;

// A store in a folder of its own, removed at the end.
struct BenchStore {
  std::filesystem::path dir;
  std::shared_ptr<store::SQLiteStore> st;

  explicit BenchStore(const std::string& prefix)
      : dir(std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir);
    auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), (dir / "halyx.db").string());
    if (opened) st = std::make_shared<store::SQLiteStore>(std::move(*opened));
  }
  ~BenchStore() {
    if (st) (void)st->Close();
    std::filesystem::remove_all(dir);
  }
};

void BM_ListModels2000With4000Aliases(benchmark::State& state) {
  BenchStore bs("models-bench");
  if (!bs.st) {
    state.SkipWithError("the store did not open");
    return;
  }
  auto st = bs.st;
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
}
BENCHMARK(BM_ListModels2000With4000Aliases)->Unit(benchmark::kMillisecond);

// Each provider's upstream offers 200 models; listed in memory, so the
// benchmark measures the warm path, not the listing.
class TwoHundredModels : public modelactions::ProviderModelLister {
 public:
  errs::Result<modelactions::ProviderModelListResult> ListProviderModels(const ctx::Context&,
                                                                         const domain::Provider& provider,
                                                                         const credentials::Secret&) override {
    modelactions::ProviderModelListResult out;
    for (int i = 0; i < 200; i++) {
      domain::Model m;
      m.ID = provider.ID + "/model-" + std::to_string(i);
      m.ProviderID = provider.ID;
      m.Name = "model-" + std::to_string(i);
      m.EndpointFamilies = {"openai.chat_completions", "openai.responses"};
      m.Metadata = boost::json::object{{"managedBy", "quav-halyx"}, {"providerId", provider.ID},
                                       {"providerKind", provider.Kind}, {"providerSync", true},
                                       {"upstreamModelId", "model-" + std::to_string(i)},
                                       {"contextLength", 131072}};
      out.Models.push_back(std::move(m));
    }
    return out;
  }
};

void BM_ListModels20ProvidersOf200DiscoveredWarm(benchmark::State& state) {
  BenchStore bs("models-bench-discovered");
  if (!bs.st) {
    state.SkipWithError("the store did not open");
    return;
  }
  auto st = bs.st;
  for (int i = 0; i < 20; i++) {
    domain::Provider p;
    p.ID = "local-" + std::to_string(i);
    p.Name = p.ID;
    p.Kind = "openai-compatible-local";
    p.BaseURL = "http://127.0.0.1:9/v1";
    p.Scope = "local";
    p.Enabled = true;
    p.AutoProxyModels = true;
    (void)st->PutProvider(ctx::background(), p);
  }
  auto server = httpapi::Server::NewServer(httpapi::ServerConfig{}, st);
  modelsapi::ModelsDeps deps;
  deps.Store = st;
  deps.Router = gateway::NewRouterWithOptions(gateway::NewSQLiteRouterStore(st), {});
  deps.Lister = std::make_shared<TwoHundredModels>();
  modelsapi::ModelsAPI api(*server, deps);
  auto list = [&](http::RecordingWriter& w) {
    http::Request r = http::RequestBuilder("GET", "/v1/models").build();
    api.listModels(w, r);
  };
  // Warms the discovery cache.
  {
    http::RecordingWriter w;
    list(w);
    if (w.code() != 200 || w.body().find("local-19/model-199") == std::string::npos) {
      state.SkipWithError("the discovered models are not listed");
    }
  }
  for (auto _ : state) {
    http::RecordingWriter w;
    list(w);
    if (w.code() != 200) state.SkipWithError("list failed");
  }
  (void)server->Close(ctx::background());
}
BENCHMARK(BM_ListModels20ProvidersOf200DiscoveredWarm)->Unit(benchmark::kMillisecond);

}  // namespace
