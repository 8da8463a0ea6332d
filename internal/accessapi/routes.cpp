// The access routes: each table entry this family serves, with the access
// class it was written for and its handler.
#include "internal/accessapi/access_api.h"
#include "internal/store/store.h"
#include "internal/telemetrystore/usage_details.h"
#include "internal/telemetrystore/usage_queries.h"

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
      // Connected apps: pairing, connect links, management
      {"POST", "/v1/app-pairings", "", h(&AccessAPI::createAppPairing)},
      {"POST", "/v1/app-pairings/{id}/poll", "", h(&AccessAPI::pollAppPairing)},
      {"POST", "/v1/app-invites", "", h(&AccessAPI::createAppInvite)},
      {"GET", "/v1/apps", "", h(&AccessAPI::listConnectedApps)},
      {"GET", "/v1/apps/{id}", "", h(&AccessAPI::getConnectedApp)},
      {"DELETE", "/v1/apps/{id}", "", h(&AccessAPI::deleteConnectedApp)},
      {"POST", "/v1/apps/{id}/approve", "", h(&AccessAPI::approveConnectedApp)},
      {"POST", "/v1/apps/{id}/deny", "", h(&AccessAPI::denyConnectedApp)},
      {"POST", "/v1/apps/{id}/revoke", "", h(&AccessAPI::revokeConnectedApp)},
      // Connected apps: the app's own routes
      {"GET", "/v1/apps/self", "app", h(&AccessAPI::getConnectedAppSelf)},
      {"DELETE", "/v1/apps/self", "app", h(&AccessAPI::disconnectConnectedAppSelf)},
      {"POST", "/v1/apps/self/heartbeat", "app", h(&AccessAPI::connectedAppHeartbeat)},
      {"POST", "/v1/apps/self/credentials/rotate", "app", h(&AccessAPI::rotateConnectedAppCredential)},
      {"GET", "/v1/apps/self/usage", "app", h(&AccessAPI::getConnectedAppUsage)},
      {"GET", "/v1/apps/self/usage/requests/{requestId}", "app", h(&AccessAPI::getConnectedAppRequestUsage)},
  };
}

void installChatSessions(httpapi::Server& server, std::shared_ptr<AccessAPI> api) {
  server.setChatSessionResolver([api](const http::Request& r, std::string_view secret_hash) {
    return api->resolveChatSession(r, secret_hash);
  });
  server.setUnknownCredentialExplainer([api](const ctx::Context& c, std::string_view hash) {
    return api->unknownCredentialError(c, hash);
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
  if (!deps_.Apps) deps_.Apps = std::dynamic_pointer_cast<store::ConnectedAppStore>(deps_.Store);
  if (auto db = std::dynamic_pointer_cast<store::SQLiteStore>(deps_.Store)) {
    AppUsageReads& u = deps_.Usage;
    if (!u.Cost) {
      u.Cost = [db](const ctx::Context& c, const domain::UsageEventFilter& f) {
        return telemetrystore::UsageCost(*db, c, f);
      };
    }
    if (!u.Breakdown) {
      u.Breakdown = [db](const ctx::Context& c, const domain::UsageEventFilter& f, std::string_view group_by) {
        return telemetrystore::UsageBreakdown(*db, c, f, group_by);
      };
    }
    if (!u.ForRequest) {
      u.ForRequest = [db](const ctx::Context& c, std::string_view id, const std::vector<std::string>& tokens) {
        return telemetrystore::UsageForRequest(*db, c, id, tokens);
      };
    }
  }
  loadSpentAccountGrants();
}

}  // namespace halyx::accessapi
