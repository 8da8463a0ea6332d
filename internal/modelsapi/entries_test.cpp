// Id forms, metadata readers, virtual entries, discovery conversion and the
// discovery cache; and catalogue cases that need the whole stack.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/controlapi/control_api.h"
#include "internal/modelsapi/fixture_test.h"

namespace halyx::modelsapi {
namespace {

using namespace testing;
namespace json = boost::json;

TEST(ModelIDForms, Table) {
  struct Case {
    std::string id;
    bool model, preset, route, pool;
  };
  const std::string s128(128, 'a'), s129(129, 'a');
  const Case cases[] = {
      {"openai/gpt-4o", true, false, false, false},
      {"ollama/llama3:8b", true, false, false, false},
      {"hub/@org/model", true, false, false, false},
      {"@preset/x", false, true, false, false},
      {"@preset/" + s128, false, true, false, false},
      {"@preset/" + s129, false, false, false, false},
      {"@preset/-x", false, false, false, false},
      {"@preset/.x", false, false, false, false},
      {"@preset/", false, false, false, false},
      {"@route/", false, false, false, false},
      {"@pool/", false, false, false, false},
      {"@route/r1", false, false, true, false},
      {"@pool/p.1", false, false, false, true},
      {"a//b", false, false, false, false},
      {"a/", false, false, false, false},
      {"-a", false, false, false, false},
      {"a b", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validModelID(c.id), c.model) << c.id;
    EXPECT_EQ(presetModelSlug(c.id).has_value(), c.preset) << c.id;
    EXPECT_EQ(routePackModelSlug(c.id).has_value(), c.route) << c.id;
    EXPECT_EQ(validInferencePoolModelID(c.id), c.pool) << c.id;
  }
}

TEST(ModelMetadataReaders, IntegersAndCreationTimes) {
  json::object md{{"a", 5}, {"b", 2.0}, {"c", "42"}, {"d", 2.5}, {"e", true}, {"f", "x"}, {"g", -3}, {"h", 1e300}};
  EXPECT_EQ(integerMetadata(md, "a"), 5);
  EXPECT_EQ(integerMetadata(md, "b"), 2);
  EXPECT_EQ(integerMetadata(md, "c"), 42);
  for (std::string k : {"d", "e", "f", "h", "missing"}) EXPECT_FALSE(integerMetadata(md, k)) << k;
  EXPECT_EQ(integerMetadataOrZero(md, {"g", "a"}), 5);

  domain::Model m;
  m.Metadata["providerCreatedUnix"] = 1700000000;
  m.Metadata["createdAt"] = "2024-01-02T03:04:05Z";
  EXPECT_EQ(modelCreatedUnix(m), 1700000000);
  EXPECT_EQ(modelCreatedRFC3339(m), "2024-01-02T03:04:05Z");
  domain::Model offset;
  offset.Metadata["providerCreatedAt"] = "not a time";
  offset.Metadata["createdAt"] = "2024-01-02T03:04:05.123+02:00";
  EXPECT_EQ(modelCreatedRFC3339(offset), "2024-01-02T01:04:05Z");
  EXPECT_EQ(modelCreatedRFC3339(domain::Model{}), "1970-01-01T00:00:00Z");
  domain::Model ctx_only;
  ctx_only.Metadata["maxInputTokens"] = -1;
  ctx_only.Metadata["contextLength"] = 8192;
  EXPECT_EQ(anthropicModelInfo(ctx_only).at("max_input_tokens"), 8192);
}

TEST(ModelVirtualEntries, PresetAndSmartRouteFields) {
  domain::Model base;
  base.ID = "openai/gpt-image-1";
  base.ProviderID = "openai";
  base.EndpointFamilies = {"openai.images", "openai.chat_completions"};
  base.Metadata["imageOptions"] = json::object{{"sizes", json::array{"1024x1024"}}};
  domain::Preset p;
  p.Slug = "pic";
  p.ModelID = base.ID;
  p.WebSearch = domain::PresetWebSearch{true, 0, true};
  auto entry = presetModelEntryFor(p, base);
  EXPECT_EQ(entry.Name, "pic");
  EXPECT_TRUE(entry.Metadata.contains("imageOptions"));
  EXPECT_EQ(entry.Metadata.at("webSearch").at("maxSearches"), 3);
  EXPECT_EQ(entry.Metadata.at("webSearch").at("showSources"), false);
  p.Decision = domain::DecisionPreset{};
  auto decision = presetModelEntryFor(p, base);
  EXPECT_EQ(decision.EndpointFamilies, (std::vector<std::string>{"openai.chat_completions"}));
  EXPECT_FALSE(decision.Metadata.contains("imageOptions"));
  EXPECT_EQ(decision.Metadata.at("modelType"), "evaluation");

  domain::RoutePack pack;
  pack.Slug = "auto";
  auto route = routePackSyntheticModel(pack, base, {"openai.images", "anthropic.messages", "openai.chat_completions"});
  EXPECT_EQ(route.EndpointFamilies,
            (std::vector<std::string>{"openai.chat_completions", "anthropic.messages", "openai.images"}));
  EXPECT_FALSE(route.CanLeaveMachine);
  EXPECT_FALSE(route.Metadata.contains("createdAt"));

  auto alias = presetAccelerationRuntimeModel(p, base, "omlx_dflash");
  EXPECT_TRUE(alias.Hidden);
  EXPECT_EQ(alias.Metadata.at("runtimeAliasTargetModelId"), json::value(base.ID));
  EXPECT_TRUE(std::string(alias.Metadata.at("upstreamModelId").as_string()).starts_with("halyx-preset-pic-"));
}

TEST(ModelDiscoveryConversion, DropsForeignBadAndInternalModels) {
  domain::Provider mlx;
  mlx.ID = "mlx";
  mlx.Kind = "mlx";
  mlx.Scope = "team";
  auto ok = FakeModelLister::listed("mlx", "org/model");
  auto foreign = FakeModelLister::listed("other", "m");
  auto bad = FakeModelLister::listed("mlx", "x");
  bad.ID = "mlx/ bad";
  auto internal = FakeModelLister::listed("mlx", "halyx-preset-coder-1234abcd");
  auto out = autoProxyDiscoveredModels(mlx, {ok, foreign, bad, internal});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].Metadata.contains("providerSync"));
  EXPECT_EQ(out[0].Metadata.at("modelSource"), "provider_auto_proxy");
  EXPECT_EQ(out[0].Scope, "team");
  domain::Provider ollama = mlx;
  ollama.ID = "ollama";
  ollama.Kind = "ollama";
  EXPECT_EQ(autoProxyDiscoveredModels(ollama, {FakeModelLister::listed("ollama", "halyx-preset-x")}).size(), 1u);

  EXPECT_EQ(modelPullDestinationKey(domain::Service{.Kind = "ollama"}, "llama3", ""), "llama3:latest");
  EXPECT_EQ(modelPullDestinationKey(domain::Service{.Kind = "ollama"}, "hub/org:x/llama3", ""), "hub/org:x/llama3:latest");
  EXPECT_EQ(modelPullDestinationKey(domain::Service{.Kind = "ollama"}, "llama3:8b", ""), "llama3:8b");
  EXPECT_EQ(modelPullDestinationKey(domain::Service{.Kind = "mlx"}, "o/m", " r/x "), "r/x");
}

TEST(ModelDiscoveryCache, CancelledFlightIsRunAgainByAWaiter) {
  providerModelDiscoveryCache cache;
  auto [leader_ctx, cancel] = ctx::with_cancel(ctx::background());
  std::atomic<int> loads{0};
  std::promise<void> entered;
  std::thread leader([&, lc = leader_ctx] {
    cache.discover(lc, "k", [&] {
      loads++;
      entered.set_value();
      lc.wait();
      return std::vector<domain::Model>{};
    });
  });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::vector<domain::Model> got;
  std::thread waiter([&] {
    got = cache.discover(ctx::background(), "k", [&] {
      loads++;
      return std::vector<domain::Model>{FakeModelLister::listed("p", "m")};
    });
  });
  // Cancel the leader only once the waiter has joined its flight.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (cache.waiting("k") == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(cache.waiting("k"), 1u);
  cancel();
  leader.join();
  waiter.join();
  EXPECT_EQ(loads.load(), 2);
  ASSERT_EQ(got.size(), 1u);

  // Staleness: an entry exactly as old as the lifetime is stale.
  auto t0 = timex::now();
  cache.store("p", "fp", got, t0);
  EXPECT_TRUE(cache.fresh("p", "fp", std::chrono::seconds(3), t0 + std::chrono::seconds(2)));
  EXPECT_FALSE(cache.fresh("p", "fp", std::chrono::seconds(3), t0 + std::chrono::seconds(3)));
  EXPECT_FALSE(cache.fresh("p", "other", std::chrono::seconds(3), t0));
  EXPECT_TRUE(cache.cached("p", "fp"));
}

class FixedPrices : public ModelPriceLimits {
 public:
  std::optional<PriceLimits> PriceWithSource(const ctx::Context&, std::string_view, std::string_view) override {
    return PriceLimits{128000, 16384};
  }
};

class ModelsCatalogueTest : public ModelsFixture {};

TEST_F(ModelsCatalogueTest, SummaryFromTheCapabilityRulesWithPriceLimitsForCloudOnly) {
  put_provider("openai", "openai");
  put_provider("ollama", "ollama");
  put_provider("apple", "foundationmodels");
  put_model("openai/gpt-4o", "openai");
  put_model("ollama/llama3", "ollama");
  put_model("apple/system", "apple");
  ModelsDeps deps;
  deps.Prices = std::make_shared<FixedPrices>();
  start(deps);
  auto cloud = call("GET", "/v1/models/openai/gpt-4o").json();
  EXPECT_EQ(cloud.at("quav_capabilities").at("context_window"), 128000);
  EXPECT_EQ(cloud.at("quav_capabilities").at("reasoning"), false);  // a family known not to reason
  auto local = call("GET", "/v1/models/ollama/llama3").json();
  EXPECT_TRUE(local.at("quav_capabilities").at("context_window").is_null());
  EXPECT_TRUE(local.at("quav_capabilities").at("reasoning").is_null());
  // The kind's fixed modalities reach both the metadata and the summary, in
  // the list as in the retrieve.
  auto list = call("GET", "/v1/models").json();
  for (const auto& apple : {call("GET", "/v1/models/apple/system").json(), list.at("data").as_array().front()}) {
    EXPECT_EQ(apple.at("quav_model").at("metadata").at("inputModalities"), (json::array{"text"}));
    EXPECT_EQ(apple.at("quav_capabilities").at("vision"), false);
    EXPECT_EQ(apple.at("quav_capabilities").at("file_input"), false);
  }
}

TEST_F(ModelsCatalogueTest, ProtectedPresetWaitsForDataProtectionAndRoutePresetIsRetrieveOnly) {
  put_provider("ollama", "ollama");
  put_provider("off", "openai", false);
  put_provider("anth", "anthropic");
  put_model("ollama/llama3", "ollama");
  put_model("off/gpt", "off");
  put_model("anth/claude", "anth", {}, false, {"anthropic.messages"});
  domain::Preset guarded;
  guarded.ID = "p-guarded";
  guarded.Slug = "guarded";
  guarded.Name = "guarded";
  guarded.Scope = "local";
  guarded.ModelID = "ollama/llama3";
  guarded.DataProtection = domain::PresetDataProtection{true};
  ASSERT_TRUE(st->PutPreset(ctx::background(), guarded).has_value());
  put_preset("via-route", "@route/split");
  domain::RoutePack split;
  split.ID = "pack-split";
  split.Slug = "split";
  split.Scope = "local";
  split.Enabled = true;
  split.FallbackModelID = "off/gpt";
  split.EndpointFallbackModelIDs["anthropic.messages"] = "anth/claude";
  ASSERT_TRUE(st->PutRoutePack(ctx::background(), split).has_value());
  std::atomic<bool> ready{false};
  ModelsDeps deps;
  deps.DataProtectionReady = [&](const ctx::Context&) { return ready.load(); };
  start(deps);

  auto ids = ids_of(call("GET", "/v1/models").json());
  EXPECT_EQ(ids, (std::vector<std::string>{"@route/split", "anth/claude", "ollama/llama3"}));
  EXPECT_EQ(call("GET", "/v1/models/@preset/guarded").status, 404);
  ready = true;
  ids = ids_of(call("GET", "/v1/models").json());
  EXPECT_EQ(ids.front(), "@preset/guarded");
  EXPECT_EQ(call("GET", "/v1/models/@preset/guarded").status, 200);

  auto route = call("GET", "/v1/models/@route/split").json();
  EXPECT_EQ(route.at("endpointFamilies"), (json::array{"anthropic.messages"}));
  EXPECT_EQ(route.at("providerId"), "anth");
  EXPECT_FALSE(route.as_object().contains("canLeaveMachine"));
  auto via = call("GET", "/v1/models/@preset/via-route");
  EXPECT_EQ(via.status, 200) << via.body;
}

TEST_F(ModelsCatalogueTest, DiscoverySkipsCredentialLessCloudAndListsOllamaWithoutOne) {
  put_provider("openai", "openai", true, true, "https://api.openai.example");
  put_provider("ollama", "ollama", true, true, "http://127.0.0.1:11434");
  put_provider("quiet", "ollama", true, false, "http://127.0.0.1:11435");
  lister->lists["openai"] = {FakeModelLister::listed("openai", "gpt-x")};
  lister->lists["ollama"] = {FakeModelLister::listed("ollama", "qwen3")};
  start();
  EXPECT_EQ(ids_of(call("GET", "/v1/models").json()), (std::vector<std::string>{"ollama/qwen3"}));
  EXPECT_EQ(lister->calls_by_provider.count("openai"), 0u);
  EXPECT_EQ(lister->calls_by_provider.count("quiet"), 0u);
  EXPECT_EQ(lister->credentials, (std::vector<std::string>{""}));
}

TEST_F(ModelsCatalogueTest, BoundThroughTheRouteTableAndForgottenAfterProviderWrites) {
  put_provider("ollama", "ollama", true, false, "http://127.0.0.1:11434");
  put_model("ollama/llama3", "ollama");
  lister->lists["ollama"] = {FakeModelLister::listed("ollama", "qwen3")};
  // A frame of its own, whose table no family has registered yet.
  httpapi::ServerConfig cfg;
  cfg.AuthToken = kModelsAdminToken;
  auto frame = httpapi::Server::NewServer(cfg, st);
  LiveServer table(frame->Handler());
  auto before = table.send("GET", "/v1/models", {{"Authorization", "Bearer " + kModelsAdminToken}});
  EXPECT_EQ(before.status, 501);
  ModelsDeps deps;
  deps.Store = st;
  deps.Router = gateway::NewRouterWithOptions(gateway::NewSQLiteRouterStore(st), {});
  deps.Lister = lister;
  auto bound = std::make_shared<ModelsAPI>(*frame, deps);
  ASSERT_TRUE(frame->registerRoutes("models", routes(bound)).has_value());
  auto after = table.send("GET", "/v1/models", {{"Authorization", "Bearer " + kModelsAdminToken}});
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(ids_of(after.json()), (std::vector<std::string>{"ollama/llama3"}));
  EXPECT_EQ(table.send("GET", "/v1/models").status, 401);

  std::vector<std::string> changed;
  auto state = NewModelsProviderRuntimeState(bound, [&](std::string_view id) { changed.emplace_back(id); });
  auto provider = *st->FindProvider(ctx::background(), "ollama");
  EXPECT_EQ(state->AutoProxyModelsForProvider(ctx::background(), *provider).size(), 1u);
  EXPECT_EQ(state->AutoProxyModelsForProvider(ctx::background(), *provider).size(), 1u);
  EXPECT_EQ(lister->calls.load(), 1);
  state->ProviderChanged("ollama");
  EXPECT_EQ(state->AutoProxyModelsForProvider(ctx::background(), *provider).size(), 1u);
  EXPECT_EQ(lister->calls.load(), 2);
  EXPECT_EQ(changed, (std::vector<std::string>{"ollama"}));
  EXPECT_TRUE(frame->Close(ctx::background()).has_value());
}

}  // namespace
}  // namespace halyx::modelsapi
