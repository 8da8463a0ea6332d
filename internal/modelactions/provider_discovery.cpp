// Provider model discovery: the sync of a provider's model list as a model
// action, the dispatch to the listing of each provider kind, and the
// machinery they share (list address, request, status errors, bounded reads).
#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "internal/http/body.h"
#include "internal/modelactions/provider_lists.h"
#include "internal/providers/adapters.h"
#include "internal/providers/bedrock_auth.h"
#include "internal/providers/cloud.h"
#include "internal/providers/kinds.h"
#include "internal/providers/upstream.h"
#include "internal/runtimes/catalog.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelactions {

namespace json = boost::json;

namespace provider_discovery_detail {

bool serves_images(const domain::Model& m) {
  return std::find(m.EndpointFamilies.begin(), m.EndpointFamilies.end(), domain::EndpointOpenAIImages) !=
         m.EndpointFamilies.end();
}

errs::Error progress_failed(errs::Error cause) {
  return storeError("Unable to save provider model sync progress.", std::move(cause));
}

// The message and metadata of a refused Bedrock list: the sentence comes from
// the first bytes of the answer, which are not kept.
errs::Error bedrock_unauthorized(httpclient::Response& response, const domain::Provider& provider,
                                 const credentials::Secret& secret) {
  std::string snippet;
  if (response.body) {
    http::LimitedBody limited(response.body, maxBedrockAuthSnippetBytes);
    char buf[1024];
    while (snippet.size() < maxBedrockAuthSnippetBytes) {
      auto n = limited.read(buf, std::min(sizeof buf, maxBedrockAuthSnippetBytes - snippet.size()));
      if (!n || *n == 0) break;
      snippet.append(buf, *n);
    }
  }
  std::string kind = providers::ClassifyBedrockAuthFailure(response.status, snippet);
  bool aws = providers::ShouldUseBedrockSigV4(provider, secret.Value());
  return newActionError(CodeUnauthorized, providers::BedrockAuthFailureMessage(kind, aws), {},
                        json::object{{"statusCode", response.status}});
}

}  // namespace provider_discovery_detail

namespace pdd = provider_discovery_detail;

bool SupportsProviderSync(std::string_view kind) {
  static constexpr std::string_view kinds[] = {
      domain::ProviderKindOpenAI,  domain::ProviderKindAnthropic, domain::ProviderKindOpenRouter,
      domain::ProviderKindBedrock, domain::ProviderKindAzure,     domain::ProviderKindTypesafe,
      domain::ProviderKindOllama,  domain::ProviderKindLlamaCpp,  domain::ProviderKindMLX,
      domain::ProviderKindOpenAICompatibleLocal,
  };
  return std::find(std::begin(kinds), std::end(kinds), kind) != std::end(kinds);
}

std::vector<domain::Model> RetainUnavailableImageModels(std::vector<domain::Model> current,
                                                        const std::vector<domain::Model>& previous) {
  for (const auto& prev : previous) {
    if (!pdd::serves_images(prev)) continue;
    auto it = std::find_if(current.begin(), current.end(), [&](const domain::Model& m) { return m.ID == prev.ID; });
    if (it == current.end()) {
      current.push_back(prev);
    } else if (!pdd::serves_images(*it)) {
      *it = prev;
    }
  }
  return current;
}

// ---- the sync

errs::Result<ActionResult> LocalActionExecutor::syncCloudProvider(const ctx::Context& c,
                                                                  const domain::Provider& provider,
                                                                  std::string_view action,
                                                                  const ActionOptions& options) {
  if (action != ActionSync) {
    return errs::fail(unsupportedAction(fmt::format("Provider model action {} is not supported.", textfmt::quote(action))));
  }
  if (!SupportsProviderSync(provider.Kind)) {
    return errs::fail(unsupportedAction(
        fmt::format("Provider kind {} does not support provider model sync.", textfmt::quote(provider.Kind))));
  }
  if (!provider.Enabled) return errs::fail(unsupportedAction("Provider is disabled."));
  credentials::Secret secret;
  if (!textfmt::trim_space(provider.CredentialRef).empty()) {
    if (!vault_) {
      return errs::fail(newActionError(CodeCredentialStoreError, "Provider credential vault is not configured."));
    }
    auto resolved = vault_->Resolve(c, provider.CredentialRef);
    if (!resolved) {
      return errs::fail(newActionError(CodeCredentialStoreError, "Unable to resolve provider credential for model sync.",
                                       resolved.error()));
    }
    secret = std::move(*resolved);
  } else if (providers::RequiresCredential(provider.Kind)) {
    return errs::fail(
        newActionError(CodeCredentialStoreError, "Provider model sync requires a stored provider credential."));
  }
  if (options.ReportProgress) {
    auto st = options.ReportProgress(20, json::object{{"providerStatus", "fetching provider models"},
                                                      {"providerId", provider.ID}});
    if (!st) return errs::fail(pdd::progress_failed(st.error()));
  }
  auto listed = ListProviderModels(c, provider, secret);
  if (!listed) return errs::fail(listed.error());
  const auto synced = static_cast<int64_t>(listed->Models.size());
  if (options.ReportProgress) {
    auto st = options.ReportProgress(80, json::object{{"providerStatus", "synced provider models"},
                                                      {"syncedModelCount", synced},
                                                      {"skippedModelCount", listed->Skipped},
                                                      {"providerId", provider.ID}});
    if (!st) return errs::fail(pdd::progress_failed(st.error()));
  }
  ActionResult result;
  result.Models = std::move(listed->Models);
  result.PruneMissingManagedModels = true;
  result.RetainUnavailableImageModels = listed->ImageModelsUnavailable;
  result.Details = json::object{
      {"syncedModelCount", synced}, {"skippedModelCount", listed->Skipped}, {"providerId", provider.ID}};
  return result;
}

// ---- the dispatch by kind

errs::Result<ProviderModelListResult> LocalActionExecutor::ListProviderModels(const ctx::Context& c,
                                                                              const domain::Provider& provider,
                                                                              const credentials::Secret& secret) {
  const std::string& kind = provider.Kind;
  if (kind == domain::ProviderKindOpenAI) {
    return listOpenAICompatibleModels(c, provider, secret, "OpenAI", providers::kOpenAIDefaultBaseURL);
  }
  if (kind == domain::ProviderKindBedrock || kind == domain::ProviderKindLlamaCpp || kind == domain::ProviderKindMLX ||
      kind == domain::ProviderKindOpenAICompatibleLocal) {
    return listOpenAICompatibleModels(c, provider, secret, providerDiscoveryName(kind),
                                      providerDiscoveryDefaultBaseURL(kind));
  }
  if (kind == domain::ProviderKindAnthropic) return listAnthropicModels(c, provider, secret);
  if (kind == domain::ProviderKindOpenRouter) return listOpenRouterModels(c, provider, secret);
  if (kind == domain::ProviderKindTypesafe) return listTypeSafeModels(c, provider, secret);
  if (kind == domain::ProviderKindAzure) return listAzureModels(provider);
  if (kind == domain::ProviderKindOllama) return listOllamaProviderModels(c, provider, secret);
  return errs::fail(unsupportedAction(
      fmt::format("Provider kind {} does not support provider model discovery.", textfmt::quote(kind))));
}

std::string providerDiscoveryDefaultBaseURL(std::string_view kind) {
  if (kind == domain::ProviderKindOllama) return "http://127.0.0.1:11434/v1";
  if (kind != domain::ProviderKindLlamaCpp && kind != domain::ProviderKindMLX) return "";
  for (const auto& d : runtimes::Descriptors()) {
    if (d.Kind == kind && d.DefaultPort > 0) return runtimes::BaseURLForPort(d.DefaultPort) + "/v1";
  }
  return "";
}

std::string providerDiscoveryName(std::string_view kind) {
  if (kind == domain::ProviderKindOpenAI) return "OpenAI";
  if (kind == domain::ProviderKindBedrock) return "Amazon Bedrock";
  if (kind == domain::ProviderKindLlamaCpp) return "llama.cpp";
  if (kind == domain::ProviderKindMLX) return "MLX";
  if (kind == domain::ProviderKindOpenAICompatibleLocal) return "OpenAI-compatible server";
  if (kind == domain::ProviderKindAnthropic) return "Anthropic";
  if (kind == domain::ProviderKindOpenRouter) return "OpenRouter";
  if (kind == domain::ProviderKindTypesafe) return "TypeSafe AI";
  if (kind == domain::ProviderKindOllama) return "Ollama";
  return "";
}

// ---- the list request

errs::Result<std::string> providerModelsURL(const domain::Provider& provider, std::string_view default_base,
                                            std::string_view path, const http::Values* query) {
  std::string_view base = textfmt::trim_space(provider.BaseURL);
  if (base.empty()) base = default_base;
  auto parsed = boost::urls::parse_uri_reference(base);
  if (!parsed) {
    return errs::fail(newActionError(CodeUnsupported, "Provider base URL is invalid.",
                                     errs::New(parsed.error().message())));
  }
  if (!parsed->has_scheme() || parsed->host().empty()) {
    return errs::fail(unsupportedAction("Provider base URL must include scheme and host."));
  }
  if (parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment()) {
    return errs::fail(unsupportedAction("Provider base URL must not include username, password, query, or fragment."));
  }
  boost::urls::url u(*parsed);
  std::string_view rest = path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  u.set_encoded_path(std::string(textfmt::trim_right(std::string_view(u.encoded_path()), '/')) + "/" +
                     std::string(rest));
  if (query && !query->empty()) u.set_encoded_query(query->encode());
  return std::string(u.buffer());
}

RequestDecorator bearerDecorator(const credentials::Secret& secret, bool always) {
  return [secret, always](httpclient::Request& req) {
    if (always || !secret.Value().empty()) req.header.set("Authorization", "Bearer " + secret.Value());
  };
}

errs::Result<httpclient::Response> doProviderModels(httpclient::Doer& client, const ctx::Context& c,
                                                    const domain::Provider& provider, const credentials::Secret& secret,
                                                    const std::string& url, const RequestDecorator& decorate) {
  auto req = newModelHTTPRequest()("GET", url, "");
  if (!req) return errs::fail(req.error());
  req->header.set("Accept", "application/json");
  if (decorate) decorate(*req);
  auto response = client.Do(c, std::move(*req));
  if (!response) {
    return errs::fail(newActionError(CodeRequestFailed, "Unable to reach provider model API.", response.error()));
  }
  const int status = response->status;
  if (status >= 200 && status <= 299) return response;
  BodyCloser closer(*response);
  if ((status == 401 || status == 403) && provider.Kind == domain::ProviderKindBedrock) {
    return errs::fail(pdd::bedrock_unauthorized(*response, provider, secret));
  }
  json::object md{{"statusCode", status}};
  if (status == 401 || status == 403) {
    return errs::fail(newActionError(CodeUnauthorized, "Provider model API rejected the credentials.", {}, md));
  }
  return errs::fail(newActionError(CodeRequestFailed, "Provider model API rejected the sync request.", {}, md));
}

bool providerModelsRequestNotFound(const errs::Error& err) {
  const auto* e = errs::as<ActionError>(err);
  if (!e || e->Code != CodeRequestFailed) return false;
  const auto* status = e->Metadata.if_contains("statusCode");
  return status && status->is_int64() && status->get_int64() == 404;
}

errs::Error invalidProviderModelsResponse(std::string_view name, errs::Error cause) {
  return newActionError(CodeInvalidResponse, providermodels::invalidModelListMessage(name), std::move(cause));
}

errs::Error providerModelListError(const errs::Error& err) {
  const auto* invalid = errs::as<providermodels::InvalidModelList>(err);
  if (!invalid) return err;
  errs::Error cause = err.causes().empty() ? errs::Error() : err.causes().front();
  return newActionError(CodeInvalidResponse, invalid->Message, std::move(cause));
}

errs::Result<std::string> readProviderModelList(httpclient::Response& response, std::string_view name, size_t limit) {
  BodyCloser closer(response);
  if (!response.body) return std::string();
  auto text = http::read_all(*response.body, limit);
  if (!text) return errs::fail(invalidProviderModelsResponse(name, text.error()));
  return std::move(*text);
}

// ---- Azure: the deployments the user named, no request

errs::Result<ProviderModelListResult> LocalActionExecutor::listAzureModels(const domain::Provider& provider) {
  auto names = providers::AzureDeploymentNames(provider);
  if (!names) return errs::fail(names.error());
  ProviderModelListResult out;
  for (const auto& name : *names) {
    auto model = providermodels::cloudModel(provider, name, name, {});
    if (!model) return errs::fail(model.error());
    if (*model) out.Models.push_back(std::move(**model));
  }
  return out;
}

}  // namespace halyx::modelactions
