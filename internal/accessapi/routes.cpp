// The access routes: each table entry this family serves, with the access
// class it was written for and its handler.
#include "internal/accessapi/access_api.h"

namespace halyx::accessapi {

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<AccessAPI> api) {
  auto h = [&api](void (AccessAPI::*method)(http::ResponseWriter&, http::Request&)) {
    return httpapi::bindHandler(api, method);
  };
  return {
      // Client tokens and their sessions
      {"GET", "/v1/tokens", "", h(&AccessAPI::listTokens)},
      {"POST", "/v1/tokens", "", h(&AccessAPI::createToken)},
      {"GET", "/v1/tokens/{id}", "", h(&AccessAPI::getToken)},
      {"PATCH", "/v1/tokens/{id}", "", h(&AccessAPI::updateToken)},
      {"DELETE", "/v1/tokens/{id}", "", h(&AccessAPI::deleteToken)},
      {"POST", "/v1/tokens/{id}/rotate", "", h(&AccessAPI::rotateToken)},
      {"POST", "/v1/tokens/{id}/chat-session", "", h(&AccessAPI::createChatSession)},
      {"POST", "/v1/tokens/{id}/image-session", "", h(&AccessAPI::createImageSession)},
      // Node access
      {"POST", "/v1/node-access", "", h(&AccessAPI::mintNodeAccess)},
      // Pairing requests of native clients
      {"POST", "/v1/pairing-requests", "", h(&AccessAPI::createPairingRequest)},
      {"GET", "/v1/pairing-requests", "", h(&AccessAPI::listPairingRequests)},
      {"POST", "/v1/pairing-requests/{id}/approve", "", h(&AccessAPI::approvePairingRequest)},
      {"POST", "/v1/pairing-requests/{id}/deny", "", h(&AccessAPI::denyPairingRequest)},
      // Accounts of the CLI proxy
      {"GET", "/v1/services/{id}/accounts", "", h(&AccessAPI::listServiceAccounts)},
      {"PATCH", "/v1/services/{id}/accounts/{accountId}", "", h(&AccessAPI::updateServiceAccount)},
      {"DELETE", "/v1/services/{id}/accounts/{accountId}", "", h(&AccessAPI::deleteServiceAccount)},
      {"POST", "/v1/services/{id}/accounts/logins", "", h(&AccessAPI::startServiceAccountLogin)},
      {"GET", "/v1/services/{id}/accounts/logins/{loginId}", "", h(&AccessAPI::getServiceAccountLogin)},
      {"POST", "/v1/services/{id}/accounts/logins/{loginId}/callback", "", h(&AccessAPI::completeServiceAccountLogin)},
  };
}

void installChatSessions(httpapi::Server& server, std::shared_ptr<AccessAPI> api) {
  server.setChatSessionResolver([api = std::move(api)](const http::Request& r, std::string_view secret_hash) {
    return api->resolveChatSession(r, secret_hash);
  });
}

AccessAPI::AccessAPI(httpapi::Server& server, AccessDeps deps)
    : server_(server),
      deps_(std::move(deps)),
      chatSessions_(server.clock()),
      pairing_(server.pairing().lifetime, server.pairing().limit, server.pairing().clock) {
  if (!deps_.Store) deps_.Store = server.store();
  if (!deps_.Vault) deps_.Vault = server.vault();
  if (!deps_.InterfaceAddrs) deps_.InterfaceAddrs = lanaddr::SystemInterfaceAddrs;
  if (!deps_.PairingCallbackClient) {
    httpclient::Options opts;
    opts.timeout = pairingCallbackTimeout;
    opts.redirects = httpclient::Redirects::DontFollow;
    // The grant carries a token: it goes to this machine's loopback interface only.
    opts.dial_check = [](std::string_view, std::string_view address) -> errs::Status {
      if (isLoopbackRemote(address)) return {};
      return errs::fail(errs::errorf("pairing callback address {} is not on the loopback interface", address));
    };
    deps_.PairingCallbackClient = std::make_shared<httpclient::Client>(opts);
  }
  if (!deps_.ManagementHTTP) deps_.ManagementHTTP = std::make_shared<httpclient::Client>();
}

}  // namespace halyx::accessapi
