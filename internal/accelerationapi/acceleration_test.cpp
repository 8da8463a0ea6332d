// Preset acceleration over HTTP against real GGUF files in a temporary model
// cache, a real store, and a runtime starter that records restarts.
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/accelerationapi/acceleration_api.h"
#include "internal/controlapi/recording_starter_test.h"
#include "internal/gateway/sqlite_router_store.h"
#include "internal/httpapi/testutil_test.h"
#include "testing/ggufwriter/ggufwriter.h"

namespace halyx::accelerationapi {
namespace {

using namespace httpapi::testing;
namespace fs = std::filesystem;

const std::string kToken = "acceleration-secret";
const std::string kTarget = "llamacpp/target-7b.gguf";
const std::string kDraft = "llamacpp/draft-1b.gguf";

bool writeGGUF(const std::string& path, std::string_view arch, const std::vector<std::string>& tokens) {
  halyx::testing::GGUFWriter w;
  if (!arch.empty()) w.str("general.architecture", arch);
  if (!tokens.empty()) w.str("tokenizer.ggml.model", "llama").strings("tokenizer.ggml.tokens", tokens);
  return w.write(path);
}

class Acceleration : public ::testing::Test {
 protected:
  void SetUp() override {
    raw = open_store(dir);
    cache = dir.path() + "/models";
    fs::create_directories(cache + "/llamacpp");
    put_provider("llamacpp", "llamacpp");
    // Started before the stored setting was last configured.
    put_service("running", "2025-12-31T00:00:00Z");
    reset();
  }
  // Matching target and draft files and models, and an enabled stored setting.
  void reset() {
    put_model(kTarget, "target-7b.gguf", 7'000);
    put_model(kDraft, "draft-1b.gguf", 1'000);
    ASSERT_TRUE(writeGGUF(cache + "/llamacpp/target-7b.gguf", "llama", {"<s>", "a", "b"}));
    ASSERT_TRUE(writeGGUF(cache + "/llamacpp/draft-1b.gguf", "llama", {"<s>", "a", "b"}));
    put_preset(true);
  }
  void TearDown() override {
    live.reset();
    if (server) (void)server->Close(ctx::background());
  }
  void start() {
    httpapi::ServerConfig cfg;
    cfg.AuthToken = kToken;
    server = httpapi::Server::NewServer(cfg, raw);
    checks = std::make_shared<Checker>(CheckerDeps{.Store = raw,
                                                   .ModelCacheDir = cache,
                                                   .Clock = clock,
                                                   .ActionQueue = actionjobs::NewQueue(raw),
                                                   .RuntimeStarter = starter});
    api = std::make_shared<AccelerationAPI>(
        *server, ActionDeps{.Checks = checks,
                            .Store = raw,
                            .Router = gateway::NewRouterWithOptions(gateway::NewSQLiteRouterStore(raw), {})});
    auto registered = server->registerRoutes("acceleration", routes(api));
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    live = std::make_unique<LiveServer>(server->Handler());
  }
  void put_provider(const std::string& id, const std::string& kind) {
    domain::Provider p{.ID = id, .Name = id, .Kind = kind, .BaseURL = "http://127.0.0.1:39281"};
    p.Enabled = true;
    ASSERT_TRUE(raw->PutProvider(ctx::background(), p).has_value());
  }
  void put_model(const std::string& id, const std::string& file, int64_t size) {
    domain::Model m;
    m.ID = id;
    m.ProviderID = "llamacpp";
    m.Name = file;
    m.IsLocal = true;
    m.Metadata = {{"upstreamModelId", file}, {"sizeBytes", size}};
    auto st = raw->PutModel(ctx::background(), m);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  void put_service(const std::string& state, const std::string& started) {
    domain::Service s;
    s.ID = "llamacpp";
    s.Name = "llama.cpp";
    s.Kind = "llamacpp";
    s.State = state;
    s.Enabled = true;
    s.Managed = true;
    s.BaseURL = "http://127.0.0.1:39281";
    s.Metadata = {{"runtimeStartedAt", started}};
    auto st = raw->PutService(ctx::background(), s);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  void put_preset(bool enabled) {
    domain::Preset p;
    p.ID = "preset-fast";
    p.Slug = "fast";
    p.Name = "Fast";
    p.Scope = "local";
    p.ModelID = kTarget;
    p.CreatedAt = *timex::parse_rfc3339("2026-01-01T00:00:00Z");
    domain::PresetAccelerationProfile a;
    a.PresetSlug = "fast";
    a.TargetModelID = kTarget;
    a.RuntimeID = "llamacpp";
    a.Enabled = enabled;
    a.Mode = "classic_draft";
    a.DraftModelID = kDraft;
    a.CompatibilityStatus = "valid";
    a.UpdatedAt = *timex::parse_rfc3339("2026-01-01T00:00:00Z");
    p.Acceleration = a;
    auto st = raw->PutPreset(ctx::background(), p);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  Reply action(const std::string& body, const std::string& slug = "fast") {
    return live->send("POST", "/v1/presets/" + slug + "/acceleration/actions", {{"Authorization", "Bearer " + kToken}},
                      body);
  }
  domain::PresetAccelerationProfile stored() {
    auto p = raw->FindPresetBySlug(ctx::background(), "fast");
    EXPECT_TRUE(p && *p && (*p)->Acceleration);
    return p && *p && (*p)->Acceleration ? *(*p)->Acceleration : domain::PresetAccelerationProfile{};
  }
  std::string effectiveReason() {
    auto p = raw->FindPresetBySlug(ctx::background(), "fast");
    auto target = raw->FindModel(ctx::background(), kTarget);
    auto view = checks->Profile(ctx::background(), **p, **target);
    return view.CompatibilityStatus + "/" + view.ReasonCode;
  }

  TempDir dir;
  std::string cache;
  std::shared_ptr<store::SQLiteStore> raw;
  std::shared_ptr<httpapi::Server> server;
  std::unique_ptr<LiveServer> live;
  std::shared_ptr<timex::FakeClock> clock =
      std::make_shared<timex::FakeClock>(*timex::parse_rfc3339("2026-02-01T00:00:00Z"));
  std::shared_ptr<controlapi::testing::RecordingStarter> starter =
      std::make_shared<controlapi::testing::RecordingStarter>();
  std::shared_ptr<Checker> checks;
  std::shared_ptr<AccelerationAPI> api;
};

std::string str(const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : ""; }

TEST_F(Acceleration, ApplyOfMatchingFilesRestartsTheRunningRuntime) {
  start();
  Reply reply = action(R"({"action":"apply"})");
  ASSERT_EQ(reply.status, 202) << reply.body;
  auto out = reply.json().as_object();
  EXPECT_EQ(out.at("accepted"), true);
  EXPECT_EQ(out.at("messageKey"), "presets.acceleration.apply.queued");
  EXPECT_EQ(out.at("profile").at("compatibilityStatus"), "valid");
  EXPECT_EQ(out.at("profile").at("reloadRequirement"), "restart_runtime");
  EXPECT_EQ(out.at("job").at("kind"), "runtime.restart");
  EXPECT_EQ(out.at("job").at("metadata").at("presetSlug"), "fast");
  ASSERT_EQ(starter->started.size(), 1u);
  EXPECT_EQ(starter->started[0].Action, "restart");
  EXPECT_EQ(stored().ReasonCode, "valid");

  // The runtime is busy with that restart: a second apply saves but answers busy.
  Reply busy = action(R"({"action":"apply"})");
  EXPECT_EQ(busy.status, 200);
  EXPECT_EQ(busy.json().at("accepted"), false);
  EXPECT_EQ(busy.json().at("profile").at("reasonCode"), "runtime_busy");
  EXPECT_EQ(busy.json().at("job").at("id"), out.at("job").at("id"));
  EXPECT_EQ(stored().ReasonCode, "valid");
  EXPECT_EQ(starter->started.size(), 1u);
}

TEST_F(Acceleration, ApplyAfterTheRestartHasNothingToDo) {
  put_service("running", "2026-01-01T00:00:00Z");
  start();
  Reply reply = action(R"({"action":"apply"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json().at("accepted"), true);
  EXPECT_EQ(reply.json().at("messageKey"), "presets.acceleration.status.valid");
  EXPECT_EQ(reply.json().at("profile").at("reloadRequirement"), "none");
  // Unchanged for the runtime: the configuration time stays the stored one.
  EXPECT_EQ(reply.json().at("profile").at("runtimeConfigUpdatedAt"), "2026-01-01T00:00:00Z");
  EXPECT_TRUE(starter->started.empty());
}

TEST_F(Acceleration, SavingAPresetRestartsTheRuntimeOnlyForAChangedSetting) {
  start();
  auto presets = std::make_shared<presetapi::PresetAPI>(
      *server, presetapi::PresetDeps{.Store = raw,
                                     .Router = gateway::NewRouterWithOptions(gateway::NewSQLiteRouterStore(raw), {}),
                                     .Acceleration = checks});
  ASSERT_TRUE(server->registerRoutes("presets", presetapi::routes(presets)).has_value());
  auto put = [&](const std::string& slug, const std::string& name) {
    return live->send("PUT", "/v1/presets/" + slug, {{"Authorization", "Bearer " + kToken}},
                      R"({"name":")" + name + R"(","modelId":")" + kTarget +
                          R"(","acceleration":{"enabled":true,"mode":"classic_draft","draftModelId":")" + kDraft +
                          R"("}})");
  };
  // The stored setting again, for the same model: nothing to restart for.
  Reply same = put("fast", "Fast");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.json().at("acceleration").at("reloadRequirement"), "restart_runtime");
  EXPECT_TRUE(starter->started.empty());
  // Unchanged for the runtime: the stored configuration time is kept.
  EXPECT_EQ(stored().RuntimeConfigUpdatedAt, *timex::parse_rfc3339("2026-01-01T00:00:00Z"));

  Reply fresh = put("fresh", "Fresh");
  ASSERT_EQ(fresh.status, 201) << fresh.body;
  ASSERT_EQ(starter->started.size(), 1u);
  EXPECT_EQ(starter->started[0].Job.Metadata.at("presetSlug"), "fresh");
}

TEST_F(Acceleration, ValidateStoresAFailedCheckAsAnOrdinaryReply) {
  ASSERT_TRUE(writeGGUF(cache + "/llamacpp/draft-1b.gguf", "llama", {"<s>", "x", "y"}));
  start();
  Reply reply = action(R"({"action":"validate"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json().at("accepted"), false);
  EXPECT_EQ(reply.json().at("validation").at("valid"), false);
  EXPECT_EQ(reply.json().at("profile").at("reasonCode"), "tokenizer_mismatch");
  EXPECT_EQ(reply.json().at("messageKey"), "presets.acceleration.status.tokenizerMismatch");
  auto saved = stored();
  EXPECT_EQ(saved.ReasonCode, "tokenizer_mismatch");
  EXPECT_FALSE(saved.Enabled);
  EXPECT_EQ(saved.CompatibilityStatus, "invalid");
  // Switched off by the check, so apply has nothing to do.
  Reply apply = action(R"({"action":"apply"})");
  EXPECT_EQ(apply.status, 200);
  EXPECT_EQ(apply.json().at("messageKey"), "presets.acceleration.apply.nextLoad");
  EXPECT_TRUE(starter->started.empty());
}

TEST_F(Acceleration, CheckFailuresOfTheLlamaCppFiles) {
  start();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string reason;
  } cases[] = {
      {"draft without tokenizer", [&] { writeGGUF(cache + "/llamacpp/draft-1b.gguf", "llama", {}); },
       "tokenizer_missing"},
      {"draft of another architecture", [&] { writeGGUF(cache + "/llamacpp/draft-1b.gguf", "qwen2", {"<s>"}); },
       "architecture_mismatch"},
      {"unreadable draft", [&] { std::ofstream(cache + "/llamacpp/draft-1b.gguf") << "not a gguf file"; },
       "gguf_unreadable"},
      {"missing draft file", [&] { fs::remove(cache + "/llamacpp/draft-1b.gguf"); }, "draft_file_missing"},
      {"draft path outside", [&] { put_model(kDraft, "../draft-1b.gguf", 1'000); }, "draft_path_invalid"},
      {"target path absolute", [&] { put_model(kTarget, "/tmp/target.gguf", 7'000); }, "target_path_invalid"},
  };
  for (const auto& tc : cases) {
    reset();
    tc.arrange();
    Reply reply = action(R"({"action":"validate"})");
    ASSERT_EQ(reply.status, 200) << tc.name << reply.body;
    EXPECT_EQ(str(reply.json().at("profile").at("reasonCode")), tc.reason) << tc.name;
  }
}

TEST_F(Acceleration, AStoredValidProfileTurnsStaleWhenItsDraftFileGoes) {
  start();
  ASSERT_EQ(action(R"({"action":"apply"})").status, 202);
  EXPECT_EQ(effectiveReason(), "valid/valid");
  fs::remove(cache + "/llamacpp/draft-1b.gguf");
  EXPECT_EQ(effectiveReason(), "stale/draft_file_missing");
  // Stopping the runtime is the other way to go stale.
  ASSERT_TRUE(writeGGUF(cache + "/llamacpp/draft-1b.gguf", "llama", {"<s>", "a", "b"}));
  put_service("stopped", "2025-12-31T00:00:00Z");
  EXPECT_EQ(effectiveReason(), "stale/runtime_stopped");
}

TEST_F(Acceleration, ApplyWhileTheRuntimeIsStoppedWaitsForItsNextStart) {
  put_service("stopped", "");
  start();
  Reply reply = action(R"({"action":"apply"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json().at("accepted"), true);
  EXPECT_EQ(reply.json().at("messageKey"), "presets.acceleration.apply.nextLoad");
  EXPECT_EQ(reply.json().at("profile").at("reloadRequirement"), "next_load");
  EXPECT_TRUE(starter->started.empty());
}

TEST_F(Acceleration, DisableDropsTheDraftAndRestarts) {
  start();
  Reply reply = action(R"({"action":"disable"})");
  ASSERT_EQ(reply.status, 202) << reply.body;
  EXPECT_EQ(reply.json().at("profile").at("enabled"), false);
  EXPECT_EQ(reply.json().at("profile").at("mode"), "off");
  EXPECT_FALSE(reply.json().at("profile").as_object().contains("draftModelId"));
  EXPECT_EQ(stored().CompatibilityStatus, "valid");
  EXPECT_EQ(starter->started.size(), 1u);
}

TEST_F(Acceleration, RefusedRequests) {
  start();
  struct Case {
    std::string slug, body;
    int status;
    std::string code;
  } cases[] = {
      {"-bad", R"({"action":"validate"})", 400, "INVALID_REQUEST"},
      {"fast", R"({"action":"validate","mode":"off"})", 400, "INVALID_JSON"},
      {"fast", R"({"action":"validate"} {"action":"apply"})", 400, "INVALID_JSON"},
      {"fast", R"({"action":"Validate"})", 400, "INVALID_REQUEST"},
      {"missing", R"({"action":"validate"})", 404, "PRESET_NOT_FOUND"},
  };
  for (const auto& tc : cases) {
    Reply reply = action(tc.body, tc.slug);
    EXPECT_EQ(reply.status, tc.status) << tc.slug << " " << tc.body;
    EXPECT_EQ(str(reply.json().at("error").at("code")), tc.code) << tc.slug << " " << tc.body;
  }
  EXPECT_EQ(action(R"({"action":"Validate"})").json().at("error").at("details").at("field"), "action");
}

TEST(AccelerationPaths, ManagedGGUFPaths) {
  struct Case {
    std::string upstream;
    std::optional<std::string> want;
  } cases[] = {
      {"org/model.GGUF", "/models/llamacpp/org/model.GGUF"},
      {"./org/./model.gguf", "/models/llamacpp/org/model.gguf"},
      {"org/../model.gguf", "/models/llamacpp/model.gguf"},
      {"../model.gguf", std::nullopt},
      {"/abs/model.gguf", std::nullopt},
      {"org\\model.gguf", std::nullopt},
      {"org/model.bin", std::nullopt},
      {"org.gguf/model", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& tc : cases) {
    domain::Model m;
    m.Metadata = {{"upstreamModelId", tc.upstream}};
    EXPECT_EQ(managedLlamaCppModelPath("/models/llamacpp", m), tc.want) << tc.upstream;
  }
  EXPECT_EQ(managedLlamaCppModelPath(" ", domain::Model{}), std::nullopt);
}

TEST(AccelerationTimes, RuntimeStartAgainstTheConfigurationTime) {
  domain::PresetAccelerationProfile p;
  p.UpdatedAt = *timex::parse_rfc3339("2026-03-01T10:00:00Z");
  struct Case {
    std::optional<std::string> started;
    bool want;
  } cases[] = {
      {"2026-03-01T10:00:00Z", true},
      {"2026-03-01T10:00:00.5+00:00", true},
      {"2026-03-01T09:59:59.999Z", false},
      {" ", false},
      {"yesterday", false},
      {std::nullopt, false},
  };
  for (const auto& tc : cases) {
    domain::Service s;
    if (tc.started) s.Metadata = {{"runtimeStartedAt", *tc.started}};
    EXPECT_EQ(runtimeStartedAfterProfileUpdate(s, p), tc.want) << tc.started.value_or("(none)");
  }
  EXPECT_FALSE(
      runtimeStartedAfterProfileUpdate(domain::Service{.Metadata = {{"runtimeStartedAt", "2026-03-01T10:00:00Z"}}},
                                       domain::PresetAccelerationProfile{}));

  // A check that changes nothing for the runtime keeps the earlier time.
  domain::PresetAccelerationProfile previous = p, next = p;
  next.UpdatedAt = next.RuntimeConfigUpdatedAt = *timex::parse_rfc3339("2026-03-02T00:00:00Z");
  next.ReasonCode = "valid";
  EXPECT_EQ(withPresetAccelerationRuntimeConfigTimestamp(previous, next).RuntimeConfigUpdatedAt, p.UpdatedAt);
  next.DraftModelID = "llamacpp/other.gguf";
  EXPECT_EQ(withPresetAccelerationRuntimeConfigTimestamp(previous, next).RuntimeConfigUpdatedAt,
            next.RuntimeConfigUpdatedAt);
}

}  // namespace
}  // namespace halyx::accelerationapi
