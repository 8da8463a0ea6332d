// The listing of each provider kind: the requests (addresses, credentials,
// pages, the follow-up lookups), with the answers read into records by
// providermodels.
#include <algorithm>

#include "internal/endpointfamilies/families.h"
#include "internal/http/body.h"
#include "internal/modelactions/provider_lists.h"
#include "internal/providermodels/providermodels.h"
#include "internal/providers/adapters.h"
#include "internal/providers/bedrock_auth.h"
#include "internal/providers/cloud.h"
#include "internal/providers/upstream.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelactions {

namespace provider_listings_detail {

ProviderModelListResult listed(providermodels::ModelList list) {
  ProviderModelListResult out;
  out.Models = std::move(list.Models);
  out.Skipped = list.Skipped;
  return out;
}

// The MLX server says which of its models are decision models; a failure of
// this request leaves the list as it is.
void mark_mlx_decision_models(const ctx::Context& c, httpclient::Doer& client, const domain::Provider& provider,
                              const RequestDecorator& decorate, std::string_view default_base,
                              std::vector<domain::Model>& models) {
  auto url = providerModelsURL(provider, default_base, "/models/status");
  if (!url) return;
  auto req = newModelHTTPRequest()("GET", *url, "");
  if (!req) return;
  req->header.set("Accept", "application/json");
  if (decorate) decorate(*req);
  auto response = client.Do(c, std::move(*req));
  if (!response) return;
  BodyCloser closer(*response);
  if (response->status < 200 || response->status > 299 || !response->body) return;
  auto text = http::read_all(*response->body, maxMLXStatusBytes);
  if (!text) return;
  auto decoded = decodeMLXModelTypes(*text);
  if (!decoded) return;
  const auto& types = *decoded;
  for (auto& m : models) {
    const auto* up = m.Metadata.if_contains("upstreamModelId");
    if (!up || !up->is_string()) continue;
    auto it = types.find(std::string(textfmt::trim_space(std::string_view(up->get_string()))));
    if (it != types.end() && textfmt::equal_fold(it->second, "decision")) {
      endpointfamilies::markDecisionModel(m, domain::DecisionCapability{.Vision = true, .ContextTokens = mlxDecisionContextTokens});
    }
  }
}

// One OpenRouter list, with the query when given, unread.
errs::Result<std::string> fetchOpenRouterModels(httpclient::Doer& client, const ctx::Context& c,
                                                const domain::Provider& provider, const credentials::Secret& secret,
                                                const http::Values* query) {
  auto url = providerModelsURL(provider, providers::kOpenRouterDefaultBaseURL, "/models", query);
  if (!url) return errs::fail(url.error());
  RequestDecorator decorate = bearerDecorator(secret, true);
  auto response = doProviderModels(client, c, provider, secret, *url, decorate);
  if (!response) return errs::fail(response.error());
  return readProviderModelList(*response, "OpenRouter");
}

}  // namespace provider_listings_detail

namespace pld = provider_listings_detail;

errs::Result<ProviderModelListResult> LocalActionExecutor::listOpenAICompatibleModels(
    const ctx::Context& c, const domain::Provider& provider_in, const credentials::Secret& secret,
    std::string_view name, std::string_view default_base) {
  const std::string& kind = provider_in.Kind;
  domain::Provider provider = provider_in;
  httpclient::Doer* client = client_.get();
  std::shared_ptr<httpclient::Doer> signer;
  credentials::Secret bearer = secret;
  if (kind == domain::ProviderKindBedrock) {
    auto base = providers::CloudProviderBaseURL(provider);
    if (!base) return errs::fail(base.error());
    provider.BaseURL = *base;
    auto auth = providers::ResolveBedrockAuth(provider, secret.Value());
    if (!auth) return errs::fail(newActionError(CodeUnauthorized, auth.error().message()));
    if (auth->IsAWS()) {
      signer = providers::WrapHTTPDoerWithSigV4(client_, *auth);
      client = signer.get();
      bearer = credentials::Secret();
    } else if (auto key = credentials::NewSecret(auth->APIKey)) {
      bearer = std::move(*key);
    }
  }
  auto url = providerModelsURL(provider, default_base, "/models");
  if (!url) return errs::fail(url.error());
  RequestDecorator decorate = bearerDecorator(bearer);
  auto response = doProviderModels(*client, c, provider, secret, *url, decorate);
  if (!response && kind == domain::ProviderKindOpenAICompatibleLocal && providerModelsRequestNotFound(response.error())) {
    auto [fallback, ok] = providers::OpenAICompatibleV1FallbackBaseURL(textfmt::trim_space(provider.BaseURL));
    if (ok) {
      domain::Provider retry = provider;
      retry.BaseURL = fallback;
      auto retry_url = providerModelsURL(retry, default_base, "/models");
      if (!retry_url) return errs::fail(retry_url.error());
      url = retry_url;
      response = doProviderModels(*client, c, provider, secret, *url, decorate);
    }
  }
  if (!response) return errs::fail(response.error());
  auto text = readProviderModelList(*response, name);
  if (!text) return errs::fail(text.error());
  auto decoded = providermodels::decodeOpenAIModelList(provider_in, name, *text);
  if (!decoded) return errs::fail(providerModelListError(decoded.error()));
  ProviderModelListResult out = pld::listed(std::move(*decoded));
  if (kind == domain::ProviderKindMLX) {
    pld::mark_mlx_decision_models(c, *client, provider, decorate, default_base, out.Models);
  }
  return addImageModels(c, provider_in, secret, std::move(out));
}

errs::Result<ProviderModelListResult> LocalActionExecutor::listAnthropicModels(const ctx::Context& c,
                                                                               const domain::Provider& provider,
                                                                               const credentials::Secret& secret) {
  RequestDecorator decorate = [secret](httpclient::Request& req) {
    req.header.set("X-Api-Key", secret.Value());
    req.header.set("Anthropic-Version", "2023-06-01");
  };
  auto fetch = [&](std::string_view after) -> errs::Result<std::string> {
    http::Values query;
    query.set("limit", "1000");
    if (!after.empty()) query.set("after_id", std::string(after));
    auto url = providerModelsURL(provider, providers::kAnthropicDefaultBaseURL, "/models", &query);
    if (!url) return errs::fail(url.error());
    auto response = doProviderModels(*client_, c, provider, secret, *url, decorate);
    if (!response) return errs::fail(response.error());
    return readProviderModelList(*response, "Anthropic");
  };
  auto listed = providermodels::readAnthropicModelPages(provider, fetch);
  if (!listed) return errs::fail(providerModelListError(listed.error()));
  return pld::listed(std::move(*listed));
}

// Its general list, then the decision models that only its "decisions" list
// names.
errs::Result<ProviderModelListResult> LocalActionExecutor::listOpenRouterModels(const ctx::Context& c,
                                                                                const domain::Provider& provider,
                                                                                const credentials::Secret& secret) {
  auto fetch = [&](bool decisions) -> errs::Result<std::string> {
    http::Values query;
    if (decisions) query.set("output_modalities", "decisions");
    return pld::fetchOpenRouterModels(*client_, c, provider, secret, decisions ? &query : nullptr);
  };
  auto decoded = providermodels::readOpenRouterModelLists(provider, fetch);
  if (!decoded) return errs::fail(providerModelListError(decoded.error()));
  return addImageModels(c, provider, secret, pld::listed(std::move(*decoded)));
}

// One bounded body, each name once.
errs::Result<ProviderModelListResult> LocalActionExecutor::listTypeSafeModels(const ctx::Context& c,
                                                                              const domain::Provider& provider,
                                                                              const credentials::Secret& secret) {
  constexpr std::string_view name = "TypeSafe AI";
  auto url = providerModelsURL(provider, providers::kTypeSafeDefaultBaseURL, "/models");
  if (!url) return errs::fail(url.error());
  RequestDecorator decorate = bearerDecorator(secret, true);
  auto response = doProviderModels(*client_, c, provider, secret, *url, decorate);
  if (!response) return errs::fail(response.error());
  auto text = readProviderModelList(*response, name, maxTypeSafeModelListBytes);
  if (!text) return errs::fail(text.error());
  auto decoded = providermodels::decodeTypeSafeModelList(provider, *text);
  if (!decoded) return errs::fail(providerModelListError(decoded.error()));
  return pld::listed(std::move(*decoded));
}

errs::Result<ProviderModelListResult> LocalActionExecutor::listOllamaProviderModels(const ctx::Context& c,
                                                                                    const domain::Provider& provider,
                                                                                    const credentials::Secret& secret) {
  domain::Service service;
  service.ID = provider.ID;
  service.Name = provider.Name;
  service.Kind = std::string(domain::ProviderKindOllama);
  service.BaseURL = provider.BaseURL;
  service.Enabled = provider.Enabled;

  auto response = doOllamaWithSecret(*client_, c, service, secret, "GET", "/api/tags", std::nullopt);
  if (!response) return errs::fail(response.error());
  auto text = readProviderModelList(*response, "Ollama", maxOllamaTagsBytes);
  if (!text) return errs::fail(text.error());
  auto lookup = [&](const std::string& name) -> errs::Result<std::vector<std::string>> {
    auto shown = showOllamaModel(*client_, c, service, secret, name);
    if (!shown) return errs::fail(shown.error());
    return std::move(shown->Capabilities);
  };
  auto listed = providermodels::readOllamaProviderModels(c, provider, *text, lookup);
  if (!listed) return errs::fail(providerModelListError(listed.error()));
  return pld::listed(std::move(*listed));
}

}  // namespace halyx::modelactions
