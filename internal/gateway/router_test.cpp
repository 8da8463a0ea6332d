#include "internal/gateway/router.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/gateway/router_fixture_test.h"
#include "internal/jsonx/jsonx.h"

namespace halyx::gateway {
namespace {

using namespace testing;

struct ResolveTest : RouterFixture {
  void SetUp() override {
    RouterFixture::SetUp();
    store->put(preset("fast", "llama"));
    store->put(preset("hidden-by-id", "ollama/secret"));
    store->put(preset("hidden-alias", "secret-alias"));
    store->put(preset("chain3", "@preset/chain2"));
    store->put(preset("chain2", "@preset/chain1"));
    store->put(preset("chain1", "ollama/llama3"));
    store->put(preset("via-route", "@route/none"));
    store->put(preset("router-model", "ollama/smart-route-arch-router-q4_k_m"));
    domain::InferencePool pool;
    pool.ID = "pool-1";
    pool.Slug = "x";
    pool.Name = "X";
    pool.Enabled = true;
    pool.Targets = {{"t1", "ollama/llama3", true}, {"t2", "openai/gpt", true}};
    store->put(pool);
  }
};

TEST_F(ResolveTest, Table) {
  struct Case {
    std::string model;
    std::string endpoint;
    bool found;
    std::string model_id;  // resolved model, when found
    std::string error;     // error text, when failing
  };
  const Case cases[] = {
      {"ollama/llama3", kChat, true, "ollama/llama3", ""},
      {"llama", kChat, true, "ollama/llama3", ""},
      // An alias that a hidden model carries resolves to nothing.
      {"shared", kChat, false, "", ""},
      {"secret-alias", kChat, false, "", ""},
      {"ollama/secret", kChat, false, "", ""},
      // Of two visible models the smaller id wins.
      {"dup", kChat, true, "openai/agpt", ""},
      // A provider id and an upstream id reach an auto-proxy provider.
      {"openai/gpt-9/turbo", kChat, true, "openai/gpt-9/turbo", ""},
      {"off/gpt-9", kChat, false, "", ""},
      {"ollama/unlisted", kChat, false, "", ""},
      {"orphan/m", kChat, true, "orphan/m", ""},
      {"anth/claude", kChat, true, "anth/claude", ""},
      {"anth/claude", "openai.responses", false, "", R"(model "anth/claude" does not support endpoint "openai.responses")"},
      {"ollama/llama3", "openai.embeddings", false, "",
       R"(model "ollama/llama3" does not support endpoint "openai.embeddings")"},
      {"@preset/fast", kChat, true, "ollama/llama3", ""},
      {"@preset/hidden-by-id", kChat, true, "ollama/secret", ""},
      {"@preset/hidden-alias", kChat, true, "ollama/secret", ""},
      {"@preset/chain1", kChat, true, "ollama/llama3", ""},
      {"@preset/chain2", kChat, false, "", ""},
      {"@preset/router-model", kChat, false, "", ""},
      {"@preset/missing", kChat, false, "", ""},
      {"@pool/x", kChat, true, "@pool/x", ""},
      {"@pool/x", "openai.embeddings", false, "", R"(model "@pool/x" does not support endpoint "openai.embeddings")"},
      {"@pool/nope", kChat, false, "", ""},
      {"@route/none", "openai.embeddings", false, "",
       R"(model "@route/none" does not support endpoint "openai.embeddings")"},
      {"@route/none", kChat, false, "", ""},
      {"@preset/via-route", kChat, false, "", ""},
      // Bare prefixes are concrete ids.
      {"@preset/", kChat, false, "", ""},
      {"@route/", "openai.embeddings", false, "", ""},
      {"@pool/", kChat, false, "", ""},
  };
  auto r = router();
  for (const auto& tc : cases) {
    Request req;
    req.Model = tc.model;
    req.Endpoint = tc.endpoint;
    req.Body = R"({"model":")" + tc.model + R"("})";
    auto got = r->Resolve(c, req);
    if (!tc.error.empty()) {
      ASSERT_FALSE(got) << tc.model;
      EXPECT_EQ(got.error().message(), tc.error);
      EXPECT_NE(errs::as<EndpointNotSupportedError>(got.error()), nullptr);
      continue;
    }
    ASSERT_TRUE(got) << tc.model << ": " << got.error().message();
    EXPECT_EQ(got->has_value(), tc.found) << tc.model << " on " << tc.endpoint;
    if (tc.found && *got) {
      EXPECT_EQ((*got)->Model.ID, tc.model_id) << tc.model;
    }
  }
}

TEST_F(ResolveTest, PlainRequestsKeepTheirBody) {
  auto r = router();
  Request req{.Endpoint = kChat, .Model = "llama", .Body = R"({"model":"llama", "n":1.50})"};
  auto got = *r->Resolve(c, req);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Body, req.Body);
  EXPECT_EQ(got->Kind, "concrete");
  ASSERT_TRUE(got->Provider);
  EXPECT_EQ(got->Provider->ID, "ollama");
  EXPECT_FALSE(got->Preset);
}

TEST_F(ResolveTest, AutoProxyModelRecord) {
  auto got = *router()->Resolve(c, {.Endpoint = kChat, .Model = "openai/gpt-9/turbo", .Body = "{}"});
  ASSERT_TRUE(got);
  const auto& m = got->Model;
  EXPECT_EQ(m.Name, "gpt-9/turbo");
  EXPECT_EQ(m.Scope, "local");
  EXPECT_FALSE(m.IsLocal);
  EXPECT_EQ(jsonx::encode(boost::json::value(m.Metadata)),
            R"({"modelSource":"provider_auto_proxy","providerAutoProxy":true,"providerDiscoveredModel":true,)"
            R"("providerId":"openai","providerKind":"openai","upstreamModelId":"gpt-9/turbo"})");
}

TEST(RewriteRequestModel, SplicesOrFails) {
  EXPECT_EQ(*rewriteRequestModel("{}", "m"), R"({"model":"m"})");
  EXPECT_EQ(*rewriteRequestModel(R"({"a":1.0})", "m"), R"({"a":1.0,"model":"m"})");
  EXPECT_EQ(*rewriteRequestModel(R"({"model":"x","a":[],"model":"y"})", "a<b"),
            R"({"model":"a\u003cb","a":[],"model":"a\u003cb"})");
  auto arr = rewriteRequestModel("[1]", "m");
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error().message(), "json: cannot unmarshal array into value of type object");
  auto bad = rewriteRequestModel("{\"a\":", "m");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unexpected end of JSON input");
}

TEST_F(ResolveTest, StoreErrorsPassThroughUnchanged) {
  auto r = router();
  store->fail = errs::New("database is locked");
  for (const char* id : {"llama", "@preset/fast", "@pool/x"}) {
    auto got = r->Resolve(c, {.Endpoint = kChat, .Model = id, .Body = "{}"});
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error(), store->fail);
  }
  store->fail = {};
  EXPECT_TRUE(*r->Resolve(c, {.Endpoint = kChat, .Model = "llama", .Body = "{}"}));
}

TEST_F(ResolveTest, CatalogueCacheSparesTheStoreUntilAWrite) {
  auto r = router();
  Request req{.Endpoint = kChat, .Model = "no-such-model", .Body = "{}"};
  EXPECT_FALSE(r->Resolve(c, req)->has_value());
  EXPECT_FALSE(*r->Resolve(c, req));
  EXPECT_EQ(store->count("FindModel"), 1);
  EXPECT_EQ(store->count("ListModels"), 1);
  store->put(mdl("zz/other", "ollama", {kChat}, true, {"no-such-model"}));
  auto got = *r->Resolve(c, req);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Model.ID, "zz/other");
  EXPECT_EQ(store->count("FindModel"), 2);
  EXPECT_EQ(store->count("ListModels"), 2);
}

TEST(IsVirtualModelID, BarePrefixesCount) {
  for (const char* id : {"@preset/", " @route/ ", "@pool/x", "\t@preset/a"}) EXPECT_TRUE(IsVirtualModelID(id)) << id;
  for (const char* id : {"preset/a", "@presets/a", "", "@pool"}) EXPECT_FALSE(IsVirtualModelID(id)) << id;
}

TEST_F(ResolveTest, PresetDefaultsAndDecisionTargets) {
  domain::Preset p = preset("tuned", "llama");
  p.Params["temperature"] = 0.5;
  p.Decision = domain::DecisionPreset{};
  p.Decision->FallbackModelIDs = {"llama", "openai/gpt", "openai/gpt"};
  store->put(p);
  auto r = router();
  EXPECT_EQ(*r->DecisionCandidatesFor(c, "@preset/tuned"), (std::vector<std::string>{"llama", "openai/gpt"}));
  EXPECT_TRUE(r->DecisionCandidatesFor(c, "@preset/")->empty());
  EXPECT_TRUE(r->DecisionCandidatesFor(c, "llama")->empty());

  Request req{.DecisionTarget = "openai/gpt", .Endpoint = kChat, .Model = "@preset/tuned", .Body = "{}"};
  // A decision preset needs a decision model: the preset engine refuses.
  auto got = r->Resolve(c, req);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Use Chat Completions with a decision model preset.");
  req.DecisionTarget = "ollama/secret";
  EXPECT_FALSE(r->Resolve(c, req)->has_value());

  domain::Preset plain = preset("plain", "ollama/llama3");
  plain.Params["temperature"] = 0.5;
  plain.Params["top_k"] = 4;
  store->put(plain);
  auto applied = *r->Resolve(c, {.Endpoint = kChat, .Model = "@preset/plain", .Body = R"({"temperature":0.1})"});
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->Body, R"({"temperature":0.1,"top_k":4})");
  ASSERT_TRUE(applied->Preset);
  EXPECT_EQ(applied->Preset->Slug, "plain");

  // The thinking setting reaches the body in the target's own dialect.
  domain::Preset thinking = preset("thinking", "ollama/llama3");
  thinking.Thinking = domain::PresetThinking{"off", "omitted"};
  store->put(thinking);
  auto off = *r->Resolve(c, {.Endpoint = kChat, .Model = "@preset/thinking", .Body = "{}"});
  ASSERT_TRUE(off);
  EXPECT_EQ(off->Body, R"({"reasoning_effort":"none"})");
  EXPECT_TRUE(off->PresetFilterReasoning);
}

TEST_F(ResolveTest, DecisionModelsFromTheProviderList) {
  auto r = router();
  std::string asked;
  r->SetDecisionModelSource([&](const ctx::Context&, const domain::Provider& p, std::string_view id)
                                -> std::optional<domain::Model> {
    asked = std::string(id);
    if (id != "openai/judge-1") return std::nullopt;
    domain::Model m = mdl(std::string(id), p.ID, {"evaluation.systemone"});
    m.Metadata["decision"] = boost::json::object{{"vision", true}, {"maxQuestions", 4}};
    return m;
  });
  auto ok = *r->Resolve(c, {.Endpoint = "evaluation.systemone", .Model = "openai/judge-1", .Body = "{}"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Model.EndpointFamilies, std::vector<std::string>{"evaluation.systemone"});
  EXPECT_EQ(jsonx::encode(ok->Model.Metadata.at("decision")), R"({"maxQuestions":4,"vision":true})");
  auto gone = r->Resolve(c, {.Endpoint = "evaluation.systemone", .Model = "openai/judge-2", .Body = "{}"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "decision model openai/judge-2 is not available from its provider");
  ASSERT_NE(errs::as<DecisionModelUnavailableError>(gone.error()), nullptr);
}

TEST(MergePresetDefaults, Rules) {
  domain::Preset req = preset("req", "a");
  req.Params = boost::json::object{{"temperature", 0.2}, {"top_p", 0.9}};
  req.ProviderOptions = boost::json::object{{"a", 1}};
  req.Thinking = domain::PresetThinking{"high", ""};
  req.DataProtection = domain::PresetDataProtection{true};
  req.Warnings = {{"x", "y", "z"}};
  domain::Preset bound = preset("bound", "b");
  bound.Params = boost::json::object{{"temperature", 0.7}};
  bound.ProviderOptions = boost::json::object{{"openai", boost::json::object{{"b", 2}}}};
  bound.Thinking = domain::PresetThinking{"", "summarized"};
  bound.DataProtection = domain::PresetDataProtection{false};
  auto m = *mergePresetDefaults(req, bound);
  EXPECT_EQ(m.Slug, "bound");
  EXPECT_EQ(m.ModelID, "b");
  EXPECT_EQ(jsonx::encode(m.Params), R"({"temperature":0.7,"top_p":0.9})");
  EXPECT_EQ(jsonx::encode(m.ProviderOptions), R"({"*":{"a":1},"openai":{"b":2}})");
  EXPECT_EQ(m.Thinking, (domain::PresetThinking{"high", "summarized"}));
  EXPECT_TRUE(m.DataProtection && m.DataProtection->Enabled);
  EXPECT_TRUE(m.Warnings.empty());
  EXPECT_EQ(jsonx::encode(mergePresetProviderOptions(boost::json::object{{"openai", boost::json::object{{"a", 1}}}},
                                                     boost::json::object{{"openai", boost::json::object{{"a", 2}}}})),
            R"({"openai":{"a":2}})");
  EXPECT_EQ(mergePresetDefaults(std::nullopt, bound)->Slug, "bound");
  EXPECT_FALSE(mergePresetDefaults(std::nullopt, std::nullopt));
}

TEST_F(ResolveTest, OffMachineTest) {
  store->put(preset("chain4", "@preset/chain3"));
  store->put(preset("cloud", "openai/gpt"));
  domain::InferencePool local_pool;
  local_pool.Slug = "local";
  local_pool.Enabled = true;
  local_pool.Targets = {{"t1", "ollama/llama3", true}, {"t2", "openai/gpt", false}};
  store->put(local_pool);
  domain::InferencePool empty_pool = local_pool;
  empty_pool.Slug = "empty";
  empty_pool.Targets = {{"t2", "openai/gpt", false}};
  store->put(empty_pool);
  auto r = router();
  struct Case {
    const char* id;
    bool leaves;
  };
  const Case cases[] = {
      {"ollama/llama3", false}, {" llama ", false},      {"openai/gpt", true},       {"orphan/m", true},
      {"nothing", true},        {"@route/any", true},    {"@route/", true},         {"@preset/chain3", false},
      {"@preset/chain4", true}, {"@preset/cloud", true}, {"@preset/hidden-by-id", false},
      {"@pool/local", false},   {"@pool/x", true},       {"@pool/empty", true},     {"@pool/missing", true},
  };
  for (const auto& tc : cases) EXPECT_EQ(r->TargetCanLeaveMachine(c, tc.id), tc.leaves) << tc.id;
  store->fail = errs::New("boom");
  EXPECT_TRUE(router()->TargetCanLeaveMachine(c, "ollama/llama3"));
}

TEST_F(ResolveTest, UpstreamSessionIDs) {
  auto r = router();
  EXPECT_EQ(r->UpstreamSessionID("openai", ""), "");
  EXPECT_EQ(r->UpstreamSessionID("", "conv"), "");
  auto id = r->UpstreamSessionID("openai", "conv");
  EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{32}"));
  EXPECT_EQ(r->UpstreamSessionID("openai", "conv"), id);
  EXPECT_NE(r->UpstreamSessionID("anth", "conv"), id);
}

}  // namespace
}  // namespace halyx::gateway
