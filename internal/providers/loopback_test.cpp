// Adapters against loopback fake providers over the real outbound client.
#include <gtest/gtest.h>

#include "internal/providers/adapters.h"
#include "internal/providers/client_bridge.h"
#include "internal/providers/cloud.h"
#include "testing/fakeprovider/fakeprovider.h"

namespace halyx::providers {
namespace loopback_test {

using halyx::testing::CannedReply;
using halyx::testing::FakeProvider;
using namespace std::chrono_literals;

credentials::Secret secret(std::string v) { return *credentials::NewSecret(std::move(v)); }

Request request(std::string kind, std::string endpoint, std::string body, std::string base_url) {
  Request r;
  r.Provider.ID = "p1";
  r.Provider.Kind = std::move(kind);
  r.Provider.BaseURL = std::move(base_url);
  r.Model.ID = "p1/m";
  r.Model.ProviderID = "p1";
  r.Endpoint = std::move(endpoint);
  r.Body = std::move(body);
  r.RequestID = "req-9";
  r.Headers.add("Authorization", "Bearer caller-token");
  return r;
}

std::string read_all(Response& r) {
  auto all = http::read_all(*r.Body);
  (void)r.Body->close();
  return all ? *all : "read error: " + all.error().message();
}

TEST(Loopback, RedirectIsReturnedNotFollowed) {
  FakeProvider fake;
  fake.reply(CannedReply{302, {{"Location", "/elsewhere"}}, "moved"});
  auto adapter = NewOpenAIAdapter(nullptr);
  auto resp = adapter->Invoke(ctx::background(), secret("sk-9"),
                              request("openai", "openai.chat_completions", "{}", fake.base_url() + "/v1"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->StatusCode, 302);
  EXPECT_EQ(resp->Headers.get("Location"), "/elsewhere");
  EXPECT_EQ(read_all(*resp), "moved");
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header.get("Authorization"), "Bearer sk-9");
  EXPECT_EQ(seen[0].body, R"({"model":"m"})");
}

TEST(Loopback, CompatibleLocalRetriesOnceOnV1) {
  FakeProvider fake;
  fake.reply(CannedReply{404, {}, "not here"});
  fake.reply(CannedReply{200, {{"Content-Type", "application/json"}}, R"({"ok":true})"});
  auto adapter = NewOpenAICompatibleLocalAdapter(nullptr);
  auto r = request("openai-compatible-local", "openai.chat_completions", R"({"model":"x","n":1})", fake.base_url());
  r.BodyObject = std::make_shared<BodyObject>(BodyObject{{"model", "\"x\""}, {"n", "1"}});
  r.HalyxSessionID = "s-1";
  auto resp = adapter->Invoke(ctx::background(), credentials::Secret(), r);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(read_all(*resp), R"({"ok":true})");
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/chat/completions");
  EXPECT_EQ(seen[1].path, "/v1/chat/completions");
  EXPECT_FALSE(seen[1].header.has("Authorization"));
  EXPECT_EQ(seen[1].header.get("X-Quav-Halyx-Session-Id"), "s-1");
}

TEST(Loopback, BridgedStreamArrivesAsChunks) {
  FakeProvider fake;
  CannedReply sse{200, {{"Content-Type", "text/event-stream"}}};
  sse.pieces = {
      {0ms, "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"model\":\"claude-x\"}}\n\n"},
      {20ms, "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"A\"}}\n\n"},
      {20ms, "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"max_tokens\"}}\n\ndata: {\"type\":\"message_stop\"}\n\n"},
  };
  fake.reply(sse);
  auto adapter = NewAnthropicAdapter(nullptr);
  auto resp = adapter->Invoke(
      ctx::background(), secret("ak"),
      request("anthropic", "openai.chat_completions", R"({"stream":true,"messages":[{"role":"user","content":"q"}]})",
              fake.base_url() + "/v1"));
  ASSERT_TRUE(resp) << resp.error().message();
  std::string out = read_all(*resp);
  EXPECT_NE(out.find(R"("delta":{"role":"assistant"})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("delta":{"content":"A"})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("finish_reason":"length")"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("data: [DONE]\n\n"));
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/messages");
  EXPECT_EQ(seen[0].header.get("X-Api-Key"), "ak");
  EXPECT_EQ(seen[0].header.get("Anthropic-Version"), "2023-06-01");

  // Closing the converted stream early ends the upstream call.
  CannedReply endless{200, {{"Content-Type", "text/event-stream"}}};
  endless.pieces = {{0ms, "data: {\"type\":\"message_start\",\"message\":{\"id\":\"m\"}}\n\n"}};
  endless.hold_open = true;
  fake.reply(endless);
  auto open = adapter->Invoke(
      ctx::background(), secret("ak"),
      request("anthropic", "openai.chat_completions", R"({"stream":true,"messages":[]})", fake.base_url() + "/v1"));
  ASSERT_TRUE(open);
  char buf[256];
  ASSERT_TRUE(open->Body->read(buf, sizeof buf));
  EXPECT_TRUE(open->Body->close());
}

struct ClusterFixture {
  FakeProvider fake;
  std::shared_ptr<LocalCompatibilityAdapter> adapter = NewClusterAdapter(nullptr);
  ctx::Context lost;
  ctx::CancelFunc fire;
  ClusterFixture() {
    auto [l, f] = ctx::with_cancel(ctx::background());
    lost = l;
    fire = f;
    adapter->RouteModels([this](const std::string& id) -> errs::Result<ModelRoute> {
      if (id == "gone") return errs::fail(errs::wrap(ErrClusterWorkerLost, "serving route"));
      if (id == "absent") return errs::fail("no formation");
      return ModelRoute{fake.base_url(), lost};
    });
  }
  Request chat(std::string body) { return request("cluster", "openai.chat_completions", std::move(body), ""); }
};

TEST(Loopback, ClusterLossEndsTheStreamWithTheEvent) {
  ClusterFixture f;
  CannedReply sse{200, {{"Content-Type", "text/event-stream"}}};
  sse.pieces = {{0ms, "data: {\"a\":1}\n\ndata: {\"b\""}};
  sse.hold_open = true;
  f.fake.reply(sse);
  auto resp = f.adapter->Invoke(ctx::background(), credentials::Secret(), f.chat(R"({"stream":true})"));
  ASSERT_TRUE(resp) << resp.error().message();
  std::string got;
  char buf[64];
  while (got.find("{\"b\"") == std::string::npos) {
    auto n = resp->Body->read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  f.fire();
  while (true) {
    auto n = resp->Body->read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "data: {\"a\":1}\n\ndata: {\"b\"\n\n" + clusterWorkerLostEvent());
  EXPECT_TRUE(resp->Body->close());
}

TEST(Loopback, ClusterFailures) {
  ClusterFixture f;
  // Lost before the headers came.
  CannedReply slow{200, {{"Content-Type", "text/event-stream"}}};
  slow.header_delay = 10s;
  f.fake.reply(slow);
  std::thread([&] {
    f.fake.wait_requests(1, 5s);
    f.fire();
  }).detach();
  auto lost = f.adapter->Invoke(ctx::background(), credentials::Secret(), f.chat(R"({"stream":true})"));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), ErrClusterWorkerLost);

  auto route_lost = f.adapter->Invoke(ctx::background(), credentials::Secret(), [&] {
    auto r = f.chat("{}");
    r.Model.ID = "p1/gone";
    return r;
  }());
  EXPECT_EQ(route_lost.error(), ErrClusterWorkerLost);
  auto absent = f.adapter->Invoke(ctx::background(), credentials::Secret(), [&] {
    auto r = f.chat("{}");
    r.Model.ID = "p1/absent";
    return r;
  }());
  EXPECT_EQ(absent.error().message(), "this model is not running on the cluster");
}

TEST(Loopback, ClusterHeaderDeadline) {
  FakeProvider fake;
  auto adapter = NewClusterAdapter(nullptr);
  adapter->RouteModels([&](const std::string&) -> errs::Result<ModelRoute> { return ModelRoute{fake.base_url(), {}}; });
  adapter->set_cluster_header_timeouts(1s, 1s);
  CannedReply slow{200, {}, "{}"};
  slow.header_delay = 3s;
  fake.reply(slow);
  auto r = request("cluster", "openai.chat_completions", R"({"reasoning_effort":"none"})", "");
  auto resp = adapter->Invoke(ctx::background(), credentials::Secret(), r);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "send upstream request: cluster did not send response headers: context deadline exceeded");
  EXPECT_TRUE(errs::is(resp.error(), ctx::ErrDeadlineExceeded));
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"chat_template_kwargs":{"enable_thinking":false},"model":"m","reasoning_effort":"none"})");
}

TEST(Loopback, BedrockSignsAndRedacts) {
  FakeProvider fake;
  const std::string key_id = "AKIAIOSFODNN7EXAMPLE";
  fake.reply(CannedReply{403, {{"Content-Type", "application/json"}}, R"({"message":"The key AKIAIOSFODNN7EXAMPLE is not authorized"})"});
  fake.reply(CannedReply{500, {}, std::string(40 * 1024, 'e')});
  auto adapter = NewCloudCompatibilityAdapter("bedrock", nullptr);
  auto r = request("bedrock", "openai.chat_completions", R"({"model":"x"})", fake.base_url());
  r.Model.ID = "p1/meta.llama3-70b";
  r.Provider.Metadata["region"] = "us-east-1";
  auto aws = secret(R"({"accessKeyId":"AKIAIOSFODNN7EXAMPLE","secretAccessKey":"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY","sessionToken":"tok"})");
  auto denied = adapter->Invoke(ctx::background(), aws, r);
  ASSERT_TRUE(denied) << denied.error().message();
  EXPECT_EQ(denied->StatusCode, 403);
  EXPECT_FALSE(denied->Headers.has("Content-Length"));
  EXPECT_EQ(read_all(*denied), R"({"message":"The key [redacted] is not authorized"})");
  auto big = adapter->Invoke(ctx::background(), aws, r);
  ASSERT_TRUE(big);
  EXPECT_EQ(read_all(*big), kBedrockOversizedError);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_TRUE(seen[0].header.get("Authorization").starts_with("AWS4-HMAC-SHA256 Credential=" + key_id + "/"));
  EXPECT_NE(seen[0].header.get("Authorization").find("SignedHeaders=host;x-amz-date;x-amz-security-token"),
            std::string::npos);
  EXPECT_EQ(seen[0].header.get("X-Amz-Security-Token"), "tok");
  EXPECT_FALSE(seen[0].header.has("X-Api-Key"));
  EXPECT_FALSE(r.Headers.has("X-Amz-Date"));

  // Claude models go to the Anthropic path of the same host, with a bearer API key.
  fake.reply(CannedReply{200, {{"Content-Type", "application/json"}}, R"({"content":[]})"});
  auto claude = request("bedrock", "anthropic.messages", R"({"messages":[]})", fake.base_url());
  claude.Model.ID = "p1/us.anthropic.claude-sonnet-4";
  auto ok = adapter->Invoke(ctx::background(), secret("bedrock-api-key"), claude);
  ASSERT_TRUE(ok) << ok.error().message();
  seen = fake.requests();
  EXPECT_EQ(seen.back().path, "/anthropic/v1/messages");
  EXPECT_EQ(seen.back().header.get("Authorization"), "Bearer bedrock-api-key");
  EXPECT_FALSE(seen.back().header.has("X-Api-Key"));
}

TEST(Loopback, AzureUsesItsKeyHeader) {
  FakeProvider fake;
  fake.reply(CannedReply{200, {}, "{}"});
  auto adapter = NewCloudCompatibilityAdapter("azure", nullptr);
  auto resp = adapter->Invoke(ctx::background(), secret("az-key"),
                              request("azure", "openai.embeddings", R"({"input":"x"})", fake.base_url()));
  ASSERT_TRUE(resp) << resp.error().message();
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/openai/v1/embeddings");
  EXPECT_EQ(seen[0].header.get("Api-Key"), "az-key");
  EXPECT_FALSE(seen[0].header.has("Authorization"));
}

}  // namespace loopback_test
}  // namespace halyx::providers
