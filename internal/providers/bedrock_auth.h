// Amazon Bedrock authentication: the credential text users store, regions and
// endpoint hosts, the SigV4 service name and the sorting of auth failures.
#pragma once

#include <string>
#include <string_view>

#include <optional>

#include <boost/json/object.hpp>

#include "internal/domain/catalog.h"
#include "internal/errs/errs.h"

namespace halyx::providers {

using BedrockAuthMethod = std::string;
inline constexpr std::string_view kBedrockAuthAPIKey = "apiKey";
inline constexpr std::string_view kBedrockAuthAWS = "aws";

struct BedrockAWSCredential {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
};

using BedrockAuthFailureKind = std::string;

// The resolved authentication of one Bedrock provider.
struct BedrockAuth {
  BedrockAuthMethod Method;
  std::string APIKey;
  BedrockAWSCredential AWS;
  std::string Region;
  std::string Service;
  bool IsAWS() const { return Method == kBedrockAuthAWS; }
};

errs::Result<BedrockAuthMethod> BedrockAuthMethodFromMetadata(const boost::json::object& metadata);
errs::Result<BedrockAuthMethod> BedrockAuthMethodForProvider(const domain::Provider& provider);
errs::Result<std::string> BedrockRegionForProvider(const domain::Provider& provider);
errs::Result<BedrockAuth> ResolveBedrockAuth(const domain::Provider& provider, std::string_view secret);
bool ShouldUseBedrockSigV4(const domain::Provider& provider, std::string_view secret);
// The check run when a user saves a Bedrock provider; credential is absent
// when the user keeps the stored one.
errs::Status ValidateBedrockProviderCredential(const domain::Provider& existing, const boost::json::object& metadata,
                                               std::optional<std::string_view> credential);

// True when text, as a whole, is an AWS region name such as us-east-1.
bool bedrock_region_valid(std::string_view text);

// Reads the stored AWS credential JSON {"accessKeyId","secretAccessKey"[,"sessionToken"]}.
errs::Result<BedrockAWSCredential> ParseBedrockAWSCredential(std::string_view raw);
bool LooksLikeBedrockAWSCredential(std::string_view raw);

// Lenient host of an endpoint URL or bare host name, lower-cased, without port.
std::string bedrockEndpointHost(std::string_view raw_url);
// The region named by a bedrock-mantle or bedrock-runtime host; empty otherwise.
std::string bedrockRegionFromEndpoint(std::string_view raw_url);
// "bedrock-mantle" for Mantle hosts (also the default host of a region), else "bedrock".
std::string BedrockSigV4ServiceForEndpoint(std::string_view raw_url, std::string_view region);
// Host of the Mantle endpoints of a region ("bedrock-mantle.<region>.api.aws").
std::string bedrock_mantle_host(std::string_view region);

BedrockAuthFailureKind ClassifyBedrockAuthFailure(int status_code, std::string_view snippet);
// The sentence for a refused Bedrock call: the API-key sentence unless AWS
// keys sign the calls or the region was refused; otherwise one per kind.
std::string BedrockAuthFailureMessage(std::string_view kind, bool aws_keys);

}  // namespace halyx::providers
