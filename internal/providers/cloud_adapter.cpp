#include "internal/modelcaps/rules.h"
#include "internal/providers/adapters.h"
#include "internal/providers/cloud.h"
#include "internal/providers/kinds.h"

namespace halyx::providers {

std::shared_ptr<CloudCompatibilityAdapter> NewCloudCompatibilityAdapter(domain::ProviderKind kind,
                                                                        std::shared_ptr<httpclient::Doer> client) {
  return std::make_shared<CloudCompatibilityAdapter>(std::move(kind), providerHTTPDoer(std::move(client)));
}

bool CloudCompatibilityAdapter::SupportsEndpoint(std::string_view family) const {
  auto families = EndpointFamiliesForKind(kind_);
  return std::find(families.begin(), families.end(), family) != families.end();
}

namespace {

// The base URL with its path ending "/anthropic/v1" instead of "/openai/v1" or "/v1".
std::string anthropic_base_of(std::string base) {
  for (std::string_view suffix : {"/openai/v1", "/v1"})
    if (std::string_view(base).ends_with(suffix)) base.resize(base.size() - suffix.size());
  return base + "/anthropic/v1";
}

}  // namespace

errs::Result<Response> CloudCompatibilityAdapter::Invoke(const ctx::Context& c, const credentials::Secret& secret,
                                                         const Request& request) {
  if (!SupportsEndpoint(request.Endpoint))
    return errs::fail(fmt::format("endpoint {} is not supported by {}", request.Endpoint, kind_));
  auto base = CloudProviderBaseURL(request.Provider);
  if (!base) return errs::fail(base.error());

  std::shared_ptr<httpclient::Doer> client = client_;
  std::optional<BedrockAWSCredential> aws;
  bool bedrock = kind_ == domain::ProviderKindBedrock;
  if (bedrock) {
    auto auth = ResolveBedrockAuth(request.Provider, secret.Value());
    if (!auth) return errs::fail(auth.error());
    if (auth->IsAWS()) {
      client = WrapHTTPDoerWithSigV4(client, *auth);
      aws = auth->AWS;
    }
  }

  errs::Result<Response> result;
  if (bedrock && modelcaps::IsBedrockClaudeModel(upstreamModelID(request.Model))) {
    if (request.Endpoint != domain::EndpointOpenAIChatCompletions &&
        request.Endpoint != domain::EndpointAnthropicMessages)
      return errs::fail("Use Chat Completions or Messages for this Claude model.");
    Request claude = request;
    claude.Provider.BaseURL = anthropic_base_of(*base);
    result = NewAnthropicAdapter(client)->Invoke(c, secret, claude);
  } else {
    if (request.Endpoint == domain::EndpointAnthropicMessages)
      return errs::fail("Messages requires a Claude model on Amazon Bedrock.");
    std::string path = request.UpstreamPath;
    if (path.empty()) {
      auto p = openAIPath(request.Endpoint);
      if (!p) return errs::fail(p.error());
      path = *p;
    }
    bool signing = aws.has_value();
    AuthStep auth = [&](httpclient::Request& out) {
      if (!bedrock)
        out.header.set("api-key", secret.Value());
      else if (!signing)
        out.header.set("Authorization", "Bearer " + secret.Value());
    };
    result = invokeJSON(c, client, request, *base, path, auth, nullptr);
  }
  if (!result) return result;
  if (aws) return redactBedrockInferenceError(std::move(*result), *aws);
  return result;
}

}  // namespace halyx::providers
