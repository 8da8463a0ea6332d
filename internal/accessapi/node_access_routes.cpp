// Node access: a token of role "internal" that this machine hands to a
// controller on another machine (a cluster or the inference network), with
// what that controller needs to reach this machine.
#include <boost/json/object.hpp>

#include "internal/accessapi/access_api.h"
#include "internal/httpapi/envelope.h"
#include "internal/textfmt/textfmt.h"
#include "internal/tokens/tokens.h"

namespace halyx::accessapi {

namespace {

struct nodeAccessRequest {
  std::string Purpose;
  std::string ControllerName;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("purpose", &nodeAccessRequest::Purpose),
                           jsonx::field("controllerName", &nodeAccessRequest::ControllerName));
  }
};

struct nodeAccessResponse {
  std::string Object = "quav.halyx.node_access";
  std::string InstallationID;
  std::string Token;
  std::string TokenID;
  int64_t Port = 0;
  std::vector<std::string> HostCandidates;
  bool ListensBeyondLoopback = false;
  template <class = void>
  static constexpr auto json_fields() {
    using R = nodeAccessResponse;
    using jsonx::field;
    return std::make_tuple(field("object", &R::Object), field("installationId", &R::InstallationID),
                           field("token", &R::Token), field("tokenId", &R::TokenID), field("port", &R::Port),
                           field("hostCandidates", &R::HostCandidates),
                           field("listensBeyondLoopback", &R::ListensBeyondLoopback));
  }
};

constexpr size_t kMaxControllerNameBytes = 64;

}  // namespace

std::string nodeAccessTokenName(std::string_view purpose, std::string_view controller_name) {
  std::string label = purpose == "inference" ? "Inference controller" : "Cluster controller";
  std::string_view name = textfmt::trim_space(controller_name);
  if (name.empty()) return label + " access";
  return label + " access (" + std::string(name.substr(0, kMaxControllerNameBytes)) + ")";
}

void AccessAPI::mintNodeAccess(http::ResponseWriter& w, http::Request& r) {
  nodeAccessRequest req;
  if (!httpapi::decodeJSONRequestBody(r, req, true)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid node access object.");
    return;
  }
  if (req.Purpose != "cluster" && req.Purpose != "inference") {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Node access purpose must be cluster or inference.",
                           boost::json::value(boost::json::object{{"purpose", req.Purpose}}));
    return;
  }
  auto installation = server_.localInferenceNodeInstallationID(r.context);
  if (!installation || installation->empty()) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Node installation identity is unavailable.");
    return;
  }
  auto minted = tokens::New(nodeAccessTokenName(req.Purpose, req.ControllerName), domain::ScopeLocal,
                            server_.clock()->now());
  if (!minted) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to generate the access credential.");
    return;
  }
  domain::Token& t = minted->Record;
  t.Role = std::string(domain::TokenRoleInternal);
  auto saved = server_.writeWithAuditEvent(
      r, domain::AuditActionTokenCreated, domain::AuditResourceToken, t.ID,
      boost::json::object{{"scope", domain::ScopeLocal}, {"role", t.Role}, {"purpose", req.Purpose}},
      [&t](const ctx::Context& c, store::Writer& sw) { return sw.PutToken(c, t); });
  if (!saved) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to save the access credential.");
    return;
  }
  w.header().set("Cache-Control", "no-store");
  nodeAccessResponse out;
  out.InstallationID = std::move(*installation);
  out.Token = std::move(minted->Plaintext);
  out.TokenID = t.ID;
  out.Port = server_.bindPort();
  out.HostCandidates = lanaddr::NodeHostCandidates(deps_.InterfaceAddrs);
  out.ListensBeyondLoopback = lanaddr::ListensBeyondLoopback(server_.bindHost());
  httpapi::writeJSON(w, 200, out);
}

}  // namespace halyx::accessapi
