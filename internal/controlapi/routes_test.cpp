// The control handlers reached through the server's own route table and
// middleware, as the running service serves them.
#include <gtest/gtest.h>

#include "internal/credentials/credentials.h"
#include "internal/controlapi/control_api.h"
#include "internal/controlapi/fixture_test.h"
#include "internal/inferenceapi/inference_api.h"
#include "internal/httpapi/testutil_test.h"
#include "internal/jsonx/jsonx.h"
#include "internal/providers/adapter.h"
#include "testing/fakeprovider/fakeprovider.h"

namespace halyx::controlapi {
namespace control_routes_test {

namespace json = boost::json;

const std::string kServiceToken = "route-service-secret";

class ControlRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st = testing::open_store(dir);
    vault = credentials::NewMemoryVault();
    httpapi::ServerConfig cfg;
    cfg.AuthToken = kServiceToken;
    server = httpapi::Server::NewServer(cfg, st, vault);

    // The inference routes over the same store and vault, for the one
    // inference route these tests use.
    inferenceapi::InferenceConfig ic;
    ic.Resolver = inferenceapi::newStoreGatewayResolver(st);
    auto inference = std::make_shared<inferenceapi::InferenceAPI>(*server, std::move(ic));
    auto registered = server->registerRoutes("inference", inferenceapi::routes(inference));
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    live = std::make_unique<testing::LiveServer>(server->Handler());
  }
  void TearDown() override {
    live.reset();
    if (server) (void)server->Close(ctx::background());
    server.reset();
    if (st) (void)st->Close();
  }

  void bind() {
    ControlDeps deps;
    deps.Store = st;
    deps.Vault = vault;
    deps.Catalogue = std::make_shared<testing::SevenRuntimeCatalogue>();
    deps.ActionQueue = actionjobs::NewQueue(st);
    auto bound = server->registerRoutes("control", routes(std::make_shared<ControlAPI>(*server, std::move(deps))));
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
  }

  testing::Reply call(const std::string& method, const std::string& target, const std::string& body = "",
                      const std::string& token = kServiceToken) {
    return live->send(method, target, {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                      body);
  }

  std::string node_token() {
    domain::Token t;
    t.ID = "node-1";
    t.Name = "node-1";
    t.Role = "node";
    t.TokenPrefix = "quav_hlx_node-1";
    std::string secret = "quav_hlx_secret_node-1";
    t.Hash = httpapi::tokenHash(secret);
    t.CreatedAt = timex::now();
    EXPECT_TRUE(st->PutToken(ctx::background(), t).has_value());
    return secret;
  }

  testing::TempDir dir;
  std::shared_ptr<store::SQLiteStore> st;
  std::shared_ptr<credentials::Vault> vault;
  std::shared_ptr<httpapi::Server> server;
  std::unique_ptr<testing::LiveServer> live;
};

TEST_F(ControlRoutesTest, RoutesAnswerNotImplementedUntilRegistered) {
  EXPECT_EQ(call("GET", "/v1/jobs").status, 501);
  // Routes another family serves, and routes the table does not hold,
  // cannot be taken over.
  http::Handler none = [](http::ResponseWriter&, http::Request&) {};
  EXPECT_FALSE(server->registerRoutes("test", {{"POST", "/v1/chat/completions", "gateway", none}}));
  EXPECT_FALSE(server->registerRoutes("test", {{"GET", "/v1/no-such-route", "", none}}));
  bind();
  auto jobs = call("GET", "/v1/jobs");
  EXPECT_EQ(jobs.status, 200) << jobs.body;
  EXPECT_EQ(jobs.body, "{\"data\":[]}\n");
  // The frame's request id and token check still stand in front.
  EXPECT_FALSE(jobs.header.get("X-Request-Id").empty());
  EXPECT_EQ(call("GET", "/v1/jobs", "", "wrong").status, 401);
}

TEST_F(ControlRoutesTest, ServicesAndActionsThroughTheRouteTable) {
  bind();
  auto list = call("GET", "/v1/services");
  ASSERT_EQ(list.status, 200) << list.body;
  json::value listed = list.json();
  const auto& data = listed.at("data").as_array();
  ASSERT_EQ(data.size(), 7u);
  std::vector<std::string> ids;
  for (const auto& s : data) ids.emplace_back(s.at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"ollama", "llamacpp", "mlx", "cliproxy", "foundationmodels", "cluster",
                                           "images"}));
  EXPECT_FALSE(data[5].as_object().contains("baseUrl"));

  auto early = call("POST", "/v1/services/ollama/actions", R"({"action":"start"})");
  EXPECT_EQ(early.status, 400);
  auto job = call("POST", "/v1/services/ollama/actions", R"({"action":"install"})");
  ASSERT_EQ(job.status, 202) << job.body;
  EXPECT_EQ(job.json().at("kind"), "runtime.install");
  EXPECT_EQ(job.json().at("metadata").at("port"), 39434);

  // The node path admits a node token, but only for the safe defaults.
  std::string node = node_token();
  auto restart = call("POST", "/v1/inference-node/services/ollama/actions", R"({"action":"restart"})", node);
  EXPECT_EQ(restart.status, 403);
  EXPECT_EQ(restart.json().at("error").at("message"),
            "Node controllers may only install or start managed runtimes with safe defaults.");
  // The admin path refuses the node role before the handler runs.
  auto admin_path = call("POST", "/v1/services/ollama/actions", R"({"action":"install"})", node);
  EXPECT_EQ(admin_path.status, 403);
  EXPECT_EQ(admin_path.json().at("error").at("details").at("requiredAccess"), "admin");
}

TEST_F(ControlRoutesTest, ProviderWrittenOverTheAPIServesChatWithItsKey) {
  bind();
  halyx::testing::FakeProvider fake;
  ASSERT_FALSE(fake.error());
  halyx::testing::CannedReply reply;
  reply.header.set("Content-Type", "application/json");
  reply.body =
      R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
  fake.reply(reply);

  auto put = call("PUT", "/v1/providers/work-openai",
                  R"({"name":"Work","kind":"openai","baseUrl":")" + fake.base_url() +
                      R"(/v1","credential":"sk-live-123"})");
  ASSERT_EQ(put.status, 201) << put.body;
  EXPECT_EQ(put.json().at("credentialConfigured"), true);
  EXPECT_FALSE(put.json().as_object().contains("credentialRef"));

  // The provider's model, as the model routes store it.
  domain::Model m;
  m.ID = "work-openai/gpt-test";
  m.ProviderID = "work-openai";
  m.Name = "gpt-test";
  m.EndpointFamilies = {"openai.chat_completions"};
  ASSERT_TRUE(st->PutModel(ctx::background(), m).has_value());

  auto chat = call("POST", "/v1/chat/completions",
                   R"({"model":"work-openai/gpt-test","messages":[{"role":"user","content":"hello"}]})");
  ASSERT_EQ(chat.status, 200) << chat.body;
  EXPECT_EQ(chat.json().at("choices").at(0).at("message").at("content"), "hi");
  ASSERT_TRUE(fake.wait_requests(1, std::chrono::seconds(5)));
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header.get("Authorization"), "Bearer sk-live-123");

  auto models = call("GET", "/v1/control/models?provider_id=work-openai");
  ASSERT_EQ(models.status, 200) << models.body;
  ASSERT_EQ(models.json().at("data").as_array().size(), 1u);
  EXPECT_EQ(models.json().at("data").at(0).at("id"), "work-openai/gpt-test");
}

}  // namespace control_routes_test
}  // namespace halyx::controlapi
