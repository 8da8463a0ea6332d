#include <gtest/gtest.h>

#include "internal/gateway/router.h"
#include "internal/gateway/router_fixture_test.h"
#include "internal/jsonx/jsonx.h"

namespace halyx::gateway {
namespace {

using namespace testing;

domain::InferenceTarget target(std::string id, std::string model, bool enabled = true,
                               std::vector<std::string> families = {}) {
  domain::InferenceTarget t;
  t.ID = std::move(id);
  t.ModelID = std::move(model);
  t.Enabled = enabled;
  t.EndpointFamilies = std::move(families);
  return t;
}

struct PoolTest : RouterFixture {
  domain::InferencePool pool;
  void SetUp() override {
    RouterFixture::SetUp();
    store->put(mdl("ollama/embed", "ollama", {"openai.embeddings"}, true));
    store->put(mdl("anth/haiku", "anth", {"anthropic.messages", kChat}));
    store->put(mdl("off/listed", "off", {kChat}));
    domain::Preset guarded = preset("guarded", "ollama/llama3");
    guarded.DataProtection = domain::PresetDataProtection{true};
    guarded.Params["temperature"] = 0.3;
    store->put(guarded);
    store->put(preset("to-route", "@route/r"));
    pool.ID = "pool-1";
    pool.Slug = "mix";
    pool.Name = "Mix";
    pool.Scope = "team";
    pool.Enabled = true;
    pool.Mode = "exact_replicas";
    pool.Strategy = "smart";
    pool.CreatedAt = *timex::parse_rfc3339("2026-02-03T04:05:06.789Z");
    pool.Targets = {
        target("t-embed", "ollama/embed"),
        target("t-claude", "anth/haiku", true, {"anthropic.messages", "openai.responses"}),
        target("t-llama", "@preset/guarded"),
        target("t-off", "off/listed"),
        target("t-route", "@preset/to-route"),
        target("t-alias", "llama"),
        target("t-disabled", "openai/gpt", false),
    };
    store->put(pool);
  }
};

TEST_F(PoolTest, LogicalModelListsFamiliesInTheFixedOrder) {
  auto got = *router()->Resolve(c, {.Endpoint = kChat, .Model = "@pool/mix", .Body = R"({"model":"@pool/mix"})"});
  ASSERT_TRUE(got);
  const auto& m = got->Model;
  EXPECT_EQ(got->Kind, "pool");
  EXPECT_EQ(m.ID, "@pool/mix");
  EXPECT_EQ(m.ProviderID, "ollama");
  EXPECT_EQ(m.Scope, "team");
  EXPECT_FALSE(m.IsLocal);
  EXPECT_EQ(m.EndpointFamilies, (std::vector<std::string>{kChat, "openai.responses", "anthropic.messages",
                                                          "openai.embeddings"}));
  EXPECT_EQ(jsonx::encode(boost::json::value(m.Metadata)),
            R"({"configuredTargetCount":7,"createdAt":"2026-02-03T04:05:06Z","eligibleTargetCount":3,)"
            R"("endpointRedundancy":{"anthropic.messages":1,"openai.chat_completions":1,"openai.embeddings":1,)"
            R"("openai.responses":1},"inferencePoolId":"pool-1","inferencePoolMode":"exact_replicas",)"
            R"("inferencePoolSlug":"mix","inferencePoolStrategy":"smart","modelSource":"inference_pool"})");
  EXPECT_TRUE(got->PoolTargetDataProtection);
  // The disabled provider's target keeps its catalogue entry.
  EXPECT_TRUE(got->PoolTargetCatalog("off/listed"));
  EXPECT_FALSE(got->PoolTargetCatalog("llama"));
  EXPECT_FALSE(got->PoolTargetCatalog("@preset/to-route"));
  EXPECT_EQ(got->PoolTargetCatalogPreset("@preset/guarded")->Slug, "guarded");
  // A pool of local targets only would stay; this one leaves through its cloud target.
  EXPECT_TRUE(router()->ResolutionCanLeaveMachine(c, *got));
}

TEST_F(PoolTest, EquivalentGenerationCountsGenerationFamiliesOnly) {
  domain::InferencePool gen = pool;
  gen.Slug = "gen";
  gen.Mode = "equivalent_generation";
  gen.Targets = {target("e", "ollama/embed"), target("l", "ollama/llama3")};
  store->put(gen);
  auto got = *router()->ResolveInferencePoolModel(c, "@pool/gen");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Model.Metadata.at("eligibleTargetCount").as_int64(), 2);
  EXPECT_EQ(got->Model.EndpointFamilies, (std::vector<std::string>{kChat, "openai.responses"}));
  EXPECT_TRUE(got->Model.IsLocal);
  gen.Targets = {target("e", "ollama/embed")};
  store->put(gen);
  EXPECT_FALSE(*router()->ResolveInferencePoolModel(c, "@pool/gen"));
  EXPECT_FALSE(*router()->ResolveInferencePoolModel(c, "@pool/"));
  EXPECT_FALSE(*router()->ResolveInferencePoolModel(c, "mix"));
}

TEST_F(PoolTest, TargetResolution) {
  auto r = router();
  domain::Preset outer = preset("outer", "@pool/mix");
  outer.Params["seed"] = 7;
  store->put(outer);
  auto res = **r->Resolve(c, {.Endpoint = kChat, .Model = "@preset/outer", .Body = R"({"model":"@preset/outer"})"});
  EXPECT_EQ(res.Body, R"({"model":"@preset/outer","seed":7})");

  auto t = *r->ResolvePoolTarget(c, res, "t-llama", kChat);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Kind, "concrete");
  EXPECT_EQ(t->Model.ID, "ollama/llama3");
  EXPECT_EQ(t->Provider->ID, "ollama");
  // Built from the preset input body: both presets apply once.
  EXPECT_EQ(t->Body, R"({"model":"ollama/llama3","seed":7,"temperature":0.3})");
  EXPECT_EQ(t->Pool->Slug, "mix");
  EXPECT_TRUE(r->ResolutionCanLeaveMachine(c, *t));

  // The alias target is skipped by the pool but resolves as a target.
  auto alias = *r->ResolvePoolTarget(c, res, "t-alias", kChat);
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->Model.ID, "ollama/llama3");
  EXPECT_FALSE(*r->ResolvePoolTarget(c, res, "t-off", kChat));
  EXPECT_FALSE(*r->ResolvePoolTarget(c, res, "t-disabled", kChat));
  EXPECT_FALSE(*r->ResolvePoolTarget(c, res, "t-claude", kChat));
  EXPECT_TRUE(*r->ResolvePoolTarget(c, res, "t-claude", "anthropic.messages"));

  // A preset edited after the pool was resolved is refused.
  domain::Preset edited = preset("guarded", "ollama/llama3");
  edited.Params["temperature"] = 0.9;
  store->put(edited);
  EXPECT_FALSE(*r->ResolvePoolTarget(c, res, "t-llama", kChat));

  auto concrete = **r->Resolve(c, {.Endpoint = kChat, .Model = "llama", .Body = "{}"});
  auto not_pool = r->ResolvePoolTarget(c, concrete, "t-llama", kChat);
  ASSERT_FALSE(not_pool);
  EXPECT_EQ(not_pool.error().message(), "resolution is not an inference pool");
}

TEST_F(PoolTest, ProtectedBodyReachesTargets) {
  auto r = router();
  store->put(preset("outer", "@pool/mix"));
  auto res = **r->Resolve(c, {.Endpoint = kChat, .Model = "@preset/outer", .Body = R"({"secret":"a@b.c"})"});
  auto protected_res = res.WithProtectedBody(R"({"secret":"[EMAIL_1]"})");
  auto t = **r->ResolvePoolTarget(c, protected_res, "t-llama", kChat);
  EXPECT_EQ(t.Body, R"({"model":"ollama/llama3","secret":"[EMAIL_1]","temperature":0.3})");
  auto plain = **r->Resolve(c, {.Endpoint = kChat, .Model = "llama", .Body = "{}"});
  EXPECT_EQ(plain.WithProtectedBody("{\"x\":1}").Body, "{\"x\":1}");
}

}  // namespace
}  // namespace halyx::gateway
