// The road's optional steps over the store, a resolver and a scripted
// provider: the Smart Route fallback, the prompt-cache directive, the
// reasoning filter and the stored-responses writer with its follow-ups.
#include "internal/inferenceapi/extension_hooks.h"

#include <gtest/gtest.h>

#include "internal/http/fakes.h"
#include "internal/httpapi/testutil_test.h"
#include "internal/inferenceext/request_settings.h"
#include "internal/inferenceext/scripted_adapter_test.h"
#include "internal/logging/logging.h"

namespace halyx::inferenceapi {
namespace {

using inferenceext::testing::ScriptedAdapter;

class ExtensionHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [id, kind] : {std::pair{"ollama", "ollama"}, std::pair{"anthropic", "anthropic"}}) {
      domain::Provider p;
      p.ID = id;
      p.Kind = kind;
      p.Enabled = true;
      ASSERT_TRUE(st->PutProvider(ctx::background(), p).has_value());
    }
    for (auto [id, provider] : {std::pair{"ollama/qwen", "ollama"}, std::pair{"anthropic/claude", "anthropic"}}) {
      domain::Model m;
      m.ID = id;
      m.ProviderID = provider;
      m.Name = id;
      m.EndpointFamilies = {"openai.chat_completions", "openai.responses"};
      auto put = st->PutModel(ctx::background(), m);
      ASSERT_TRUE(put.has_value()) << put.error().message();
    }
    parts.store = st;
    parts.resolver = newStoreGatewayResolver(st);
    parts.adapters["anthropic"] = fallbackAdapter;
    hooks = newGatewayExtensionHooks(parts);
  }
  // Stores the pack and returns it as a resolution through it carries it.
  std::shared_ptr<const domain::RoutePack> putPack(std::string fallback) {
    auto pack = httpapi::testing::codingRoutePack("ollama/qwen", std::move(fallback));
    auto put = st->PutRoutePack(ctx::background(), pack);
    EXPECT_TRUE(put.has_value()) << put.error().message();
    return std::make_shared<const domain::RoutePack>(std::move(pack));
  }

  httpapi::testing::TempDir dir;
  std::shared_ptr<store::SQLiteStore> st = httpapi::testing::open_store(dir);
  std::shared_ptr<ScriptedAdapter> fallbackAdapter = std::make_shared<ScriptedAdapter>("anthropic");
  gatewayExtensionParts parts;
  GatewayPipelineHooks hooks;
};

TEST_F(ExtensionHooksTest, ALaneAnswering503IsServedByTheFallback) {
  auto capture = std::make_shared<logging::CaptureHandler>();
  auto previous = logging::set_default(capture);

  gateway::Resolution lane;
  lane.Model.ID = "ollama/qwen";
  lane.Model.ProviderID = "ollama";
  lane.RoutePack = putPack("anthropic/claude");
  lane.Body = R"({"model":"@route/coding","messages":[{"role":"user","content":"hi"}]})";
  providers::Response laneAnswer;
  laneAnswer.StatusCode = 503;
  auto req = http::RequestBuilder("POST", "/v1/chat/completions").build();
  gatewayFallbackInput in;
  in.request = &req;
  in.endpoint = "openai.chat_completions";
  in.resolution = &lane;
  in.response = &laneAnswer;
  auto served = hooks.Fallback(in);
  logging::set_default(previous);

  ASSERT_TRUE(served);
  EXPECT_EQ(served->response.StatusCode, 200);
  EXPECT_EQ(served->resolution.Model.ID, "anthropic/claude");
  EXPECT_EQ(served->provider.ID, "anthropic");
  ASSERT_EQ(fallbackAdapter->seen.size(), 1u);
  EXPECT_EQ(fallbackAdapter->seen[0].Model.ID, "anthropic/claude");
  EXPECT_TRUE(capture->contains("Smart Route choice failed; the fallback answered"));

  // Without a usable fallback the lane's answer stands.
  lane.RoutePack = putPack("ollama/qwen");
  EXPECT_FALSE(hooks.Fallback(in));
  EXPECT_EQ(fallbackAdapter->seen.size(), 1u);
}

TEST_F(ExtensionHooksTest, PromptCacheAndReasoningSteps) {
  providers::Request req;
  req.Provider.Kind = "anthropic";
  req.Model.ID = "anthropic/claude";
  req.Model.ProviderID = "anthropic";
  auto object = std::make_shared<providers::BodyObject>();
  (*object)["messages"] = R"([{"role":"user"},{"role":"assistant"},{"role":"user"}])";
  req.BodyObject = object;
  hooks.PromptCacheDirective(ctx::background(), req, gateway::Resolution{});
  ASSERT_TRUE(req.PromptCache);
  EXPECT_TRUE(req.PromptCache->Enabled);

  // The request's settings snapshot decides, not a fresh read of the store
  // (which holds no row here and would leave automatic breakpoints on).
  auto snap = std::make_shared<httpapi::GatewaySettingsSnapshot>();
  snap->found = true;
  snap->settings = domain::SettingsOverride{};
  snap->settings->PromptCacheAutoBreakpointsDisabled = true;
  hooks.PromptCacheDirective(
      ctx::with_value(ctx::background(), inferenceext::gatewaySettingsSnapshotContextKey, inferenceext::gatewaySettingsSnapshotPtr(snap)), req,
      gateway::Resolution{});
  EXPECT_FALSE(req.PromptCache);

  domain::Preset preset;
  preset.ID = "pre_fast";
  preset.Slug = "fast";
  preset.Name = "Fast";
  preset.ModelID = "anthropic/claude";
  preset.PromptCache = domain::PresetPromptCache{.Enabled = false};
  auto put = st->PutPreset(ctx::background(), preset);
  ASSERT_TRUE(put.has_value()) << put.error().message();
  gateway::Resolution viaPreset;
  viaPreset.Preset = preset;
  hooks.PromptCacheDirective(ctx::background(), req, viaPreset);
  EXPECT_FALSE(req.PromptCache);

  providers::Response r;
  r.StatusCode = 200;
  r.Headers.set("Content-Type", "application/json");
  r.Body = http::string_body(R"({"choices":[{"message":{"reasoning_content":"x","content":"y"}}],"n":1.0})");
  auto out = hooks.ReasoningFilter("openai.chat_completions", std::move(r));
  EXPECT_EQ(http::read_all(*out.Body).value(), R"({"choices":[{"message":{"content":"y"}}],"n":1.0})");
}

TEST_F(ExtensionHooksTest, ResponsesCreateAndFollowUp) {
  auto responder = std::make_shared<ScriptedAdapter>("anthropic");
  responder->body = R"({"id":"resp_42","object":"response"})";
  parts.adapters["anthropic"] = responder;
  hooks = newGatewayExtensionHooks(parts);
  domain::Model model;
  model.ID = "anthropic/claude";
  model.ProviderID = "anthropic";
  domain::Provider provider;
  provider.ID = "anthropic";
  provider.Kind = "anthropic";
  provider.Enabled = true;

  auto create = http::RequestBuilder("POST", "/v1/responses").build();
  http::RecordingWriter w;
  providers::Response reply;
  reply.StatusCode = 200;
  reply.Headers.set("Content-Type", "application/json");
  reply.Body = http::string_body(responder->body);
  gateway::Resolution resolution;
  resolution.Model = model;
  hooks.ResponsesWriter(w, create, std::move(reply), resolution, provider, false, "");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), responder->body);

  auto followUp = newResponseRouteFollowUp(parts);
  auto get = http::RequestBuilder("GET", "/v1/responses/resp_42?after=x").path_value("id", "resp_42").build();
  http::RecordingWriter gw;
  followUp.handle(gw, get, "GET", "", false);
  EXPECT_EQ(gw.code(), 200) << gw.body();
  ASSERT_EQ(responder->seen.size(), 1u);
  EXPECT_EQ(responder->seen[0].UpstreamPath, "/responses/resp_42");
  EXPECT_EQ(responder->seen[0].RawQuery, "after=x");

  // Another token: not the creator, and its allow-list does not name the model.
  httpapi::auditActor other;
  other.Type = "token";
  other.ID = "tok_other";
  other.Role = "user";
  auto asOther = http::RequestBuilder("GET", "/v1/responses/resp_42")
                     .path_value("id", "resp_42")
                     .context(httpapi::contextWithAuditActor(ctx::background(), other))
                     .build();
  http::RecordingWriter ow;
  followUp.handle(ow, asOther, "GET", "", false);
  EXPECT_EQ(ow.code(), 200);  // created by the service token: no creator to protect
  other.AllowedModels = {"some/other-model"};
  auto limited = http::RequestBuilder("GET", "/v1/responses/resp_42")
                     .path_value("id", "resp_42")
                     .context(httpapi::contextWithAuditActor(ctx::background(), other))
                     .build();
  http::RecordingWriter lw;
  followUp.handle(lw, limited, "GET", "", false);
  EXPECT_EQ(lw.code(), 404);
  EXPECT_NE(lw.body().find("MODEL_NOT_FOUND"), std::string::npos);
  EXPECT_EQ(responder->seen.size(), 2u);
}

}  // namespace
}  // namespace halyx::inferenceapi
