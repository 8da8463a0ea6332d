#include "internal/inferenceapi/multipart_handler.h"

#include <boost/json/serialize.hpp>

#include "internal/httpapi/envelope.h"
#include "internal/inferenceapi/intake.h"
#include "internal/inferenceapi/reply_writing.h"
#include "internal/inferenceext/image_capture.h"
#include "internal/inferenceext/request_body.h"
#include "internal/inferenceext/request_checks.h"
#include "internal/inferenceext/request_log.h"
#include "internal/providers/image_references.h"
#include "internal/providers/upstream.h"
#include "internal/requestid/requestid.h"

namespace halyx::inferenceapi {

namespace multipart_handler_detail {

void writeUploadTooLarge(http::ResponseWriter& w, const http::Request& r) {
  httpapi::writeAPIError(w, &r, 413, "INVALID_REQUEST", "Multipart request exceeds the gateway upload limit.");
}

boost::json::value detailsOf(const std::map<std::string, std::string>& m) {
  boost::json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

}  // namespace multipart_handler_detail

namespace mhd = multipart_handler_detail;

struct gatewayMultipartHandler::state {
  std::string endpoint;
  std::string upstreamPath;
  std::chrono::steady_clock::time_point started;
  std::unique_ptr<inferenceext::gatewayLogResponseWriter> logW;
  inferenceext::gatewayRequestLogEntry logEntry;
  std::shared_ptr<inferenceext::gatewayUsageCapture> usage;
  bool requestLoggingEnabled = false;
  // What the handler holds, given back in this order when it returns.
  std::shared_ptr<gatewayAdmissionLease> admission;
  std::optional<inferenceext::receivedMultipartForm> form;
  bool slot = false;
  // What the steps of serve have read and decided.
  httpapi::auditActor caller;
  int64_t hopCount = 0;
  std::string model;
  gateway::Resolution resolution;
};

// Everything one provider call needs, checked and ready; the stream (when
// the form is sent re-encoded) reads the form's files while the call runs.
struct gatewayMultipartHandler::providerCall {
  domain::Provider provider;
  std::shared_ptr<providers::Adapter> adapter;
  credentials::Secret secret;
  providers::Request request;
  std::optional<inferenceext::multipartStream> stream;
};

gatewayMultipartHandler::gatewayMultipartHandler(gatewayMultipartConfig cfg) : cfg_(std::move(cfg)) {
  cfg_.MaxBytes = inferenceext::effectiveMultipartMaxBytes(cfg_.MaxBytes);
  if (cfg_.FormMemoryBytes < 1) cfg_.FormMemoryBytes = inferenceext::multipartFormMemoryBytes;
  if (!cfg_.WriteResponse) {
    cfg_.WriteResponse = [](http::ResponseWriter& w, providers::Response resp) {
      writeProviderResponse(w, std::move(resp));
    };
  }
}

void gatewayMultipartHandler::handleGatewayMultipartRequest(http::ResponseWriter& w, http::Request& r,
                                                            std::string_view endpoint, std::string_view upstreamPath) {
  state st;
  st.endpoint = std::string(endpoint);
  st.upstreamPath = std::string(upstreamPath);
  if (cfg_.Settings) inferenceext::withGatewaySettingsSnapshot(r, cfg_.Settings);
  st.started = std::chrono::steady_clock::now();
  st.usage = inferenceext::newGatewayUsageCapture(r, static_cast<bool>(cfg_.Usage.tagger));
  st.logW = std::make_unique<inferenceext::gatewayLogResponseWriter>(w);
  auto logging = gatewayPipeline::gatewayRequestLoggingEnabled(inferenceext::gatewaySettingsSnapshotFromContext(r.context));
  st.requestLoggingEnabled = logging && *logging;
  st.logEntry.RequestID = requestid::FromContext(r.context);
  st.logEntry.Method = r.method;
  st.logEntry.Path = r.path;
  st.logEntry.Endpoint = st.endpoint;
  st.logEntry.UpstreamPath = st.upstreamPath;

  bool answered = true;
  serve(st, *st.logW, r);
  // No data protection runs on forms; a request without a route pack reports nothing.
  if (cfg_.FinalRouteDecision) cfg_.FinalRouteDecision(st.endpoint, st.resolution, nullptr);
  // Release in order: admission, the form's temporary files, the slot.
  if (st.admission) st.admission->Release();
  if (st.form) st.form->removeTempFiles();
  if (st.slot) {
    releaseMultipartUpload();
  } else if (st.logW->recorded() == 0 && r.context.done()) {
    answered = false;  // left while waiting for a slot: nothing is answered or recorded
  }
  if (!answered) return;

  int status = st.logW->statusCode();
  auto duration = std::chrono::steady_clock::now() - st.started;
  if (st.requestLoggingEnabled) {
    logging::info("gateway request", inferenceext::gatewayRequestLogAttrs(st.logEntry, status, duration));
  }
  inferenceext::recordGatewayUsage(cfg_.Usage, st.usage, st.logEntry, status, duration);
}

void gatewayMultipartHandler::serve(state& st, http::ResponseWriter& w, http::Request& r) {
  st.caller = httpapi::auditActorFromContext(r.context);
  if (!receiveForm(st, w, r) || !readModel(st, w, r) || !resolve(st, w, r) || !admit(st, w, r)) return;
  auto call = prepareCall(st, w, r);
  if (!call) return;
  callProvider(st, w, r, *call);
}

// The declared size is judged before a slot is taken or a byte read; the
// form is parsed whole, its large files spilled to disk.
bool gatewayMultipartHandler::receiveForm(state& st, http::ResponseWriter& w, http::Request& r) {
  const ctx::Context& c = r.context;
  auto hop = takeGatewayHopCount(w, r, st.caller.Role);
  if (!hop) return false;
  st.hopCount = *hop;
  if (r.content_length > cfg_.MaxBytes) {
    mhd::writeUploadTooLarge(w, r);
    return false;
  }
  if (!acquireMultipartUpload(c)) return false;
  st.slot = true;

  auto limited = std::make_shared<http::LimitedBody>(r.body, static_cast<size_t>(cfg_.MaxBytes));
  auto parsed = inferenceext::parseMultipartForm(limited, r.header.get("Content-Type"),
                                                 {.memoryBytes = cfg_.FormMemoryBytes, .tempDir = cfg_.TempDir});
  if (!parsed) {
    if (errs::is(parsed.error(), inferenceext::errMultipartFormTooLarge)) {
      mhd::writeUploadTooLarge(w, r);
    } else {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Request body must be valid multipart/form-data.");
    }
    return false;
  }
  st.form.emplace(std::move(*parsed));
  return true;
}

// One model, named once, concrete or a pool; and the fields the endpoint
// family needs.
bool gatewayMultipartHandler::readModel(state& st, http::ResponseWriter& w, http::Request& r) {
  const inferenceext::receivedMultipartForm& form = *st.form;
  auto trusted = inferenceext::trustedMultipartModel(r.raw_query, form);
  if (auto* refusal = std::get_if<inferenceext::multipartModelValidationError>(&trusted)) {
    if (refusal->details.empty()) {
      httpapi::writeAPIError(w, &r, refusal->status, refusal->code, refusal->message);
    } else {
      httpapi::writeAPIError(w, &r, refusal->status, refusal->code, refusal->message, mhd::detailsOf(refusal->details));
    }
    return false;
  }
  st.model = std::get<std::string>(trusted);
  st.logEntry.RequestedModel = st.model;
  inferenceext::captureImageGalleryFormRequest(r.context, st.model, form);

  if (st.model.starts_with("@") && !inferenceext::validMultipartPoolModel(st.model)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST",
                           "Multipart routes accept concrete models, aliases, or inference pools, not preset or "
                           "route-pack references.",
                           boost::json::value(boost::json::object{{"model", st.model}}));
    return false;
  }
  for (const auto& req : inferenceext::multipartRequirementsForEndpoint(st.endpoint, st.upstreamPath)) {
    if (!inferenceext::multipartFormHasField(form, req.field, req.isFile)) {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", req.message,
                             boost::json::value(boost::json::object{{"field", req.field}}));
      return false;
    }
  }
  return true;
}

// The router sees only the model; the caller's allow-list must name it or
// what it resolved to.
bool gatewayMultipartHandler::resolve(state& st, http::ResponseWriter& w, http::Request& r) {
  boost::json::object synthetic{{"model", st.model}};
  gateway::Request resolveReq;
  resolveReq.Endpoint = st.endpoint;
  resolveReq.UpstreamPath = st.upstreamPath;
  resolveReq.Model = st.model;
  resolveReq.Body = boost::json::serialize(synthetic);
  auto resolved = cfg_.Resolver
                      ? cfg_.Resolver->Resolve(r.context, resolveReq)
                      : errs::Result<std::optional<gateway::Resolution>>(std::optional<gateway::Resolution>());
  if (!resolved) {
    if (const auto* ns = errs::as<gateway::EndpointNotSupportedError>(resolved.error())) {
      if (cfg_.FailedRouteDecision) cfg_.FailedRouteDecision(st.endpoint, *ns);
      httpapi::writeAPIError(w, &r, 400, "MODEL_ENDPOINT_NOT_SUPPORTED", "Model does not support this gateway endpoint.",
                             boost::json::value(boost::json::object{{"model", ns->ModelID}, {"endpoint", ns->Endpoint}}));
    } else {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to resolve model.");
    }
    return false;
  }
  if (!*resolved) {
    httpapi::writeAPIError(w, &r, 404, "MODEL_NOT_FOUND", "Model was not found.",
                           boost::json::value(boost::json::object{{"model", st.model}}));
    return false;
  }
  st.resolution = std::move(**resolved);
  const auto& allowed = st.caller.AllowedModels;
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), st.model) == allowed.end() &&
      (st.resolution.Model.ID.empty() ||
       std::find(allowed.begin(), allowed.end(), st.resolution.Model.ID) == allowed.end())) {
    httpapi::writeAPIError(w, &r, 404, "MODEL_NOT_FOUND", "Model was not found.",
                           boost::json::value(boost::json::object{{"modelId", st.model}}));
    return false;
  }
  return true;
}

// An upload takes its place in the model's line like any request; its
// profile is what the form's size and family say.
bool gatewayMultipartHandler::admit(state& st, http::ResponseWriter& w, http::Request& r) {
  if (!cfg_.Admission) return true;
  const gateway::Resolution& resolution = st.resolution;
  inferenceprofile::InferenceRequestProfile profile;
  profile.Endpoint = st.endpoint;
  profile.UpstreamPath = st.upstreamPath;
  profile.BodyBytes = r.content_length > 0 ? r.content_length : 0;
  profile.NeedsVision = st.endpoint == "openai.images";
  profile.NeedsAudio = st.endpoint == "openai.audio_transcriptions";
  auto lease = cfg_.Admission->Acquire(r.context, resolution, profile, st.caller);
  if (!lease) {
    st.logEntry.ResolvedModelID = resolution.Model.ID;
    if (st.logEntry.ResolvedModelID.empty() && resolution.Kind == gateway::ResolutionPool) {
      st.logEntry.ResolvedModelID = "@pool/" + std::string(resolution_pool_slug(resolution));
    }
    st.logEntry.ProviderID = resolution.Model.ProviderID;
    if (auto outcome = inferenceext::usageQueueOutcomeForAdmissionError(lease.error()); !outcome.empty()) {
      st.usage->admissionRefused(st.endpoint, st.upstreamPath, false, outcome);
    }
    writeInferenceAdmissionError(w, r, lease.error(), resolution_pool_slug(resolution));
    return false;
  }
  st.admission = *lease;
  if (st.admission) {
    st.logEntry.AdmissionWait = st.admission->QueueDuration();
    st.logEntry.LineWait = st.admission->WaitDuration();
  }
  return true;
}

// The provider record comes from the store, not the router's catalogue; the
// body is the catalogue image edit's JSON or the form re-encoded for the
// provider as it is read.
std::optional<gatewayMultipartHandler::providerCall> gatewayMultipartHandler::prepareCall(state& st,
                                                                                        http::ResponseWriter& w,
                                                                                        http::Request& r) {
  const ctx::Context& c = r.context;
  const domain::Model& target = st.resolution.Model;
  st.logEntry.ResolvedModelID = target.ID;
  st.logEntry.ProviderID = target.ProviderID;

  if (!cfg_.Store) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load provider.");
    return std::nullopt;
  }
  auto provider = cfg_.Store->FindProvider(c, target.ProviderID);
  if (!provider) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load provider.");
    return std::nullopt;
  }
  if (*provider) st.logEntry.ProviderKind = (*provider)->Kind;
  if (!*provider || !(*provider)->Enabled) {
    inferenceext::writeProviderNotConfigured(w, r, target, st.endpoint);
    return std::nullopt;
  }
  if (!cfg_.Invoker.gatewayServiceEnabled(w, r, **provider)) return std::nullopt;
  auto adapter = cfg_.Adapters.find((*provider)->Kind);
  if (adapter == cfg_.Adapters.end() || !adapter->second || !adapter->second->SupportsEndpoint(st.endpoint)) {
    inferenceext::writeProviderNotConfigured(w, r, target, st.endpoint);
    return std::nullopt;
  }
  if (auto invalid = inferenceext::validateProviderGatewayHeaders((*provider)->Kind, r.header)) {
    inferenceext::writeGatewayValidationError(w, r, *invalid);
    return std::nullopt;
  }
  auto secret = cfg_.Invoker.gatewayProviderSecret(w, r, *adapter->second, **provider, target, st.endpoint);
  if (!secret) return std::nullopt;

  providerCall call{**provider, adapter->second, std::move(*secret), {}, std::nullopt};
  providers::Request& req = call.request;
  req.Endpoint = st.endpoint;
  req.Provider = call.provider;
  req.Model = target;
  req.RequestID = requestid::FromContext(c);
  req.HopCount = st.hopCount;
  req.UpstreamPath = st.upstreamPath;
  req.Headers = r.header;
  req.Headers.del("X-OpenCode-Session");
  req.Headers.del("X-OpenCode-Client");

  auto imageCatalog = target.Metadata.if_contains("imageCatalog");
  if (st.endpoint == "openai.images" && st.upstreamPath == "/images/edits" && imageCatalog &&
      imageCatalog->is_bool() && imageCatalog->as_bool() &&
      providers::ImageModelDiscoveryPath(call.provider) == "/images/models") {
    // A catalogue image edit goes as the JSON of its generation request.
    auto edit = providers::CatalogImageEditJSON(st.form->providerForm(), target);
    if (!edit) {
      if (const auto* pe = errs::as<providers::RequestParameterError>(edit.error())) {
        httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", pe->Message,
                               boost::json::value(boost::json::object{{"field", pe->Field}}));
      } else {
        httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Unable to prepare image references.");
      }
      return std::nullopt;
    }
    req.Body = *edit;
    req.UpstreamPath.clear();
  } else {
    call.stream.emplace(inferenceext::streamMultipartForm(*st.form, providers::upstreamModelID(target)));
    req.RawBodyReader = call.stream->reader;
    req.ContentType = call.stream->contentType;
  }
  return call;
}

// A failed re-encoding wins over whatever the provider said; a local
// runtime that stopped is named as such.
void gatewayMultipartHandler::callProvider(state& st, http::ResponseWriter& w, http::Request& r, providerCall& call) {
  const ctx::Context& c = r.context;
  st.usage->beforeInvokeParsed(st.endpoint, st.upstreamPath, std::string(), nullptr);
  auto response = cfg_.Invoker.invokeProvider(c, *call.adapter, call.secret, call.request);
  if (call.stream) {
    errs::Error encodeErr = call.stream->done->wait();
    if (inferenceext::multipartEncodeFailed(encodeErr)) {
      if (response && response->Body) (void)response->Body->close();
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to prepare multipart upload.");
      return;
    }
  }
  if (!response) {
    if (inferenceext::providerRequestErrorCode(response.error()) == "PROVIDER_REQUEST_FAILED" &&
        cfg_.Invoker.stoppedLocalRuntimeAfterConnectFailure(c, call.provider, response.error())) {
      inferenceext::writeStoppedModelRuntimeError(w, r, call.provider.ID);
      return;
    }
    inferenceext::writeProviderRequestError(w, r, response.error());
    return;
  }
  st.logEntry.UpstreamStatus = response->StatusCode;
  cfg_.WriteResponse(w, std::move(*response));
}

}  // namespace halyx::inferenceapi
