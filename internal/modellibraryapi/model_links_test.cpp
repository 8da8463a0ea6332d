#include <filesystem>

#include <gtest/gtest.h>

#include "internal/httpapi/testutil_test.h"
#include "internal/modellibraryapi/model_library_api.h"

namespace halyx::modellibraryapi {
namespace {

namespace fs = std::filesystem;
using httpapi::testing::LiveServer;
using httpapi::testing::Reply;

const std::string kToken = "links-service-secret";

// The model library routes behind the real server frame and HTTP server, with
// a link manager over a fixture home: a Hugging Face cache holding one MLX
// repository.
struct ModelLinkRoutes : ::testing::Test {
  httpapi::testing::TempDir dir;
  std::string cache = dir.path() + "/cache";
  std::string hub = dir.path() + "/home/.cache/huggingface/hub";
  std::string snapshot = hub + "/models--mlx-community--Qwen3/snapshots/abc";
  std::shared_ptr<store::SQLiteStore> st = httpapi::testing::open_store(dir);
  std::shared_ptr<httpapi::Server> server;
  std::unique_ptr<LiveServer> live;

  void SetUp() override {
    fs::create_directories(cache);
    testing::write_file(snapshot + "/config.json", "{}");
    testing::write_file(snapshot + "/model.safetensors", "weights");
    testing::write_file(hub + "/models--mlx-community--Qwen3/refs/main", "abc");
    std::string home = dir.path() + "/home";
    auto linker = std::make_shared<modellinks::Manager>(modellinks::ManagerOptions{
        .CacheRoot = cache,
        .Resolver = [home] { return modellinks::DefaultSpecs(home, "linux", [](const std::string&) {
                               return std::optional<std::string>();
                             }); },
        .Installations = [](const ctx::Context&) { return std::map<std::string, bool>{{"ollama", true}}; },
    });
    httpapi::ServerConfig cfg;
    cfg.AuthToken = kToken;
    server = httpapi::Server::NewServer(cfg, st);
    auto api = std::make_shared<ModelLibraryAPI>(Deps{nullptr, linker});
    auto registered = server->registerRoutes("model library", routes(api));
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    live = std::make_unique<LiveServer>(server->Handler());
  }
  void TearDown() override {
    live.reset();
    if (server) (void)server->Close(ctx::background());
    (void)st->Close();
  }
  Reply call(const std::string& method, const std::string& target, const std::string& body = "") {
    return live->send(method, target, {{"Authorization", "Bearer " + kToken}}, body);
  }
};

TEST_F(ModelLinkRoutes, ListsSourcesAndLinksThroughTheAPI) {
  auto catalog = call("GET", "/v1/model-library/external-models");
  ASSERT_EQ(catalog.status, 200) << catalog.body;
  auto doc = catalog.json().as_object();
  EXPECT_EQ(doc.at("object"), "quav.halyx.model_link_catalog");
  std::vector<std::string> ids;
  for (const auto& s : doc.at("sources").as_array()) ids.emplace_back(s.at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"quav-kiln-gguf", "quav-kiln-ollama", "ollama", "lmstudio-gguf",
                                           "lmstudio", "omlx", "huggingface"}));
  EXPECT_EQ(doc.at("sources").at(2).at("installationStatus"), "installed");
  EXPECT_EQ(doc.at("sources").at(3).at("installationStatus"), "unknown");
  EXPECT_FALSE(doc.at("sources").at(6).as_object().contains("installationStatus"));
  auto candidates = doc.at("candidates").as_array();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].at("state"), "linkable");
  EXPECT_FALSE(candidates[0].as_object().contains("reason"));

  auto linked = call("POST", "/v1/model-library/model-links",
                     R"({"action":" link ","sourceId":"huggingface","repositories":["mlx-community/Qwen3","zz/unknown"]})");
  ASSERT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(linked.body,
            R"({"object":"quav.halyx.model_link_apply","results":[{"repository":"mlx-community/Qwen3","sourceId":"huggingface","status":"linked"},)"
            R"({"repository":"zz/unknown","sourceId":"huggingface","status":"failed","reason":"source_missing"}],"linked":1,"unlinked":0})"
            "\n");
  EXPECT_EQ(call("GET", "/v1/model-library/external-models").json().at("candidates").at(0).at("state"), "linked");

  auto unknown = call("POST", "/v1/model-library/model-links",
                      R"({"action":"unlink","sourceId":"nowhere","repositories":["a/b"]})");
  ASSERT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.json().at("results").at(0).at("reason"), "unknown_source");
  EXPECT_EQ(call("POST", "/v1/model-library/model-links",
                 R"({"action":"unlink","sourceId":"huggingface","repositories":["mlx-community/Qwen3"]})")
                .json()
                .at("unlinked"),
            1);
  EXPECT_TRUE(fs::exists(snapshot + "/model.safetensors"));
}

TEST_F(ModelLinkRoutes, RefusesBadRequestsBeforeTouchingAnything) {
  std::string many = R"({"action":"link","sourceId":"huggingface","repositories":[)";
  for (int i = 0; i < 201; ++i) many += std::string(i ? "," : "") + (i == 0 ? R"("mlx-community/Qwen3")" : R"("")");
  many += "]}";
  std::string exactly = many;
  exactly.replace(exactly.rfind(R"(,"")"), 3, "");

  struct Case {
    std::string body;
    std::string code;
    std::string param;
  };
  for (const auto& c : std::vector<Case>{
           {"", "INVALID_JSON", ""},
           {"[]", "INVALID_JSON", ""},
           {R"({"action":"link","sourceId":"x","repositories":["a/b"],"extra":1})", "INVALID_JSON", ""},
           {R"({"action":"link","sourceId":"x","repositories":["a/b"]} {})", "INVALID_JSON", ""},
           {"null", "INVALID_REQUEST", "action"},
           {R"({"action":"Link","sourceId":"x","repositories":["a/b"]})", "INVALID_REQUEST", "action"},
           {R"({"action":"link","sourceId":"  ","repositories":["a/b"]})", "INVALID_REQUEST", "sourceId"},
           {R"({"action":"link","sourceId":"x"})", "INVALID_REQUEST", "repositories"},
           {R"({"action":"link","sourceId":"x","repositories":null})", "INVALID_REQUEST", "repositories"},
           {many, "INVALID_REQUEST", "repositories"},
       }) {
    auto r = call("POST", "/v1/model-library/model-links", c.body);
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 80);
    auto err = r.json().at("error").as_object();
    EXPECT_EQ(jsonx::encode(err.at("code")), "\"" + c.code + "\"") << c.body.substr(0, 80);
    if (!c.param.empty()) EXPECT_EQ(jsonx::encode(err.at("param")), "\"" + c.param + "\"") << c.body.substr(0, 80);
  }
  EXPECT_FALSE(fs::exists(cache + "/mlx"));
  auto ok = call("POST", "/v1/model-library/model-links", exactly);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json().at("linked"), 1);
}

}  // namespace
}  // namespace halyx::modellibraryapi
