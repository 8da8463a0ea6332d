#include "internal/providers/cloud.h"

#include <gtest/gtest.h>

#include "internal/jsonx/jsonx.h"

namespace halyx::providers {
namespace {

domain::Provider cloud(std::string kind, std::string base_url, std::string metadata = "{}") {
  domain::Provider p;
  p.Kind = std::move(kind);
  p.BaseURL = std::move(base_url);
  p.Metadata = jsonx::parse(metadata)->as_object();
  return p;
}

std::string base_of(const domain::Provider& p) {
  auto r = CloudProviderBaseURL(p);
  return r ? *r : "error: " + r.error().message();
}

TEST(CloudBaseURL, Rules) {
  struct Case {
    domain::Provider p;
    std::string want;
  } cases[] = {
      {cloud("bedrock", "", R"({"region":"eu-west-1"})"), "https://bedrock-mantle.eu-west-1.api.aws/v1"},
      {cloud("bedrock", "", R"({"region":"EU-WEST-1"})"), "error: Enter a valid AWS region or endpoint URL."},
      {cloud("bedrock", "", R"({"region":" eu-west-1"})"), "error: Enter a valid AWS region or endpoint URL."},
      {cloud("bedrock", "https://bedrock-runtime.us-east-1.amazonaws.com"),
       "https://bedrock-runtime.us-east-1.amazonaws.com/openai/v1"},
      {cloud("bedrock", "https://proxy.example.com/custom/"), "https://proxy.example.com/custom"},
      {cloud("azure", "https://res.openai.azure.com"), "https://res.openai.azure.com/openai/v1"},
      {cloud("azure", "https://res.openai.azure.com/openai/"), "https://res.openai.azure.com/openai/v1"},
      {cloud("azure", "https://res.openai.azure.com/openai/deployments/gpt"),
       "error: Use the Azure resource endpoint and enter deployment names separately."},
      {cloud("azure", ""), "error: Enter an endpoint URL without credentials or query parameters."},
      {cloud("azure", "https://res.openai.azure.com/?api-version=1"),
       "error: Enter an endpoint URL without credentials or query parameters."},
      {cloud("azure", "ftp://res"), "error: Enter an endpoint URL without credentials or query parameters."},
  };
  for (const auto& c : cases) EXPECT_EQ(base_of(c.p), c.want) << c.p.BaseURL;
}

TEST(CloudBaseURL, AzureDeployments) {
  EXPECT_TRUE(AzureDeploymentNames(cloud("azure", "x"))->empty());
  EXPECT_EQ(*AzureDeploymentNames(cloud("azure", "x", R"({"azureDeployments":["a"," a ","b"]})")),
            (std::vector<std::string>{"a", "b"}));
  for (const char* bad : {R"({"azureDeployments":["a/b"]})", R"({"azureDeployments":[""]})"})
    EXPECT_EQ(AzureDeploymentNames(cloud("azure", "x", bad)).error().message(), "Enter valid Azure deployment names.");
  for (const char* bad : {R"({"azureDeployments":"a"})", R"({"azureDeployments":null})", R"({"azureDeployments":["a",1]})"})
    EXPECT_EQ(AzureDeploymentNames(cloud("azure", "x", bad)).error().message(),
              "Enter one Azure deployment name per line.");
}

TEST(BedrockRedaction, ErrorBodies) {
  BedrockAWSCredential cred{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "tok"};
  EXPECT_EQ(redactBedrockErrorBody(R"({"message":"key AKIAIOSFODNN7EXAMPLE denied","AKIAIOSFODNN7EXAMPLE":1.50} tail)", cred),
            R"({"[redacted]":1.50,"message":"key [redacted] denied"})");
  EXPECT_EQ(redactBedrockErrorBody("plain AKIAIOSFODNN7EXAMPLE tok", cred), "plain [redacted] [redacted]");

  auto respond = [](int status, std::string body) {
    Response r;
    r.StatusCode = status;
    r.Headers.set("Content-Length", std::to_string(body.size()));
    r.Headers.set("Content-Type", "application/json");
    r.Body = http::string_body(std::move(body));
    return r;
  };
  auto denied = redactBedrockInferenceError(respond(403, R"({"message":"AKIAIOSFODNN7EXAMPLE"})"), cred);
  EXPECT_EQ(denied.StatusCode, 403);
  EXPECT_FALSE(denied.Headers.has("Content-Length"));
  EXPECT_EQ(*http::read_all(*denied.Body), R"({"message":"[redacted]"})");
  auto ok = redactBedrockInferenceError(respond(200, "AKIAIOSFODNN7EXAMPLE"), cred);
  EXPECT_EQ(*http::read_all(*ok.Body), "AKIAIOSFODNN7EXAMPLE");
  auto big = redactBedrockInferenceError(respond(500, std::string(40 * 1024, 'x')), cred);
  EXPECT_EQ(*http::read_all(*big.Body), kBedrockOversizedError);
  auto exact = redactBedrockInferenceError(respond(500, std::string(32 * 1024, 'x')), cred);
  EXPECT_EQ(http::read_all(*exact.Body)->size(), 32u * 1024);
}

}  // namespace
}  // namespace halyx::providers
