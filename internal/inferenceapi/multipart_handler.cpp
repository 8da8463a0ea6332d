#include "internal/inferenceapi/multipart_handler.h"

#include <boost/json/serialize.hpp>

#include "internal/httpapi/envelope.h"
#include "internal/inferenceapi/intake.h"
#include "internal/inferenceapi/reply_writing.h"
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
  const ctx::Context& c = r.context;
  httpapi::auditActor caller = httpapi::auditActorFromContext(c);

  auto hop = takeGatewayHopCount(w, r, caller.Role);
  if (!hop) return;
  int64_t hopCount = *hop;

  // The declared size is judged before a slot is taken or a byte read.
  if (r.content_length > cfg_.MaxBytes) {
    mhd::writeUploadTooLarge(w, r);
    return;
  }
  if (!acquireMultipartUpload(c)) return;
  st.slot = true;

  auto limited = std::make_shared<http::LimitedBody>(r.body, static_cast<size_t>(cfg_.MaxBytes));
  auto parsed = inferenceext::parseMultipartForm(limited, r.header.get("Content-Type"), {.memoryBytes = cfg_.FormMemoryBytes, .tempDir = cfg_.TempDir});
  if (!parsed) {
    if (errs::is(parsed.error(), inferenceext::errMultipartFormTooLarge)) {
      mhd::writeUploadTooLarge(w, r);
    } else {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Request body must be valid multipart/form-data.");
    }
    return;
  }
  st.form.emplace(std::move(*parsed));
  inferenceext::receivedMultipartForm& form = *st.form;

  auto trusted = inferenceext::trustedMultipartModel(r.raw_query, form);
  if (auto* refusal = std::get_if<inferenceext::multipartModelValidationError>(&trusted)) {
    if (refusal->details.empty()) {
      httpapi::writeAPIError(w, &r, refusal->status, refusal->code, refusal->message);
    } else {
      httpapi::writeAPIError(w, &r, refusal->status, refusal->code, refusal->message, mhd::detailsOf(refusal->details));
    }
    return;
  }
  std::string model = std::get<std::string>(trusted);
  st.logEntry.RequestedModel = model;

  if (model.starts_with("@") && !inferenceext::validMultipartPoolModel(model)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST",
                  "Multipart routes accept concrete models, aliases, or inference pools, not preset or route-pack "
                  "references.",
                  boost::json::value(boost::json::object{{"model", model}}));
    return;
  }
  for (const auto& req : inferenceext::multipartRequirementsForEndpoint(st.endpoint, st.upstreamPath)) {
    if (!inferenceext::multipartFormHasField(form, req.field, req.isFile)) {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", req.message,
                    boost::json::value(boost::json::object{{"field", req.field}}));
      return;
    }
  }

  // The router sees only the model.
  boost::json::object synthetic{{"model", model}};
  gateway::Request resolveReq;
  resolveReq.Endpoint = st.endpoint;
  resolveReq.UpstreamPath = st.upstreamPath;
  resolveReq.Model = model;
  resolveReq.Body = boost::json::serialize(synthetic);
  auto resolved = cfg_.Resolver
                      ? cfg_.Resolver->Resolve(c, resolveReq)
                      : errs::Result<std::optional<gateway::Resolution>>(std::optional<gateway::Resolution>());
  if (!resolved) {
    if (const auto* ns = errs::as<gateway::EndpointNotSupportedError>(resolved.error())) {
      httpapi::writeAPIError(w, &r, 400, "MODEL_ENDPOINT_NOT_SUPPORTED", "Model does not support this gateway endpoint.",
                    boost::json::value(boost::json::object{{"model", ns->ModelID}, {"endpoint", ns->Endpoint}}));
    } else {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to resolve model.");
    }
    return;
  }
  if (!*resolved) {
    httpapi::writeAPIError(w, &r, 404, "MODEL_NOT_FOUND", "Model was not found.",
                  boost::json::value(boost::json::object{{"model", model}}));
    return;
  }
  gateway::Resolution resolution = **resolved;
  // The caller's model allow-list.
  if (!caller.AllowedModels.empty()) {
    const auto& allowed = caller.AllowedModels;
    if (std::find(allowed.begin(), allowed.end(), model) == allowed.end() &&
        (resolution.Model.ID.empty() ||
         std::find(allowed.begin(), allowed.end(), resolution.Model.ID) == allowed.end())) {
      httpapi::writeAPIError(w, &r, 404, "MODEL_NOT_FOUND", "Model was not found.",
                    boost::json::value(boost::json::object{{"modelId", model}}));
      return;
    }
  }

  inferenceprofile::InferenceRequestProfile profile;
  profile.Endpoint = st.endpoint;
  profile.UpstreamPath = st.upstreamPath;
  profile.BodyBytes = r.content_length > 0 ? r.content_length : 0;
  profile.NeedsVision = st.endpoint == "openai.images";
  profile.NeedsAudio = st.endpoint == "openai.audio_transcriptions";

  if (cfg_.Admission) {
    auto lease = cfg_.Admission->Acquire(c, resolution, profile, caller);
    if (!lease) {
      st.logEntry.ResolvedModelID = resolution.Model.ID;
      if (st.logEntry.ResolvedModelID.empty() && resolution.Kind == gateway::ResolutionPool)
        st.logEntry.ResolvedModelID = "@pool/" + std::string(resolution_pool_slug(resolution));
      st.logEntry.ProviderID = resolution.Model.ProviderID;
      if (auto outcome = inferenceext::usageQueueOutcomeForAdmissionError(lease.error()); !outcome.empty()) {
        st.usage->admissionRefused(st.endpoint, st.upstreamPath, false, outcome);
      }
      writeInferenceAdmissionError(w, r, lease.error(), resolution_pool_slug(resolution));
      return;
    }
    st.admission = *lease;
    if (st.admission) {
      st.logEntry.AdmissionWait = st.admission->QueueDuration();
      st.logEntry.LineWait = st.admission->WaitDuration();
    }
  }

  const domain::Model& target = resolution.Model;
  st.logEntry.ResolvedModelID = target.ID;
  st.logEntry.ProviderID = target.ProviderID;

  if (!cfg_.Store) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load provider.");
    return;
  }
  auto provider = cfg_.Store->FindProvider(c, target.ProviderID);
  if (!provider) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load provider.");
    return;
  }
  if (*provider) st.logEntry.ProviderKind = (*provider)->Kind;
  if (!*provider || !(*provider)->Enabled) {
    inferenceext::writeProviderNotConfigured(w, r, target, st.endpoint);
    return;
  }
  if (!cfg_.Invoker.gatewayServiceEnabled(w, r, **provider)) return;
  auto adapter = cfg_.Adapters.find((*provider)->Kind);
  if (adapter == cfg_.Adapters.end() || !adapter->second || !adapter->second->SupportsEndpoint(st.endpoint)) {
    inferenceext::writeProviderNotConfigured(w, r, target, st.endpoint);
    return;
  }
  if (auto invalid = inferenceext::validateProviderGatewayHeaders((*provider)->Kind, r.header)) {
    inferenceext::writeGatewayValidationError(w, r, *invalid);
    return;
  }
  auto secret = cfg_.Invoker.gatewayProviderSecret(w, r, *adapter->second, **provider, target, st.endpoint);
  if (!secret) return;

  providers::Request req;
  req.Endpoint = st.endpoint;
  req.Provider = **provider;
  req.Model = target;
  req.RequestID = requestid::FromContext(c);
  req.HopCount = hopCount;
  req.UpstreamPath = st.upstreamPath;
  req.Headers = r.header;
  req.Headers.del("X-OpenCode-Session");
  req.Headers.del("X-OpenCode-Client");

  std::optional<inferenceext::multipartStream> stream;
  auto imageCatalog = target.Metadata.if_contains("imageCatalog");
  if (st.endpoint == "openai.images" && st.upstreamPath == "/images/edits" && imageCatalog &&
      imageCatalog->is_bool() && imageCatalog->as_bool() &&
      providers::ImageModelDiscoveryPath(**provider) == "/images/models") {
    // A catalogue image edit goes as the JSON of its generation request.
    auto edit = providers::CatalogImageEditJSON(form.providerForm(), target);
    if (!edit) {
      if (const auto* pe = errs::as<providers::RequestParameterError>(edit.error())) {
        httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", pe->Message,
                      boost::json::value(boost::json::object{{"field", pe->Field}}));
      } else {
        httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Unable to prepare image references.");
      }
      return;
    }
    req.Body = *edit;
    req.UpstreamPath.clear();
  } else {
    stream.emplace(inferenceext::streamMultipartForm(form, providers::upstreamModelID(target)));
    req.RawBodyReader = stream->reader;
    req.ContentType = stream->contentType;
  }
  st.usage->beforeInvokeParsed(st.endpoint, st.upstreamPath, std::string(), nullptr);

  auto response = cfg_.Invoker.invokeProvider(c, *adapter->second, *secret, req);
  if (stream) {
    // A failed re-encoding wins over whatever the provider said.
    errs::Error encodeErr = stream->done->wait();
    if (inferenceext::multipartEncodeFailed(encodeErr)) {
      if (response && response->Body) (void)response->Body->close();
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to prepare multipart upload.");
      return;
    }
  }
  if (!response) {
    if (inferenceext::providerRequestErrorCode(response.error()) == "PROVIDER_REQUEST_FAILED" &&
        cfg_.Invoker.stoppedLocalRuntimeAfterConnectFailure(c, **provider, response.error())) {
      inferenceext::writeStoppedModelRuntimeError(w, r, (*provider)->ID);
      return;
    }
    inferenceext::writeProviderRequestError(w, r, response.error());
    return;
  }
  st.logEntry.UpstreamStatus = response->StatusCode;
  cfg_.WriteResponse(w, std::move(*response));
}

}  // namespace halyx::inferenceapi
