// The gateway as a caller meets it: the API server with its route table and
// token check behind the real HTTP server on a loopback port, a temporary
// store, a vault with test keys, and two loopback fake providers (OpenAI and
// Anthropic shapes, JSON and event streams), and a provider whose models
// are listed by its loopback upstream (the models routes).
//
//   halyx_gateway_harness sdk <dir>   runs `node <dir>/run.mjs` (the official
//                                     OpenAI and Anthropic clients) against it
//                                     and checks what the providers received
//                                     and what was metered; exit 77 without node
//   halyx_gateway_harness serve       prints GATEWAY=, DIRECT= and TOKEN= lines
//                                     and serves until stdin closes (benchmarks)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/credentials/credentials.h"
#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"
#include "internal/gateway/router.h"
#include "internal/gateway/sqlite_router_store.h"
#include "internal/httpapi/server.h"
#include "internal/inferenceapi/inference_api.h"
#include "internal/modelsapi/models_api.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "testing/fakemodellist/fakemodellist.h"
#include "testing/fakeprovider/fakeprovider.h"
#include "testing/loopback/loopback.h"
#include "testing/tempdir/tempdir.h"

extern char** environ;

namespace {

using namespace halyx;
using namespace std::chrono_literals;

constexpr int kSkip = 77;
const std::string kToken = "hlx_sdk_harness_token_5f2c";

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::string p = path;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string candidate = p.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

int fail(const std::string& what) {
  std::cerr << "FAIL " << what << "\n";
  return 1;
}

// The scripted answers: the OpenAI fake answers a chat completion, then a
// stream (which carries the usage chunk the gateway asked for); the
// Anthropic fake a message, then a stream with CRLF line ends.
void script_openai(testing::FakeProvider& fake, bool bench) {
  testing::CannedReply json;
  json.header.set("Content-Type", "application/json");
  json.header.set("X-Request-Id", "req_fake_openai");
  json.body =
      R"({"id":"chatcmpl-1","object":"chat.completion","created":1760000000,"model":"gpt-fake",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello from the fake"},)"
      R"("finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":4,"total_tokens":9}})";
  fake.reply(json);
  if (bench) return;
  testing::CannedReply sse;
  sse.header.set("Content-Type", "text/event-stream");
  auto chunk = [](const std::string& delta) {
    return R"(data: {"id":"chatcmpl-2","object":"chat.completion.chunk","created":1760000000,"model":"gpt-fake",)"
           R"("choices":[{"index":0,"delta":{"content":")" +
           delta + R"("},"finish_reason":null}]})" + "\n\n";
  };
  sse.pieces = {
      {0ms, chunk("Hello")},
      {30ms, chunk(", streamed")},
      {0ms, R"(data: {"id":"chatcmpl-2","object":"chat.completion.chunk","created":1760000000,"model":"gpt-fake",)"
            R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
            "\n\n"},
      {0ms, R"(data: {"id":"chatcmpl-2","object":"chat.completion.chunk","created":1760000000,"model":"gpt-fake",)"
            R"("choices":[],"usage":{"prompt_tokens":6,"completion_tokens":3,"total_tokens":9}})"
            "\n\n"},
      {0ms, "data: [DONE]\n\n"},
  };
  fake.reply(sse);
}

void script_anthropic(testing::FakeProvider& fake) {
  testing::CannedReply json;
  json.header.set("Content-Type", "application/json");
  json.header.set("Request-Id", "req_fake_anthropic");
  json.body =
      R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-fake",)"
      R"("content":[{"type":"text","text":"Hello from Claude fake"}],"stop_reason":"end_turn",)"
      R"("stop_sequence":null,"usage":{"input_tokens":7,"output_tokens":5}})";
  fake.reply(json);
  testing::CannedReply sse;
  sse.header.set("Content-Type", "text/event-stream");
  auto ev = [](const std::string& name, const std::string& data) {
    return "event: " + name + "\r\ndata: " + data + "\r\n\r\n";
  };
  sse.pieces = {
      {0ms, ev("message_start",
               R"({"type":"message_start","message":{"id":"msg_2","type":"message","role":"assistant",)"
               R"("model":"claude-fake","content":[],"stop_reason":null,"stop_sequence":null,)"
               R"("usage":{"input_tokens":8,"output_tokens":1}}})")},
      {0ms, ev("content_block_start",
               R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})")},
      {0ms, ev("content_block_delta",
               R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})")},
      {30ms, ev("content_block_delta",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":", streamed Claude"}})")},
      {0ms, ev("content_block_stop", R"({"type":"content_block_stop","index":0})")},
      {0ms, ev("message_delta",
               R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
               R"("usage":{"output_tokens":6}})")},
      {0ms, ev("message_stop", R"({"type":"message_stop"})")},
  };
  fake.reply(sse);
}

struct Gateway {
  testing::TempDir dir{"halyx-gateway-harness"};
  std::shared_ptr<store::SQLiteStore> st;
  std::shared_ptr<httpapi::Server> api;
  // After api: stops serving before the server it calls into goes away.
  std::optional<testing::LoopbackServer> http;

  // listedBase, when given, is the upstream of the provider "listed", whose
  // models are its upstream's list.
  errs::Status start(const std::string& openaiBase, const std::string& anthropicBase,
                     const std::string& listedBase = "") {
    auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("halyx.db"));
    if (!opened) return errs::fail(opened.error());
    st = std::make_shared<store::SQLiteStore>(std::move(*opened));
    auto vault = credentials::NewMemoryVault();
    struct Target {
      std::string provider, kind, base, secret, model, family;
    } targets[] = {
        {"fake-openai", "openai", openaiBase + "/v1", "sk-fake-openai", "gpt-fake", "openai.chat_completions"},
        {"fake-anthropic", "anthropic", anthropicBase + "/v1", "sk-fake-anthropic", "claude-fake", "anthropic.messages"},
    };
    for (const auto& t : targets) {
      auto secret = credentials::NewSecret(t.secret);
      if (!secret) return errs::fail(secret.error());
      if (auto s = vault->Store(ctx::background(), credentials::ProviderRef(t.provider), *secret); !s) return s;
      domain::Provider p;
      p.ID = t.provider;
      p.Name = t.provider;
      p.Kind = t.kind;
      p.BaseURL = t.base;
      p.Enabled = true;
      p.CredentialRef = credentials::ProviderRef(t.provider);
      if (auto s = st->PutProvider(ctx::background(), p); !s) return s;
      domain::Model m;
      m.ID = t.model;
      m.Name = t.model;
      m.ProviderID = t.provider;
      m.EndpointFamilies = {t.family};
      if (auto s = st->PutModel(ctx::background(), m); !s) return s;
    }
    if (!listedBase.empty()) {
      auto secret = credentials::NewSecret("sk-fake-listed");
      if (!secret) return errs::fail(secret.error());
      if (auto s = vault->Store(ctx::background(), credentials::ProviderRef("listed"), *secret); !s) return s;
      domain::Provider p;
      p.ID = "listed";
      p.Name = "listed";
      p.Kind = "openai";
      p.BaseURL = listedBase + "/v1";
      p.Enabled = true;
      p.AutoProxyModels = true;
      p.CredentialRef = credentials::ProviderRef("listed");
      if (auto s = st->PutProvider(ctx::background(), p); !s) return s;
    }
    httpapi::ServerConfig cfg;
    cfg.AuthToken = kToken;
    // As the service runs: traces are written in the background.
    cfg.AsyncInferenceTrace = true;
    api = httpapi::Server::NewServer(cfg, st, vault);
    auto inference = std::make_shared<inferenceapi::InferenceAPI>(*api, inferenceapi::InferenceConfig{});
    if (auto s = api->registerRoutes("inference", inferenceapi::routes(inference)); !s) return s;
    modelsapi::ModelsDeps md;
    md.Store = st;
    md.Vault = vault;
    md.Router = gateway::NewRouterWithOptions(gateway::NewSQLiteRouterStore(st), gateway::RouterOptions{});
    auto models = std::make_shared<modelsapi::ModelsAPI>(*api, std::move(md));
    if (auto s = api->registerRoutes("models", modelsapi::routes(models)); !s) return s;
    http.emplace(api->Handler());
    if (http->base_url().empty()) return errs::fail(http->error());
    return {};
  }

  std::string url() const { return http ? http->base_url() : ""; }

  // Stops serving and writes out what the server queued.
  void stop() {
    http.reset();
    if (api) (void)api->Close(ctx::background());
  }

  ~Gateway() { stop(); }
};

int run_node(const std::string& node, const std::string& script, const std::string& url) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back("HALYX_BASE_URL=" + url);
  env_text.push_back("HALYX_TOKEN=" + kToken);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = node;
  std::string arg1 = script;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, node.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int sdk(const std::string& sdkDir) {
  std::string node = find_on_path("node");
  if (node.empty()) {
    std::cout << "SKIP: node is not installed; the OpenAI and Anthropic SDK client test needs Node.js\n";
    return kSkip;
  }
  if (!std::filesystem::exists(sdkDir + "/node_modules/openai/package.json") ||
      !std::filesystem::exists(sdkDir + "/node_modules/@anthropic-ai/sdk/package.json")) {
    return fail("the SDK packages are not installed in " + sdkDir + "/node_modules: run `npm ci` there (./dev test does)");
  }

  testing::FakeProvider openaiFake;
  testing::FakeProvider anthropicFake;
  if (openaiFake.base_url().empty() || anthropicFake.base_url().empty()) return fail("fake providers did not start");
  script_openai(openaiFake, false);
  script_anthropic(anthropicFake);

  testing::FakeModelList listedFake;
  listedFake.route("/v1/models", testing::ModelListRoute{.count = 2});

  Gateway gw;
  if (auto s = gw.start(openaiFake.base_url(), anthropicFake.base_url(), listedFake.base_url()); !s) {
    return fail(s.error().message());
  }
  int rc = run_node(node, sdkDir + "/run.mjs", gw.url());
  if (rc != 0) return fail("node run.mjs exited with " + std::to_string(rc));

  // What the providers received: their own keys only, and the stream asked
  // for usage.
  auto o = openaiFake.requests();
  auto a = anthropicFake.requests();
  if (o.size() != 2 || a.size() != 2) {
    return fail("provider calls: " + std::to_string(o.size()) + " OpenAI, " + std::to_string(a.size()) + " Anthropic");
  }
  for (const auto& r : o) {
    if (r.path != "/v1/chat/completions") return fail("OpenAI path " + r.path);
    if (r.header.get("Authorization") != "Bearer sk-fake-openai") return fail("OpenAI call without its own key");
    if (r.body.find(kToken) != std::string::npos || r.header.has("X-Quav-Halyx-Token")) return fail("token leaked");
  }
  if (o[1].body.find("\"include_usage\":true") == std::string::npos) return fail("stream did not ask for usage");
  // The clients listed the models twice; the upstream was asked once, with its own key.
  auto listed = listedFake.requests();
  if (listed.size() != 1 || listed[0].path != "/v1/models") {
    return fail("model list calls upstream: " + std::to_string(listed.size()));
  }
  if (listed[0].header.get("Authorization") != "Bearer sk-fake-listed") return fail("model list without its own key");
  for (const auto& r : a) {
    if (r.path != "/v1/messages") return fail("Anthropic path " + r.path);
    if (r.header.get("X-Api-Key") != "sk-fake-anthropic") return fail("Anthropic call without its own key");
    if (r.header.has("Authorization")) return fail("caller's Authorization reached Anthropic");
  }

  // One usage event per call, each with its tokens.
  gw.stop();
  int64_t events = 0, recorded = 0, tokens = 0;
  auto q = gw.st->db().query(ctx::background(),
                             "SELECT count(*), coalesce(sum(usage_recorded), 0), coalesce(sum(total_tokens), 0) "
                             "FROM usage_events",
                             {}, [&](store::sqlite::Row& row) { return row.scan(events, recorded, tokens); });
  if (!q) return fail(q.error().message());
  if (events != 4 || recorded != 4) {
    return fail("usage events: " + std::to_string(events) + ", with usage: " + std::to_string(recorded));
  }
  std::cout << "SDK clients passed through the gateway; 4 usage events, " << tokens << " tokens\n";
  return 0;
}

int serve() {
  testing::FakeProvider openaiFake;
  testing::FakeProvider anthropicFake;
  script_openai(openaiFake, true);
  Gateway gw;
  if (auto s = gw.start(openaiFake.base_url(), anthropicFake.base_url()); !s) return fail(s.error().message());
  std::cout << "GATEWAY=" << gw.url() << "\nDIRECT=" << openaiFake.base_url() << "\nTOKEN=" << kToken << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sdk" && argc > 2) return sdk(argv[2]);
  if (mode == "serve") return serve();
  std::cerr << "usage: halyx_gateway_harness sdk <dir> | serve\n";
  return 2;
}
