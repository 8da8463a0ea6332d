#include "internal/providers/adapters.h"

namespace halyx::providers {

errs::Result<Response> InvokeAdapter(const ctx::Context& c, Adapter& adapter, const credentials::Secret& secret,
                                     const Request& request) {
  if (dynamic_cast<builtinAdapter*>(&adapter)) return adapter.Invoke(c, secret, request);
  // Outside adapters get their own copy of the headers and no split body.
  Request copy = request;
  copy.BodyObject.reset();
  return adapter.Invoke(c, secret, copy);
}

AdapterMap DefaultAdapters(std::shared_ptr<httpclient::Doer> client) {
  AdapterMap m;
  auto put = [&](std::shared_ptr<Adapter> a) { m.emplace(a->Kind(), std::move(a)); };
  put(NewOpenAIAdapter(client));
  put(NewAnthropicAdapter(client));
  put(NewOpenRouterAdapter(client));
  put(NewCloudCompatibilityAdapter(std::string(domain::ProviderKindBedrock), client));
  put(NewCloudCompatibilityAdapter(std::string(domain::ProviderKindAzure), client));
  put(NewTypeSafeAdapter(client));
  put(NewOpenAICompatibleLocalAdapter(client));
  put(NewOllamaAdapter(client));
  put(NewStableDiffusionAdapter(client));
  put(NewLlamaCppAdapter(client));
  put(NewMLXAdapter(client));
  put(NewCLIProxyAdapter(client));
  put(NewFoundationModelsAdapter(client));
  put(NewClusterAdapter(client));
  put(NewHalyxAdapter(client));
  return m;
}

std::shared_ptr<httpclient::Doer> providerHTTPDoer(std::shared_ptr<httpclient::Doer> client) {
  if (!client) return default_provider_client();
  if (auto* plain = dynamic_cast<PlainHTTPClient*>(client.get())) return plain->without_redirects();
  return client;
}

}  // namespace halyx::providers
