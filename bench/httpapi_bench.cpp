// The HTTP API frame: the full middleware chain with a stored-token lookup,
// the router over the route table, and reading an inference body.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/http/fakes.h"
#include "internal/httpapi/server.h"
#include "internal/store/store.h"

namespace {

using namespace halyx;

// A concrete path for each route pattern.
std::vector<std::pair<std::string, std::string>> concrete_routes() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : httpapi::routeSpecs()) {
    std::string path;
    size_t i = 0;
    while (i < r.Path.size()) {
      if (r.Path[i] == '{') {
        size_t end = r.Path.find('}', i);
        bool rest = r.Path.compare(end - 3, 3, "...") == 0;
        path += rest ? "org/model-name:q4" : "id-123";
        i = end + 1;
      } else {
        path += r.Path[i++];
      }
    }
    out.emplace_back(r.Method, path);
  }
  return out;
}

void BM_RouterMatch(benchmark::State& state) {
  httpapi::Mux mux;
  for (const auto& r : httpapi::routeSpecs()) {
    (void)mux.handle(r.Method + " " + r.Path, [](http::ResponseWriter&, http::Request&) {});
  }
  std::vector<http::Request> requests;
  for (const auto& [method, path] : concrete_routes()) requests.push_back(http::RequestBuilder(method, path).build());
  size_t i = 0;
  for (auto _ : state) {
    auto l = mux.lookup(requests[i]);
    benchmark::DoNotOptimize(l);
    if (++i == requests.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouterMatch);

void BM_ReadGatewayJSONBody8MiB(benchmark::State& state) {
  std::string body = "{\"model\":\"org/model\",\"stream\":true,\"messages\":[";
  std::string msg = "{\"role\":\"user\",\"content\":\"" + std::string(1000, 'x') + "\"},";
  while (body.size() + msg.size() < (8u << 20)) body += msg;
  body.back() = ']';
  body += "}";
  for (auto _ : state) {
    http::RecordingWriter w;
    http::Request r = http::RequestBuilder("POST", "/v1/chat/completions").body(body).build();
    auto res = httpapi::readGatewayJSONBody(w, r);
    if (!res) state.SkipWithError(res.error().message().c_str());
    benchmark::DoNotOptimize(res);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ReadGatewayJSONBody8MiB)->Unit(benchmark::kMillisecond);

// The whole chain of one token route: request id, CORS, fallback, router,
// token lookup by hash in a real database, role check, handler.
void BM_TokenRouteChain(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "httpapi-bench-XXXXXX").string();
  dir = mkdtemp(dir.data());
  auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), dir + "/halyx.db");
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  auto st = std::make_shared<store::SQLiteStore>(std::move(*opened));
  domain::Token t;
  t.ID = "tok_bench";
  t.Name = "bench";
  t.Role = "admin";
  t.Hash = httpapi::tokenHash("quav_hlx_bench_secret");
  t.CreatedAt = timex::now();
  t.LastUsedAt = timex::now();  // fresh: no last-used write on the measured path
  (void)st->PutToken(ctx::background(), t);
  auto server = httpapi::Server::NewServer(httpapi::ServerConfig{}, st);
  http::Handler h = server->Handler();
  for (auto _ : state) {
    http::RecordingWriter w;
    http::Request r = http::RequestBuilder("GET", "/v1/jobs")
                          .header("Authorization", "Bearer quav_hlx_bench_secret")
                          .remote_addr("127.0.0.1:5000")
                          .build();
    h(w, r);
    // Past authentication: the handler's own answer, whatever it is.
    if (w.code() == 401 || w.code() == 403) state.SkipWithError("the token was refused");
  }
  state.SetItemsProcessed(state.iterations());
  (void)server->Close(ctx::background());
  (void)st->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TokenRouteChain)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
