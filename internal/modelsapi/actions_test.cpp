// POST /v1/model-actions and the node route against the real store, the
// real action queue and a recording runner.
#include <gtest/gtest.h>

#include "internal/modelsapi/fixture_test.h"

namespace halyx::modelsapi {
namespace {

using namespace testing;
namespace json = boost::json;

class ModelActionsTest : public ModelsFixture {
 protected:
  void SetUp() override {
    ModelsFixture::SetUp();
    put_service("ollama", "ollama", true);
    put_service("llamacpp", "llamacpp", false);
    put_service("mlx", "mlx", false, true);
    start();
  }
  void put_service(const std::string& id, const std::string& kind, bool installed, bool managed = true) {
    domain::Service s;
    s.ID = id;
    s.Name = id;
    s.Kind = kind;
    s.State = "running";
    s.Managed = managed;
    s.Enabled = true;
    if (installed) s.Metadata["runtimeInstall"] = json::object{{"strategy", "download"}, {"executable", "ollama"}};
    ASSERT_TRUE(st->PutService(ctx::background(), s).has_value());
  }
  static std::string files_json(size_t n, const std::string& first = "") {
    std::string out = "[";
    for (size_t i = 0; i < n; i++) {
      if (i) out += ",";
      out += "\"" + (i == 0 && !first.empty() ? first : "w" + std::to_string(i) + ".safetensors") + "\"";
    }
    return out + "]";
  }
};

TEST_F(ModelActionsTest, PullQueuesOneJobWithItsAuditAndStartsTheRunner) {
  auto reply = call("POST", "/v1/model-actions", R"({"action":"pull","serviceId":"ollama","model":"llama3"})");
  ASSERT_EQ(reply.status, 202) << reply.body;
  auto body = reply.json();
  EXPECT_EQ(body.at("state"), "queued");
  EXPECT_EQ(body.at("progress"), 0);
  EXPECT_EQ(body.at("kind"), "model.pull");
  std::string id(body.at("id").as_string());
  EXPECT_TRUE(id.starts_with("job-"));
  auto job = *st->FindJob(ctx::background(), id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Metadata.at("modelPullKey"), "llama3:latest");
  EXPECT_EQ(job->Metadata.at("modelId"), "ollama/llama3");
  EXPECT_EQ(audit_count("job.queued"), 1);
  ASSERT_EQ(runner->started.size(), 1u);
  EXPECT_EQ(runner->started[0].ModelID, "ollama/llama3");
  EXPECT_EQ(runner->started[0].Service.ID, "ollama");

  // A load on the service clashes; another model may be pulled at the same time.
  auto clash = call("POST", "/v1/model-actions", R"({"action":"load","serviceId":"ollama","model":"llama3"})");
  ASSERT_EQ(clash.status, 409) << clash.body;
  EXPECT_EQ(clash.json().at("error").at("details").at("jobId"), json::value(id));
  EXPECT_EQ(clash.json().at("error").at("details").at("kind"), "model.pull");
  EXPECT_EQ(call("POST", "/v1/model-actions", R"({"action":"pull","serviceId":"ollama","model":"qwen3:8b"})").status,
            202);
  EXPECT_EQ(audit_count("job.queued"), 2);
}

TEST_F(ModelActionsTest, RefusalsBeforeAnythingIsWritten) {
  auto node = role_token("node1", "node");
  struct Case {
    std::string path;
    std::string body;
    std::string token;
    int status;
    std::string message;
  };
  const std::string admin = kModelsAdminToken;
  const Case cases[] = {
      {"/v1/inference-node/model-actions", R"({"action":"delete","serviceId":"ollama","model":"llama3"})", node, 403,
       "Node controllers may only download models into managed runtimes."},
      {"/v1/inference-node/model-actions",
       R"({"action":"pull","serviceId":"llamacpp","model":"a/b/c.gguf","source":"local_file"})", node, 403,
       "Node controllers may only download models into managed runtimes."},
      {"/v1/model-actions", R"({"action":"bogus","serviceId":"ollama","model":"x","source":"halyx_copy"})", admin, 400,
       "Use /v1/model-copies to copy a model from another machine."},
      {"/v1/model-actions", R"({"action":"bogus","serviceId":"ollama","model":"x"})", admin, 400,
       "Model action is not supported."},
      {"/v1/model-actions", R"({"action":"pull","serviceId":"ollama","model":"x","extra":1})", admin, 400,
       "Request body must be a valid model action object."},
      {"/v1/model-actions", R"({"action":"pull","serviceId":"ollama","model":"x","files":)" + files_json(8193) + "}",
       admin, 400, "Model action files exceed the supported count."},
      {"/v1/model-actions", R"({"action":"pull","serviceId":"ollama","model":"x","files":["../x"]})", admin, 400,
       "Model action files must not be empty or include leading or trailing whitespace."},
      {"/v1/model-actions", R"({"action":"pull","serviceId":"ollama","model":"x","files":["/etc/passwd"]})", admin,
       400, "Model action files must not be empty or include leading or trailing whitespace."},
      {"/v1/model-actions",
       R"({"action":"pull","serviceId":"ollama","model":"x","peers":[{"url":"file:///x","grant":"g","files":["a"]}]})",
       admin, 400, "Model action peers need a URL, a grant, and at least one seeded file."},
      {"/v1/model-actions",
       R"({"action":"pull","serviceId":"llamacpp","model":"o/r","repository":"o/r","file":"..\\x.gguf"})", admin, 400,
       "Model action repository, file and revision must be relative names without '..', backslashes or control characters."},
      {"/v1/model-actions", R"({"action":"sync","serviceId":"ollama","providerId":"p"})", admin, 400,
       "Model sync requires exactly one of serviceId or providerId."},
      {"/v1/model-actions", R"({"action":"load","serviceId":"mlx","model":"o/m"})", admin, 400,
       "Install the Halyx-managed runtime before managing its models."},
      {"/v1/model-actions", R"({"action":"pull","serviceId":"mlx","model":"plain"})", admin, 400,
       "MLX huggingface pull requires repository or an owner/repo model"},
      {"/v1/model-actions", R"({"action":"pull","serviceId":"llamacpp","model":"o/r"})", admin, 400,
       "llama.cpp huggingface pull requires repository and file"},
      {"/v1/model-actions", R"({"action":"pull","serviceId":"nobody","model":"x"})", admin, 404,
       "Service was not found."},
      {"/v1/model-actions", R"({"action":"pull","serviceId":"mlx","model":"o/m","prepareRuntime":true})", admin, 400,
       "This runtime cannot be installed on this machine."},
  };
  for (const auto& c : cases) {
    auto reply = call("POST", c.path, c.body, c.token);
    EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
    EXPECT_EQ(reply.json().at("error").at("message"), json::value(c.message)) << c.body;
  }
  EXPECT_TRUE(st->ListJobs(ctx::background())->empty());
  EXPECT_EQ(audit_count("job.queued"), 0);
  EXPECT_TRUE(runner->started.empty());
}

TEST_F(ModelActionsTest, LimitsAcceptTheMaximumAndNormaliseSources) {
  auto ok = call("POST", "/v1/model-actions",
                 R"({"action":"pull","serviceId":"mlx","model":"o/m","repository":" org/repo ","files":)" +
                     files_json(8192) + "}");
  ASSERT_EQ(ok.status, 202) << ok.body;
  auto job = *st->FindJob(ctx::background(), std::string(ok.json().at("id").as_string()));
  EXPECT_EQ(job->Metadata.at("modelPullKey"), "org/repo");
  EXPECT_EQ(job->Metadata.at("modelSource"), "huggingface");
  EXPECT_EQ(job->Metadata.at("weightFileCount"), 8192);

  std::string peers = "[";
  for (int i = 0; i < 64; i++) {
    if (i) peers += ",";
    peers += R"({"url":"http://10.0.0.)" + std::to_string(i) +
             R"(:3939","grant":"secret-grant","files":["a.gguf"],"rdma":{"seederDevice":"rdma0","fetcherDevice":" "}})";
  }
  peers += "]";
  auto seeded = call("POST", "/v1/model-actions",
                     R"({"action":"pull","serviceId":"llamacpp","model":"o/r/f.gguf","peers":)" + peers + "}");
  ASSERT_EQ(seeded.status, 202) << seeded.body;
  EXPECT_EQ(seeded.body.find("secret-grant"), std::string::npos);
  auto stored = *st->FindJob(ctx::background(), std::string(seeded.json().at("id").as_string()));
  EXPECT_EQ(jsonx::encode(json::value(stored->Metadata)).find("secret-grant"), std::string::npos);
  ASSERT_EQ(runner->started.size(), 2u);
  EXPECT_EQ(runner->started[1].Peers.size(), 64u);
  EXPECT_EQ(runner->started[1].Peers[0].Grant, "secret-grant");
  EXPECT_FALSE(runner->started[1].Peers[0].Rdma);
  EXPECT_EQ(runner->started[1].Source, "huggingface");

  auto too_many = call("POST", "/v1/model-actions",
                       R"({"action":"pull","serviceId":"llamacpp","model":"o/r/g.gguf","peers":)" +
                           peers.substr(0, peers.size() - 1) +
                           R"(,{"url":"http://x","grant":"g","files":["a"]}]})");
  EXPECT_EQ(too_many.json().at("error").at("message"), "Model action peers exceed the supported count.");
}

TEST_F(ModelActionsTest, NodeMayPullAndExternalOllamaProviderStandsIn) {
  put_provider("lan-ollama", "ollama", true, false, "http://192.168.1.5:11434");
  auto node = role_token("node2", "node");
  auto reply = call("POST", "/v1/inference-node/model-actions",
                    R"({"action":"pull","serviceId":"lan-ollama","model":"llama3:8b"})", node);
  ASSERT_EQ(reply.status, 202) << reply.body;
  auto job = *st->FindJob(ctx::background(), std::string(reply.json().at("id").as_string()));
  EXPECT_EQ(job->Metadata.at("nodeControllerTokenId"), "node2");
  EXPECT_EQ(job->Metadata.at("modelPullKey"), "llama3:8b");
  ASSERT_EQ(runner->started.size(), 1u);
  EXPECT_EQ(runner->started[0].Service.Metadata.at("runtimeOwnership"), "external");
}

class ModelActionSetupTest : public ModelsFixture {};

TEST_F(ModelActionSetupTest, PullWaitsForTheSetupJobWhichOutlivesALaterRefusal) {
  domain::Service mlx;
  mlx.ID = "mlx";
  mlx.Name = "mlx";
  mlx.Kind = "mlx";
  mlx.State = "stopped";
  mlx.Managed = true;
  mlx.Enabled = true;
  ASSERT_TRUE(st->PutService(ctx::background(), mlx).has_value());
  // Like the runtime routes, an active setup job of the service is reused.
  int setups = 0;
  ModelsDeps deps;
  deps.PrepareModelRuntime = [&](http::ResponseWriter&, const http::Request&, const domain::Service& svc) {
    domain::Job j;
    ++setups;
    j.ID = "job-setup-1";
    j.Kind = "runtime.install";
    j.State = "queued";
    j.Metadata["serviceId"] = svc.ID;
    EXPECT_TRUE(st->PutJob(ctx::background(), j).has_value());
    return std::make_pair(std::optional<ModelRuntimeSetupJob>(ModelRuntimeSetupJob{j, "install"}), true);
  };
  start(deps);
  auto refused = call("POST", "/v1/model-actions",
                      R"({"action":"pull","serviceId":"mlx","model":"o/m","prepareRuntime":true,"projector":{"file":"p"}})");
  EXPECT_EQ(refused.json().at("error").at("message"), "MLX pull does not support a llama.cpp projector");
  EXPECT_TRUE(*st->FindJob(ctx::background(), "job-setup-1"));
  ASSERT_EQ(st->ListJobs(ctx::background())->size(), 1u);

  auto ok = call("POST", "/v1/model-actions", R"({"action":"pull","serviceId":"mlx","model":"o/m","prepareRuntime":true})");
  ASSERT_EQ(ok.status, 202) << ok.body;
  auto job = *st->FindJob(ctx::background(), std::string(ok.json().at("id").as_string()));
  EXPECT_EQ(job->Metadata.at("awaitJobId"), "job-setup-1");
  EXPECT_EQ(job->Metadata.at("runtimeSetup"), "install");
  ASSERT_EQ(runner->started.size(), 1u);
  EXPECT_EQ(runner->started[0].AwaitJobID, "job-setup-1");
  EXPECT_EQ(setups, 2);
  EXPECT_TRUE(runner->started[0].EnsureRuntimeReady);
}

}  // namespace
}  // namespace halyx::modelsapi
