// The road's validation steps: the resolved request against the rules of
// its route, of its provider's kind and of its provider's headers, and the
// provider and adapter that must be there to serve it.
#include <boost/json/object.hpp>

#include "internal/httpapi/envelope.h"
#include "internal/inferenceapi/road_state.h"
#include "internal/providers/adapters.h"

namespace halyx::inferenceapi {

// The target is settled: the log, the receipts and the preset headers say so
// whatever the checks below decide.
void gatewayPipeline::recordTarget(requestState& st) {
  http::ResponseWriter& w = *st.cur;
  st.logEntry.ResolvedModelID = st.resolution.Model.ID;
  st.logEntry.ProviderID = st.resolution.Model.ProviderID;
  st.retryInputBody = st.resolution.Body;
  writeGatewayRouteReceiptHeaders(w.header(), st.resolution);
  writePresetAttributionHeaders(w.header(), st.resolution);
  st.logEntry.PresetSlug = std::string(resolution_preset_slug(st.resolution));
  st.logEntry.PresetDropped = st.resolution.PresetDropped;
  st.logEntry.RoutePackSlug = std::string(resolution_route_pack_slug(st.resolution));
  if (st.captureLogParams) {
    auto [pb, perr] = st.callerBody.withRaw(st.retryInputBody);
    if (!perr && pb.object) st.logEntry.Params = inferenceext::gatewayRequestLogParamsFromBody(*pb.object);
  }
}

// The sibling routes of the Responses and Messages families take no stream.
bool gatewayPipeline::validateSiblingRoute(requestState& st, http::Request& r) {
  inferenceext::gatewayValidation sibling;
  if (st.upstreamPath == "/responses/input_tokens") {
    sibling = inferenceext::validateUnaryResponsesSiblingRequestBody(st.retryInputBody, "Responses input-token");
  } else if (st.upstreamPath == "/responses/compact") {
    sibling = inferenceext::validateUnaryResponsesSiblingRequestBody(st.retryInputBody, "Responses compaction");
  } else if (st.upstreamPath == "/messages/count_tokens") {
    sibling = inferenceext::validateAnthropicMessagesCountTokensRequestBody(st.retryInputBody);
  }
  if (!sibling) return true;
  inferenceext::writeGatewayValidationError(*st.cur, r, *sibling);
  return false;
}

// A body the provider's kind would refuse is refused here, with the field
// named, instead of by the provider.
bool gatewayPipeline::validateForProviderKind(requestState& st, http::Request& r, std::string_view kind,
                                              const inferenceext::gatewayJSONBody& body, const errs::Error& bodyErr) {
  if (st.upstreamPath == "/messages/count_tokens") return true;
  auto v = inferenceext::validateResolvedGatewayBody(st.endpoint, kind, body, bodyErr, body.raw);
  if (!v) return true;
  inferenceext::writeGatewayValidationError(*st.cur, r, *v);
  return false;
}

// The provider must be enabled, its runtime service routable, and an adapter
// of its kind must serve the endpoint family; null once answered.
std::shared_ptr<providers::Adapter> gatewayPipeline::usableAdapter(requestState& st, http::Request& r,
                                                                   const std::optional<domain::Provider>& provider) {
  http::ResponseWriter& w = *st.cur;
  const domain::Model& target = st.resolution.Model;
  if (!provider || !provider->Enabled) {
    inferenceext::writeProviderNotConfigured(w, r, target, st.endpoint);
    return nullptr;
  }
  if (!invoker_.gatewayServiceEnabled(w, r, *provider)) return nullptr;
  auto it = cfg_.Adapters.find(provider->Kind);
  if (it == cfg_.Adapters.end() || !it->second || !it->second->SupportsEndpoint(st.endpoint)) {
    inferenceext::writeProviderNotConfigured(w, r, target, st.endpoint);
    return nullptr;
  }
  return it->second;
}

// The provider's own header rules, then the body in the form its kind
// accepts; nullopt once answered.
std::optional<std::pair<inferenceext::gatewayJSONBody, errs::Error>> gatewayPipeline::normalizeForProvider(
    requestState& st, http::Request& r, std::string_view kind, const inferenceext::gatewayJSONBody& body) {
  http::ResponseWriter& w = *st.cur;
  if (auto v = inferenceext::validateProviderGatewayHeaders(kind, r.header)) {
    inferenceext::writeGatewayValidationError(w, r, *v);
    return std::nullopt;
  }
  auto normalized = providers::NormalizeGatewayRequest(kind, st.endpoint, body.raw.view());
  if (!normalized) {
    if (const auto* pe = errs::as<providers::RequestParameterError>(normalized.error())) {
      boost::json::object d;
      d["field"] = pe->Field;
      d["allowed"] = pe->Allowed;
      d["providerKind"] = kind;
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", pe->Message, boost::json::value(std::move(d)));
    } else {
      httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be valid JSON.");
    }
    return std::nullopt;
  }
  // Most kinds take the body as it is: it stays the one shared buffer.
  if (!*normalized) return std::pair<inferenceext::gatewayJSONBody, errs::Error>(body, errs::Error());
  return body.withRaw(providers::Bytes(std::move(**normalized)));
}

}  // namespace halyx::inferenceapi
