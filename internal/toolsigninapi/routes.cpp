// The handlers of the sign-in routes.
#include <re2/re2.h>

#include <fmt/format.h>

#include "internal/httpapi/auth.h"
#include "internal/httpapi/envelope.h"
#include "internal/jsonx/jsonx.h"
#include "internal/toolsigninapi/signin_api.h"

namespace halyx::toolsigninapi {

namespace {

struct completionBody {
  std::string RedirectURL;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("redirectUrl", &completionBody::RedirectURL));
  }
};
HALYX_JSON_CODEC(completionBody);
HALYX_JSON_CODEC_DEFINE(completionBody)

bool validTokenID(std::string_view id) {
  static const RE2 pattern("^tok_[A-Za-z0-9_-]{8,128}$");
  return RE2::FullMatch(id, pattern);
}

bool validIntegrationID(std::string_view id) {
  static const RE2 pattern("^[a-z][a-z0-9-]{1,47}$");
  return RE2::FullMatch(id, pattern);
}

httpapi::json::value integrationDetails(const std::string& id) {
  return httpapi::json::object{{"integrationId", id}};
}

void writeSession(http::ResponseWriter& w, const SessionResponse& s) {
  w.header().set("Cache-Control", "no-store");
  httpapi::writeJSONText(w, 200, s.json());
}

class managerSignInAccounts final : public SignInAccounts {
 public:
  explicit managerSignInAccounts(std::shared_ptr<toolgateway::Manager> m) : manager_(std::move(m)) {}
  errs::Status SaveTokenSignIn(const ctx::Context& c, std::string_view integration_id, std::string_view token_id,
                               const toolgateway::OAuthCredential& credential) override {
    return manager_->SaveTokenSignIn(c, integration_id, token_id, credential);
  }

 private:
  std::shared_ptr<toolgateway::Manager> manager_;
};

}  // namespace

std::shared_ptr<SignInAccounts> managerAccounts(std::shared_ptr<toolgateway::Manager> manager) {
  return std::make_shared<managerSignInAccounts>(std::move(manager));
}

bool ToolSignInAPI::available(http::ResponseWriter& w, const http::Request& r) {
  if (deps_.Store && deps_.Manager && deps_.Broker) return true;
  httpapi::writeAPIError(w, &r, 503, "TOOL_GATEWAY_UNAVAILABLE", "The tools gateway is unavailable.");
  return false;
}

std::optional<domain::ToolIntegration> ToolSignInAPI::findToolIntegrationByID(http::ResponseWriter& w,
                                                                              const http::Request& r,
                                                                              const std::string& id) {
  if (!available(w, r)) return std::nullopt;
  if (!validIntegrationID(id)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Tool integration ID is invalid.", integrationDetails(id));
    return std::nullopt;
  }
  auto found = deps_.Store->FindToolIntegration(r.context, id);
  if (!found) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load the tool integration.");
    return std::nullopt;
  }
  if (!*found) {
    httpapi::writeAPIError(w, &r, 404, "TOOL_INTEGRATION_NOT_FOUND", "Tool integration was not found.",
                           integrationDetails(id));
    return std::nullopt;
  }
  return std::move(**found);
}

std::optional<domain::ToolIntegration> ToolSignInAPI::findManagedToolSignInTarget(http::ResponseWriter& w,
                                                                                  const http::Request& r) {
  if (!available(w, r)) return std::nullopt;
  std::string token_id = r.path_value("id");
  if (!validTokenID(token_id)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Token ID is invalid.");
    return std::nullopt;
  }
  auto token = deps_.FindToken(r.context, token_id);
  if (!token) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load the client API key.");
    return std::nullopt;
  }
  std::string role = *token ? ((*token)->Role.empty() ? std::string(domain::TokenRoleAdmin) : (*token)->Role) : "";
  if (!*token || (role != domain::TokenRoleAdmin && role != "inference")) {
    httpapi::writeAPIError(w, &r, 404, "TOKEN_NOT_FOUND", "Client API key was not found.");
    return std::nullopt;
  }
  return findToolIntegrationByID(w, r, r.path_value("integrationId"));
}

void ToolSignInAPI::startToolSignInForToken(http::ResponseWriter& w, http::Request& r, const std::string& token_id,
                                            const domain::ToolIntegration& integration) {
  std::string mode = integration.AuthMode.empty() ? "shared" : integration.AuthMode;
  if (!integration.Enabled || mode != domain::ToolAuthModePerToken ||
      integration.Transport != domain::ToolTransportStreamableHTTP) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "This integration does not use per-token sign-in.");
    return;
  }
  std::string redirect = fmt::format("http://localhost:{}/v1/tool-oauth/callback", deps_.Port);
  auto session = deps_.Broker->start(r.context, token_id, redirect, integration);
  if (!session) {
    httpapi::writeAPIError(w, &r, 502, "TOOL_INTEGRATION_UNAVAILABLE", "Unable to start tool sign-in.",
                           integrationDetails(integration.ID));
    return;
  }
  writeSession(w, *session);
}

void ToolSignInAPI::getToolSignInForToken(http::ResponseWriter& w, http::Request& r, const std::string& token_id,
                                          const std::string& integration_id) {
  auto session = deps_.Broker->get(r.path_value("loginId"), token_id, integration_id);
  if (!session) {
    httpapi::writeAPIError(w, &r, 404, "TOOL_INTEGRATION_NOT_FOUND", "Tool sign-in was not found.");
    return;
  }
  writeSession(w, *session);
}

void ToolSignInAPI::completeToolSignInForToken(http::ResponseWriter& w, http::Request& r, const std::string& token_id,
                                               const std::string& integration_id) {
  completionBody body;
  if (auto st = httpapi::decodeJSONRequestBody(r, body, true); !st) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must contain the OAuth redirect URL.");
    return;
  }
  if (auto st = deps_.Broker->submit(r.path_value("loginId"), token_id, integration_id, body.RedirectURL); !st) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Unable to accept the OAuth redirect URL.");
    return;
  }
  w.write_header(204);
}

void ToolSignInAPI::deleteToolSignIn(http::ResponseWriter& w, http::Request& r, const std::string& token_id,
                                     const std::string& integration_id) {
  deps_.Broker->cancel(token_id, integration_id);
  if (auto st = deps_.Manager->DeleteTokenSignIn(r.context, integration_id, token_id); !st) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to remove tool sign-in.");
    return;
  }
  deps_.Manager->ForgetIntegration(integration_id);
  if (deps_.NotifyToolListChanged) deps_.NotifyToolListChanged();
  w.write_header(204);
}

void ToolSignInAPI::startToolTokenSignIn(http::ResponseWriter& w, http::Request& r) {
  auto integration = findToolIntegrationByID(w, r, r.path_value("id"));
  if (!integration) return;
  startToolSignInForToken(w, r, httpapi::auditActorFromContext(r.context).ID, *integration);
}

void ToolSignInAPI::getToolTokenSignIn(http::ResponseWriter& w, http::Request& r) {
  if (!available(w, r)) return;
  getToolSignInForToken(w, r, httpapi::auditActorFromContext(r.context).ID, r.path_value("id"));
}

void ToolSignInAPI::completeToolTokenSignIn(http::ResponseWriter& w, http::Request& r) {
  if (!available(w, r)) return;
  completeToolSignInForToken(w, r, httpapi::auditActorFromContext(r.context).ID, r.path_value("id"));
}

void ToolSignInAPI::disconnectOwnToolSignIn(http::ResponseWriter& w, http::Request& r) {
  if (!available(w, r)) return;
  deleteToolSignIn(w, r, httpapi::auditActorFromContext(r.context).ID, r.path_value("id"));
}

void ToolSignInAPI::receiveToolOAuthCallback(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  bool accepted = deps_.Broker && deps_.Broker->submitPublic(r.query()).has_value();
  if (!accepted) {
    w.header().set("X-Content-Type-Options", "nosniff");
    w.write_header(400);
    (void)w.write("This tool sign-in has ended. Return to Halyx and start again.\n");
    return;
  }
  w.write_header(200);
  (void)w.write("Sign-in received. You can return to Quav Halyx.");
}

void ToolSignInAPI::listTokenToolSignIns(http::ResponseWriter& w, http::Request& r) {
  if (!available(w, r)) return;
  std::string token_id = r.path_value("id");
  auto token = deps_.FindToken(r.context, token_id);
  if (!token || !*token) {
    httpapi::writeAPIError(w, &r, 404, "TOKEN_NOT_FOUND", "Client API key was not found.");
    return;
  }
  auto list = deps_.Store->ListToolTokenSignIns(r.context, token_id);
  if (!list) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to list tool sign-ins.");
    return;
  }
  httpapi::json::array data;
  for (const auto& s : *list) {
    httpapi::json::object item;
    item["integrationId"] = s.IntegrationID;
    item["connectedAt"] = timex::format_rfc3339nano(s.CreatedAt);
    data.push_back(std::move(item));
  }
  httpapi::json::object doc;
  doc["data"] = std::move(data);
  httpapi::writeJSONInOrder(w, 200, doc);
}

void ToolSignInAPI::startManagedToolSignIn(http::ResponseWriter& w, http::Request& r) {
  auto integration = findManagedToolSignInTarget(w, r);
  if (!integration) return;
  startToolSignInForToken(w, r, r.path_value("id"), *integration);
}

void ToolSignInAPI::getManagedToolSignIn(http::ResponseWriter& w, http::Request& r) {
  auto integration = findManagedToolSignInTarget(w, r);
  if (!integration) return;
  getToolSignInForToken(w, r, r.path_value("id"), integration->ID);
}

void ToolSignInAPI::completeManagedToolSignIn(http::ResponseWriter& w, http::Request& r) {
  auto integration = findManagedToolSignInTarget(w, r);
  if (!integration) return;
  completeToolSignInForToken(w, r, r.path_value("id"), integration->ID);
}

void ToolSignInAPI::disconnectTokenToolSignIn(http::ResponseWriter& w, http::Request& r) {
  if (!available(w, r)) return;
  std::string token_id = r.path_value("id");
  if (!validTokenID(token_id)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Token ID is invalid.");
    return;
  }
  auto token = deps_.FindToken(r.context, token_id);
  if (!token) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load the client API key.");
    return;
  }
  if (!*token) {
    httpapi::writeAPIError(w, &r, 404, "TOKEN_NOT_FOUND", "Client API key was not found.");
    return;
  }
  std::string integration_id = r.path_value("integrationId");
  if (!validIntegrationID(integration_id)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Tool integration ID is invalid.");
    return;
  }
  deleteToolSignIn(w, r, token_id, integration_id);
}

// The tools an integration offers to the key of the path, as that key's own
// sign-in discovers them, and their acceptance.
void ToolSignInAPI::listTokenSignInTools(http::ResponseWriter& w, http::Request& r) {
  auto integration = findManagedToolSignInTarget(w, r);
  if (!integration) return;
  if (!deps_.ListToolsForToken) {
    httpapi::writeAPIError(w, &r, 503, "TOOL_GATEWAY_UNAVAILABLE", "The tools gateway is unavailable.");
    return;
  }
  integration->CallerTokenID = r.path_value("id");
  deps_.ListToolsForToken(w, r, std::move(*integration));
}

void ToolSignInAPI::acceptTokenSignInTools(http::ResponseWriter& w, http::Request& r) {
  auto integration = findManagedToolSignInTarget(w, r);
  if (!integration) return;
  if (!deps_.AcceptToolsForToken) {
    httpapi::writeAPIError(w, &r, 503, "TOOL_GATEWAY_UNAVAILABLE", "The tools gateway is unavailable.");
    return;
  }
  integration->CallerTokenID = r.path_value("id");
  deps_.AcceptToolsForToken(w, r, *integration);
}

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<ToolSignInAPI> api) {
  using A = ToolSignInAPI;
  auto h = [&](void (A::*m)(http::ResponseWriter&, http::Request&)) { return httpapi::bindHandler(api, m); };
  return {
      {"POST", "/v1/tool-integrations/{id}/sign-ins", "tools", h(&A::startToolTokenSignIn)},
      {"GET", "/v1/tool-integrations/{id}/sign-ins/{loginId}", "tools", h(&A::getToolTokenSignIn)},
      {"POST", "/v1/tool-integrations/{id}/sign-ins/{loginId}/callback", "tools", h(&A::completeToolTokenSignIn)},
      {"DELETE", "/v1/tool-integrations/{id}/sign-in", "tools", h(&A::disconnectOwnToolSignIn)},
      {"GET", "/v1/tool-oauth/callback", "", h(&A::receiveToolOAuthCallback)},
      {"GET", "/v1/tokens/{id}/tool-sign-ins", "", h(&A::listTokenToolSignIns)},
      {"GET", "/v1/tokens/{id}/tool-sign-ins/{integrationId}/tools", "", h(&A::listTokenSignInTools)},
      {"POST", "/v1/tokens/{id}/tool-sign-ins/{integrationId}/tools/accept", "", h(&A::acceptTokenSignInTools)},
      {"POST", "/v1/tokens/{id}/tool-sign-ins/{integrationId}/sessions", "", h(&A::startManagedToolSignIn)},
      {"GET", "/v1/tokens/{id}/tool-sign-ins/{integrationId}/sessions/{loginId}", "", h(&A::getManagedToolSignIn)},
      {"POST", "/v1/tokens/{id}/tool-sign-ins/{integrationId}/sessions/{loginId}/callback", "",
       h(&A::completeManagedToolSignIn)},
      {"DELETE", "/v1/tokens/{id}/tool-sign-ins/{integrationId}", "", h(&A::disconnectTokenToolSignIn)},
  };
}

}  // namespace halyx::toolsigninapi
