// Addressing of the cloud compatibility kinds (Amazon Bedrock and Azure
// OpenAI) and the scrubbing of AWS credentials out of Bedrock error bodies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/catalog.h"
#include "internal/errs/errs.h"
#include "internal/providers/bedrock_auth.h"
#include "internal/providers/json_body.h"
#include "internal/providers/types.h"

namespace halyx::providers {

// The most of a Bedrock error body read for redaction.
inline constexpr size_t maxBedrockErrorBodyBytes = 32768;
inline constexpr std::string_view kBedrockOversizedError =
    R"({"error":{"message":"Upstream provider returned an oversized error response.","code":"response_too_large"}})";

// The effective base URL of a bedrock or azure provider; also the check of a
// base URL a user enters.
errs::Result<std::string> CloudProviderBaseURL(const domain::Provider& provider);
// The Azure deployment names configured on a provider.
errs::Result<std::vector<std::string>> AzureDeploymentNames(const domain::Provider& provider);

std::string redactBedrockSecrets(std::string_view text, const BedrockAWSCredential& credential);
void redactBedrockJSONValue(JSON& value, const BedrockAWSCredential& credential);
std::string redactBedrockErrorBody(std::string_view raw, const BedrockAWSCredential& credential);
// The response with a redacted error body (status 2xx and bodiless answers unchanged).
Response redactBedrockInferenceError(Response response, const BedrockAWSCredential& credential);
// A copy of the headers without Content-Length.
http::Header withoutContentLength(const http::Header& headers);

}  // namespace halyx::providers
