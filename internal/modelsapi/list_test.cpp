// GET /v1/models and GET /v1/models/{id...} against the real store, router
// and HTTP server.
#include <thread>

#include <gtest/gtest.h>

#include "internal/modelsapi/fixture_test.h"

namespace halyx::modelsapi {
namespace {

using namespace testing;
namespace json = boost::json;

class ModelsListTest : public ModelsFixture {
 protected:
  // A stored model with an alias, a hidden model, a disabled provider's
  // model, a preset, a Smart Route and a pool.
  void seed() {
    put_provider("ollama", "ollama");
    put_provider("openai", "openai");
    put_provider("off", "openai", false);
    put_model("ollama/llama3", "ollama", {"llama"});
    put_model("openai/gpt-4o", "openai");
    put_model("ollama/secret", "ollama", {}, true);
    put_model("off/gpt", "off");
    put_preset("coder", "ollama/llama3");
    put_route_pack("auto", "openai/gpt-4o");
    put_pool("mix", {"ollama/llama3"});
  }
};

TEST_F(ModelsListTest, ListsSortedIdsWithAliasRowAfterItsModel) {
  seed();
  start();
  auto reply = call("GET", "/v1/models");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header.get("Cache-Control"), "no-store");
  auto body = reply.json();
  EXPECT_EQ(ids_of(body), (std::vector<std::string>{"@pool/mix", "@preset/coder", "@route/auto", "ollama/llama3",
                                                    "llama", "openai/gpt-4o"}));
  const auto& alias_row = body.at("data").as_array()[4].as_object();
  EXPECT_EQ(alias_row.at("quav_alias_for"), "ollama/llama3");
  EXPECT_EQ(alias_row.at("name"), "llama");
  const auto& gpt = body.at("data").as_array()[5].as_object();
  EXPECT_EQ(gpt.at("provider_type"), "openai");
  EXPECT_EQ(gpt.at("provider_name"), "openai name");
  EXPECT_EQ(gpt.at("quav_model").at("canLeaveMachine"), true);
  EXPECT_EQ(gpt.at("created"), 0);
  EXPECT_TRUE(gpt.at("quav_capabilities").at("context_window").is_null());
  // Members come out in byte order.
  std::string prev;
  for (const auto& m : gpt) {
    EXPECT_LT(prev, std::string(m.key()));
    prev = m.key();
  }
  const auto& preset = body.at("data").as_array()[1].as_object();
  EXPECT_EQ(preset.at("quav_model").at("metadata").at("createdAt"), "2026-01-02T03:04:05Z");
  EXPECT_EQ(preset.at("quav_model").at("metadata").at("presetModelId"), "ollama/llama3");
}

TEST_F(ModelsListTest, StoreFailureAnswersOne500WithNothingPartial) {
  seed();
  start();
  ASSERT_TRUE(st->Close().has_value());
  auto reply = call("GET", "/v1/models");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.json().at("error").at("message"), "Unable to list models.");
  EXPECT_FALSE(reply.json().as_object().contains("data"));
  // A bad group_by is refused before any read.
  EXPECT_EQ(call("GET", "/v1/models?group_by=x").status, 400);
}

TEST_F(ModelsListTest, GroupByRefusalsAndGroups) {
  seed();
  start();
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Case refused[] = {
      {"/v1/models?group_by=model", {}},
      {"/v1/models?group_by=provider", {{"anthropic-version", "2023-06-01"}}},
  };
  for (const auto& c : refused) {
    auto reply = call("GET", c.target, "", kModelsAdminToken, c.headers);
    EXPECT_EQ(reply.status, 400) << c.target;
    EXPECT_EQ(reply.json().at("error").at("message"),
              "group_by must be provider or type and requires the OpenAI response format.");
  }
  auto reply = call("GET", "/v1/models?group_by=type");
  ASSERT_EQ(reply.status, 200);
  auto body = reply.json();
  EXPECT_EQ(body.at("group_by"), "type");
  EXPECT_EQ(body.at("groups").at("openai").as_array().size(), 2u);
  EXPECT_EQ(body.at("groups").at("ollama").as_array().size(), 4u);
  EXPECT_EQ(body.at("data").as_array().size(), 6u);
}

TEST_F(ModelsListTest, AnthropicShapePagesAndRefusesBadLimits) {
  put_provider("ollama", "ollama");
  for (int i = 0; i < 25; i++) put_model(fmt::format("ollama/m{:02}", i), "ollama");
  start();
  const std::vector<std::pair<std::string, std::string>> anth = {{"anthropic-version", "2023-06-01"}};
  for (std::string bad : {"0", "1001", "-1", "2.5", "abc"}) {
    auto reply = call("GET", "/v1/models?limit=" + bad, "", kModelsAdminToken, anth);
    EXPECT_EQ(reply.status, 400) << bad;
    EXPECT_EQ(reply.json().at("error").at("details").at("field"), "limit") << bad;
  }
  auto both = call("GET", "/v1/models?after_id=a&before_id=a", "", kModelsAdminToken, anth);
  EXPECT_EQ(both.json().at("error").at("details").at("field"), "cursor");

  auto first = call("GET", "/v1/models", "", kModelsAdminToken, anth).json();
  EXPECT_EQ(first.at("data").as_array().size(), 20u);
  EXPECT_EQ(first.at("has_more"), true);
  EXPECT_EQ(first.at("last_id"), "ollama/m19");
  EXPECT_EQ(first.at("data").as_array()[0].at("created_at"), "1970-01-01T00:00:00Z");
  auto second = call("GET", "/v1/models?after_id=ollama/m19", "", kModelsAdminToken, anth).json();
  EXPECT_EQ(second.at("data").as_array().size(), 5u);
  EXPECT_EQ(second.at("has_more"), false);
  auto before = call("GET", "/v1/models?before_id=ollama/m05&limit=3", "", kModelsAdminToken, anth).json();
  EXPECT_EQ(before.at("first_id"), "ollama/m02");
  EXPECT_EQ(before.at("has_more"), true);
  auto unknown = call("GET", "/v1/models?after_id=nope", "", kModelsAdminToken, anth).json();
  EXPECT_TRUE(unknown.at("first_id").is_null());
  EXPECT_TRUE(unknown.at("data").as_array().empty());
}

TEST_F(ModelsListTest, NodeTokenSeesNoRoutesOrPoolsAndAllowListNarrows) {
  seed();
  start();
  auto node = role_token("node1", "node");
  auto ids = ids_of(call("GET", "/v1/models", "", node).json());
  EXPECT_EQ(ids, (std::vector<std::string>{"@preset/coder", "ollama/llama3", "llama"}));
  auto limited = role_token("app1", "admin", {"llama"});
  EXPECT_EQ(ids_of(call("GET", "/v1/models", "", limited).json()),
            (std::vector<std::string>{"ollama/llama3", "llama"}));
  EXPECT_EQ(call("GET", "/v1/models/@route/auto", "", node).status, 404);
  EXPECT_EQ(call("GET", "/v1/models/@pool/mix", "", node).status, 404);
  EXPECT_EQ(call("GET", "/v1/models/openai/gpt-4o", "", node).status, 404);
  EXPECT_EQ(call("GET", "/v1/models/@preset/coder", "", node).status, 200);
  EXPECT_EQ(call("GET", "/v1/models/llama", "", limited).status, 200);
  EXPECT_EQ(call("GET", "/v1/models/ollama/llama3", "", limited).status, 200);
}

TEST_F(ModelsListTest, RetrieveDecodesOnceMoreAndHidesWithOneAnswer) {
  seed();
  put_model("ollama/smart-route-arch-router-q4_k_m", "ollama");
  start();
  auto plain = call("GET", "/v1/models/openai/gpt-4o");
  ASSERT_EQ(plain.status, 200) << plain.body;
  auto encoded = call("GET", "/v1/models/openai%252Fgpt-4o");
  EXPECT_EQ(encoded.status, 200);
  auto once = call("GET", "/v1/models/openai%2Fgpt-4o");
  EXPECT_EQ(once.body, plain.body);
  auto body = plain.json();
  EXPECT_EQ(body.at("providerId"), "openai");
  EXPECT_EQ(body.at("quav_capabilities").at("preferred_endpoint"), "openai.chat_completions");
  EXPECT_EQ(body.at("canLeaveMachine"), true);

  for (std::string id : {"ollama/smart-route-arch-router-q4_k_m", "ollama/secret", "off/gpt", "nope/x"}) {
    auto reply = call("GET", "/v1/models/" + id);
    EXPECT_EQ(reply.status, 404) << id;
    EXPECT_EQ(reply.json().at("error").at("code"), "MODEL_NOT_FOUND");
    EXPECT_EQ(reply.json().at("error").at("details").at("modelId"), json::value(id));
  }
  auto bad = call("GET", "/v1/models/%25zz");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json().at("error").at("message"), "Model ID path segment must be valid percent-encoding.");
  auto dash = call("GET", "/v1/models/@preset/-x");
  EXPECT_EQ(dash.json().at("error").at("message"), "Model ID must use path-safe model segments.");
  EXPECT_EQ(dash.json().at("error").at("details").at("modelId"), "@preset/-x");

  auto anth = call("GET", "/v1/models/llama", "", kModelsAdminToken, {{"anthropic-version", "1"}}).json();
  EXPECT_EQ(anth.at("id"), "ollama/llama3");
  EXPECT_FALSE(anth.as_object().contains("quav_capabilities"));
}

TEST_F(ModelsListTest, DiscoveryIsSharedCachedAndKeepsTheLastCloudList) {
  put_provider("ollama", "ollama", true, true, "http://127.0.0.1:11434");
  put_provider("cloud", "openrouter", true, true, "https://openrouter.example/api", "credential://provider/cloud");
  auto vault = credentials::NewMemoryVault();
  ASSERT_TRUE(vault->Store(ctx::background(), "credential://provider/cloud", *credentials::NewSecret("sk-x")));
  lister->lists["ollama"] = {FakeModelLister::listed("ollama", "qwen3")};
  lister->lists["cloud"] = {FakeModelLister::listed("cloud", "anthropic/claude")};
  auto clock = std::make_shared<timex::FakeClock>(timex::now());
  ModelsDeps deps;
  deps.Vault = vault;
  deps.Clock = clock;
  start(deps);

  lister->hold();
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 100; i++) {
    callers.emplace_back([&] { ok += call("GET", "/v1/models").status == 200 ? 1 : 0; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  lister->release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 100);
  EXPECT_EQ(lister->calls_by_provider["cloud"], 1);
  EXPECT_EQ(lister->calls_by_provider["ollama"], 1);
  auto ids = ids_of(call("GET", "/v1/models").json());
  EXPECT_EQ(ids, (std::vector<std::string>{"cloud/anthropic/claude", "ollama/qwen3"}));
  EXPECT_EQ(lister->calls_by_provider["cloud"], 1);

  // Past the lifetime a failing listing serves the cloud provider's last
  // list; the local provider shows nothing.
  lister->fail = true;
  clock->advance(std::chrono::seconds(301));
  ids = ids_of(call("GET", "/v1/models").json());
  EXPECT_EQ(ids, (std::vector<std::string>{"cloud/anthropic/claude"}));

  // After a base-URL change the old list no longer applies.
  put_provider("cloud", "openrouter", true, true, "https://other.example/api", "credential://provider/cloud");
  ids = ids_of(call("GET", "/v1/models").json());
  EXPECT_TRUE(ids.empty());
}

TEST_F(ModelsListTest, StoredSyncMirrorDisappearsWhenItsProviderStopsListingIt) {
  put_provider("ollama", "ollama", true, true, "http://127.0.0.1:11434");
  domain::Model mirror = FakeModelLister::listed("ollama", "gone");
  mirror.Scope = "local";
  ASSERT_TRUE(st->PutModel(ctx::background(), mirror).has_value());
  domain::Model same = FakeModelLister::listed("ollama", "kept");
  same.ID = "ollama/kept-renamed";
  same.Scope = "local";
  ASSERT_TRUE(st->PutModel(ctx::background(), same).has_value());
  lister->lists["ollama"] = {FakeModelLister::listed("ollama", "kept")};
  start();
  // The discovered twin of the stored record (same upstream id) is not listed again.
  EXPECT_EQ(ids_of(call("GET", "/v1/models").json()), (std::vector<std::string>{"ollama/kept-renamed"}));
  EXPECT_EQ(call("GET", "/v1/models/ollama/gone").status, 404);
}

}  // namespace
}  // namespace halyx::modelsapi
