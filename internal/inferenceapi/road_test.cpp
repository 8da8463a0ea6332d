#include "internal/inferenceapi/road.h"

#include <gtest/gtest.h>

#include "internal/credentials/credentials.h"
#include "internal/http/fakes.h"
#include "internal/httpapi/testutil_test.h"
#include "internal/logging/logging.h"
#include "internal/providers/adapter.h"
#include "internal/providers/kinds.h"
#include "internal/requestid/requestid.h"
#include "testing/fakeprovider/fakeprovider.h"

namespace halyx::inferenceapi {
namespace gateway_pipeline_test {

using namespace std::chrono_literals;

class CapturingUsage : public usage::Recorder {
 public:
  void Record(const domain::UsageEvent& e) override {
    std::lock_guard lock(mu);
    events.push_back(e);
  }
  std::vector<domain::UsageEvent> all() {
    std::lock_guard lock(mu);
    return events;
  }
  std::mutex mu;
  std::vector<domain::UsageEvent> events;
};

// A loopback port with nothing listening on it.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

class GatewayRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    st = httpapi::testing::open_store(dir);
    vault = credentials::NewMemoryVault();
    ASSERT_TRUE(vault->Store(ctx::background(), credentials::ProviderRef("cloud"), *credentials::NewSecret("sk-test")));
    usageRec = std::make_shared<CapturingUsage>();
    GatewayPipelineConfig cfg;
    cfg.Resolver = newStoreGatewayResolver(st);
    cfg.Adapters = providers::DefaultAdapters(nullptr);
    cfg.Vault = vault;
    cfg.Usage.recorder = usageRec;
    auto store = st;
    cfg.Settings = [store](const ctx::Context& c) {
      auto snap = std::make_shared<httpapi::GatewaySettingsSnapshot>();
      auto row = store->GetSettingsOverride(c);
      if (!row) {
        snap->err = row.error();
      } else {
        snap->found = row->has_value();
        snap->settings = *row;
      }
      return std::shared_ptr<const httpapi::GatewaySettingsSnapshot>(snap);
    };
    pipeline = std::make_shared<gatewayPipeline>(cfg);
  }

  void add_provider(std::string id, std::string kind, std::string base, bool enabled = true) {
    domain::Provider p;
    p.ID = id;
    p.Name = id;
    p.Kind = kind;
    p.BaseURL = base;
    p.Enabled = enabled;
    if (!providers::IsLocalProviderKind(kind)) p.CredentialRef = credentials::ProviderRef("cloud");
    ASSERT_TRUE(st->PutProvider(ctx::background(), p));
  }
  void add_model(std::string id, std::string provider, std::vector<std::string> families) {
    domain::Model m;
    m.ID = id;
    m.ProviderID = provider;
    m.Name = id;
    m.EndpointFamilies = std::move(families);
    ASSERT_TRUE(st->PutModel(ctx::background(), m));
  }
  void add_service(std::string id, std::string kind, std::string state, bool enabled) {
    domain::Service s;
    s.ID = id;
    s.Name = id;
    s.Kind = kind;
    s.State = state;
    s.Enabled = enabled;
    ASSERT_TRUE(st->PutService(ctx::background(), s));
  }

  http::Handler handler(std::string endpoint, std::string upstreamPath) {
    auto p = pipeline;
    return [p, endpoint, upstreamPath](http::ResponseWriter& w, http::Request& r) {
      std::string id = requestid::New();
      r.context = requestid::WithContext(r.context, id);
      requestid::SetResponseHeaders(&w.header(), id);
      httpapi::auditActor actor;
      actor.Type = "token";
      actor.ID = "tok_test1234";
      actor.Role = "user";
      r.context = httpapi::contextWithAuditActor(r.context, actor);
      p->handleGatewayRequestWithUpstreamPath(w, r, endpoint, upstreamPath);
    };
  }

  struct Answer {
    int status;
    boost::json::value json;
    http::Header header;
    std::string body;
  };
  Answer call(std::string endpoint, std::string upstreamPath, std::string body, std::string remote = "127.0.0.1:4000") {
    http::RecordingWriter w;
    auto r = http::RequestBuilder("POST", "/v1/x").body(std::move(body)).remote_addr(remote).build();
    handler(endpoint, upstreamPath)(w, r);
    auto j = jsonx::parse(w.body());
    return {w.code(), j ? *j : boost::json::value(), w.sent_header(), w.body()};
  }

  static std::string code_of(const boost::json::value& v) {
    if (!v.is_object() || !v.as_object().contains("error")) return "";
    return std::string(v.at("error").at("code").as_string());
  }
  static std::string param_of(const boost::json::value& v) {
    const auto& e = v.at("error").as_object();
    auto it = e.find("param");
    return it == e.end() || !it->value().is_string() ? "" : std::string(it->value().as_string());
  }

  httpapi::testing::TempDir dir;
  std::shared_ptr<store::SQLiteStore> st;
  std::shared_ptr<credentials::Vault> vault;
  std::shared_ptr<CapturingUsage> usageRec;
  std::shared_ptr<gatewayPipeline> pipeline;
};

TEST_F(GatewayRoad, IntakeRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string code;
    std::string message;
    std::string param;
  };
  for (const auto& c : std::vector<Case>{
           {"[]", 400, "INVALID_JSON", "Request body must be a JSON object.", ""},
           {"{", 400, "INVALID_JSON", "Request body must be valid JSON.", ""},
           {R"({"model":7})", 400, "INVALID_REQUEST", "Gateway request model must be a string.", "model"},
           {R"({"model":"  "})", 400, "MISSING_MODEL", "Request body must include a model.", ""},
           {R"({"model":"nope","messages":[]})", 404, "MODEL_NOT_FOUND", "Model or preset was not found.", ""},
       }) {
    auto a = call("openai.chat_completions", "", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(code_of(a.json), c.code) << c.body;
    EXPECT_EQ(std::string(a.json.at("error").at("message").as_string()), c.message);
    if (!c.param.empty()) {
      EXPECT_EQ(param_of(a.json), c.param);
    }
  }
  std::string big(httpapi::maxGatewayJSONBytes + 1, ' ');
  auto a = call("openai.chat_completions", "", big);
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(code_of(a.json), "INVALID_REQUEST");
  EXPECT_TRUE(usageRec->all().empty());
}

TEST_F(GatewayRoad, StreamingChatRelayedMeteredAndHeadersFiltered) {
  halyx::testing::FakeProvider fake;
  ASSERT_FALSE(fake.error());
  halyx::testing::CannedReply reply;
  reply.header.set("Content-Type", "text/event-stream");
  reply.header.set("X-Request-Id", "req_upstream_1");
  reply.header.set("Set-Cookie", "s=1");
  reply.header.set("Location", "http://elsewhere");
  reply.header.set("X-Quav-Halyx-Route-Lane", "lane");
  reply.pieces = {
      {0ms, "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hel\"}}]}\n\n"},
      {20ms, "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"lo\"},\"finish_reason\":\"stop\"}]}\r\n\r\n"},
      {20ms, "data: {\"id\":\"c1\",\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2,\"total_tokens\":7}}\n\n"},
      {0ms, "data: [DONE]\n\n"},
  };
  fake.reply(reply);
  add_provider("cloud", "openai", fake.base_url() + "/v1");
  add_model("gpt-test", "cloud", {"openai.chat_completions"});

  httpapi::testing::LiveServer server(handler("openai.chat_completions", ""));
  auto reply2 = server.send("POST", "/v1/chat/completions",
                            {{"Content-Type", "application/json"},
                             {"Authorization", "Bearer caller-secret"},
                             {"Cookie", "c=1"},
                             {"X-Quav-Halyx-Token", "hx"},
                             {"X-OpenCode-Session", "sess"}},
                            R"({"model":"gpt-test","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(reply2.status, 200) << reply2.body;
  EXPECT_NE(reply2.body.find("Hel"), std::string::npos);
  EXPECT_NE(reply2.body.find("[DONE]"), std::string::npos);
  EXPECT_EQ(reply2.body.find("prompt_tokens"), std::string::npos) << "the injected usage chunk was withheld";
  EXPECT_EQ(reply2.header.get("X-Request-Id"), "req_upstream_1");
  EXPECT_TRUE(reply2.header.get("X-Quav-Halyx-Request-Id").starts_with("hlx_req_"));
  EXPECT_FALSE(reply2.header.has("Set-Cookie"));
  EXPECT_FALSE(reply2.header.has("Location"));
  EXPECT_FALSE(reply2.header.has("X-Quav-Halyx-Route-Lane"));

  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_NE(seen[0].body.find("\"include_usage\":true"), std::string::npos) << seen[0].body;
  EXPECT_EQ(seen[0].header.get("Authorization"), "Bearer sk-test");
  EXPECT_FALSE(seen[0].header.has("Cookie"));
  EXPECT_FALSE(seen[0].header.has("X-Quav-Halyx-Token"));
  EXPECT_FALSE(seen[0].header.has("X-OpenCode-Session"));

  auto events = usageRec->all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].TotalTokens, 7);
  EXPECT_EQ(events[0].OutputTokens, 2);
  EXPECT_TRUE(events[0].Success);
  EXPECT_TRUE(events[0].Stream);
  EXPECT_EQ(events[0].ProviderKind, "openai");
  EXPECT_EQ(events[0].TokenID, "tok_test1234");
  EXPECT_EQ(events[0].UpstreamStatus, 200);
}

TEST_F(GatewayRoad, ProviderAndServiceRefusals) {
  int port = closed_port();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  add_provider("ollama-local", "ollama", base);
  add_model("llama-stopped", "ollama-local", {"openai.chat_completions"});
  add_service("ollama-local", "ollama", "stopped", true);
  add_provider("ollama-off", "ollama", base);
  add_model("llama-off", "ollama-off", {"openai.chat_completions"});
  add_service("ollama-off", "ollama", "stopped", false);
  add_provider("cloud-down", "openai", base + "/v1");
  add_model("gpt-down", "cloud-down", {"openai.chat_completions"});
  add_provider("cloud-disabled", "openai", base + "/v1", false);
  add_model("gpt-disabled", "cloud-disabled", {"openai.chat_completions"});

  std::string msgs = R"(,"messages":[{"role":"user","content":"hi"}]})";
  auto stopped = call("openai.chat_completions", "", R"({"model":"llama-stopped")" + msgs);
  EXPECT_EQ(stopped.status, 503);
  EXPECT_EQ(code_of(stopped.json), "SERVICE_NOT_RUNNING");
  EXPECT_EQ(stopped.json.at("error").at("details").at("serviceId").as_string(), "ollama-local");

  auto off = call("openai.chat_completions", "", R"({"model":"llama-off")" + msgs);
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(code_of(off.json), "SERVICE_DISABLED");

  auto down = call("openai.chat_completions", "", R"({"model":"gpt-down")" + msgs);
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(code_of(down.json), "PROVIDER_REQUEST_FAILED");

  auto disabled = call("openai.chat_completions", "", R"({"model":"gpt-disabled")" + msgs);
  EXPECT_EQ(disabled.status, 501);
  EXPECT_EQ(code_of(disabled.json), "PROVIDER_NOT_CONFIGURED");

  auto family = call("openai.embeddings", "", R"({"model":"gpt-down","input":"x"})");
  EXPECT_EQ(family.status, 400);
  EXPECT_EQ(code_of(family.json), "MODEL_ENDPOINT_NOT_SUPPORTED");
}

TEST_F(GatewayRoad, BodyChecksRefuseBeforeAnyCall) {
  halyx::testing::FakeProvider fake;
  add_provider("anth", "anthropic", fake.base_url());
  add_model("claude-test", "anth", {"anthropic.messages"});
  auto a = call("anthropic.messages", "",
                R"({"model":"claude-test","max_tokens":1.0,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(param_of(a.json), "max_tokens");
  auto c = call("anthropic.messages", "/messages/count_tokens",
                R"({"model":"claude-test","stream":false,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(c.status, 400);
  EXPECT_EQ(param_of(c.json), "stream");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(GatewayRoad, RequestLogLineOnlyWhenEnabledAndNeverTheBody) {
  halyx::testing::FakeProvider fake;
  halyx::testing::CannedReply reply;
  reply.header.set("Content-Type", "application/json");
  reply.body = R"({"id":"c","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
  fake.reply(reply);
  add_provider("cloud", "openai", fake.base_url() + "/v1");
  add_model("gpt-test", "cloud", {"openai.chat_completions"});
  std::string body = R"({"model":"gpt-test","messages":[{"role":"user","content":"secret words"}],"temperature":0.5})";

  auto capture = std::make_shared<logging::CaptureHandler>();
  auto old = logging::set_default(capture);
  call("openai.chat_completions", "", body);
  EXPECT_FALSE(capture->contains("gateway request"));

  domain::SettingsOverride s;
  s.GatewayRequestLoggingEnabled = true;
  ASSERT_TRUE(st->PutSettingsOverride(ctx::background(), s));
  auto a = call("openai.chat_completions", "", body);
  logging::set_default(old);
  EXPECT_EQ(a.status, 200);
  const logging::Record* line = nullptr;
  auto records = capture->records();
  for (const auto& rec : records) {
    if (rec.message == "gateway request") line = &rec;
  }
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->find("status")->text(), "200");
  EXPECT_NE(line->find("durationMs"), nullptr);
  EXPECT_EQ(line->find("upstreamStatus")->text(), "200");
  EXPECT_EQ(line->find("temperature")->text(), "0.5");
  for (const auto& attr : line->attrs) EXPECT_EQ(attr.text().find("secret words"), std::string::npos) << attr.key;
  EXPECT_FALSE(capture->contains("gateway debug body"));
}

TEST_F(GatewayRoad, DebugBodyLogForLoopbackCallersOnly) {
  halyx::testing::FakeProvider fake;
  halyx::testing::CannedReply reply;
  reply.header.set("Content-Type", "application/json");
  reply.body = R"({"id":"c","choices":[]})";
  fake.reply(reply);
  add_provider("cloud", "openai", fake.base_url() + "/v1");
  add_model("gpt-test", "cloud", {"openai.chat_completions"});
  std::string body = R"({"model":"gpt-test","messages":[]})";

  ::setenv("QUAV_HALYX_DEBUG_GATEWAY_BODY_LOG", "on", 1);
  auto capture = std::make_shared<logging::CaptureHandler>();
  auto old = logging::set_default(capture);
  call("openai.chat_completions", "", body, "[::1]:5555");
  size_t after_local = 0;
  for (const auto& rec : capture->records()) after_local += rec.message == "gateway debug body";
  call("openai.chat_completions", "", body, "192.168.4.2:5555");
  size_t after_lan = 0;
  for (const auto& rec : capture->records()) after_lan += rec.message == "gateway debug body";
  logging::set_default(old);
  ::unsetenv("QUAV_HALYX_DEBUG_GATEWAY_BODY_LOG");
  EXPECT_EQ(after_local, 1u);
  EXPECT_EQ(after_lan, 1u);
  for (const auto& rec : capture->records()) {
    if (rec.message != "gateway debug body") continue;
    EXPECT_EQ(rec.find("requestBody")->text(), body);
    EXPECT_EQ(rec.find("responseBody")->text(), reply.body);
  }
}

}  // namespace gateway_pipeline_test
}  // namespace halyx::inferenceapi
