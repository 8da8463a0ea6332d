#include "testing/sdkclients/harness.h"

#include "internal/credentials/credentials.h"
#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"
#include "internal/gateway/router.h"
#include "internal/gateway/sqlite_router_store.h"
#include "internal/inferenceapi/inference_api.h"
#include "internal/modelsapi/models_api.h"

namespace halyx::harness {

using namespace std::chrono_literals;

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

void script_stream(testing::FakeProvider& fake, int chunks, std::chrono::milliseconds gap) {
  testing::CannedReply sse;
  sse.header.set("Content-Type", "text/event-stream");
  for (int i = 0; i < chunks; ++i) {
    sse.pieces.emplace_back(
        gap, R"(data: {"id":"chatcmpl-3","object":"chat.completion.chunk","created":1760000000,"model":"gpt-fake-stream",)"
             R"("choices":[{"index":0,"delta":{"content":"token )" +
                 std::to_string(i) + R"("},"finish_reason":null}]})" + "\n\n");
  }
  sse.pieces.emplace_back(
      0ms, R"(data: {"id":"chatcmpl-3","object":"chat.completion.chunk","created":1760000000,"model":"gpt-fake-stream",)"
           R"("choices":[],"usage":{"prompt_tokens":6,"completion_tokens":1000,"total_tokens":1006}})"
           "\n\n");
  sse.pieces.emplace_back(0ms, "data: [DONE]\n\n");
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

errs::Status Gateway::start(const std::string& openaiBase, const std::string& anthropicBase,
                            const std::string& streamBase, httpserver::Options options,
                            const std::string& listedBase) {
  auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("halyx.db"));
  if (!opened) return errs::fail(opened.error());
  st = std::make_shared<store::SQLiteStore>(std::move(*opened));
  auto vault = credentials::NewMemoryVault();
  struct Target {
    std::string provider, kind, base, secret, model, family;
  } targets[] = {
      {"fake-openai", "openai", openaiBase + "/v1", "sk-fake-openai", "gpt-fake", "openai.chat_completions"},
      {"fake-anthropic", "anthropic", anthropicBase + "/v1", "sk-fake-anthropic", "claude-fake", "anthropic.messages"},
      {"fake-stream", "openai", streamBase + "/v1", "sk-fake-openai", "gpt-fake-stream", "openai.chat_completions"},
  };
  for (const auto& t : targets) {
    if (t.base == "/v1") continue;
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
  http.emplace(api->Handler(), std::move(options));
  if (http->base_url().empty()) return errs::fail(http->error());
  return {};
}

void Gateway::stop() {
  http.reset();
  if (api) (void)api->Close(ctx::background());
}

}  // namespace halyx::harness
