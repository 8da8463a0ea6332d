// Authentication of the credentials the access routes issue: a stored client
// token (answered from memory after its first use), a chat preview secret
// (resolved to its parent, whose stored hash is compared on every request)
// and a connected app's credential with the check of its access kinds.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/accessapi/access_api.h"
#include "internal/http/fakes.h"
#include "internal/httpapi/server.h"
#include "internal/jsonx/jsonx.h"
#include "internal/store/store.h"

namespace {

using namespace halyx;

struct Bench {
  std::string dir;
  std::shared_ptr<store::SQLiteStore> st;
  std::shared_ptr<httpapi::Server> server;
  std::shared_ptr<accessapi::AccessAPI> api;
  http::Handler h;
  std::string token;
  std::string preview;
  std::string app_token;

  bool open(benchmark::State& state) {
    dir = (std::filesystem::temp_directory_path() / "accessapi-bench-XXXXXX").string();
    dir = mkdtemp(dir.data());
    auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), dir + "/halyx.db");
    if (!opened) {
      state.SkipWithError(opened.error().message().c_str());
      return false;
    }
    st = std::make_shared<store::SQLiteStore>(std::move(*opened));
    httpapi::ServerConfig cfg;
    cfg.AuthToken = "bench-admin";
    server = httpapi::Server::NewServer(cfg, st);
    api = std::make_shared<accessapi::AccessAPI>(*server, accessapi::AccessDeps{});
    (void)server->registerRoutes("access", accessapi::routes(api));
    accessapi::installChatSessions(*server, api);
    h = server->Handler();
    auto created = send("POST", "/v1/tokens", "bench-admin", R"({"name":"bench","role":"inference"})");
    if (!created) return false;
    token = std::string(created->at("token").as_string());
    std::string id(created->at("record").at("id").as_string());
    auto session = send("POST", "/v1/tokens/" + id + "/chat-session", "bench-admin", "");
    if (!session) return false;
    preview = std::string(session->at("token").as_string());
    auto paired = send("POST", "/v1/app-pairings", "",
                       R"({"clientId":"com.example.bench","name":"Bench","instanceUrl":"http://127.0.0.1:9",)"
                       R"("access":["inference"]})");
    if (!paired) return false;
    std::string app_id(paired->at("id").as_string());
    (void)send("POST", "/v1/apps/" + app_id + "/approve", "bench-admin", "");
    auto polled = send("POST", "/v1/app-pairings/" + app_id + "/poll", "",
                       R"({"pollSecret":")" + std::string(paired->at("pollSecret").as_string()) + "\"}");
    if (!polled || !polled->as_object().contains("credential")) return false;
    app_token = std::string(polled->at("credential").at("token").as_string());
    return true;
  }
  std::optional<boost::json::value> send(const std::string& method, const std::string& path, const std::string& bearer,
                                         const std::string& body) {
    http::RecordingWriter w;
    http::Request r = http::RequestBuilder(method, path)
                          .header("Authorization", "Bearer " + bearer)
                          .remote_addr("127.0.0.1:5000")
                          .body(body)
                          .build();
    h(w, r);
    auto v = jsonx::parse(w.body());
    if (!v) return std::nullopt;
    return *v;
  }
  ~Bench() {
    if (server) (void)server->Close(ctx::background());
    if (st) (void)st->Close();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// GET /v1/models: the models routes are not registered here, so past
// authentication the frame answers 501 at once.
enum class Credential { Token, Preview, App };

void run(benchmark::State& state, Credential which, std::string method = "GET", std::string path = "/v1/models") {
  Bench b;
  if (!b.open(state)) return;
  const std::string auth =
      "Bearer " + (which == Credential::Preview ? b.preview : which == Credential::App ? b.app_token : b.token);
  for (auto _ : state) {
    http::RecordingWriter w;
    http::Request r =
        http::RequestBuilder(method, path).header("Authorization", auth).remote_addr("127.0.0.1:5000").build();
    b.h(w, r);
    if (w.code() == 401 || w.code() == 403) state.SkipWithError("the credential was refused");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AuthenticateStoredToken(benchmark::State& state) { run(state, Credential::Token); }
BENCHMARK(BM_AuthenticateStoredToken)->Threads(1)->Threads(4)->UseRealTime();

void BM_AuthenticateChatPreview(benchmark::State& state) { run(state, Credential::Preview); }
BENCHMARK(BM_AuthenticateChatPreview)->Threads(1)->Threads(4)->UseRealTime();

// An inference-only app on a chat completion: authentication, the role of the
// gateway class and the app's access kind, then the 501 of the unregistered route.
void BM_AuthenticateConnectedApp(benchmark::State& state) {
  run(state, Credential::App, "POST", "/v1/chat/completions");
}
BENCHMARK(BM_AuthenticateConnectedApp)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
