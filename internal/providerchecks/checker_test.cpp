// Provider checks against loopback fakes of providers' model-list endpoints.
#include "internal/providerchecks/checker.h"

#include <gtest/gtest.h>

#include "internal/httpclient/client.h"
#include "internal/jsonx/jsonx.h"
#include "internal/providerchecks/seams.h"
#include "internal/providers/client_bridge.h"
#include "testing/fakemodellist/fakemodellist.h"

namespace halyx::providerchecks {
namespace {

using halyx::testing::FakeModelList;
using halyx::testing::ModelListRoute;
using K = ModelListRoute::Kind;
using namespace std::chrono_literals;

credentials::Secret secret(std::string v) { return *credentials::NewSecret(std::move(v)); }

domain::Provider provider(std::string kind, std::string base, bool enabled = true) {
  domain::Provider p;
  p.ID = "p-" + kind;
  p.Kind = std::move(kind);
  p.BaseURL = std::move(base);
  p.Enabled = enabled;
  return p;
}

TEST(ProviderCheck, ReadyListingsAndTheirRecord) {
  FakeModelList fake;
  fake.route("/v1/models", {K::OpenAIList, 200, 3});
  fake.route("/ts/models", {K::TypeSafeList, 200, 2});
  fake.route("/empty/models", {K::OpenAIList, 200, 0});
  fake.route("/nodata/models", {K::Raw, 200, 0, R"({"object":"list"} trailing)"});
  auto checker = New();

  auto openai = checker->Check(ctx::background(), provider("openai", fake.base_url() + "/v1/"), true, secret("sk-1"));
  EXPECT_EQ(jsonx::encode(openai),
            R"({"providerId":"p-openai","kind":"openai","action":"check","status":"ready","messageKey":"provider.check.ready","enabled":true,"credentialRequired":true,"credentialPresent":true,"endpointFamilies":["openai.chat_completions","openai.embeddings","openai.responses","openai.images","openai.audio_speech","openai.audio_transcriptions"],"statusCode":200,"modelCount":3})");
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/v1/models");
  EXPECT_EQ(seen[0].header.get("Authorization"), "Bearer sk-1");
  EXPECT_EQ(seen[0].header.get("Accept"), "application/json");

  struct Case {
    domain::Provider p;
    int64_t count;
  } cases[] = {
      {provider("typesafe", fake.base_url() + "/ts"), 2},
      {provider("openai-compatible-local", fake.base_url() + "/empty"), 0},
      {provider("openrouter", fake.base_url() + "/nodata"), 0},
  };
  for (const auto& c : cases) {
    auto r = checker->Check(ctx::background(), c.p, true, secret("k"));
    EXPECT_EQ(r.Status, "ready") << c.p.Kind;
    EXPECT_EQ(r.ModelCount, c.count) << c.p.Kind;
  }

  auto azure = provider("azure", fake.base_url() + "/v1");
  azure.Metadata["azureDeployments"] = boost::json::array{"gpt-4o", " gpt-4o-mini "};
  auto a = checker->Check(ctx::background(), azure, true, secret("az-key"));
  EXPECT_EQ(a.Status, "ready");
  EXPECT_EQ(a.ModelCount, 2);
  EXPECT_EQ(fake.requests().back().header.get("Api-Key"), "az-key");
  azure.Metadata["azureDeployments"] = boost::json::array{"gpt-4o", ""};
  auto bad = checker->Check(ctx::background(), azure, true, secret("az-key"));
  EXPECT_EQ(bad.Status, "invalid_configuration");
  EXPECT_EQ(bad.StatusCode, 200);
  EXPECT_FALSE(bad.ModelCount);
}

TEST(ProviderCheck, PerKindHeaders) {
  FakeModelList fake;
  fake.route("/models", {K::OpenAIList, 200, 1});
  auto checker = New();
  (void)checker->Check(ctx::background(), provider("anthropic", fake.base_url()), true, secret("ant-key"));
  (void)checker->Check(ctx::background(), provider("ollama", fake.base_url()), false, credentials::Secret());
  (void)checker->Check(ctx::background(), provider("images", fake.base_url()), false, credentials::Secret());
  (void)checker->Check(ctx::background(), provider("llamacpp", fake.base_url()), true, secret("local"));
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].header.get("X-Api-Key"), "ant-key");
  EXPECT_EQ(seen[0].header.get("Anthropic-Version"), "2023-06-01");
  EXPECT_FALSE(seen[0].header.has("Authorization"));
  EXPECT_FALSE(seen[1].header.has("Authorization"));
  EXPECT_FALSE(seen[2].header.has("Authorization"));
  EXPECT_EQ(seen[3].header.get("Authorization"), "Bearer local");
}

TEST(ProviderCheck, StatusesBeforeAnyRequest) {
  auto bedrock = provider("bedrock", "");
  bedrock.Metadata["region"] = "us-east-1";
  bedrock.Metadata["authMethod"] = "aws";
  struct Case {
    std::string name;
    domain::Provider p;
    bool present;
    std::string status, key;
  } cases[] = {
      {"unknown and disabled", provider("gemini", "http://127.0.0.1:1", false), true, "unsupported",
       "provider.check.unsupported"},
      {"disabled", provider("openai", "http://127.0.0.1:1", false), true, "disabled", "provider.check.disabled"},
      {"no credential", provider("anthropic", "http://127.0.0.1:1"), false, "missing_credential",
       "provider.check.missing.credential"},
      {"no base", provider("llamacpp", " "), false, "invalid_configuration", "provider.check.invalid.configuration"},
      {"query", provider("openai", "http://127.0.0.1:1/v1?x=1"), true, "invalid_configuration",
       "provider.check.invalid.configuration"},
      {"user info", provider("openai", "http://me@127.0.0.1:1/v1"), true, "invalid_configuration",
       "provider.check.invalid.configuration"},
      {"no host", provider("openai", "/v1"), true, "invalid_configuration", "provider.check.invalid.configuration"},
      {"bedrock credential", bedrock, true, "invalid_configuration", "provider.check.invalid.configuration"},
  };
  for (const auto& c : cases) {
    auto r = New()->Check(ctx::background(), c.p, c.present, secret("not-aws-json"));
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.MessageKey, c.key) << c.name;
    EXPECT_EQ(r.StatusCode, 0) << c.name;
  }
  auto unknown = New()->Check(ctx::background(), provider("gemini", "", false), true, secret("k"));
  EXPECT_TRUE(unknown.EndpointFamilies.empty());
  EXPECT_FALSE(unknown.CredentialRequired);
}

TEST(ProviderCheck, EndpointsAndDefaults) {
  struct Case {
    domain::Provider p;
    std::string want;
  } cases[] = {
      {provider("openai", ""), "https://api.openai.com/v1/models"},
      {provider("anthropic", ""), "https://api.anthropic.com/v1/models"},
      {provider("typesafe", ""), "https://api.typesafe.ai/v1/models"},
      {provider("openrouter", ""), "https://openrouter.ai/api/v1/models"},
      {provider("ollama", ""), "http://127.0.0.1:11434/v1/models"},
      {provider("openai", " http://gpu:8000/v1// "), "http://gpu:8000/v1/models"},
  };
  for (const auto& c : cases) EXPECT_EQ(*providerModelsEndpoint(c.p), c.want);
  auto missing = providerModelsEndpoint(provider("cliproxy", ""));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "provider cliproxy requires a base URL for checks");
  EXPECT_EQ(*joinProviderCheckURL("http://h:1", "//models"), "http://h:1/models");
}

TEST(ProviderCheck, RefusalsCarryARedactedDetail) {
  FakeModelList fake;
  fake.route("/key/models", {K::RejectEchoingKey, 401});
  fake.route("/moved/models", {K::Redirect, 302});
  fake.route("/html/models", {K::HTML, 403});
  fake.route("/page/models", {K::HTML, 200});
  fake.route("/long/models", {K::Raw, 400, 0, R"({"error":{"message":")" + std::string(400, 'e') + R"("}})"});
  fake.route("/spaced/models", {K::Raw, 400, 0, R"({"error":{"message":" "},"message":"tab\there\nnew\u0007line  "})"});
  fake.route("/multi/models",
             {K::Raw, 401, 0, R"({"error":{"message":"bad key line1\n  line2 given"}})"});
  fake.route("/ts/models", {K::Raw, 200, 0, R"({"data":[1,2]})"});
  auto checker = New();
  const std::string key = "sk-live-abc123";
  struct Case {
    std::string name;
    domain::Provider p;
    credentials::Secret s;
    std::string status;
    int code;
    std::string detail;
  } cases[] = {
      {"echoed key", provider("openai", fake.base_url() + "/key"), secret(key), "rejected", 401,
       "Incorrect API key provided: [redacted]. You can find your API key in your account settings."},
      {"redirect", provider("openai", fake.base_url() + "/moved"), secret(key), "rejected", 302, ""},
      {"html refusal", provider("openai", fake.base_url() + "/html"), secret(key), "rejected", 403, ""},
      {"html page", provider("openai", fake.base_url() + "/page"), secret(key), "invalid_response", 200, ""},
      {"long message", provider("openai", fake.base_url() + "/long"), secret(key), "rejected", 400,
       std::string(297, 'e') + "..."},
      {"white space", provider("openai", fake.base_url() + "/spaced"), secret(key), "rejected", 400,
       "tab here new line"},
      {"key with line breaks", provider("openai", fake.base_url() + "/multi"), secret("line1\n\n line2"), "rejected",
       401, "bad key [redacted] given"},
      {"typesafe needs models", provider("typesafe", fake.base_url() + "/ts"), secret(key), "invalid_response", 200,
       ""},
  };
  for (const auto& c : cases) {
    auto r = checker->Check(ctx::background(), c.p, true, c.s);
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.StatusCode, c.code) << c.name;
    EXPECT_EQ(r.Detail, c.detail) << c.name;
    EXPECT_FALSE(r.ModelCount) << c.name;
  }
  size_t redirects = 0;
  for (const auto& r : fake.requests()) redirects += r.path == "/elsewhere";
  EXPECT_EQ(redirects, 0u);
}

TEST(ProviderCheck, CompatibleLocalRetriesOnV1) {
  FakeModelList fake;
  fake.route("/v1/models", {K::OpenAIList, 200, 4});
  auto r = New()->Check(ctx::background(), provider("openai-compatible-local", fake.base_url()), false,
                        credentials::Secret());
  EXPECT_EQ(r.Status, "ready");
  EXPECT_EQ(r.ModelCount, 4);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/models");
  EXPECT_EQ(seen[1].path, "/v1/models");

  FakeModelList none;
  auto v1 = New()->Check(ctx::background(), provider("openai-compatible-local", none.base_url() + "/v1"), false,
                         credentials::Secret());
  EXPECT_EQ(v1.Status, "rejected");
  EXPECT_EQ(v1.StatusCode, 404);
  EXPECT_EQ(v1.Detail, "");
  EXPECT_EQ(none.requests().size(), 1u);
}

TEST(ProviderCheck, TransportFailures) {
  FakeModelList fake;
  fake.route("/models", {K::Silent});
  auto [c, cancel] = ctx::with_timeout(ctx::background(), 150ms);
  auto silent = New()->Check(c, provider("ollama", fake.base_url()), false, credentials::Secret());
  cancel();
  EXPECT_EQ(silent.Status, "unreachable");
  EXPECT_EQ(silent.MessageKey, "provider.check.unreachable");
  EXPECT_EQ(silent.StatusCode, 0);

  // An organisation policy that blocks every outbound address.
  httpclient::Options guarded;
  guarded.dial_check = [](std::string_view, std::string_view address) -> errs::Status {
    return errs::fail(errs::typed(seams::NetworkDeniedError{"ADMIN_GUARD_HOST_BLOCKED", std::string(address)}));
  };
  FakeModelList open;
  open.route("/models", {K::OpenAIList, 200, 1});
  auto blocked = New(std::make_shared<providers::PlainClient>(guarded))
                     ->Check(ctx::background(), provider("openai", open.base_url()), true, secret("k"));
  EXPECT_EQ(blocked.Status, "unreachable");
  EXPECT_EQ(blocked.MessageKey, "provider.check.blocked.by.policy");
  EXPECT_EQ(blocked.StatusCode, 0);
  EXPECT_TRUE(open.requests().empty());
}

}  // namespace
}  // namespace halyx::providerchecks
