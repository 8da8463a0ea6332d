// The three routes over a real store, a loopback Ollama and a model cache in
// a temporary folder, through the frame's real HTTP server.
#include "internal/runtimemodelsapi/runtimemodelsapi.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/hashing/hashing.h"
#include "internal/httpapi/testutil_test.h"
#include "internal/providers/transport.h"
#include "testing/loopback/loopback.h"

namespace halyx::runtimemodelsapi {
namespace {

using namespace httpapi::testing;
namespace fs = std::filesystem;

const std::string kToken = "runtime-models-secret";

class RuntimeModels : public ::testing::Test {
 protected:
  void SetUp() override {
    raw = open_store(dir);
    cache = dir.path() + "/models";
    domain::Service ollama;
    ollama.ID = "ollama";
    ollama.Kind = "ollama";
    ollama.BaseURL = fake.base_url();
    ollama.Managed = true;
    ollama.State = "running";
    ASSERT_TRUE(raw->PutService(ctx::background(), ollama));
    httpapi::ServerConfig cfg;
    cfg.AuthToken = kToken;
    server = httpapi::Server::NewServer(cfg, raw);
    auto scanner = libraryhealth::NewScanner(providers::default_provider_client(), cache);
    api = std::make_shared<RuntimeModelsAPI>(
        *server,
        RuntimeModelsDeps{raw, loadedmodels::NewProber(providers::default_provider_client()), scanner, scanner});
    ASSERT_TRUE(server->registerRoutes("runtime-models", routes(api)));
    live = std::make_unique<LiveServer>(server->Handler());
  }
  void TearDown() override {
    live.reset();
    if (server) (void)server->Close(ctx::background());
  }
  Reply get(const std::string& target) { return live->send("GET", target, {{"Authorization", "Bearer " + kToken}}); }
  Reply post(const std::string& target, const std::string& body) {
    return live->send("POST", target, {{"Authorization", "Bearer " + kToken}, {"Content-Type", "application/json"}},
                      body);
  }
  // An unused blob two hours old in the managed Ollama store.
  std::string old_blob(std::string_view content) {
    std::string path = cache + "/ollama/blobs/sha256-" + hashing::sha256_hex(content);
    fs::create_directories(cache + "/ollama/blobs");
    halyx::testing::write_file(path, content);
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = timex::now().unix() - 7200;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }

  halyx::testing::LoopbackServer fake{[](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Content-Type", "application/json");
    w.write_header(200);
    (void)w.write(r.path == "/api/ps" ? R"({"models":[{"model":"llama3:latest","size":7}]})" : R"({"models":[]})");
  }};
  TempDir dir;
  std::string cache;
  std::shared_ptr<store::SQLiteStore> raw;
  std::shared_ptr<httpapi::Server> server;
  std::shared_ptr<RuntimeModelsAPI> api;
  std::unique_ptr<LiveServer> live;
};

TEST_F(RuntimeModels, ReportsLoadedModelsAndLibraryHealth) {
  auto loaded = get("/v1/loaded-models");
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  auto body = loaded.json().as_object();
  EXPECT_EQ(body.at("loadedModels").as_array().size(), 1u);
  // The catalogue's other local runtimes are probed too; the stored Ollama answers.
  bool ollama_ok = false;
  for (const auto& p : body.at("probes").as_array()) {
    if (p.at("serviceId") == "ollama") ollama_ok = p.at("status") == "ok";
  }
  EXPECT_TRUE(ollama_ok);

  old_blob("unused");
  auto health = get("/v1/model-library/health");
  ASSERT_EQ(health.status, 200) << health.body;
  auto report = health.json().as_object();
  EXPECT_EQ(report.at("healthy"), false);
  EXPECT_EQ(report.at("untrackedBytes"), 6);
}

TEST_F(RuntimeModels, CleanupRemovesUnusedFilesAndIsAudited) {
  const std::string blob = old_blob("unused");
  auto reply = post("/v1/model-library/cleanup", R"({"serviceId":"ollama"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"serviceId":"ollama","removedFiles":1,"removedBytes":6,"skippedFiles":0})"
                        "\n");
  EXPECT_FALSE(fs::exists(blob));
  auto events = raw->ListAuditEvents(ctx::background(), {});
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].Action, "service.unused_files_removed");
}

TEST_F(RuntimeModels, CleanupRefusals) {
  domain::Job job{"job-1", "model.pull", "running", 10, {}};
  struct Case {
    std::string name, body;
    int status;
    std::string code;
  } cases[] = {
      {"no service named", "{}", 400, "INVALID_REQUEST"},
      {"unknown service", R"({"serviceId":"nope"})", 404, "SERVICE_NOT_FOUND"},
      {"not an Ollama", R"({"serviceId":"llamacpp"})", 400, "INVALID_REQUEST"},
  };
  for (const auto& tc : cases) {
    auto reply = post("/v1/model-library/cleanup", tc.body);
    EXPECT_EQ(reply.status, tc.status) << tc.name << " " << reply.body;
    EXPECT_EQ(reply.json().at("error").at("code"), boost::json::value(tc.code)) << tc.name;
  }
  const std::string blob = old_blob("unused");
  ASSERT_TRUE(raw->PutJob(ctx::background(), job));
  auto busy = post("/v1/model-library/cleanup", R"({"serviceId":"ollama"})");
  EXPECT_EQ(busy.status, 409) << busy.body;
  EXPECT_TRUE(fs::exists(blob));
}

}  // namespace
}  // namespace halyx::runtimemodelsapi
