// The loaded-model probes against loopback fakes of Ollama, llama.cpp and
// MLX, a port where nothing listens, and the preset enrichment.
#include "internal/loadedmodels/loadedmodels.h"

#include <gtest/gtest.h>

#include "internal/providers/transport.h"
#include "testing/fakemodellist/fakemodellist.h"
#include "testing/loopback/loopback.h"

namespace halyx::loadedmodels {
namespace {

// A runtime answering each path with a scripted status and body.
struct FakeRuntime : halyx::testing::FakeModelList {
  void set(const std::string& path, std::string body, int status = 200) {
    route(path, halyx::testing::raw_route(status, std::move(body)));
  }
};

domain::Service service(std::string id, std::string kind, std::string base) {
  domain::Service s;
  s.ID = std::move(id);
  s.Kind = std::move(kind);
  s.BaseURL = std::move(base);
  return s;
}

domain::Model model(std::string id, std::string provider, boost::json::object md, bool local = true) {
  domain::Model m;
  m.ID = std::move(id);
  m.ProviderID = std::move(provider);
  m.IsLocal = local;
  m.Metadata = std::move(md);
  return m;
}

std::shared_ptr<Prober> prober() { return NewProber(providers::default_provider_client()); }

std::string dead_base() { return "http://127.0.0.1:" + std::to_string(halyx::testing::unused_loopback_port()); }

TEST(LoadedModelsTest, StoppedOllamaAndARunningLlamaCpp) {
  FakeRuntime llama;
  llama.set("/models", R"({"data":[
      {"id":"org/b.gguf","status":{"value":"Ready "},"meta":{"size":10,"n_ctx":4096}},
      {"id":"org/a.gguf","status":{"value":"loading"},"meta":{"size":20}},
      {"id":"org/c.gguf","status":{"value":"unloaded"}}]})");
  const std::vector<domain::Model> models = {
      model("llamacpp/b-other", "llamacpp", {{"serviceId", "elsewhere"}, {"upstreamModelId", "org/b.gguf"}}),
      model("llamacpp/b", "llamacpp", {{"upstreamModelId", "org/b.gguf"}, {"sizeBytes", 4.5e9}}),
      model("llamacpp/b-later", "llamacpp", {{"runtimeName", "org/b.gguf"}}),
  };
  auto r = prober()->Snapshot(
      ctx::background(),
      {service("ollama", "ollama", dead_base()), service("llamacpp", "llamacpp", llama.base_url() + "/v1/"),
       service("cliproxy", "cliproxy", llama.base_url())},
      models);
  EXPECT_EQ(r.Probes, (std::vector<ServiceProbe>{{"llamacpp", "ok"}, {"ollama", "unreachable"}}));
  ASSERT_EQ(r.LoadedModels.size(), 2u);
  EXPECT_EQ(r.LoadedModels[0],
            (LoadedModel{.ServiceID = "llamacpp", .RuntimeModel = "org/a.gguf", .State = "loading", .SizeBytes = 20}));
  EXPECT_EQ(r.LoadedModels[1], (LoadedModel{.ServiceID = "llamacpp",
                                            .ProviderID = "llamacpp",
                                            .ModelID = "llamacpp/b",
                                            .RuntimeModel = "org/b.gguf",
                                            .State = "loaded",
                                            .SizeBytes = 4500000000,
                                            .ContextLength = 4096,
                                            .ContextSource = "runtime"}));
}

TEST(LoadedModelsTest, RepliesOfTheWrongShapeGiveNoModels) {
  FakeRuntime rt;
  const std::string big = R"({"models":[{"name":")" + std::string(maxProbeBodyBytes, 'x') + R"("}]})";
  struct Case {
    std::string name, kind, path, body;
    int status;
    std::string want;
    size_t models;
  } cases[] = {
      {"ollama null list", "ollama", "/api/ps", R"({"models":null})", 200, "ok", 0},
      {"ollama models", "ollama", "/api/ps",
       R"({"models":[{"name":"n","model":" llama3:latest ","size":5,"size_vram":3,)"
       R"("expires_at":"2025-01-01T10:00:00.5+02:00"},{"name":""}]})",
       200, "ok", 1},
      {"ollama over the bound", "ollama", "/api/ps", big, 200, "invalid_response", 0},
      {"ollama refused", "ollama", "/api/ps", "{}", 500, "invalid_response", 0},
      {"llama.cpp null data", "llamacpp", "/models", R"({"data":null})", 200, "invalid_response", 0},
      {"llama.cpp entry without status", "llamacpp", "/models",
       R"({"data":[{"id":"a","status":{"value":"loaded"}},{"id":"b"}]})", 200, "invalid_response", 0},
      {"mlx states", "mlx", "/v1/models/status",
       R"({"models":[{"id":"a","loaded":true,"is_loading":true},{"id":"b","is_loading":true},{"id":"c"}]})", 200, "ok",
       2},
      {"mlx no list", "mlx", "/v1/models/status", "{}", 200, "invalid_response", 0},
      {"not json", "mlx", "/v1/models/status", "<html>", 200, "invalid_response", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    rt.set(tc.path, tc.body, tc.status);
    auto r = prober()->Snapshot(ctx::background(), {service("svc", tc.kind, rt.base_url() + "/v1")}, {});
    EXPECT_EQ(r.Probes, (std::vector<ServiceProbe>{{"svc", tc.want}}));
    EXPECT_EQ(r.LoadedModels.size(), tc.models);
  }
  rt.set(
      "/api/ps",
      R"({"models":[{"name":"n","model":" llama3:latest ","size":5,"size_vram":3,)"
      R"("expires_at":"2025-01-01T10:00:00.5+02:00"}]})");
  auto r = prober()->Snapshot(ctx::background(), {service("svc", "ollama", rt.base_url())}, {});
  ASSERT_EQ(r.LoadedModels.size(), 1u);
  EXPECT_EQ(r.LoadedModels[0], (LoadedModel{.ServiceID = "svc",
                                            .RuntimeModel = "llama3:latest",
                                            .State = "loaded",
                                            .SizeBytes = 5,
                                            .VRAMBytes = 3,
                                            .ExpiresAt = "2025-01-01T08:00:00Z"}));
}

TEST(LoadedModelsTest, EmptyReportsWriteEmptyLists) {
  auto r = prober()->Snapshot(ctx::background(), {service("openai", "openai", "")}, {});
  EXPECT_EQ(jsonx::encode(r), R"({"loadedModels":[],"probes":[]})");
}

TEST(LoadedModelsTest, ProbeAddressesAndExpiries) {
  struct Case {
    domain::Service s;
    std::string path, want;
  } cases[] = {
      {service("x", "llamacpp", "http://127.0.0.1:9/v1/"), "/models", "http://127.0.0.1:9/models"},
      {service("x", "mlx", "http://127.0.0.1:9/v1"), "/v1/models/status", "http://127.0.0.1:9/v1/models/status"},
      {service("ollama", "ollama", ""), "/api/ps", "http://127.0.0.1:39434/api/ps"},
      {service("x", "mlx", "http://127.0.0.1:9/base/?q=1#f"), "models", "http://127.0.0.1:9/base/models"},
  };
  for (const auto& tc : cases) EXPECT_EQ(*serviceProbeURL(tc.s, tc.path), tc.want) << tc.want;
  EXPECT_FALSE(serviceProbeURL(service("my-mlx", "mlx", ""), "/x"));
  EXPECT_FALSE(serviceProbeURL(service("x", "mlx", "no-scheme"), "/x"));

  EXPECT_EQ(normalizeExpiry(" 2025-01-01T10:00:00.5+02:00 "), "2025-01-01T08:00:00Z");
  EXPECT_EQ(normalizeExpiry("tomorrow"), "");
  EXPECT_EQ(normalizeExpiry("0001-01-01T00:00:00Z"), "");
  EXPECT_EQ(normalizeExpiry(""), "");
}

TEST(LoadedModelsTest, PresetEntriesPointAtTheirTarget) {
  Report r;
  r.LoadedModels = {
      LoadedModel{.ServiceID = "llamacpp", .RuntimeModel = "@preset/fast", .State = "loaded", .SizeBytes = 1},
      LoadedModel{.ServiceID = "llamacpp", .RuntimeModel = "@preset/none", .State = "loaded"},
      LoadedModel{.ServiceID = "llamacpp", .ModelID = "kept", .RuntimeModel = "@preset/fast", .State = "loaded"},
      LoadedModel{.ServiceID = "llamacpp", .RuntimeModel = "@preset/foreign", .State = "loaded"},
  };
  std::vector<domain::Model> models = {
      model("llamacpp/q", "llamacpp", {{"sizeBytes", 42}}),
      model("ollama/x", "ollama", {}),
  };
  domain::Preset fast, foreign;
  fast.Slug = " fast ";
  fast.ModelID = "llamacpp/q";
  foreign.Slug = "foreign";
  foreign.ModelID = "ollama/x";
  auto out = EnrichReportWithPresets(r, models, {fast, foreign});
  EXPECT_EQ(out.LoadedModels[0].ModelID, "llamacpp/q");
  EXPECT_EQ(out.LoadedModels[0].ProviderID, "llamacpp");
  EXPECT_EQ(out.LoadedModels[0].SizeBytes, 42);
  EXPECT_EQ(out.LoadedModels[1].ModelID, "");
  EXPECT_EQ(out.LoadedModels[2].ModelID, "kept");
  EXPECT_EQ(out.LoadedModels[3].ModelID, "");
  // The given report is left as it was.
  EXPECT_EQ(r.LoadedModels[0].ModelID, "");
}

}  // namespace
}  // namespace halyx::loadedmodels
