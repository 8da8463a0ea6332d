// The multipart inference road (image edits, audio transcriptions): the
// upload is received under a size limit and two shared upload slots, its
// model taken from the form under strict rules, resolved and admitted like a
// JSON request, and the form sent on to one target, re-encoded with the
// provider's own model id while the provider reads it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/concurrency/bounded.h"
#include "internal/inferenceapi/road.h"
#include "internal/inferenceext/multipart_form.h"
#include "internal/inferenceext/provider_invoke.h"
#include "internal/providers/adapter.h"
#include "internal/store/interfaces.h"

namespace halyx::inferenceapi {

struct gatewayMultipartConfig {
  std::shared_ptr<gatewayResolver> Resolver;
  // The provider record is read from the store, not the router's catalogue.
  std::shared_ptr<store::Reader> Store;
  providers::AdapterMap Adapters;
  inferenceext::providerInvoker Invoker;
  std::shared_ptr<gatewayAdmission> Admission;
  inferenceext::gatewayUsageSinks Usage;
  inferenceext::gatewaySettingsLoader Settings;
  // Size limit of one request; below 1: maxGatewayMultipartBytes.
  int64_t MaxBytes = 0;
  // Where file parts beyond the memory budget go; empty: the system's.
  std::string TempDir;
  // Memory budget of one form; below 1: multipartFormMemoryBytes.
  int64_t FormMemoryBytes = 0;
  // Writes a provider's response; default writeProviderResponse.
  std::function<void(http::ResponseWriter&, providers::Response)> WriteResponse;
  // The live view's reports of Smart Route decisions, as on the JSON road.
  decltype(GatewayPipelineHooks::FinalRouteDecision) FinalRouteDecision;
  decltype(GatewayPipelineHooks::FailedRouteDecision) FailedRouteDecision;
};

class gatewayMultipartHandler {
 public:
  explicit gatewayMultipartHandler(gatewayMultipartConfig cfg);

  // Writes exactly one response, or none when the caller went away while
  // waiting for an upload slot.
  void handleGatewayMultipartRequest(http::ResponseWriter& w, http::Request& r, std::string_view endpoint,
                                     std::string_view upstreamPath);

  bool acquireMultipartUpload(const ctx::Context& c) { return uploads_.acquire(c); }
  void releaseMultipartUpload() { uploads_.release(); }

 private:
  struct state;
  struct providerCall;
  // The steps of one upload, in order; each answers the request itself when
  // it refuses.
  void serve(state& st, http::ResponseWriter& w, http::Request& r);
  bool receiveForm(state& st, http::ResponseWriter& w, http::Request& r);
  bool readModel(state& st, http::ResponseWriter& w, http::Request& r);
  bool resolve(state& st, http::ResponseWriter& w, http::Request& r);
  bool admit(state& st, http::ResponseWriter& w, http::Request& r);
  std::optional<providerCall> prepareCall(state& st, http::ResponseWriter& w, http::Request& r);
  void callProvider(state& st, http::ResponseWriter& w, http::Request& r, providerCall& call);

  gatewayMultipartConfig cfg_;
  concurrency::CountingSemaphore uploads_{inferenceext::maxConcurrentGatewayMultipartUploads};
};

}  // namespace halyx::inferenceapi
