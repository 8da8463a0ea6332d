#include "internal/providers/bedrock_auth.h"

#include <gtest/gtest.h>

#include "internal/jsonx/jsonx.h"

namespace halyx::providers {
namespace {

const std::string kKeyID = "AKIAIOSFODNN7EXAMPLE";
const std::string kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

std::string cred_json(std::string id, std::string secret, std::string extra = "") {
  return "{\"accessKeyId\":\"" + id + "\",\"secretAccessKey\":\"" + secret + "\"" + extra + "}";
}

TEST(BedrockCredential, Parse) {
  auto ok = ParseBedrockAWSCredential("  " + cred_json(" " + kKeyID + " ", kSecret, R"(,"sessionToken":" t ")") + "\n");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->AccessKeyID, kKeyID);
  EXPECT_EQ(ok->SessionToken, "t");
  // Key names match whatever their letter case.
  EXPECT_TRUE(LooksLikeBedrockAWSCredential(R"({"ACCESSKEYID":")" + kKeyID + R"(","SecretAccessKey":")" + kSecret + "\"}"));
  EXPECT_TRUE(ParseBedrockAWSCredential(cred_json(kKeyID, kSecret, ",\"sessionToken\":\"" + std::string(4096, 'x') + "\"")));

  const std::string shape =
      "Bedrock AWS credential must be JSON with accessKeyId, secretAccessKey, and optional sessionToken.";
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {cred_json(kKeyID, kSecret, R"(,"region":"us-east-1")"), shape},
      {cred_json(kKeyID, kSecret) + cred_json(kKeyID, kSecret), shape},
      {"not json " + kKeyID, shape},
      {"[]", shape},
      {R"({"accessKeyId":1,"secretAccessKey":"x"})", shape},
      {cred_json("", kSecret), "Bedrock AWS Access Key ID is missing."},
      {cred_json(kKeyID, "  "), "Bedrock AWS Secret Access Key is missing."},
      {cred_json(std::string(15, 'A'), kSecret), "Bedrock AWS credential is invalid."},
      {cred_json(kKeyID, std::string(257, 's')), "Bedrock AWS credential is invalid."},
      {cred_json(kKeyID, kSecret, ",\"sessionToken\":\"" + std::string(4097, 'x') + "\""),
       "Bedrock AWS credential is invalid."},
  };
  for (const auto& c : cases) {
    auto r = ParseBedrockAWSCredential(c.raw);
    ASSERT_FALSE(r) << c.raw;
    EXPECT_EQ(r.error().message(), c.want) << c.raw;
    EXPECT_EQ(r.error().message().find(kKeyID), std::string::npos);
  }
}

TEST(BedrockEndpoint, HostRegionAndService) {
  EXPECT_EQ(bedrockEndpointHost(" HTTPS://user@Bedrock-Runtime.us-west-2.amazonaws.com:443/openai/v1?x#y "),
            "bedrock-runtime.us-west-2.amazonaws.com");
  EXPECT_EQ(bedrockEndpointHost("http://[::1]:8080/"), "::1");
  EXPECT_EQ(bedrockEndpointHost("bedrock-mantle.eu-west-1.api.aws."), "bedrock-mantle.eu-west-1.api.aws");
  EXPECT_EQ(bedrockRegionFromEndpoint("https://bedrock-runtime.us-gov-west-1.amazonaws.com"), "us-gov-west-1");
  EXPECT_EQ(bedrockRegionFromEndpoint("bedrock-mantle.eu-west-1.api.aws"), "eu-west-1");
  EXPECT_EQ(bedrockRegionFromEndpoint("https://example.com"), "");
  EXPECT_EQ(bedrockRegionFromEndpoint("https://bedrock-runtime.nowhere.amazonaws.com"), "");
  EXPECT_EQ(BedrockSigV4ServiceForEndpoint("", "us-east-1"), "bedrock-mantle");
  EXPECT_EQ(BedrockSigV4ServiceForEndpoint("", ""), "bedrock");
  EXPECT_EQ(BedrockSigV4ServiceForEndpoint("https://bedrock-runtime.us-east-1.amazonaws.com", "us-east-1"), "bedrock");
  EXPECT_TRUE(bedrock_region_valid("us-gov-west-1"));
  EXPECT_FALSE(bedrock_region_valid("US-EAST-1"));
  EXPECT_FALSE(bedrock_region_valid(" us-east-1"));
}

TEST(BedrockAuthFailure, Classify) {
  struct Case {
    int status;
    std::string snippet;
    std::string want;
  } cases[] = {
      {401, "The security token included in the request is ExpiredToken", "expired_credentials"},
      {500, "EXPIREDTOKEN", "unknown"},
      {403, "User is not authorized to perform", "insufficient_access"},
      {403, "UnrecognizedClientException", "invalid_credentials"},
      {403, "SignatureDoesNotMatch", "invalid_signature"},
      {400, "AuthorizationHeaderIsMalformed: wrong region", "invalid_region"},
      {400, "something else", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyBedrockAuthFailure(c.status, c.snippet), c.want) << c.snippet;
}

}  // namespace
}  // namespace halyx::providers

namespace halyx::providers {
namespace {

domain::Provider bedrock(std::string base_url, std::string metadata) {
  domain::Provider p;
  p.Kind = "bedrock";
  p.BaseURL = std::move(base_url);
  p.Metadata = jsonx::parse(metadata)->as_object();
  return p;
}

TEST(BedrockAuth, Resolve) {
  std::string aws = cred_json(kKeyID, kSecret);
  auto a = ResolveBedrockAuth(bedrock("", R"({"region":"us-east-1"})"), aws);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(a->IsAWS());
  EXPECT_EQ(a->Service, "bedrock-mantle");
  EXPECT_EQ(a->Region, "us-east-1");

  auto runtime = ResolveBedrockAuth(bedrock("https://bedrock-runtime.eu-west-1.amazonaws.com", R"({"authMethod":" aws "})"), aws);
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->Service, "bedrock");
  EXPECT_EQ(runtime->Region, "eu-west-1");

  EXPECT_EQ(ResolveBedrockAuth(bedrock("", R"({"authMethod":"AWS"})"), aws).error().message(),
            "Bedrock authentication must be \"apiKey\" or \"aws\".");
  EXPECT_EQ(ResolveBedrockAuth(bedrock("", R"({"authMethod":"aws"})"), aws).error().message(),
            "Enter a valid AWS region or endpoint URL.");
  auto key = ResolveBedrockAuth(bedrock("", R"({"region":"not a region"})"), " key ");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->APIKey, " key ");
  EXPECT_EQ(key->Region, "");
  EXPECT_EQ(ResolveBedrockAuth(bedrock("", "{}"), " ").error().message(), "Bedrock API key is missing.");
  EXPECT_TRUE(ShouldUseBedrockSigV4(bedrock("", R"({"region":"us-east-1"})"), aws));
  EXPECT_FALSE(ShouldUseBedrockSigV4(bedrock("", R"({"region":"us-east-1"})"), "key"));
}

TEST(BedrockAuth, ValidateOnSave) {
  auto existing = bedrock("", "{}");
  auto aws_meta = jsonx::parse(R"({"authMethod":"aws"})")->as_object();
  EXPECT_EQ(ValidateBedrockProviderCredential(existing, aws_meta, std::nullopt).error().message(),
            "Enter a new credential when changing Bedrock authentication.");
  EXPECT_EQ(ValidateBedrockProviderCredential(existing, aws_meta, std::string_view("nope")).error().message(),
            "Bedrock AWS credential must be JSON with accessKeyId, secretAccessKey, and optional sessionToken.");
  EXPECT_TRUE(ValidateBedrockProviderCredential(existing, aws_meta, std::string_view(cred_json(kKeyID, kSecret))));
  EXPECT_TRUE(ValidateBedrockProviderCredential(existing, {}, std::nullopt));
}

}  // namespace
}  // namespace halyx::providers
