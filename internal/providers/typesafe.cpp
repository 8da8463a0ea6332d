// The adapter of the decision-model cloud service: every call goes through
// the shared decision call with the service's base URL and bearer secret.
#include "internal/providers/adapters.h"

namespace halyx::providers {

std::shared_ptr<TypeSafeAdapter> NewTypeSafeAdapter(std::shared_ptr<httpclient::Doer> client) {
  return std::make_shared<TypeSafeAdapter>(providerHTTPDoer(std::move(client)));
}

bool TypeSafeAdapter::SupportsEndpoint(std::string_view family) const {
  return family == domain::EndpointEvaluationSystemOne || family == domain::EndpointOpenAIChatCompletions;
}

errs::Result<Response> TypeSafeAdapter::Invoke(const ctx::Context& c, const credentials::Secret& secret,
                                               const Request& request) {
  if (!SupportsEndpoint(request.Endpoint)) return errs::fail("unsupported evaluation endpoint");
  SystemOneUpstream upstream;
  upstream.baseURL = request.Provider.BaseURL.empty() ? std::string(kTypeSafeDefaultBaseURL) : request.Provider.BaseURL;
  upstream.path = "/systemone";
  upstream.auth = [&secret](httpclient::Request& out) { out.header.set("Authorization", "Bearer " + secret.Value()); };
  return invokeSystemOne(c, client_, request, upstream);
}

}  // namespace halyx::providers
