#include "internal/inferenceext/provider_invoke.h"

#include <boost/json/object.hpp>

#include "internal/httpapi/envelope.h"
#include "internal/inferenceattempt/attempt.h"
#include "internal/providers/kinds.h"
#include "internal/providers/lost_route.h"

namespace halyx::inferenceext {

errs::Result<providers::Response> providerInvoker::invokeProvider(const ctx::Context& c, providers::Adapter& adapter,
                                                                  const credentials::Secret& secret,
                                                                  const providers::Request& request) const {
  if (serviceStarts && providers::IsLocalProviderKind(request.Provider.Kind)) {
    if (auto st = serviceStarts->Wait(c, request.Provider.ID); !st) return errs::fail(st.error());
  }
  return providers::InvokeAdapter(c, adapter, secret, request);
}

errs::Result<bool> providerInvoker::localServiceRoutable(const ctx::Context& c, const domain::Provider& provider) const {
  if (!providers::IsLocalProviderKind(provider.Kind)) return true;
  if (!catalog) return true;
  auto svc = catalog->catalogFindService(c, provider.ID);
  if (!svc) return errs::fail(svc.error());
  if (!svc->has_value()) return true;
  return (*svc)->Enabled;
}

bool providerInvoker::gatewayServiceEnabled(http::ResponseWriter& w, const http::Request& r,
                                            const domain::Provider& provider) const {
  auto ok = localServiceRoutable(r.context, provider);
  if (!ok) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load service.");
    return false;
  }
  if (!*ok) {
    boost::json::object d;
    d["serviceId"] = provider.ID;
    httpapi::writeAPIError(w, &r, 409, "SERVICE_DISABLED", "Service is disabled. Enable the service to route gateway traffic to it.",
                  boost::json::value(std::move(d)));
    return false;
  }
  return true;
}

errs::Result<credentials::Secret> providerInvoker::resolveGatewayProviderSecret(const ctx::Context& c,
                                                                                providers::Adapter& adapter,
                                                                                const domain::Provider& provider) const {
  if (!provider.CredentialRef.empty()) {
    if (!vault) return errs::fail(errs::New("credential vault is unavailable"));
    return vault->Resolve(c, provider.CredentialRef);
  }
  if (adapter.RequiresCredential()) return errs::fail(errGatewayCredentialMissing);
  return credentials::Secret();
}

std::optional<credentials::Secret> providerInvoker::gatewayProviderSecret(http::ResponseWriter& w,
                                                                          const http::Request& r,
                                                                          providers::Adapter& adapter,
                                                                          const domain::Provider& provider,
                                                                          const domain::Model& model,
                                                                          std::string_view endpoint) const {
  auto secret = resolveGatewayProviderSecret(r.context, adapter, provider);
  if (secret) return std::move(*secret);
  if (errs::is(secret.error(), errGatewayCredentialMissing)) {
    writeProviderNotConfigured(w, r, model, endpoint);
  } else {
    httpapi::writeAPIError(w, &r, 500, "CREDENTIAL_STORE_ERROR", "Unable to resolve provider credential.");
  }
  return std::nullopt;
}

bool providerInvoker::stoppedLocalRuntimeAfterConnectFailure(const ctx::Context& c, const domain::Provider& provider,
                                                             const errs::Error& invokeErr) const {
  if (!providers::IsLocalProviderKind(provider.Kind)) return false;
  if (inferenceattempt::ClassifyInvokeError(&c, invokeErr) != inferenceattempt::OutcomeConnectFailure) return false;
  if (!catalog) return false;
  auto svc = catalog->catalogFindService(c, provider.ID);
  if (!svc || !svc->has_value()) return false;
  const domain::Service& s = **svc;
  return s.Kind == provider.Kind && s.Enabled && s.State == domain::ServiceStateStopped;
}

void writeStoppedModelRuntimeError(http::ResponseWriter& w, const http::Request& r, std::string_view serviceID) {
  boost::json::object d;
  d["serviceId"] = serviceID;
  httpapi::writeAPIError(w, &r, 503, "SERVICE_NOT_RUNNING", "This model's runtime is stopped. Start it, then retry.",
                boost::json::value(std::move(d)));
}

void writeProviderNotConfigured(http::ResponseWriter& w, const http::Request& r, const domain::Model& model,
                                std::string_view endpoint) {
  boost::json::object d;
  d["model"] = model.ID;
  d["endpoint"] = endpoint;
  httpapi::writeAPIError(w, &r, 501, "PROVIDER_NOT_CONFIGURED", "No provider adapter is configured for this model yet.",
                boost::json::value(std::move(d)));
}

std::string providerRequestErrorCode(const errs::Error& err) {
  if (errs::is(err, providers::ErrClusterWorkerLost)) return "CLUSTER_WORKER_LOST";
  return "PROVIDER_REQUEST_FAILED";
}

void writeProviderRequestError(http::ResponseWriter& w, const http::Request& r, const errs::Error& err) {
  if (providerRequestErrorCode(err) == "CLUSTER_WORKER_LOST") {
    httpapi::writeAPIError(w, &r, 503, "CLUSTER_WORKER_LOST", "A Mac running this model stopped. Load the model again.");
    return;
  }
  httpapi::writeAPIError(w, &r, 502, "PROVIDER_REQUEST_FAILED", "Provider request failed.");
}

}  // namespace halyx::inferenceext
