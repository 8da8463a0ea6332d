// Pairing requests of native client programs on this machine: the client
// posts a request without a token from a loopback listener of its own, an
// administrator approves it by its code, and the new token goes to that
// listener, never into an API reply.
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include "internal/accessapi/access_api.h"
#include "internal/httpapi/envelope.h"
#include "internal/logging/logging.h"
#include "internal/netutil/netutil.h"
#include "internal/textfmt/textfmt.h"
#include "internal/tokens/tokens.h"

namespace halyx::accessapi {

namespace {

namespace json = boost::json;

struct createPairingRequestBody {
  std::string ClientName;
  std::string ClientID;
  std::string CallbackURL;
  std::string State;
  std::string Scope;
  template <class = void>
  static constexpr auto json_fields() {
    using R = createPairingRequestBody;
    using jsonx::field;
    return std::make_tuple(field("clientName", &R::ClientName), field("clientId", &R::ClientID),
                           field("callbackUrl", &R::CallbackURL), field("state", &R::State),
                           field("scope", &R::Scope));
  }
};

struct pairingRequestResponse {
  std::string Object = "quav.halyx.pairing_request";
  std::string ID;
  std::string ClientName;
  std::string ClientID;
  std::string Scope;
  std::string Code;
  std::string CallbackHost;
  int64_t CallbackPort = 0;
  timex::Time CreatedAt;
  timex::Time ExpiresAt;
  template <class = void>
  static constexpr auto json_fields() {
    using R = pairingRequestResponse;
    using jsonx::field;
    return std::make_tuple(field("object", &R::Object), field("id", &R::ID), field("clientName", &R::ClientName),
                           field("clientId", &R::ClientID, jsonx::omitempty), field("scope", &R::Scope),
                           field("code", &R::Code), field("callbackHost", &R::CallbackHost),
                           field("callbackPort", &R::CallbackPort), field("createdAt", &R::CreatedAt),
                           field("expiresAt", &R::ExpiresAt));
  }
};

struct pairingRequestList {
  std::vector<pairingRequestResponse> Data;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("data", &pairingRequestList::Data)); }
};

struct pairingDecisionResponse {
  std::string Object = "quav.halyx.pairing_decision";
  std::string RequestID;
  bool Approved = false;
  bool Delivered = false;
  std::optional<domain::Token> Record;
  template <class = void>
  static constexpr auto json_fields() {
    using R = pairingDecisionResponse;
    using jsonx::field;
    return std::make_tuple(field("object", &R::Object), field("requestId", &R::RequestID),
                           field("approved", &R::Approved), field("delivered", &R::Delivered),
                           field("record", &R::Record, jsonx::omitempty));
  }
};

pairingRequestResponse view_of(const pendingPairingRequest& p) {
  pairingRequestResponse v;
  v.ID = p.ID;
  v.ClientName = p.ClientName;
  v.ClientID = p.ClientID;
  v.Scope = p.Scope;
  v.Code = p.Code;
  v.CallbackHost = p.CallbackHost;
  v.CallbackPort = p.CallbackPort;
  v.CreatedAt = p.CreatedAt;
  v.ExpiresAt = p.ExpiresAt;
  return v;
}

bool control_rune(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Decodes one UTF-8 sequence at s[i]; U+FFFD (one byte) for invalid input.
char32_t next_rune(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    i++;
    return 0xFFFD;
  }
  char32_t r = n == 1 ? c : c & (0x7F >> n);
  for (int k = 1; k < n; k++) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      i++;
      return 0xFFFD;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  i += n;
  return r;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool matches_charset(std::string_view s, std::string_view extra) {
  for (char c : s) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

void pairing_not_found(http::ResponseWriter& w, const http::Request& r, std::string_view id) {
  httpapi::writeAPIError(w, &r, 404, "PAIRING_REQUEST_NOT_FOUND", "Pairing request was not found.",
                         json::value(json::object{{"requestId", id}}));
}

// The id of an approve or deny route, or false after answering 400.
bool pairing_route_id(http::ResponseWriter& w, const http::Request& r, std::string& id) {
  id = r.path_value("id");
  if (validPairingRequestID(id)) return true;
  httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Pairing request ID is invalid.",
                         json::value(json::object{{"field", "id"}}));
  return false;
}

json::object pairing_audit_metadata(const pendingPairingRequest& p, std::string_view token_id) {
  json::object m{{"scope", p.Scope}};
  if (!p.ClientID.empty()) m["clientId"] = p.ClientID;
  if (!token_id.empty()) m["tokenId"] = token_id;
  return m;
}

}  // namespace

std::optional<std::string> cleanPairingDisplayName(std::string_view name) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && is_ascii_space(name[i])) i++;
    size_t start = i;
    while (i < name.size() && !is_ascii_space(name[i])) i++;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(name.substr(start, i - start));
    }
  }
  if (out.empty() || out.size() > 80) return std::nullopt;
  for (size_t k = 0; k < out.size();) {
    if (control_rune(next_rune(out, k))) return std::nullopt;
  }
  return out;
}

std::optional<pairingCallbackURL> parsePairingCallbackURL(std::string_view raw) {
  auto parsed = boost::urls::parse_uri(textfmt::trim_space(raw));
  if (!parsed) return std::nullopt;
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  if (u.scheme() != "http" || !u.has_authority() || u.has_userinfo() || u.has_fragment()) return std::nullopt;
  auto type = u.host_type();
  if (type != boost::urls::host_type::ipv4 && type != boost::urls::host_type::ipv6) return std::nullopt;
  std::string host = u.host_address();
  auto ip = netutil::IP::parse(host);
  if (!ip || !ip->is_loopback()) return std::nullopt;
  if (!u.has_port()) return std::nullopt;
  std::string_view port_text = u.port();
  if (port_text.empty() || port_text.size() > 5 || !matches_charset(port_text, "") ||
      port_text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int port = std::stoi(std::string(port_text));
  if (port < 1 || port > 65535) return std::nullopt;
  return pairingCallbackURL{std::string(u.buffer()), std::move(host), port};
}

std::optional<pairingRequestInput> normalizePairingRequest(std::string_view client_name, std::string_view client_id,
                                                           std::string_view callback_url, std::string_view state,
                                                           std::string_view scope) {
  pairingRequestInput in;
  auto name = cleanPairingDisplayName(client_name);
  if (!name) return std::nullopt;
  in.ClientName = std::move(*name);
  std::string_view id = textfmt::trim_space(client_id);
  if (!id.empty()) {
    bool first_ok = matches_charset(id.substr(0, 1), "");
    if (id.size() > 128 || !first_ok || !matches_charset(id, "._:-")) return std::nullopt;
  }
  in.ClientID = std::string(id);
  std::string_view st = textfmt::trim_space(state);
  if (st.size() < 16 || st.size() > 256 || !matches_charset(st, "._~-")) return std::nullopt;
  in.State = std::string(st);
  in.Scope = scope.empty() ? std::string(domain::ScopeLocal) : std::string(scope);
  if (in.Scope != domain::ScopeLocal) return std::nullopt;
  auto callback = parsePairingCallbackURL(callback_url);
  if (!callback) return std::nullopt;
  in.CallbackURL = std::move(callback->URL);
  in.CallbackHost = std::move(callback->Host);
  in.CallbackPort = callback->Port;
  return in;
}

bool isLoopbackRemote(std::string_view remote_addr) {
  std::string host(remote_addr);
  if (auto split = netutil::split_host_port(remote_addr)) host = split->first;
  auto ip = netutil::IP::parse(host);
  return ip && ip->is_loopback();
}

void AccessAPI::createPairingRequest(http::ResponseWriter& w, http::Request& r) {
  if (!isLoopbackRemote(r.remote_addr) || !r.header.get("Origin").empty()) {
    httpapi::writeAPIError(w, &r, 403, "PAIRING_REQUEST_NOT_ALLOWED",
                           "Pairing requests must come from a local native client.");
    return;
  }
  createPairingRequestBody body;
  if (!httpapi::decodeJSONRequestBody(r, body, true, maxPairingRequestBodyBytes)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid pairing request object.");
    return;
  }
  auto input = normalizePairingRequest(body.ClientName, body.ClientID, body.CallbackURL, body.State, body.Scope);
  if (!input) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Pairing request is invalid.",
                           json::value(json::object{{"field", "pairingRequest"}}));
    return;
  }
  auto created = pairing_.create(*input);
  if (!created) {
    if (errs::is(created.error(), errPairingRequestLimitExceeded)) {
      httpapi::writeAPIError(w, &r, 429, "PAIRING_REQUEST_LIMIT_EXCEEDED", "Too many pending pairing requests.",
                             json::value(json::object{{"limit", pairing_.limit()}}));
    } else {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to create pairing request.");
    }
    return;
  }
  httpapi::writeJSON(w, 202, view_of(*created));
}

void AccessAPI::listPairingRequests(http::ResponseWriter& w, http::Request&) {
  pairingRequestList out;
  for (const auto& p : pairing_.list()) out.Data.push_back(view_of(p));
  httpapi::writeJSON(w, 200, out);
}

errs::Status AccessAPI::deliverPairingCallback(const ctx::Context& c, const std::string& callback_url,
                                               const std::string& payload) {
  httpclient::Request req;
  req.method = "POST";
  req.url = callback_url;
  req.header.set("Content-Type", "application/json");
  req.header.set("Accept", "application/json");
  req.body = payload;
  auto resp = deps_.PairingCallbackClient->Do(c, std::move(req));
  if (!resp) return errs::fail(resp.error());
  char discard[pairingCallbackReplyBytes];
  size_t seen = 0;
  while (seen < sizeof discard) {
    auto n = resp->body->read(discard + seen, sizeof discard - seen);
    if (!n || *n == 0) break;
    seen += *n;
  }
  (void)resp->body->close();
  if (resp->status < 200 || resp->status > 299) {
    return errs::fail(errs::errorf("pairing callback returned status {}", resp->status));
  }
  return {};
}

errs::Status AccessAPI::rollBackPairingToken(const http::Request& r, const pendingPairingRequest& request,
                                             const domain::Token& token, const json::object& metadata) {
  errs::Status removed;
  // A second try: a token whose grant never arrived must not stay valid
  // because of one failed write.
  for (int attempt = 0; attempt < 2; attempt++) {
    removed = server_.writeWithAuditEvent(r, domain::AuditActionPairingCallbackFailed,
                                          domain::AuditResourcePairingRequest, request.ID, metadata,
                                          [&token](const ctx::Context& c, store::Writer& sw) {
                                            return sw.DeleteToken(c, token.ID);
                                          });
    if (removed) return removed;
  }
  return removed;
}

void AccessAPI::approvePairingRequest(http::ResponseWriter& w, http::Request& r) {
  std::string id;
  if (!pairing_route_id(w, r, id)) return;
  auto request = pairing_.beginApproval(id);
  if (!request) return pairing_not_found(w, r, id);

  auto minted = tokens::New(request->ClientName, request->Scope, server_.clock()->now());
  if (!minted) {
    pairing_.finishApproval(id, false);
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to generate token.");
    return;
  }
  domain::Token& t = minted->Record;
  t.Role = std::string(domain::TokenRoleInternal);
  json::object metadata = pairing_audit_metadata(*request, t.ID);
  auto saved = server_.writeWithAuditEvent(r, domain::AuditActionPairingApproved, domain::AuditResourcePairingRequest,
                                           id, metadata, [&t](const ctx::Context& c, store::Writer& sw) {
                                             return sw.PutToken(c, t);
                                           });
  if (!saved) {
    pairing_.finishApproval(id, false);
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to save token.");
    return;
  }

  json::object grant{{"object", "quav.halyx.pairing_grant"},
                     {"requestId", id},
                     {"state", request->State},
                     {"runtimeBaseUrl", fmt::format("http://127.0.0.1:{}", server_.bindPort())},
                     {"token", minted->Plaintext},
                     {"tokenType", "Bearer"},
                     {"scope", request->Scope}};
  if (auto delivered = deliverPairingCallback(r.context, request->CallbackURL, json::serialize(grant)); !delivered) {
    logging::warn("pairing grant callback failed", {{"requestId", id}, {"error", delivered.error().message()}});
    if (auto rolled = rollBackPairingToken(r, *request, t, metadata); !rolled) {
      // The token stays stored: name it, so that it can be revoked by hand.
      logging::error("pairing token could not be removed after a failed callback",
                     {{"requestId", id}, {"tokenId", t.ID}, {"error", rolled.error().message()}});
      pairing_.finishApproval(id, true);
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to roll back failed pairing token.");
      return;
    }
    pairing_.finishApproval(id, false);
    httpapi::writeAPIError(w, &r, 502, "PAIRING_CALLBACK_FAILED", "Pairing callback failed.");
    return;
  }
  pairing_.finishApproval(id, true);
  pairingDecisionResponse out;
  out.RequestID = id;
  out.Approved = true;
  out.Delivered = true;
  out.Record = std::move(t);
  httpapi::writeJSON(w, 200, out);
}

void AccessAPI::denyPairingRequest(http::ResponseWriter& w, http::Request& r) {
  std::string id;
  if (!pairing_route_id(w, r, id)) return;
  auto request = pairing_.remove(id);
  if (!request) return pairing_not_found(w, r, id);
  json::object refusal{{"object", "quav.halyx.pairing_decision"},
                       {"requestId", id},
                       {"state", request->State},
                       {"approved", false}};
  auto delivered = deliverPairingCallback(r.context, request->CallbackURL, json::serialize(refusal));
  if (!delivered) {
    logging::warn("pairing denial callback failed", {{"requestId", id}, {"error", delivered.error().message()}});
  }
  json::object metadata = pairing_audit_metadata(*request, "");
  metadata["callbackDelivered"] = delivered.has_value();
  server_.recordAuditEvent(r, domain::AuditActionPairingDenied, domain::AuditResourcePairingRequest, id,
                           std::move(metadata));
  pairingDecisionResponse out;
  out.RequestID = id;
  out.Delivered = delivered.has_value();
  httpapi::writeJSON(w, 200, out);
}

}  // namespace halyx::accessapi
