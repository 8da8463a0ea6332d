// The MCP authorization flow: protected-resource metadata (RFC 9728),
// authorization-server metadata (RFC 8414, then OpenID Connect discovery),
// dynamic client registration (RFC 7591), the authorization request with
// PKCE S256 (RFC 7636), a resource indicator (RFC 8707) and the issuer
// check of the answer (RFC 9207), then the code exchange.
#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/rawjson/rawjson.h"
#include "internal/textfmt/textfmt.h"
#include "internal/tooloauth/tooloauth.h"
#include "internal/tooloauth/wire.h"

namespace halyx::tooloauth {

namespace {

struct Fetched {
  int status = 0;
  std::optional<rawjson::Value> doc;
};

// A GET of a metadata document; a redirect is a failure, an answer that is
// not a JSON object has no document.
errs::Result<Fetched> getJSON(httpclient::Doer& http, const ctx::Context& c, const std::string& url) {
  httpclient::Request req;
  req.method = "GET";
  req.url = url;
  req.header.set("Accept", "application/json");
  auto answer = callEndpoint(http, c, std::move(req));
  if (!answer) return errs::fail(answer.error());
  Fetched out{answer->status, std::nullopt};
  if (answer->status == 200) {
    if (auto doc = rawjson::parse(answer->body); doc && doc->is_object()) out.doc = std::move(*doc);
  }
  return out;
}

std::string stringMember(const rawjson::Value& v, std::string_view key) {
  const rawjson::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? m->text() : std::string();
}

std::vector<std::string> stringList(const rawjson::Value& v, std::string_view key) {
  std::vector<std::string> out;
  const rawjson::Value* m = v.find(key);
  if (m == nullptr || !m->is_array()) return out;
  for (const auto& item : m->items()) {
    if (item.is_string()) out.push_back(item.text());
  }
  return out;
}

// scheme://authority of a URL.
std::string originOf(const boost::urls::url_view& u) {
  return std::string(u.scheme()) + "://" + std::string(u.encoded_authority());
}

std::string trimSlashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

struct ProtectedResource {
  std::string resource;
  std::string issuer;
  std::vector<std::string> scopes;
};

errs::Result<ProtectedResource> discoverResource(httpclient::Doer& http, const ctx::Context& c,
                                                 const FlowConfig& config, const std::string& metadata_hint,
                                                 bool loopback) {
  auto server = boost::urls::parse_uri(config.server_url);
  if (!server) return errs::fail("remote MCP server address is invalid");
  std::string origin = originOf(*server);
  std::string path = trimSlashes(server->encoded_path());
  std::vector<std::string> candidates;
  if (!metadata_hint.empty()) candidates.push_back(metadata_hint);
  if (!path.empty()) candidates.push_back(origin + "/.well-known/oauth-protected-resource/" + path);
  candidates.push_back(origin + "/.well-known/oauth-protected-resource");
  for (const auto& url : candidates) {
    if (auto st = checkOAuthAddress(url, loopback); !st) return errs::fail(st.error());
    auto fetched = getJSON(http, c, url);
    if (!fetched) {
      if (c.done()) return errs::fail(c.err());
      continue;
    }
    if (!fetched->doc) continue;
    std::string resource = stringMember(*fetched->doc, "resource");
    auto servers = stringList(*fetched->doc, "authorization_servers");
    if (resource != config.server_url || servers.empty()) continue;
    return ProtectedResource{resource, servers.front(), stringList(*fetched->doc, "scopes_supported")};
  }
  return ProtectedResource{config.server_url, origin, {}};
}

struct ServerMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string registration_endpoint;
  std::vector<std::string> scopes;
  bool iss_supported = false;
};

errs::Result<ServerMetadata> discoverServer(httpclient::Doer& http, const ctx::Context& c, const std::string& issuer,
                                            bool loopback) {
  if (auto st = checkOAuthAddress(issuer, loopback); !st) return errs::fail(st.error());
  auto u = boost::urls::parse_uri(issuer);
  if (!u) return errs::fail("authorization server issuer is invalid");
  std::string origin = originOf(*u);
  std::string path = trimSlashes(u->encoded_path());
  std::vector<std::string> candidates;
  if (!path.empty()) {
    candidates = {origin + "/.well-known/oauth-authorization-server/" + path,
                  origin + "/.well-known/openid-configuration/" + path,
                  origin + "/" + path + "/.well-known/openid-configuration"};
  } else {
    candidates = {origin + "/.well-known/oauth-authorization-server", origin + "/.well-known/openid-configuration"};
  }
  for (const auto& url : candidates) {
    auto fetched = getJSON(http, c, url);
    if (!fetched) return errs::fail(fetched.error());
    if (fetched->status >= 400 && fetched->status < 500) continue;
    if (!fetched->doc) return errs::fail(errs::errorf("authorization server metadata failed: HTTP {}", fetched->status));
    const auto& doc = *fetched->doc;
    ServerMetadata md;
    md.issuer = stringMember(doc, "issuer");
    if (md.issuer != issuer) return errs::fail("authorization server metadata names another issuer");
    if (stringList(doc, "code_challenge_methods_supported").empty()) {
      return errs::fail("authorization server does not support PKCE");
    }
    md.authorization_endpoint = stringMember(doc, "authorization_endpoint");
    md.token_endpoint = stringMember(doc, "token_endpoint");
    md.registration_endpoint = stringMember(doc, "registration_endpoint");
    md.scopes = stringList(doc, "scopes_supported");
    const auto* iss = doc.find("authorization_response_iss_parameter_supported");
    md.iss_supported = iss != nullptr && iss->is_bool() && iss->get_bool();
    return md;
  }
  std::string base = issuer;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return ServerMetadata{issuer, base + "/authorize", base + "/token", base + "/register", {}, false};
}

struct Registration {
  std::string client_id;
  std::string client_secret;
  int64_t style = AuthStyleInHeader;
};

errs::Result<Registration> registerClient(httpclient::Doer& http, const ctx::Context& c, const std::string& endpoint,
                                          const std::string& redirect_url) {
  auto text = [](std::string_view s) { return rawjson::Value::string(std::string(s)); };
  auto list = [&](std::initializer_list<std::string_view> items) {
    rawjson::Value a = rawjson::Value::array();
    for (auto i : items) a.items().push_back(text(i));
    return a;
  };
  rawjson::Value body = rawjson::Value::object();
  body.set("redirect_uris", list({redirect_url}));
  body.set("token_endpoint_auth_method", text("client_secret_basic"));
  body.set("grant_types", list({"authorization_code", "refresh_token"}));
  body.set("response_types", list({"code"}));
  body.set("client_name", text("Quav Halyx"));
  body.set("application_type", text("native"));
  httpclient::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.body = rawjson::write(body, {.escape_html = false});
  req.content_length = static_cast<int64_t>(req.body.size());
  req.header.set("Content-Type", "application/json");
  req.header.set("Accept", "application/json");
  auto answer = callEndpoint(http, c, std::move(req));
  if (!answer) return errs::fail(answer.error());
  if (answer->status != 200 && answer->status != 201) {
    return errs::fail(errs::errorf("client registration failed: HTTP {}", answer->status));
  }
  auto doc = rawjson::parse(answer->body);
  if (!doc || !doc->is_object()) return errs::fail("client registration answer is invalid");
  Registration out;
  out.client_id = stringMember(*doc, "client_id");
  out.client_secret = stringMember(*doc, "client_secret");
  if (out.client_id.empty()) return errs::fail("client registration answer has no client id");
  std::string method = stringMember(*doc, "token_endpoint_auth_method");
  out.style = method == "none" || method == "client_secret_post" ? AuthStyleInParams : AuthStyleInHeader;
  return out;
}

std::string joinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) out += (out.empty() ? "" : " ") + s;
  return out;
}

}  // namespace

errs::Result<std::optional<FlowResult>> authorize(const ctx::Context& c, const FlowConfig& config) {
  if (!config.http || !config.fetch_code) return errs::fail("oauth flow is not configured");
  auto& http = *config.http;
  auto challenges = parseChallenges(config.www_authenticate);
  const Challenge* bearer = nullptr;
  for (const auto& ch : challenges) {
    if (ch.scheme == "bearer") {
      bearer = &ch;
      break;
    }
  }
  if (config.probe_status == 403 && (bearer == nullptr || bearer->param("error") != "insufficient_scope")) {
    return std::optional<FlowResult>();
  }
  bool loopback = isLoopbackURL(config.server_url);

  auto resource = discoverResource(http, c, config, bearer ? bearer->param("resource_metadata") : "", loopback);
  if (!resource) return errs::fail(resource.error());
  auto server = discoverServer(http, c, resource->issuer, loopback);
  if (!server) return errs::fail(server.error());
  for (const auto* url : {&server->authorization_endpoint, &server->token_endpoint, &server->registration_endpoint}) {
    if (url->empty()) continue;
    if (auto st = checkOAuthAddress(*url, loopback); !st) return errs::fail(st.error());
  }
  if (server->authorization_endpoint.empty() || server->token_endpoint.empty()) {
    return errs::fail("authorization server metadata lacks an endpoint");
  }
  if (server->registration_endpoint.empty()) return errs::fail("authorization server offers no client registration");
  auto registration = registerClient(http, c, server->registration_endpoint, config.redirect_url);
  if (!registration) return errs::fail(registration.error());

  std::vector<std::string> scopes;
  for (const auto& ch : challenges) {
    if (ch.scheme != "bearer") continue;
    if (auto s = ch.param("scope"); !s.empty()) {
      for (auto f : textfmt::fields(s)) scopes.emplace_back(f);
      break;
    }
  }
  if (scopes.empty()) scopes = resource->scopes;
  if (std::find(server->scopes.begin(), server->scopes.end(), "offline_access") != server->scopes.end() &&
      std::find(scopes.begin(), scopes.end(), "offline_access") == scopes.end()) {
    scopes.push_back("offline_access");
  }

  auto pkce = newPKCE();
  if (!pkce) return errs::fail(pkce.error());
  auto state = randomToken(32);
  if (!state) return errs::fail(state.error());
  auto auth = boost::urls::parse_uri_reference(server->authorization_endpoint);
  if (!auth) return errs::fail("authorization endpoint is invalid");
  boost::urls::url auth_url(*auth);
  auto params = auth_url.params();
  params.append({"response_type", "code"});
  params.append({"client_id", registration->client_id});
  params.append({"redirect_uri", config.redirect_url});
  if (!scopes.empty()) params.append({"scope", joinScopes(scopes)});
  params.append({"state", *state});
  params.append({"code_challenge", pkce->challenge});
  params.append({"code_challenge_method", "S256"});
  params.append({"resource", resource->resource});

  auto result = config.fetch_code(std::string(auth_url.buffer()));
  if (!result) return errs::fail(result.error());
  if (result->state != *state) return errs::fail("oauth state does not match");
  if (server->iss_supported ? result->iss != server->issuer : !result->iss.empty()) {
    return errs::fail("oauth issuer does not match");
  }

  ClientConfig client{registration->client_id, registration->client_secret, server->authorization_endpoint,
                      server->token_endpoint,   registration->style,          scopes};
  auto token = exchangeCode(http, c, client, result->code, config.redirect_url, pkce->verifier, resource->resource,
                            config.now());
  if (!token) return errs::fail(token.error());
  return std::optional<FlowResult>(FlowResult{std::move(client), std::move(*token)});
}

}  // namespace halyx::tooloauth
