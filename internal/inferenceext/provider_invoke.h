// Reaching a provider from the gateway: whether traffic may go to a local
// runtime service, which secret goes with the call, the call itself (after
// waiting for a runtime whose start is in progress), and whether a failed
// call only met a stopped local runtime.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "internal/credentials/credentials.h"
#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/providers/adapter.h"
#include "internal/providers/service_start.h"

namespace halyx::inferenceext {

inline const errs::Error& errGatewayCredentialMissing = errs::sentinel("gateway provider credential is not configured");

// The providers and runtime services the gateway router knows. Not found is
// no error.
class gatewayCatalog {
 public:
  virtual ~gatewayCatalog() = default;
  virtual errs::Result<std::optional<domain::Provider>> catalogFindProvider(const ctx::Context& c,
                                                                            std::string_view id) = 0;
  virtual errs::Result<std::optional<domain::Service>> catalogFindService(const ctx::Context& c,
                                                                          std::string_view id) = 0;
};

// The parts of the server that the provider call uses.
struct providerInvoker {
  std::shared_ptr<providers::ServiceStartWaiter> serviceStarts;
  std::shared_ptr<credentials::Vault> vault;
  std::shared_ptr<gatewayCatalog> catalog;

  errs::Result<providers::Response> invokeProvider(const ctx::Context& c, providers::Adapter& adapter,
                                                   const credentials::Secret& secret,
                                                   const providers::Request& request) const;
  errs::Result<bool> localServiceRoutable(const ctx::Context& c, const domain::Provider& provider) const;
  bool gatewayServiceEnabled(http::ResponseWriter& w, const http::Request& r, const domain::Provider& provider) const;
  errs::Result<credentials::Secret> resolveGatewayProviderSecret(const ctx::Context& c, providers::Adapter& adapter,
                                                                 const domain::Provider& provider) const;
  std::optional<credentials::Secret> gatewayProviderSecret(http::ResponseWriter& w, const http::Request& r,
                                                           providers::Adapter& adapter,
                                                           const domain::Provider& provider,
                                                           const domain::Model& model, std::string_view endpoint) const;
  bool stoppedLocalRuntimeAfterConnectFailure(const ctx::Context& c, const domain::Provider& provider,
                                              const errs::Error& invokeErr) const;
};

void writeStoppedModelRuntimeError(http::ResponseWriter& w, const http::Request& r, std::string_view serviceID);
void writeProviderNotConfigured(http::ResponseWriter& w, const http::Request& r, const domain::Model& model,
                                std::string_view endpoint);

// The answer code of a failed provider call: "CLUSTER_WORKER_LOST" for a lost
// cluster worker, else "PROVIDER_REQUEST_FAILED".
std::string providerRequestErrorCode(const errs::Error& err);
void writeProviderRequestError(http::ResponseWriter& w, const http::Request& r, const errs::Error& err);

}  // namespace halyx::inferenceext
