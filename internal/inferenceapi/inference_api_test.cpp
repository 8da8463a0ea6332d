// The inference routes of the whole server: the route table, the token check
// and the gateway road behind the real HTTP server, against a loopback fake
// provider, with the server's own usage recorder writing into the store.
#include <gtest/gtest.h>

#include "internal/credentials/credentials.h"
#include "internal/diagnosticlogs/journal.h"
#include "internal/http/fakes.h"
#include "internal/inferenceapi/road.h"
#include "internal/inferenceext/request_settings.h"
#include "internal/inferenceapi/cloud_server_fixture_test.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/testutil_test.h"
#include "internal/inferenceadmission/coordinator.h"
#include "internal/logging/logging.h"
#include "internal/store/sqlite.h"
#include "testing/fakeprovider/fakeprovider.h"

namespace halyx::inferenceapi {
namespace gateway_server_test {

using namespace std::chrono_literals;

class GatewayServer : public testing::CloudServerTest {
 protected:
  void PutModels() override { putCloudModel("gpt-test", "openai.chat_completions"); }

  httpapi::testing::Reply post(const std::string& path, const std::string& body,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Authorization", "Bearer service-secret");
    headers.emplace_back("Content-Type", "application/json");
    return live->send("POST", path, headers, body);
  }
  static std::string code_of(const httpapi::testing::Reply& r) {
    auto v = r.json();
    if (!v.is_object() || !v.as_object().contains("error")) return "";
    return std::string(v.at("error").at("code").as_string());
  }
};

TEST_F(GatewayServer, IntakeRefusalsOnTheRealRoutes) {
  auto big = post("/v1/chat/completions", std::string(67108864 + 1, ' '));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(code_of(big), "INVALID_REQUEST");

  auto arr = post("/v1/chat/completions", "[]");
  EXPECT_EQ(arr.status, 400);
  EXPECT_EQ(code_of(arr), "INVALID_JSON");
  EXPECT_EQ(arr.json().at("error").at("message").as_string(), "Request body must be a JSON object.");

  auto num = post("/v1/chat/completions", R"({"model":7})");
  EXPECT_EQ(num.status, 400);
  EXPECT_EQ(num.json().at("error").at("param").as_string(), "model");

  auto edits = post("/v1/images/edits", R"({"model":"x"})");
  EXPECT_EQ(edits.status, 400);

  // No token: refused before the road.
  auto anon = live->send("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
                         R"({"model":"gpt-test","messages":[]})");
  EXPECT_EQ(anon.status, 401);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(GatewayServer, StreamedChatIsRelayedAndMeteredIntoTheStore) {
  halyx::testing::CannedReply reply;
  reply.header.set("Content-Type", "text/event-stream");
  reply.header.set("X-Request-Id", "req_up_9");
  reply.header.set("Set-Cookie", "s=1");
  reply.pieces = {
      {0ms, "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"A\"}}]}\n\n"},
      {150ms, "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"B\"}}]}\n\n"},
      {0ms, "data: {\"id\":\"c1\",\"choices\":[],\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":3,"
            "\"total_tokens\":7}}\n\n"},
      {0ms, "data: [DONE]\n\n"},
  };
  fake.reply(reply);

  auto started = std::chrono::steady_clock::now();
  auto r = post("/v1/chat/completions",
                R"({"model":"gpt-test","stream":true,"messages":[{"role":"user","content":"hi"}]})",
                {{"X-Api-Key", "caller-key"}, {"Cookie", "c=1"}});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_GE(took, 150ms) << "the relay follows the provider's pace";
  EXPECT_LT(r.body.find("\"A\""), r.body.find("\"B\""));
  EXPECT_EQ(r.body.find("prompt_tokens"), std::string::npos);
  EXPECT_EQ(r.header.get("X-Request-Id"), "req_up_9");
  EXPECT_TRUE(r.header.get("X-Quav-Halyx-Request-Id").starts_with("hlx_req_"));
  EXPECT_FALSE(r.header.has("Set-Cookie"));

  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header.get("Authorization"), "Bearer sk-up");
  EXPECT_FALSE(seen[0].header.has("X-Api-Key"));
  EXPECT_FALSE(seen[0].header.has("Cookie"));
  EXPECT_NE(seen[0].body.find("\"include_usage\":true"), std::string::npos);

  // The server's own recorder reaches the store by Close.
  live.reset();
  ASSERT_TRUE(server->Close(ctx::background()).has_value());
  server.reset();
  int64_t count = 0, total = 0, output = 0, stream = 0;
  auto q = st->db().query(ctx::background(),
                          "SELECT count(*), coalesce(sum(total_tokens), 0), coalesce(sum(output_tokens), 0), "
                          "coalesce(sum(stream), 0) FROM usage_events", {},
                          [&](store::sqlite::Row& row) { return row.scan(count, total, output, stream); });
  ASSERT_TRUE(q.has_value()) << q.error().message();
  EXPECT_EQ(count, 1);
  EXPECT_EQ(total, 7);
  EXPECT_EQ(output, 3);
  EXPECT_EQ(stream, 1);
}

TEST_F(GatewayServer, ChatUsageIsTaskTaggedByTheLeadingInstructionRules) {
  halyx::testing::CannedReply reply;
  reply.header.set("Content-Type", "application/json");
  reply.body = R"({"id":"c","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
  fake.reply(reply);
  auto chat = [&](const std::string& text) {
    auto r = post("/v1/chat/completions",
                  R"({"model":"gpt-test","messages":[{"role":"user","content":")" + text + R"("}]})");
    EXPECT_EQ(r.status, 200) << r.body;
  };
  // No decision model answers the server's tagger, so its rules alone label.
  chat("  Translate: good morning, into French");
  chat("Write a short poem about the sea");
  domain::SettingsOverride row;
  row.UsageTaskTaggingDisabled = true;
  server->storeGatewaySettingsSnapshot(httpapi::GatewaySettingsSnapshot{row, true, {}});
  chat("translate: tagging is off now");

  live.reset();
  ASSERT_TRUE(server->Close(ctx::background()).has_value());
  server.reset();
  std::vector<std::string> tags;
  auto q = st->db().query(ctx::background(),
                          "SELECT task_type, task_tagger, task_confidence FROM usage_events ORDER BY rowid", {},
                          [&](store::sqlite::Row& row) -> errs::Status {
                            std::string type, tagger;
                            double confidence = 0;
                            if (auto s = row.scan(type, tagger, confidence); !s) return s;
                            tags.push_back(fmt::format("{}/{}/{}", type, tagger, confidence));
                            return {};
                          });
  ASSERT_TRUE(q.has_value()) << q.error().message();
  EXPECT_EQ(tags, (std::vector<std::string>{"translate/rule/1", "//0", "//0"}));
}

TEST_F(GatewayServer, RequestLogReachesTheDiagnosticsJournalWithoutTheBody) {
  halyx::testing::CannedReply reply;
  reply.header.set("Content-Type", "application/json");
  reply.body = R"({"id":"c","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
  fake.reply(reply);
  domain::SettingsOverride row;
  row.GatewayRequestLoggingEnabled = true;
  ASSERT_TRUE(st->PutSettingsOverride(ctx::background(), row));
  // The server read the settings when it started; a settings writer
  // installs what it wrote.
  EXPECT_FALSE(inferenceext::gatewaySettingsRow(server->loadGatewaySettingsSnapshot(ctx::background())));
  server->storeGatewaySettingsSnapshot(httpapi::GatewaySettingsSnapshot{row, true, {}});

  std::string logs = dir.path() + "/logs";
  auto journal = diagnosticlogs::Journal::Open(logs);
  ASSERT_TRUE(journal.has_value()) << journal.error().message();
  auto console = std::make_shared<logging::CaptureHandler>();
  auto old = logging::set_default((*journal)->Handler(console));
  auto r = post("/v1/chat/completions",
                R"({"model":"gpt-test","messages":[{"role":"user","content":"secret words"}]})");
  logging::set_default(old);
  (*journal)->Close();
  EXPECT_EQ(r.status, 200) << r.body;

  const logging::Record* line = nullptr;
  auto records = console->records();
  for (const auto& rec : records) {
    if (rec.message == "gateway request") line = &rec;
  }
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->find("status")->text(), "200");
  EXPECT_NE(line->find("durationMs"), nullptr);

  std::string text = halyx::testing::read_file(logs + "/diagnostics.jsonl");
  EXPECT_NE(text.find("\"code\":\"GATEWAY_REQUEST\""), std::string::npos) << text;
  EXPECT_EQ(text.find("secret words"), std::string::npos);
}

TEST_F(GatewayServer, SettingsSnapshotRefreshKeepsTheLastGoodRow) {
  domain::SettingsOverride row;
  row.GatewayRequestLoggingEnabled = true;
  ASSERT_TRUE(st->PutSettingsOverride(ctx::background(), row));
  ASSERT_TRUE(server->refreshGatewaySettingsSnapshot(ctx::background()).has_value());
  const auto* got = inferenceext::gatewaySettingsRow(server->loadGatewaySettingsSnapshot(ctx::background()));
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(got->GatewayRequestLoggingEnabled);

  // A read that fails leaves the cached row in place.
  ctx::Context cancelled = ctx::background();
  auto [c, cancel] = ctx::with_cancel(cancelled);
  cancel();
  EXPECT_FALSE(server->refreshGatewaySettingsSnapshot(c).has_value());
  got = inferenceext::gatewaySettingsRow(server->loadGatewaySettingsSnapshot(ctx::background()));
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(got->GatewayRequestLoggingEnabled);
}

class countingUsage : public usage::Recorder {
 public:
  void Record(const domain::UsageEvent& e) override {
    std::lock_guard lock(mu);
    events.push_back(e);
  }
  std::mutex mu;
  std::vector<domain::UsageEvent> events;
};

TEST_F(GatewayServer, AdmissionThroughTheCoordinatorRefusesOverTheCallersLimit) {
  halyx::testing::CannedReply slow;
  slow.header.set("Content-Type", "application/json");
  slow.header_delay = 700ms;
  slow.body = R"({"id":"c","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
  fake.reply(slow);

  auto usageRec = std::make_shared<countingUsage>();
  GatewayPipelineConfig cfg;
  cfg.Resolver = newStoreGatewayResolver(st);
  cfg.Adapters = inference->config().Adapters;
  cfg.Vault = vault;
  cfg.Usage.recorder = usageRec;
  cfg.Admission = newCoordinatorGatewayAdmission(std::make_shared<inferenceadmission::Coordinator>());
  gatewayPipeline pipeline(cfg);

  auto call = [&](int& status, std::string& retryAfter) {
    http::RecordingWriter w;
    auto r = http::RequestBuilder("POST", "/v1/chat/completions")
                 .body(R"({"model":"gpt-test","messages":[{"role":"user","content":"hi"}]})")
                 .build();
    httpapi::auditActor actor;
    actor.Type = "token";
    actor.ID = "tok_limited1";
    actor.Role = "user";
    actor.Limits.MaxConcurrentRequests = 1;
    actor.Limits.MaxPendingRequests = 1;
    r.context = httpapi::contextWithAuditActor(r.context, actor);
    pipeline.handleGatewayRequestWithUpstreamPath(w, r, "openai.chat_completions", "");
    status = w.code();
    retryAfter = w.sent_header().get("Retry-After");
  };
  int s1 = 0, s2 = 0, s3 = 0;
  std::string r1, r2, r3;
  std::thread first([&] { call(s1, r1); });
  ASSERT_TRUE(fake.wait_requests(1, 5s));
  std::thread second([&] { call(s2, r2); });
  std::this_thread::sleep_for(150ms);  // the second waits in the caller's line
  call(s3, r3);
  first.join();
  second.join();
  EXPECT_EQ(s1, 200);
  EXPECT_EQ(s2, 200);
  EXPECT_EQ(s3, 429);
  EXPECT_EQ(r3, "1");
  EXPECT_EQ(fake.requests().size(), 2u);
  std::lock_guard lock(usageRec->mu);
  ASSERT_EQ(usageRec->events.size(), 3u);
  int refused = 0;
  for (const auto& e : usageRec->events) {
    if (e.QueueOutcome != "client_limit") continue;
    ++refused;
    EXPECT_EQ(e.ProviderKind, "openai");
    EXPECT_EQ(e.ResolvedModelID, "gpt-test");
  }
  EXPECT_EQ(refused, 1);
}

TEST(GatewayAdmissionErrors, EachRefusalItsAnswer) {
  struct Case {
    errs::Error err;
    int status;
    std::string code;
    std::string retryAfter;
  } cases[] = {
      {errInferenceSlotsNotAllocated, 403, "INFERENCE_SLOTS_NOT_ALLOCATED", ""},
      {inferenceadmission::ErrClientLimit, 429, "INFERENCE_CLIENT_LIMIT_EXCEEDED", "1"},
      {inferenceadmission::ErrPoolSaturated, 503, "INFERENCE_POOL_SATURATED", "1"},
      {inferenceadmission::ErrQueueTimeout, 504, "INFERENCE_QUEUE_TIMEOUT", ""},
      {errs::typed(inferenceadmission::BusyError{3s, 2500ms}, {inferenceadmission::ErrBusy}), 429, "INFERENCE_BUSY",
       "2"},
      {errs::typed(inferenceadmission::BusyError{3s, 100ms}, {inferenceadmission::ErrBusy}), 429, "INFERENCE_BUSY",
       "1"},
      {errs::New("boom"), 500, "INTERNAL_ERROR", ""},
      {ctx::ErrCanceled, 0, "", ""},
  };
  for (const auto& c : cases) {
    http::RecordingWriter w;
    auto r = http::RequestBuilder("POST", "/v1/chat/completions").build();
    writeInferenceAdmissionError(w, r, c.err, "p");
    SCOPED_TRACE(c.code);
    if (c.status == 0) {
      EXPECT_EQ(w.status(), 0);
      EXPECT_TRUE(w.body().empty());
      continue;
    }
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.sent_header().get("Retry-After"), c.retryAfter);
    auto j = jsonx::parse(w.body());
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(j->at("error").at("code").as_string(), c.code);
  }
}

// A resolver that puts every model behind a Smart Route whose preset
// filters reasoning, so the road's later steps are offered their turn.
class routedResolver : public gatewayResolver {
 public:
  explicit routedResolver(std::shared_ptr<gatewayResolver> inner) : inner_(std::move(inner)) {}
  errs::Result<std::optional<domain::Provider>> catalogFindProvider(const ctx::Context& c,
                                                                    std::string_view id) override {
    return inner_->catalogFindProvider(c, id);
  }
  errs::Result<std::optional<domain::Service>> catalogFindService(const ctx::Context& c,
                                                                  std::string_view id) override {
    return inner_->catalogFindService(c, id);
  }
  errs::Result<std::optional<domain::Model>> ResolveModel(const ctx::Context& c, std::string_view id) override {
    return inner_->ResolveModel(c, id);
  }
  errs::Result<std::optional<gateway::Resolution>> Resolve(const ctx::Context& c,
                                                           const gateway::Request& req) override {
    auto res = inner_->Resolve(c, req);
    if (res && *res) {
      (*res)->RoutePack = std::make_shared<const domain::RoutePack>(domain::RoutePack{.Slug = "coding"});
      (*res)->Preset = domain::Preset{.Slug = "careful"};
      (*res)->PresetFilterReasoning = true;
    }
    return res;
  }

 private:
  std::shared_ptr<gatewayResolver> inner_;
};

TEST_F(GatewayServer, FallbackAndAnswerStepsAreOfferedInOrder) {
  halyx::testing::CannedReply down;
  down.status = 503;
  down.body = R"({"error":"overloaded"})";
  fake.reply(down);

  std::vector<std::string> steps;
  GatewayPipelineConfig cfg;
  cfg.Resolver = std::make_shared<routedResolver>(newStoreGatewayResolver(st));
  cfg.Adapters = inference->config().Adapters;
  cfg.Vault = vault;
  cfg.Hooks.PromptCacheDirective = [&](const ctx::Context&, providers::Request& req, const gateway::Resolution&) {
    steps.push_back("prompt-cache " + req.Model.ID);
  };
  cfg.Hooks.Fallback = [&](const gatewayFallbackInput& in) -> std::optional<gatewayFallbackResult> {
    steps.push_back("fallback " + std::to_string(in.response ? in.response->StatusCode : 0));
    gatewayFallbackResult out;
    out.resolution = *in.resolution;
    out.resolution.Model.ID = "gpt-fallback";
    out.provider.ID = "spare";
    out.provider.Kind = "openai";
    out.response.StatusCode = 200;
    out.response.Headers.set("Content-Type", "application/json");
    out.response.Body = std::make_shared<http::StringBody>(
        R"({"choices":[{"message":{"content":"from the spare"}}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})");
    return out;
  };
  cfg.Hooks.ReasoningFilter = [&](std::string_view endpoint, providers::Response response) {
    steps.push_back("reasoning " + std::string(endpoint));
    return response;
  };
  gatewayPipeline pipeline(cfg);

  http::RecordingWriter w;
  auto r = http::RequestBuilder("POST", "/v1/chat/completions")
               .body(R"({"model":"gpt-test","messages":[{"role":"user","content":"hi"}]})")
               .build();
  pipeline.handleGatewayRequestWithUpstreamPath(w, r, "openai.chat_completions", "");
  EXPECT_EQ(w.code(), 200) << w.body();
  EXPECT_NE(w.body().find("from the spare"), std::string::npos);
  EXPECT_EQ(w.sent_header().get("X-Quav-Preset-Slug"), "careful");
  EXPECT_EQ(steps, (std::vector<std::string>{"prompt-cache gpt-test", "fallback 503", "reasoning openai.chat_completions"}));

  // A sibling operation is never filtered.
  steps.clear();
  http::RecordingWriter w2;
  auto r2 = http::RequestBuilder("POST", "/v1/chat/completions")
                .body(R"({"model":"gpt-test","messages":[{"role":"user","content":"hi"}]})")
                .build();
  pipeline.handleGatewayRequestWithUpstreamPath(w2, r2, "openai.chat_completions", "/chat/other");
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "reasoning openai.chat_completions"), 0);
}

TEST(GatewayRefusalWriters, PrivateTargetAndPresetHeaders) {
  struct Case {
    std::vector<std::string> missing;
    std::string message;
    bool details;
  } cases[] = {
      {{}, "No model on this machine is available for this private conversation.", false},
      {{"unknown"}, "No model on this machine is available for this private conversation.", false},
      {{"image_input", "x", "tool_use"},
       "No model on this machine can read images and use tools for this private conversation.", true},
  };
  for (const auto& c : cases) {
    http::RecordingWriter w;
    auto r = http::RequestBuilder("POST", "/v1/chat/completions").build();
    writePrivateRouteTargetUnavailable(w, r, c.missing);
    EXPECT_EQ(w.code(), 503);
    auto j = jsonx::parse(w.body());
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(j->at("error").at("code").as_string(), "SMART_ROUTE_PRIVATE_TARGET_UNAVAILABLE");
    EXPECT_EQ(j->at("error").at("message").as_string(), c.message);
    if (c.details) {
      EXPECT_EQ(j->at("error").at("details").at("missingCapabilities").as_array().size(), 3u);
    }
  }
  gateway::Resolution res;
  http::Header h;
  writePresetAttributionHeaders(h, res);
  EXPECT_FALSE(h.has("X-Quav-Preset-Slug"));
  res.Preset = domain::Preset{.Slug = "fast"};
  res.PresetDropped = {"temperature", "top_p"};
  writePresetAttributionHeaders(h, res);
  EXPECT_EQ(h.get("X-Quav-Preset-Slug"), "fast");
  EXPECT_EQ(h.get("X-Quav-Preset-Dropped"), "temperature,top_p");
}

}  // namespace gateway_server_test
}  // namespace halyx::inferenceapi
